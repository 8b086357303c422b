#pragma once
// The preview mode: the owner chose to look at the receivers locally without feeding the network.
// Decoders run for the local display; no feed link is made and nothing but the signed-update check
// leaves the machine. A change of the consent choice restarts the agent into the feeding mode.

#include <filesystem>
#include <functional>

#include "config/config.h"
#include "decoders/manager.h"
#include "util/context.h"

namespace orvane {

// What runs beside the preview's decoders and uses them (the driver repair and the antenna checks,
// which live above this folder).
using OfflineTask = std::function<void(const Context&, DecoderManager&)>;

// Runs until the agent is told to stop (rootContext()), with `alongside` on a thread of its own
// when given.
void runOffline(DeviceConfig& cfg, const std::filesystem::path& consentPath, OfflineTask alongside = {});
// The same under `parent`, with the manager's parts given (tests).
void runOfflineWith(const Context& parent, DeviceConfig& cfg, const std::filesystem::path& consentPath,
                    DecoderManagerEnv env, OfflineTask alongside = {});

}  // namespace orvane
