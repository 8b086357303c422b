#pragma once
// One-shot diagnostics of the command line that work through the decoder side of the agent: a USB
// reset of the receivers, the serial de-duplication, and a role probe of every receiver. Each one
// logs what it finds and returns the process exit code.

#include "config/config.h"

namespace orvane {

// --reset-usb: resets every receiver on USB and lists the receivers found afterwards.
int resetUsbCommand(DeviceConfig& cfg);
// --dedupe: lists the receivers, gives receivers that share a serial unique ones, lists them again.
int dedupeCommand(DeviceConfig& cfg);
// --probe-only: probes the role of every receiver present and logs the answers; nothing is stored.
int probeOnlyCommand(DeviceConfig& cfg);

}  // namespace orvane
