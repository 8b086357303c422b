#pragma once
// A secret (a device token, a key) that never prints: fmt and plain() show "[redacted]" (or
// "[empty]"), so it cannot reach a log line or an error message by accident. reveal() is for the one
// place that must send or store it.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvane {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret& other) const = default;

 private:
  std::string value_;
};

inline std::string plain(const Secret& s) { return s.empty() ? "[empty]" : "[redacted]"; }

}  // namespace orvane

template <>
struct fmt::formatter<orvane::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvane::Secret& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.empty() ? "[empty]" : "[redacted]", ctx);
  }
};
