// Control-plane replies: a heartbeat reply as the agent takes it in (decoded, its configuration
// applied, its commands handled), and the fields the registration and status replies are read for.

#include <string>
#include <vector>

#include "config/config.h"
#include "control/device.h"
#include "control/server_config.h"
#include "decoders/manager_iface.h"
#include "fuzz_support.h"
#include "util/json.h"

namespace {

class IdleManager final : public orvane::DecoderManagerIface {
 public:
  void setEnabled(bool on) override { enabled_ = on; }
  bool isEnabled() const override { return enabled_; }
  void requestRecycle(std::string) override {}
  orvane::DecoderStatus status() const override { return {}; }
  std::vector<orvane::ReceiverInventory> inventory() const override { return {}; }

 private:
  bool enabled_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  static DeviceConfig& cfg = []() -> DeviceConfig& {
    static DeviceConfig c;
    c.setPath(fuzz::scratch() / "agent.json");
    return c;
  }();
  static IdleManager mgr;

  auto doc = parseJson(fuzz::asText(data, size));
  if (!doc) return 0;

  const telemetryResp reply = telemetryResp::fromJson(*doc);
  if (!reply.Config.is_null()) applyConfig(cfg, mgr, &reply.Config);
  for (const Command& c : reply.Commands) (void)handleCommand(cfg, mgr, c.ID, c.Cmd, c.Args);

  // Registration and status replies are read field by field.
  (void)getString(*doc, "device_id");
  (void)getString(*doc, "token");
  if (auto feed = getString(*doc, "feed_addr")) (void)checkedFeed(*feed);
  (void)getString(*doc, "state");
  (void)getBool(*doc, "feeding");
  (void)getInt<std::int64_t>(*doc, "bytes_fed");
  return 0;
}
