/*
 * Validates remote switch values against a fixed table of known switches, each with a kind, a
 * built-in default and limits, and keeps the accepted set. parseSwitchValue checks one JSON value
 * against its spec, and parseSwitches checks a whole object, keeping a previous value for a
 * rejected entry when one is given. RemoteSwitches holds the set under a shared mutex. load
 * applies the disk cache, and fromServer applies a heartbeat set and saves the cache when
 * something changed. Both go through apply, which logs each difference, swaps in the new set and
 * then calls listeners outside the lock.
 */
#include "config/switches.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "config/build_settings.h"
#include "config/config.h"
#include "config/version.h"
#include "util/format.h"
#include "util/log.h"
#include "util/state_file.h"
#include "util/strings.h"

namespace orvane {

namespace {

constexpr std::size_t kMaxTextBytes = 512;
// The most entries accepted in feed_hosts and fallback_hosts; a longer array is rejected whole.
constexpr std::size_t kMaxHosts = 5;
// Features that depend on a live server decision switch off when the server has been silent this long.
constexpr Duration kAntennaHeardWithin = 900s;

using SwitchTable = std::map<std::string, SwitchSpec, std::less<>>;

// Each helper fixes the default's variant alternative to match the kind, which boolValue,
// SwitchEdge and switchText rely on. Text and list switches default to empty.
SwitchSpec boolSwitch(bool def) { return SwitchSpec{SwitchKind::Bool, def, 0, 0, nullptr, 0}; }
SwitchSpec intSwitch(std::int64_t def, std::int64_t min, std::int64_t max) {
  return SwitchSpec{SwitchKind::Int, def, min, max, nullptr, 0};
}
SwitchSpec textSwitch(bool (*check)(std::string_view)) {
  return SwitchSpec{SwitchKind::Text, std::string(), 0, 0, check, 0};
}
SwitchSpec listSwitch(std::size_t maxItems, bool (*check)(std::string_view)) {
  return SwitchSpec{SwitchKind::List, std::vector<std::string>(), 0, 0, check, maxItems};
}

// Allocated on first use and never freed, so pointers from findSwitch stay valid for the whole
// process. The transparent comparator lets find take a string_view. Integer entries read default,
// min, max: watchdog_stall_s defaults to 90 and accepts 75 to 3600.
const SwitchTable& switchTable() {
  static const SwitchTable* table = new SwitchTable{
      {"driver_repair", boolSwitch(true)},
      {"tv_driver_rebind", boolSwitch(true)},
      {"tv_driver_purge", boolSwitch(true)},
      {"device_restart", boolSwitch(true)},
      {"usb_power_tweak", boolSwitch(true)},
      {"keepawake", boolSwitch(true)},
      {"resume_recycle", boolSwitch(true)},
      {"role_probe", boolSwitch(true)},
      {"tuner_reroute", boolSwitch(true)},
      {"watchdog_enabled", boolSwitch(true)},
      {"watchdog_stall_s", intSwitch(90, 75, 3600)},
      {"watchdog_silence_s", intSwitch(180, 60, 3600)},
      {"watchdog_backstop_s", intSwitch(3600, 600, 86400)},
      {"usb_settle_ms", intSwitch(2000, 500, 30000)},
      {"usb_startup_settle_ms", intSwitch(3000, 0, 60000)},
      {"autoupdate_enabled", boolSwitch(true)},
      {"autoupdate_paused", boolSwitch(false)},
      {"autoupdate_min_version", textSwitch(emptyOrVersion)},
      {"autoupdate_max_version", textSwitch(emptyOrVersion)},
      {"update_manifest_url", textSwitch(emptyOrManifestURL)},
      {"decoder_log_upload", boolSwitch(true)},
      {"station_report", boolSwitch(true)},
      {"feed_tls_fallback", boolSwitch(true)},
      {"feed_hosts", listSwitch(kMaxHosts, feedHostOK)},
      {"fallback_hosts", listSwitch(kMaxHosts, feedHostOK)},
      {"antenna_check", boolSwitch(false)},
      {"live_meter", boolSwitch(false)},
  };
  return *table;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A rejected value as the problem list shows it: texts as they are, anything else as compact JSON.
std::string plainJson(const Json& v) { return v.is_string() ? v.get<std::string>() : dumpJson(v, -1); }

// Names the value a switch has in values, or its table default when it is absent. A switch
// appearing for the first time therefore logs as, e.g., default true -> true.
std::string describe(const std::string& name, const SwitchValues& values) {
  auto it = values.find(name);
  if (it != values.end()) return switchText(it->second);
  const SwitchSpec* spec = findSwitch(name);
  return "default " + (spec ? switchText(spec->def) : std::string());
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

const std::string& controlPlaneHost() {
  static const std::string* host = [] {
    return new std::string(urlHost(build::kSiteURL));
  }();
  return *host;
}

const SwitchSpec* findSwitch(std::string_view name) {
  const auto& table = switchTable();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// Copied once from the table's sorted keys. apply walks this order, which is why change lists come
// out sorted.
const std::vector<std::string>& switchNames() {
  static const std::vector<std::string>* names = [] {
    auto* v = new std::vector<std::string>();
    for (const auto& [name, spec] : switchTable()) v->push_back(name);
    return v;
  }();
  return *names;
}

// apply also compares values through this text, so two values count as equal when they print the
// same.
std::string switchText(const SwitchValue& v) {
  struct Visitor {
    std::string operator()(bool b) const { return plain(b); }
    std::string operator()(std::int64_t i) const { return plain(i); }
    std::string operator()(const std::string& s) const { return s.empty() ? std::string("\"\"") : s; }
    std::string operator()(const std::vector<std::string>& l) const { return "[" + join(l, ",") + "]"; }
  };
  return std::visit(Visitor{}, v);
}

OrderedJson switchJson(const SwitchValue& v) {
  return std::visit([](const auto& x) { return OrderedJson(x); }, v);
}

// Bool accepts only a JSON boolean, so 1 or "true" is rejected. Int bounds are inclusive:
// watchdog_stall_s 60 fails against min 75. A list is rejected as a whole when it is too long or
// any item is empty, not a string, or fails the check.
std::optional<SwitchValue> parseSwitchValue(const SwitchSpec& spec, const Json& raw) {
  switch (spec.kind) {
    case SwitchKind::Bool:
      if (!raw.is_boolean()) return std::nullopt;
      return SwitchValue(raw.get<bool>());
    case SwitchKind::Int: {
      auto i = jsonInt<std::int64_t>(raw);
      if (!i || *i < spec.min || *i > spec.max) return std::nullopt;
      return SwitchValue(*i);
    }
    case SwitchKind::Text: {
      if (!raw.is_string()) return std::nullopt;
      const auto& s = raw.get_ref<const std::string&>();
      if (s.size() > kMaxTextBytes || (spec.check && !spec.check(s))) return std::nullopt;
      return SwitchValue(s);
    }
    case SwitchKind::List: {
      if (!raw.is_array() || raw.size() > spec.maxItems) return std::nullopt;
      std::vector<std::string> items;
      for (const auto& item : raw) {
        if (!item.is_string()) return std::nullopt;
        const auto& s = item.get_ref<const std::string&>();
        if (s.empty() || (spec.check && !spec.check(s))) return std::nullopt;
        items.push_back(s);
      }
      return SwitchValue(std::move(items));
    }
  }
  return std::nullopt;
}

// A non-object yields no values and no problems. Unknown names are reported and dropped. A
// rejected known entry is reported as name=value and keeps its previous value if previous has one;
// otherwise it stays absent and readers get the default.
ParsedSwitches parseSwitches(const Json& raw, const SwitchValues* previous) {
  ParsedSwitches out;
  if (!raw.is_object()) return out;
  for (const auto& [name, value] : raw.items()) {
    const SwitchSpec* spec = findSwitch(name);
    if (!spec) {
      out.problems.push_back(name + " (unknown)");
      continue;
    }
    if (auto v = parseSwitchValue(*spec, value)) {
      out.values.insert_or_assign(name, std::move(*v));
      continue;
    }
    out.problems.push_back(name + "=" + plainJson(value));
    if (previous) {
      if (auto it = previous->find(name); it != previous->end()) out.values.insert_or_assign(name, it->second);
    }
  }
  std::sort(out.problems.begin(), out.problems.end());
  return out;
}

// ---- the store ----

RemoteSwitches::RemoteSwitches(Clock& clock) : clock_(clock) {}

// The path is stored even when it is empty, which makes save a no-op.
void RemoteSwitches::load(const std::filesystem::path& path) {
  {
    std::unique_lock lock(mu_);
    path_ = path;
  }
  if (path.empty()) return;
  auto text = readStateFile(path);
  // Without a readable cache the values stay as they are, so on a fresh store readers see the
  // table defaults.
  if (!text) return;

  auto doc = parseJson(*text);
  const Json* set = doc ? jsonField(*doc, "switches") : nullptr;
  if (!doc || getInt<std::int64_t>(*doc, "schema") != 1 || !set || !set->is_object()) {
    logf("remote switches: ignoring unreadable cache {} (built-in defaults)", path.string());
    return;
  }
  auto parsed = parseSwitches(*set, nullptr);
  if (!parsed.problems.empty()) logf("remote switches: cache entries ignored: {}", join(parsed.problems, ", "));
  // A missing or unparsable saved_at becomes the zero time in the log source. The source is not
  // "server", so heardAt_ stays unset and antenna switches stay off until a real reply arrives;
  // nothing is saved back.
  SysTime savedAt = parseRFC3339(getString(*doc, "saved_at").value_or("")).value_or(kZeroTime);
  (void)apply(std::move(parsed.values), "cached " + formatRFC3339(savedAt));
}

// A null raw means the reply had no switches key; the current set is kept and nothing changes.
std::vector<std::string> RemoteSwitches::fromServer(const Json* raw) {
  if (!raw) return {};
  if (!raw->is_object()) {
    // The key is never a problem list: those end in " (unknown)" or hold a known name and "=".
    noteBad(std::string("malformed switches: ") + raw->type_name(),
            "remote switches: ignoring malformed \"switches\" (not an object); keeping the last good set");
    return {};
  }
  SwitchValues current;
  {
    std::shared_lock lock(mu_);
    current = values_;
  }
  auto parsed = parseSwitches(*raw, &current);
  if (!parsed.problems.empty()) {
    noteBad(join(parsed.problems, ","),
            "remote switches: ignored invalid entries (previous values kept): " + join(parsed.problems, ", "));
  }
  // apply stamps heardAt_ even when nothing changed, but the cache file is rewritten only when
  // some switch did change.
  auto changed = apply(std::move(parsed.values), "server");
  if (!changed.empty()) save();
  return changed;
}

void RemoteSwitches::onChange(SwitchListener listener) {
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(listener));
}

std::optional<SwitchValue> RemoteSwitches::get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

OrderedJson RemoteSwitches::telemetry() const {
  std::shared_lock lock(mu_);
  OrderedJson set = OrderedJson::object();
  for (const auto& [name, value] : values_) set[name] = switchJson(value);
  OrderedJson doc;
  doc["set"] = std::move(set);
  if (!isZero(heardAt_)) doc["received_at"] = formatRFC3339Nano(heardAt_);
  return doc;
}

bool RemoteSwitches::heardWithin(Duration d, SysTime now) const {
  std::shared_lock lock(mu_);
  return !isZero(heardAt_) && now - heardAt_ < d;
}

// saveMu_ is held across both the snapshot and the write, so two concurrent saves reach disk in
// snapshot order. mu_ is released before the file write, so readers are not blocked by disk I/O.
void RemoteSwitches::save() const {
  std::lock_guard saveLock(saveMu_);
  std::filesystem::path path;
  OrderedJson doc;
  {
    std::shared_lock lock(mu_);
    if (path_.empty()) return;
    path = path_;
    OrderedJson set = OrderedJson::object();
    for (const auto& [name, value] : values_) set[name] = switchJson(value);
    doc["schema"] = 1;
    doc["saved_at"] = formatRFC3339Nano(clock_.now());
    doc["switches"] = std::move(set);
  }
  if (Error err = writeJsonStateFile(path, doc, kStateFileMode)) {
    logf("remote switches: cannot save {}: {}", path.string(), err);
  }
}

// A known switch counts as changed when it is present in only one of the two sets or its text
// differs. Example: role_probe absent before and true from the server gives had=false and
// has=true. It is listed and logged as default true -> true (server), although its effective value
// is the same.
std::vector<std::string> RemoteSwitches::apply(SwitchValues values, const std::string& source) {
  std::vector<std::string> changed;
  std::vector<SwitchListener> listeners;
  {
    std::unique_lock lock(mu_);
    for (const auto& name : switchNames()) {
      auto before = values_.find(name);
      auto after = values.find(name);
      const bool had = before != values_.end();
      const bool has = after != values.end();
      if (had == has && (!had || switchText(before->second) == switchText(after->second))) continue;
      changed.push_back(name);
      logf("remote switch {}: {} -> {} ({})", name, describe(name, values_), describe(name, values), source);
    }
    values_ = std::move(values);
    if (source == "server") heardAt_ = clock_.now();
    // Listeners are copied under the lock and called after it is released, so a listener may read
    // switches or register another listener without deadlocking.
    if (!changed.empty()) listeners = listeners_;
  }
  for (const auto& listener : listeners) listener(changed);
  return changed;
}

// reported_ only grows: each distinct key is logged once for the life of the store, and the log
// call happens outside the lock.
void RemoteSwitches::noteBad(const std::string& key, const std::string& message) {
  bool first = false;
  {
    std::unique_lock lock(mu_);
    first = reported_.insert(key).second;
  }
  if (first) logLine(message);
}

// A stored value of the wrong alternative is treated like an absent one and falls back to the
// table default. An unknown or non-boolean switch gives false.
bool RemoteSwitches::boolValue(std::string_view name) const {
  if (auto v = get(name); v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
  const SwitchSpec* spec = findSwitch(name);
  return spec && std::holds_alternative<bool>(spec->def) && std::get<bool>(spec->def);
}

Duration RemoteSwitches::durationValue(std::string_view name, Duration unit, Duration fallback) const {
  // Example: watchdog_stall_s set to 120 with unit 1s gives 120s. When the value is absent,
  // fallback is returned, not the table default.
  if (auto v = get(name); v && std::holds_alternative<std::int64_t>(*v)) return unit * std::get<std::int64_t>(*v);
  return fallback;
}

std::string RemoteSwitches::textValue(std::string_view name) const {
  if (auto v = get(name); v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
  return {};
}

std::vector<std::string> RemoteSwitches::listValue(std::string_view name) const {
  if (auto v = get(name); v && std::holds_alternative<std::vector<std::string>>(*v)) {
    return std::get<std::vector<std::string>>(*v);
  }
  return {};
}

bool RemoteSwitches::antennaOn(std::string_view name) const {
  return boolValue(name) && heardWithin(kAntennaHeardWithin, clock_.now());
}

RemoteSwitches& remoteSwitches() {
  static RemoteSwitches* store = new RemoteSwitches(systemClock());
  return *store;
}

bool swBool(std::string_view name) { return remoteSwitches().boolValue(name); }
Duration swDuration(std::string_view name, Duration unit, Duration fallback) {
  return remoteSwitches().durationValue(name, unit, fallback);
}
std::string swString(std::string_view name) { return remoteSwitches().textValue(name); }
std::vector<std::string> swList(std::string_view name) { return remoteSwitches().listValue(name); }
bool antennaSwitchOn(std::string_view name) { return remoteSwitches().antennaOn(name); }

// The first call for a name compares with its boolean table default, or false if there is none.
// Example for antenna_check, default false: changed(false) returns false, then changed(true)
// returns true, then changed(true) returns false.
bool SwitchEdge::changed(const std::string& name, bool value) {
  std::lock_guard lock(mu_);
  bool before = false;
  if (auto it = last_.find(name); it != last_.end()) {
    before = it->second;
  } else if (const SwitchSpec* spec = findSwitch(name); spec && std::holds_alternative<bool>(spec->def)) {
    before = std::get<bool>(spec->def);
  }
  last_[name] = value;
  return before != value;
}

// ---- validators ----

bool emptyOrVersion(std::string_view text) { return text.empty() || parseVersion(text).has_value(); }

bool emptyOrManifestURL(std::string_view text) {
  if (text.empty()) return true;
  const std::string& domain = controlPlaneHost();
  if (domain.empty() || text.find('\0') != std::string_view::npos) return false;

  // Exactly "https://", the host, then the path (an empty user, port or fragment, "https:/host" and a
  // missing path are all refused), with no "#" anywhere and no space or control character.
  constexpr std::string_view kPrefix = "https://";
  if (!text.starts_with(kPrefix) || text.find('#') != std::string_view::npos) return false;
  std::string_view rest = text.substr(kPrefix.size());
  if (rest.size() <= domain.size() || !equalsIgnoreCase(rest.substr(0, domain.size()), domain) ||
      rest[domain.size()] != '/') {
    return false;
  }
  return std::none_of(rest.begin(), rest.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Spaces, control characters and DEL anywhere after the scheme are refused; bytes of 0x80 and
    // above pass.
    return b <= 0x20 || b == 0x7f;
  });
}

// allowedFeed decides on the whole string first. This check then requires a decimal port from 1 to
// 65535 after the last colon, so host:0, host: and host:65536 all fail.
bool feedHostOK(std::string_view hostPort) {
  if (!allowedFeed(hostPort)) return false;
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = hostPort.substr(colon + 1);
  if (port.empty()) return false;
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace orvane
