/*
 * Runs the preview mode: a decoder manager in offline mode with fresh stats, the public device
 * record written once, and then a block in the manager's run loop until `stop` ends. Beside it,
 * threads watch the consent file (restarting the agent when it changes), report an offline feed
 * status, and, when given, run the caller's task against the same manager.
 */
#include "station/preview.h"

#include <memory>

#include "config/agent_version.h"
#include "control/public_device.h"
#include "feed/stats.h"
#include "platform/procstop.h"
#include "station/consent.h"
#include "station/feed_status.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {

void runOfflineWith(const Context& parent, DeviceConfig& cfg, const std::filesystem::path& consentPath,
                    DecoderManagerEnv env, OfflineTask alongside) {
  logf("orvane feed agent {}: feeding is off (preview chosen in the app, {}); decoders local-only, nothing is sent "
       "except the signed-update check",
       agentVersion, consentPath.string());
  auto [stop, cancelStop] = withCancel(parent);
  // Cancels `stop` when this function leaves, so everything started under it is told to end.
  ScopedCancel stopOnReturn(cancelStop);

  auto stats = std::make_shared<Stats>(stop.clock());
  DecoderManager mgr(cfg, stats, /*offline=*/true, std::move(env));
  writePublicDevice(cfg);
  mgr.setEnabled(true);

  // Declared after the manager: they stop before it goes away.
  Thread consent = watchConsent(stop, consentPath, /*feedingNow=*/false, restartAgent);
  Thread status("feed-status", stop, [&cfg](const Context& c) { feedStatusLoop(c, cfg, kStatusOffline, nullptr); });
  Thread side;
  if (alongside) {
    side = Thread("offline-task", stop, [&mgr, task = std::move(alongside)](const Context& c) { task(c, mgr); });
  }

  // Blocks here. The function returns once the manager's run under `stop` comes back.
  mgr.run(stop);
}

void runOffline(DeviceConfig& cfg, const std::filesystem::path& consentPath, OfflineTask alongside) {
  runOfflineWith(rootContext(), cfg, consentPath, {}, std::move(alongside));
}

}  // namespace orvane
