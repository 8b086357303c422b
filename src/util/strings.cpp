/*
 * Text helpers over string_view: trimming, ASCII lowering, strict integer parsing and splitting
 * addresses and URLs. trimSpace and splitHostPort return views into the caller's text.
 */
#include "util/strings.h"

#include <charconv>

namespace orvane {
namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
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
  // A lone sign such as "-" is not a number.
  if (start == s.size()) return false;
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), mag);
  // from_chars rejects a second sign and unsigned overflow; a byte left after the digits fails
  // too.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  constexpr unsigned long long kMax = static_cast<unsigned long long>(9223372036854775807LL);
  if (neg) {
    if (mag > kMax + 1) return false;
    // The magnitude may reach 2^63 only when negative: "-9223372036854775808" gives kMax + 1,
    // built as -kMax - 1 because negating 2^63 as long long would overflow.
    out = mag == kMax + 1 ? (-9223372036854775807LL - 1) : -static_cast<long long>(mag);
  } else {
    if (mag > kMax) return false;
    out = static_cast<long long>(mag);
  }
  return true;
}

bool splitHostPort(std::string_view addr, std::string_view& host, std::string_view& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // The bracketed form needs a colon right after "]": "[::1]:80" gives host "::1" and port "80";
    // "[::1]" alone fails.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // an IPv6 address needs brackets
  }
  // Colons or brackets left in the port, or brackets in the host, mean a malformed address.
  return port.find_first_of(":[]") == std::string_view::npos && host.find_first_of("[]") == std::string_view::npos;
}

}  // namespace orvane

namespace orvane {

std::string cstr(std::string_view bytes) {
  size_t n = bytes.find('\0');
  return std::string(bytes.substr(0, n));
}

std::string urlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  // A scheme needs at least one character before "://".
  if (scheme == std::string_view::npos || scheme == 0) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info ends at the last "@", so "u@v@host" gives "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace orvane
