/*
 * Turns the configuration object of each heartbeat reply into changes of the shared DeviceConfig.
 * Remote switches go first; then each key is checked on its own. Writes happen under the
 * configuration's exclusive lock and reads under its shared lock. A change a decoder depends on
 * sets a restart flag, and at the end one save, one recycle request through the decoder manager
 * and one summary log line follow. Rejected values pass through newRejection, so each distinct bad
 * value is logged once per key. Commands are handled separately, and the autogain loop loads its
 * state file and then ticks the process-wide autogain on a fixed ticker.
 */
#include "control/server_config.h"

#include <cmath>
#include <optional>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "decoders/decoder1090.h"
#include "gain/autogain.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/ticker.h"

namespace orvane {
namespace {

// The 978 MHz decoder setting: "dump978", and "dump978fa" also written as the program's name.
std::optional<std::string> normalizeDecoder978(std::string_view text) {
  // Trimming and lower-casing come first, so " DUMP978-FA " maps to "dump978fa". An empty result
  // leaves the choice to the agent; nullopt means the value is refused.
  std::string v = toLowerASCII(trimSpace(text));
  if (v == "dump978") return v;
  if (v == "dump978fa" || v == "dump978-fa") return std::string("dump978fa");
  if (v.empty() || v == "default") return std::string();
  return std::nullopt;
}

// Holds the installed 978 reset callback; the mutex guards only the stored function, not its call.
struct Decoder978ResetSlot {
  std::mutex mu;
  std::function<void()> reset;
};
Decoder978ResetSlot& decoder978ResetSlot() {
  // Leaking the slot keeps it usable from any thread still running while static objects are
  // destroyed at exit.
  static auto* s = new Decoder978ResetSlot;  // process-wide, never destroyed
  return *s;
}

void resetDecoder978() {
  // The callback is copied under the lock and called after release, so a slow reset does not hold
  // up setDecoder978ResetLink, and a callback that installs a new link cannot deadlock.
  std::function<void()> reset;
  {
    std::lock_guard lk(decoder978ResetSlot().mu);
    reset = decoder978ResetSlot().reset;
  }
  // With no link installed, or an empty one, this does nothing.
  if (reset) reset();
}

// Maps the stored setting to the name shown in the log: anything but exactly "dump1090", the empty
// agent's choice included, shows as readsb.
std::string effectiveDecoder1090(const std::string& configured) {
  return configured == "dump1090" ? "dump1090" : "readsb";
}

// The empty agent's choice, like any value other than exactly "dump978", shows as dump978fa.
std::string effectiveDecoder978(const std::string& configured) {
  return configured == "dump978" ? "dump978" : "dump978fa";
}

// A 1090 gain counts as an automatic form exactly when parseReadsbAutoGain accepts it.
bool isDecoderAutoForm(std::string_view form) { return parseReadsbAutoGain(form).has_value(); }

// A JSON value in the plain %v form: objects as map[k:v] with sorted keys, lists as [a b], null as
// <nil>. Command arguments are shown this way; a missing argument object prints as map[].
std::string plainJson(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return plain(v.get<bool>());
    // All three number kinds are read as double and printed by formatG.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return formatG(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        // A single space separates items, with none before the first: ["a","b"] prints as [a b].
        if (!first) out += ' ';
        first = false;
        out += plainJson(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // nlohmann's object keeps its keys sorted.
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        // Keys print bare and unquoted, so {"b":"y","a":"x"} gives map[a:x b:y].
        out += k;
        out += ':';
        out += plainJson(item);
      }
      return out + "]";
    }
    default:
      // Any other kind, such as binary or discarded, falls back to its JSON text.
      return v.dump();
  }
}

// The heartbeat interval the server asked for, in whole seconds, or absent when the value does not
// count (not above 0).
std::optional<long long> intervalSeconds(double v) {
  // The negated comparison also turns NaN away, since NaN > 0 is false.
  if (!(v > 0)) return std::nullopt;
  const double whole = std::trunc(v);
  // Infinity and anything from 600 up clamp to 600.
  if (!(whole < 600)) return 600;  // also keeps huge values away from the integer conversion
  long long s = static_cast<long long>(whole);
  // Values below 1 truncate to 0 and become 30 rather than the floor: 0.5 gives 30, 7.9 gives 15,
  // 42.7 gives 42.
  if (s == 0) s = 30;
  return s < 15 ? 15 : s;
}

}  // namespace

void setDecoder978ResetLink(std::function<void()> reset) {
  std::lock_guard lk(decoder978ResetSlot().mu);
  // Replaces any earlier link; an empty function turns resets off again.
  decoder978ResetSlot().reset = std::move(reset);
}

std::string gain1090LogValue(std::string_view form) {
  if (isDecoderAutoForm(form)) return std::string(form);
  return gain1090Label(form);
}

