#include "app/receiver_wait.h"

#include <memory>
#include <shared_mutex>
#include <string>

#include "config/agent_version.h"
#include "feed/stats.h"
#include "receivers/receiver_inventory.h"
#include "station/feed_status.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

constexpr Duration kReceiverPoll = 5s;
constexpr Duration kReceiverSettle = 2s;

// The host of the control plane's URL, for the start-up message.
std::string hostOf(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

}  // namespace

bool waitForReceiverLocally(const Context& parent, DeviceConfig& cfg, const std::filesystem::path& consentPath,
                            ReceiverWaitParts parts) {
  std::string server;
  {
    std::shared_lock lk(cfg.mu());
    server = cfg.Server;
  }
  logf("orvane feed agent {}: no USB receiver yet; sending nothing to {} until an RTL2832U receiver is plugged in "
       "(except the signed-update check, which carries no device id)",
       agentVersion, hostOf(server));

  // Set before the status loop's first write, cleared when the wait is over.
  WaitingForReceiverFlag waiting;

  bool found = false;
  {
    auto [child, cancel] = withCancel(parent);
    ScopedCancel stop(cancel);
    auto stats = std::make_shared<Stats>(child.clock());
    DecoderManager mgr(cfg, stats, /*offline=*/true, std::move(parts.env));
    mgr.setEnabled(true);

    // Declared after the manager: they stop (and the manager's run returns) before it goes away.
    Thread manager("decoder-manager", child, [&mgr](const Context& c) { mgr.run(c); });
    Thread status;
    Thread repair;
    if (!consentPath.empty()) {
      status = Thread("feed-status", child,
                      [&cfg](const Context& c) { feedStatusLoop(c, cfg, kStatusFeeding, nullptr); });
      if (parts.driverRepair) repair = Thread("driver-repair", child, parts.driverRepair);
    }

    auto present = parts.present ? std::function<bool()>([&] { return parts.present(mgr); })
                                 : std::function<bool()>([&mgr] {
                                     return receiverPresentNow([&mgr] { return !mgr.inventory().empty(); });
                                   });
    found = awaitReceiver(child, kReceiverPoll, present);
    cancel();
    repair = Thread();
    status = Thread();
    manager = Thread();  // joins: the manager's decoders have let their receivers go
  }
  if (!found) return false;
  logf("receiver present; registering with {} and feeding", server);
  (void)sleepCtx(parent, kReceiverSettle);  // a moment for the receiver to settle before its decoder opens it
  return true;
}

}  // namespace orvane
