#pragma once
// The control plane's say over a running agent: every heartbeat reply carries a configuration
// object and a list of commands. The configuration is checked key by key (a bad value is rejected on
// its own and the rest still applies), changes are saved, and decoders are recycled when a change
// affects them. Also here: the texts under which the 1090 MHz gain is shown, and the periodic
// driver of the automatic gain control.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/switches.h"
#include "decoders/manager_iface.h"
#include "feed/feed_transport.h"
#include "gain/gain_table.h"
#include "util/context.h"
#include "util/json.h"

namespace orvane {

// For log lines: a decoder automatic form as it is (its parameters matter there), else the label.
std::string gain1090LogValue(std::string_view form);

// Applies the configuration objects of heartbeat replies. Keeps, per checked key, the last value
// it rejected, so a server repeating one bad value is logged once.
class ServerConfig {
 public:
  // `transport` gives the feed transport in use at the time of each call.
  ServerConfig(RemoteSwitches& switches, std::function<std::shared_ptr<FeedTransport>()> transport);
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  // `config` is the reply's "config" value, nullptr when the reply has none. Takes the
  // configuration lock itself; the caller must not hold it.
  void apply(DeviceConfig& cfg, DecoderManagerIface& mgr, const Json* config);

 private:
  // True (and `value` remembered) unless `value` is the last one rejected for `key`.
  bool newRejection(const std::string& key, const std::string& value);

  RemoteSwitches& switches_;
  std::function<std::shared_ptr<FeedTransport>()> transport_;
  std::mutex mu_;
  std::map<std::string, std::string> rejected_;
};

// The process-wide one, on the process-wide switch store and feed transport.
ServerConfig& serverConfig();

// What a changed "decoder_978" resets: the 978 decoder selector, which lives in a part above this
// one (app/ installs the link). Until then a change resets nothing.
void setDecoder978ResetLink(std::function<void()> reset);

// serverConfig().apply(...).
void applyConfig(DeviceConfig& cfg, DecoderManagerIface& mgr, const Json* config);

// Handles one command of a heartbeat reply; true when it asks for the agent to restart (the caller
// acknowledges it to the server before restarting). `args` is the command's "args" value.
bool handleCommand(DeviceConfig& cfg, DecoderManagerIface& mgr, std::int64_t id, std::string_view cmd,
                   const Json& args);

inline constexpr Duration kAutogainEvery = 30s;

inline constexpr const char* kAutogainFile = "autogain.json";

// One pass of the automatic gain control over the current inventory; `recycle` restarts decoders
// with a reason (it must not block).
void autogainTick(DeviceConfig& cfg, const std::vector<ReceiverInventory>& inventory,
                  const std::function<void(std::string)>& recycle);

// Loads the autogain state file beside the configuration (once per process; later calls do
// nothing). Before the decoders start, so that they start with the remembered gains.
void loadAutogainState(const DeviceConfig& cfg);

// Loads the state, then runs an autogain pass every 30 s (on the stop context's clock) until `stop` ends.
void autogainLoop(const Context& stop, DeviceConfig& cfg, DecoderManagerIface& mgr);

}  // namespace orvane
