#include "util/strings.h"

#include <charconv>

namespace orvane {
namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool parseInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  size_t start = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    start = 1;
  }
  if (start == s.size()) return false;
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  constexpr unsigned long long kMax = static_cast<unsigned long long>(9223372036854775807LL);
  if (neg) {
    if (mag > kMax + 1) return false;
    out = mag == kMax + 1 ? (-9223372036854775807LL - 1) : -static_cast<long long>(mag);
  } else {
    if (mag > kMax) return false;
    out = static_cast<long long>(mag);
  }
  return true;
}

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  if (host.find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
  port = std::string(addr.substr(colon + 1));
  return true;
}

}  // namespace orvane