ServerConfig::ServerConfig(RemoteSwitches& switches, std::function<std::shared_ptr<FeedTransport>()> transport)
    : switches_(switches), transport_(std::move(transport)) {}

bool ServerConfig::newRejection(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  // try_emplace inserts only for a new key. Rejecting "x", "x", "y", "x" in turn returns true,
  // false, true, true, because a differing value replaces the remembered one.
  auto [it, inserted] = rejected_.try_emplace(key, value);
  if (inserted) return true;
  if (it->second == value) return false;
  it->second = value;
  return true;
}

void ServerConfig::apply(DeviceConfig& cfg, DecoderManagerIface& mgr, const Json* config) {
  // A reply without a config object changes nothing, switches included.
  if (config == nullptr || !config->is_object()) return;
  const Json& c = *config;

  // Remote switches. Only a change of the feed endpoints concerns the decoders: their feed links
  // must be rebuilt against the new hosts.
  const auto changedSwitches = switches_.fromServer(jsonField(c, "switches"));
  for (const auto& name : changedSwitches) {
    if (name == "feed_hosts" || name == "fallback_hosts") {
      mgr.requestRecycle("remote switches: feed endpoints changed");
      break;
    }
  }

  bool restart = false;  // a change that the decoders must be restarted for

  // Replaces `field` with `value` when it differs; true when it did.
  auto set = [&cfg](std::string& field, const std::string& value) {
    // The comparison also runs under the exclusive lock, so no other writer can change the field
    // between compare and assign.
    std::unique_lock lock(cfg.mu());
    if (field == value) return false;
    field = value;
    return true;
  };
  // Returns a copy of the field, taken under the shared lock, for log messages.
  auto current = [&cfg](const std::string& field) {
    std::shared_lock lock(cfg.mu());
    return field;
  };

  // An empty feed is ignored rather than clearing the setting; a value checkedFeed refuses is
  // dropped without a log line.
  if (auto feed = getString(c, "feed"); feed && !feed->empty()) {
    if (auto checked = checkedFeed(*feed)) restart |= set(cfg.Feed, *checked);
  }

  if (auto tls = getString(c, "feed_tls")) {
    // The transport is fetched on every reply. The line is logged only when setTLSAddr returns
    // true, and this key never sets restart.
    if (auto t = transport_ ? transport_() : nullptr; t && t->setTLSAddr(*tls)) {
      logf("feed transport: TLS fallback endpoint set to {}", trimSpace(*tls));
    }
  }

  if (auto vdl2 = getString(c, "vdl2_feed"); vdl2 && !vdl2->empty()) {
    if (auto checked = checkedFeed(*vdl2)) restart |= set(cfg.VDL2Feed, *checked);
  }

  if (auto gain = getString(c, "gain"); gain && !gain->empty()) {
    // This is the UAT/VDL2 gain; an empty value is skipped before validation.
    if (validGainUATVDL2(*gain)) {
      restart |= set(cfg.Gain, *gain);
    } else if (newRejection("gain", *gain)) {
      logf("ignoring invalid gain {} (a number 0..60 dB); keeping {}", quote(*gain), current(cfg.Gain));
    }
  }

  if (auto g = getString(c, "gain_1090")) {
    // Unlike gain, an empty gain_1090 is checked and can be stored; "default" is stored as the
    // empty string.
    const std::string gain = *g == "default" ? std::string() : *g;
    if (validGain1090(gain)) {
      restart |= set(cfg.Gain1090, gain);
    } else if (newRejection("gain_1090", gain)) {
      logf(R"(ignoring invalid gain_1090 {} ("", -10, 0..60 dB, autogain, auto[-verbose][,floor[,low[,high[,loud]]]]); keeping {})",
           quote(gain), quote(current(cfg.Gain1090)));
    }
  }

  if (auto d = getString(c, "decoder_1090")) {
    if (auto name = normalizeDecoder1090(*d)) {
      // A new choice gives readsb another chance after a sticky fallback.
      if (set(cfg.Decoder1090, *name)) {
        decoder1090Selector().reset();
        restart = true;
      }
    } else if (newRejection("decoder_1090", *d)) {
      logf("ignoring unknown decoder_1090 {} (dump1090 | readsb)", quote(*d));
    }
  }

  if (auto d = getString(c, "decoder_978")) {
    if (auto name = normalizeDecoder978(*d)) {
      // A new choice gives dump978-fa another chance after a sticky fallback.
      if (set(cfg.Decoder978, *name)) {
        resetDecoder978();
        restart = true;
      }
    } else if (newRejection("decoder_978", *d)) {
      logf("ignoring unknown decoder_978 {} (dump978fa | dump978)", quote(*d));
    }
  }

  // Roles are merged and never removed: each string value sets or adds the role for its serial,
  // and non-string values are skipped. The exclusive lock spans the whole merge.
  if (const Json* roles = jsonField(c, "roles"); roles && roles->is_object()) {
    std::unique_lock lock(cfg.mu());
    for (const auto& [serial, value] : roles->items()) {
      if (!value.is_string()) continue;
      const std::string role = value.get<std::string>();
      bool found = false;
      for (auto& r : cfg.Roles) {
        if (r.Serial != serial) continue;
        found = true;
        if (r.Role != role) {
          r.Role = role;
          restart = true;
        }
        // Only the first entry with that serial is updated.
        break;
      }
      if (!found) {
        cfg.Roles.push_back(DongleRole{serial, role});
        restart = true;
      }
    }
  }

  if (const Json* params = jsonField(c, "autogain_params"); params && params->is_object()) {
    // Non-number values are dropped, and the new map replaces the old one whole, so keys missing
    // from the reply are removed.
    std::map<std::string, double> next;
    for (const auto& [k, v] : params->items()) {
      if (v.is_number()) next.emplace(k, v.get<double>());
    }
    bool changed = false;
    {
      std::unique_lock lock(cfg.mu());
      if (cfg.AutogainParams != next) {
        cfg.AutogainParams = next;
        changed = true;
      }
    }
    if (changed) {
      (void)cfg.Save();
      logf("autogain params updated: {}", plain(next));
    }
  }

  if (auto v = getNumber(c, "telemetry_interval_s")) {
    // Values that do not count, such as 0 or negatives, leave the interval as it is.
    if (auto s = intervalSeconds(*v)) {
      bool changed = false;
      {
        std::unique_lock lock(cfg.mu());
        if (cfg.TelemetryIntervalS != *s) {
          cfg.TelemetryIntervalS = *s;
          changed = true;
        }
      }
      if (changed) {
        (void)cfg.Save();
        logf("telemetry interval set to {} s", *s);
      }
    }
  }

  if (!restart) return;
  // A failed save is not reported: the next save writes the whole record again.
  (void)cfg.Save();
  // The summary values are copied under one shared lock, so the log line shows a single consistent
  // state.
  mgr.requestRecycle("config updated");
  std::string feed, vdl2, dec1090, dec978, gain1090, gain;
  {
    std::shared_lock lock(cfg.mu());
    feed = cfg.Feed;
    vdl2 = cfg.VDL2Feed;
    dec1090 = effectiveDecoder1090(cfg.Decoder1090);
    dec978 = effectiveDecoder978(cfg.Decoder978);
    gain1090 = gain1090LogValue(cfg.Gain1090);
    gain = cfg.Gain;
  }
  logf("config updated (feed={} vdl2={} decoder_1090={} decoder_978={} gain_1090={} gain={})", feed, vdl2, dec1090,
       dec978, gain1090, gain);
}

