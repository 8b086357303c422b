#include "app/resume.h"

#include "config/switches.h"
#include "util/log.h"

namespace orvane {

Duration usbStartupSettle() {
  return swDuration("usb_startup_settle_ms", std::chrono::milliseconds(1), std::chrono::milliseconds(3000));
}

void onResume(const ResumeTargets& to, const std::string& reason) {
  logf("power: resumed from sleep ({})", reason);
  if (swBool("resume_recycle")) {
    to.gate.holdAll(usbStartupSettle(), "resumed from sleep");
    // Records the disruption and queues the recycle; dropped when one is queued already.
    to.manager.requestRecycle("resume: " + reason);
  } else {
    logLine("power: decoder recycle after resume is off (server switch resume_recycle=false)");
  }
  (void)to.keepAwake.trySend({});
  (void)to.heartbeat.trySend({});
}

}  // namespace orvane
