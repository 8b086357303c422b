// The agent's own state files, as a broken disk or a hostile local user may leave them: the same
// bytes are read as each of them.

#include "config/config.h"
#include "config/switches.h"
#include "control/deleted.h"
#include "feed/feed_transport.h"
#include "fuzz_support.h"
#include "receivers/role_memory.h"
#include "util/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  static ManualClock clock;
  const auto& dir = fuzz::scratch();
  const std::string_view bytes = fuzz::asText(data, size);

  const auto configPath = dir / "agent.json";
  fuzz::writeBytes(configPath, bytes);
  DeviceConfig cfg = LoadConfig(configPath);
  (void)cfg.identity();
  (void)sanitizeFeeds(cfg);

  fuzz::writeBytes(deletedStatePath(cfg), bytes);
  (void)loadDeletedState(cfg);

  fuzz::writeBytes(roleMemoryPath(configPath), bytes);
  (void)loadRoleMemory(roleMemoryPath(configPath));

  const auto switchesPath = dir / "remote-switches.json";
  fuzz::writeBytes(switchesPath, bytes);
  RemoteSwitches switches(clock);
  switches.load(switchesPath);

  const auto transportPath = dir / kFeedTransportFile;
  fuzz::writeBytes(transportPath, bytes);
  FeedTransport transport(transportPath, clock);
  (void)transport.status();
  return 0;
}
