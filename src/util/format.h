#pragma once
// Message formatting in the agent's own forms. fmt does the work; these helpers give the forms that
// fmt does not have or prints differently:
//   quote(s)           the %q form: "..." with quotes, backslashes and control characters escaped
//   escapeControls(s)  the same escapes of control and other unprintable characters (and of bytes
//                      that are not UTF-8), without the quotes: what every log line goes through
//   formatDuration(d)  the compact form: 6h0m0s, 1m30s, 1.5s, 250ms, 1.5µs, 0s
//   parseDuration(s)   the inverse, with the units ns, us, µs, ms, s, m, h ("90s", "1h30m", "1.5h")
//   plain(v)           the %v form of bools, errors, lists ([a b]) and maps (map[k:v], keys sorted)
//   formatG(x)         the %g form: shortest round-trip digits; exponent form ("1e+06", "1.5e-07",
//                      at least two exponent digits) when the decimal exponent is below -4 or at
//                      least 6: 0.0001 and 100000 print as they are, 1e-05, 1e+06 and 1.234567e+06
//                      do not; "NaN", "+Inf", "-Inf", "-0"
// Do not use fmt/ranges.h or fmt/chrono.h for these: their forms differ.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace orvane {

std::string quote(std::string_view s);
std::string escapeControls(std::string_view s);
std::string formatDuration(Duration d);
std::optional<Duration> parseDuration(std::string_view s);
std::string formatG(double x);
// v rounded to `decimals` decimal places (figures that are shown or stored).
double roundTo(double v, int decimals);

// %v of single values.
inline std::string plain(bool b) { return b ? "true" : "false"; }
inline std::string plain(const Error& e) { return e.message(); }
inline std::string plain(std::string_view s) { return std::string(s); }
inline std::string plain(const std::string& s) { return s; }
inline std::string plain(const char* s) { return s; }
inline std::string plain(double x) { return formatG(x); }
inline std::string plain(Duration d) { return formatDuration(d); }
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string plain(T v) {
  return fmt::format("{}", v);
}

// %v of lists: "[a b c]".
template <class T>
std::string plain(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += plain(items[i]);
  }
  out += ']';
  return out;
}

// %v of maps: "map[a:1 b:2]", keys sorted.
template <class K, class V>
std::string plain(const std::map<K, V>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += plain(k);
    out += ':';
    out += plain(v);
  }
  out += ']';
  return out;
}
template <class K, class V>
std::string plain(const std::unordered_map<K, V>& m) {
  return plain(std::map<K, V>(m.begin(), m.end()));
}

}  // namespace orvane
