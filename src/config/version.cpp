/*
 * Parses a release version by trimming ASCII blanks at both ends, then taking three digit groups
 * joined by single dots. A missing dot, an empty group, a group of more than five digits or any
 * leftover text yields no version, so "1.2" and "1.2.3x" both fail.
 */
#include "config/version.h"

namespace orvane {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One group of 1 to 5 ASCII digits at the front of `text`, consumed.
std::optional<int> takeGroup(std::string_view& text) {
  size_t n = 0;
  int value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    // A sixth digit fails the whole parse, so each part stays at most 99999 and the int cannot
    // overflow.
    if (++n > 5) return std::nullopt;
    value = value * 10 + (text[n - 1] - '0');
  }
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);

  int parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    auto group = takeGroup(text);
    if (!group) return std::nullopt;
    parts[i] = *group;
  }
  if (!text.empty()) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace orvane