ServerConfig& serverConfig() {
  // A leaked singleton built on first use; its lambda looks up the feed transport again on every
  // call.
  static auto* s = new ServerConfig(remoteSwitches(), [] { return feedTransport(); });
  return *s;
}

void applyConfig(DeviceConfig& cfg, DecoderManagerIface& mgr, const Json* config) {
  serverConfig().apply(cfg, mgr, config);
}

bool handleCommand(DeviceConfig& /*cfg*/, DecoderManagerIface& mgr, std::int64_t id, std::string_view cmd,
                   const Json& args) {
  // A null args value logs as map[], the same as an empty object.
  logf("command #{}: {} {}", id, cmd, args.is_null() ? std::string("map[]") : plainJson(args));
  if (cmd == "enable") {
    mgr.setEnabled(true);
  } else if (cmd == "disable") {
    mgr.setEnabled(false);
  } else if (cmd == "restart") {
    logf("restart requested; exiting for the service to relaunch");
    // Only restart returns true; enable and disable act at once, and update and unknown commands
    // are only logged.
    return true;
  } else if (cmd == "update") {
    logf("update command ignored: Orvane Feeder agents are updated only by the signed installer");
  } else {
    logf("unknown command {}, ignoring", quote(cmd));
  }
  return false;
}

void autogainTick(DeviceConfig& cfg, const std::vector<ReceiverInventory>& inventory,
                  const std::function<void(std::string)>& recycle) {
  autogain().tick(cfg, inventory, recycle);
}

// The state file is looked up beside the configuration file through settingsSibling.
void loadAutogainState(const DeviceConfig& cfg) { autogain().load(settingsSibling(cfg.path(), kAutogainFile)); }

void autogainLoop(const Context& stop, DeviceConfig& cfg, DecoderManagerIface& mgr) {
  loadAutogainState(cfg);
  // mgr is captured by reference, so the manager must outlive the loop.
  const std::function<void(std::string)> recycle = [&mgr](std::string reason) {
    mgr.requestRecycle(std::move(reason));
  };
  Ticker ticker(stop, kAutogainEvery);
  // The inventory is fetched afresh on every pass, and the loop ends when ticker.next returns
  // false.
  while (ticker.next()) {
    autogainTick(cfg, mgr.inventory(), recycle);
  }
}

}  // namespace orvane
