#include "util/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace orvane {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length, or
// length 0 when the first byte does not start a valid, shortest-form, non-surrogate sequence:
// the caller then escapes that one byte and resynchronises on the next.
struct Decoded {
  char32_t cp = 0;
  size_t len = 0;
};

Decoded decodeUtf8(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {};
  }
  if (s.size() < need + 1) return {};
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

// Code points above U+007F that are not printable: controls, format characters, separators
// other than the ASCII space, private use and noncharacters. Code points that are merely
// unassigned are not listed and stay as they are.
bool isPrintableNonAscii(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNotPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// The escaping of quote(); quotes and backslashes only when the text goes between quotes.
void appendEscaped(std::string& out, std::string_view s, bool betweenQuotes) {
  while (!s.empty()) {
    const Decoded d = decodeUtf8(s);
    if (d.len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.cp;
    if (betweenQuotes && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && isPrintableNonAscii(r)) {
      out.append(s.substr(0, d.len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.len);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  const bool plainAscii = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (plainAscii) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  appendEscaped(out, s, false);
  return out;
}

namespace {

// Writes the fraction v / 10^prec (".125", trailing zeros dropped, nothing when it is zero) in
// front of `end`, and returns the integer part.
uint64_t putFraction(char*& end, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) *--end = digit;
    v /= 10;
  }
  if (print) *--end = '.';
  return v;
}

void putInt(char*& end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string formatDuration(Duration d) {
  // Built from the right, like an integer; 32 bytes fit "-2562047h47m16.854775808s".
  char buf[32];
  char* const stop = buf + sizeof buf;
  char* w = stop;
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Magnitude in unsigned arithmetic so the most negative value has one too.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    *--w = 's';
    int prec = 0;
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // "µ" (U+00B5) in UTF-8, written backwards
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    u = putFraction(w, u, prec);
    putInt(w, u);
  } else {
    *--w = 's';
    u = putFraction(w, u, 9);
    putInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      putInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        putInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, stop);
}

std::optional<Duration> parseDuration(std::string_view s) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;

    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
    }
    const bool whole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits are ignored, they are below a nanosecond anyway.
    uint64_t f = 0;
    double scale = 1;
    bool fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      fraction = i > 0;
      s.remove_prefix(i);
    }
    if (!whole && !fraction) return std::nullopt;  // ".s", "-.s"

    // Unit: everything up to the next number.
    for (i = 0; i < s.size() && !(s[i] == '.' || isDigit(s[i])); ++i) {
    }
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00B5s" || unitText == "\u03BCs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return std::nullopt;  // missing or unknown unit
    }

    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction of the largest unit is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));  // wraps to the minimum at 2^63
  if (total > kLimit - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

double roundTo(double v, int decimals) {
  const double m = std::pow(10.0, decimals);
  return std::round(v * m) / m;
}

std::string formatG(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";

  // Shortest round-trip digits, taken apart as sign, digits and decimal exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (res.ec != std::errc{}) return "NaN";  // cannot happen with this buffer
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool neg = !mantissa.empty() && mantissa[0] == '-';
  if (neg) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (nd <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

}  // namespace orvane
