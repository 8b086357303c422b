#pragma once
// Release versions of the feeder as the update channel writes them: three dot-separated groups of
// one to five digits ("1.4.12"), blanks around them ignored.

#include <compare>
#include <optional>
#include <string_view>

namespace orvane {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The three numbers of a valid version; absent for anything else ("1.2", "1.2.3.4", "v1.2.3").
std::optional<Version> parseVersion(std::string_view text);

}  // namespace orvane
