#pragma once
// Start-up on a machine that has never had a receiver: nothing goes to the control plane until an
// RTL2832U receiver is plugged in. Meanwhile the station works locally as far as it can: the
// decoder manager runs offline (so a receiver that needs its decoder is seen at once), the local
// status file tells the companion app that the agent waits for a receiver, and the driver repair
// gets a receiver that a wrong kernel driver holds ready for use.

#include <filesystem>
#include <functional>

#include "config/config.h"
#include "decoders/manager.h"
#include "util/context.h"

namespace orvane {

struct ReceiverWaitParts {
  // The driver repair loop, run beside the wait until it ends; nothing when empty.
  std::function<void(const Context&)> driverRepair;
  // The decoder manager's parts (tests replace them).
  DecoderManagerEnv env;
  // Whether a receiver is here now; default: the USB topology or the manager's inventory.
  std::function<bool(const DecoderManager&)> present;
};

// Waits until a receiver is present (true) or `parent` ends (false). The local status file and
// the driver repair run only with a consent file (the companion app's folder).
bool waitForReceiverLocally(const Context& parent, DeviceConfig& cfg, const std::filesystem::path& consentPath,
                            ReceiverWaitParts parts = {});

}  // namespace orvane
