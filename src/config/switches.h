#pragma once
// Remote switches: features and a few limits that the control plane turns on, off or tunes without
// a new release. The server sends its whole set with every heartbeat reply; each entry is checked
// against the fixed table of known switches, a rejected entry keeps its last good value, a switch
// the server leaves out has its built-in default. The set is cached on disk so it applies from the
// next start, before the control plane is reached.
//
// Everything reads switches through swBool, swDuration, swString, swList and antennaSwitchOn on the
// one process-wide store, remoteSwitches().

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/json.h"
#include "util/shared_mutex.h"
#include "util/time.h"

namespace orvane {

enum class SwitchKind { Bool = 0, Int = 1, Text = 2, List = 3 };

// One switch value; the alternative matches the switch's kind.
using SwitchValue = std::variant<bool, std::int64_t, std::string, std::vector<std::string>>;
using SwitchValues = std::map<std::string, SwitchValue, std::less<>>;

struct SwitchSpec {
  SwitchKind kind = SwitchKind::Bool;
  SwitchValue def;                                 // built-in default, of the kind's type
  std::int64_t min = 0;                            // integers only, inclusive
  std::int64_t max = 0;
  bool (*check)(std::string_view) = nullptr;       // texts and list items; may be absent
  std::size_t maxItems = 0;                        // lists only
};

// The known switch named `name`; nullptr for an unknown name.
const SwitchSpec* findSwitch(std::string_view name);
// Names of every known switch, sorted.
const std::vector<std::string>& switchNames();

// One value of the switch described by `spec`; absent when the value is rejected.
std::optional<SwitchValue> parseSwitchValue(const SwitchSpec& spec, const Json& raw);

// A set from the server or the cache (`raw` must be an object). Rejected entries fall back to their
// value in `previous` when there is one; `problems` lists what was wrong, sorted.
struct ParsedSwitches {
  SwitchValues values;
  std::vector<std::string> problems;
};
ParsedSwitches parseSwitches(const Json& raw, const SwitchValues* previous);

// The text form used in change logs: "[a,b]" for lists, "\"\"" for the empty text, true/false, decimals.
std::string switchText(const SwitchValue& v);
OrderedJson switchJson(const SwitchValue& v);

using SwitchListener = std::function<void(const std::vector<std::string>& changed)>;

class RemoteSwitches {
 public:
  explicit RemoteSwitches(Clock& clock);
  RemoteSwitches(const RemoteSwitches&) = delete;
  RemoteSwitches& operator=(const RemoteSwitches&) = delete;

  // Remembers the cache path and applies the cached set, if there is a readable one. The cache
  // does not count as hearing from the server.
  void load(const std::filesystem::path& path);

  // The "switches" value of a heartbeat reply's configuration (nullptr when the key is absent).
  // Returns the names of the switches that changed, sorted.
  std::vector<std::string> fromServer(const Json* raw);

  // Listeners run, in registration order, on the thread that applied a set, after the store's lock
  // is released; they must be short.
  void onChange(SwitchListener listener);

  std::optional<SwitchValue> get(std::string_view name) const;

  // The "remote_switches" stats document: {"set": {...}, "received_at": "..."}.
  OrderedJson telemetry() const;

  // True when a server set was applied less than `d` before `now`.
  bool heardWithin(Duration d, SysTime now) const;

  // Writes the cache file; failures are logged.
  void save() const;

  // The accessors' logic, on this store (see the free functions below).
  bool boolValue(std::string_view name) const;
  Duration durationValue(std::string_view name, Duration unit, Duration fallback) const;
  std::string textValue(std::string_view name) const;
  std::vector<std::string> listValue(std::string_view name) const;
  bool antennaOn(std::string_view name) const;

 private:
  // Replaces the current values, logs every change with `source`, notifies listeners.
  std::vector<std::string> apply(SwitchValues values, const std::string& source);
  // Logs `message` unless `key` was seen before in this store.
  void noteBad(const std::string& key, const std::string& message);

  Clock& clock_;
  mutable SharedMutex mu_;
  SwitchValues values_;
  SysTime heardAt_ = kZeroTime;
  std::filesystem::path path_;
  std::set<std::string> reported_;
  std::vector<SwitchListener> listeners_;
  // Keeps cache writes in the order their contents were taken.
  mutable std::mutex saveMu_;
};

// The process-wide store (created on first use with the system clock, never destroyed).
RemoteSwitches& remoteSwitches();

// The current value when present and boolean, else the table default, else false.
bool swBool(std::string_view name);
// The current integer times `unit`, else `fallback` (callers pass the table default).
Duration swDuration(std::string_view name, Duration unit, Duration fallback);
// The current text or list, else empty.
std::string swString(std::string_view name);
std::vector<std::string> swList(std::string_view name);
// swBool, but only while the server is heard: off when no server set arrived in the last 15 min,
// whatever the cache said.
bool antennaSwitchOn(std::string_view name);

// Remembers the last boolean seen per switch so a subsystem logs a feature being switched on or
// off once per change. The first value for a name is compared with the table default.
class SwitchEdge {
 public:
  bool changed(const std::string& name, bool value);

 private:
  std::mutex mu_;
  std::map<std::string, bool> last_;
};

// The control plane's host name, from the site URL the agent was built with.
const std::string& controlPlaneHost();

// Validators of switch texts.
bool emptyOrVersion(std::string_view text);
bool emptyOrManifestURL(std::string_view text);
bool feedHostOK(std::string_view hostPort);

}  // namespace orvane
