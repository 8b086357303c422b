#pragma once
// JSON on nlohmann/json. Reading is tolerant: a field of the wrong type, out of range or not exact
// (300 for a byte, 1.9 for an integer) reads as absent, and only that field is lost. Writing never
// throws on invalid UTF-8: bad bytes become U+FFFD. Use OrderedJson wherever key order matters.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace orvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parsed document may have. Copying, printing and
// comparing values recurse, so a document from outside nested deeper (a reply of a few hundred KB
// can hold 200,000 levels) is refused before it becomes a value at all.
inline constexpr int kMaxJsonDepth = 64;

// Parses text (a leading UTF-8 byte-order mark is skipped); never throws. A document nested deeper
// than kMaxJsonDepth is an error.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

// Serialises with the given indentation (-1: compact), replacing invalid UTF-8.
std::string dumpJson(const Json& j, int indent = 2);
std::string dumpJson(const OrderedJson& j, int indent = 2);

// Whether a read follows a symbolic link at the file's own name. Files that the agent's own folders
// or the owner's settings folder hold are never links: one there was planted, maybe to make a
// service that runs as root read (and log) a file its planter may not read.
enum class FileLinks { follow, refuse };

// Reads a whole regular file without ever blocking on it, refusing anything else (a folder, a pipe,
// a device) and a file larger than maxBytes (4 MiB unless said otherwise).
Result<std::string> readFileLimited(const std::filesystem::path& path, size_t maxBytes = 4u << 20,
                                    FileLinks links = FileLinks::follow);

// Range-checked conversions of one value; absent when the type is wrong or the value does not fit.
std::optional<std::string> jsonString(const Json& v);
std::optional<bool> jsonBool(const Json& v);
std::optional<double> jsonNumber(const Json& v);
// An exact integer within the range of T (1.0 is 1; 1.5, 300 for uint8_t and "3" are absent).
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::optional<T> jsonInt(const Json& v);
// A list whose every item is a string; absent otherwise.
std::optional<std::vector<std::string>> jsonStringList(const Json& v);
// An object whose every value is a number; absent otherwise.
std::optional<std::map<std::string, double>> jsonNumberMap(const Json& v);

// The same on a key of an object; absent when `obj` is not an object or lacks the key.
const Json* jsonField(const Json& obj, std::string_view key);
std::optional<std::string> getString(const Json& obj, std::string_view key);
std::optional<bool> getBool(const Json& obj, std::string_view key);
std::optional<double> getNumber(const Json& obj, std::string_view key);
template <class T>
std::optional<T> getInt(const Json& obj, std::string_view key) {
  const Json* v = jsonField(obj, key);
  return v ? jsonInt<T>(*v) : std::nullopt;
}
std::optional<std::vector<std::string>> getStringList(const Json& obj, std::string_view key);

// Writing records with omitted empty fields.
inline void putIfNotEmpty(OrderedJson& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
template <class T>
  requires std::is_arithmetic_v<T>
void putIfNotZero(OrderedJson& obj, const char* key, T v) {
  if (v != T{}) obj[key] = v;
}

// ---- template definitions ----
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::optional<T> jsonInt(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    }
    return static_cast<T>(i);
  }
  if (v.is_number_float()) {
    // Exact integers only: 1.0 is 1, 1.5 is absent.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);  // first value past max
    const double lo = std::is_signed_v<T> ? -hi : 0.0;
    if (d < lo || d >= hi) return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

}  // namespace orvane
