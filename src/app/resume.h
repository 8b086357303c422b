#pragma once
// What the feeding mode does when the machine wakes from sleep: receivers get time to come back
// before anything opens them, the decoders are recycled (unless the server switched that off), the
// keep-awake loop takes its lock again and the heartbeat draws a new moment for its next beat.

#include <string>

#include "control/heartbeat.h"
#include "decoders/manager_iface.h"
#include "receivers/usbgate.h"
#include "station/keep_awake.h"

namespace orvane {

// The hold-off before receivers are opened after the agent starts or the machine resumes: the
// switch "usb_startup_settle_ms".
Duration usbStartupSettle();

struct ResumeTargets {
  DecoderManagerIface& manager;
  UsbGateSet& gate;
  KeepAwakePokeQueue keepAwake;
  BeatPokeQueue heartbeat;
};

// The resume watcher's action; sends without blocking.
void onResume(const ResumeTargets& to, const std::string& reason);

}  // namespace orvane
