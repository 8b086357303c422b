/*
 * Parses and re-frames the text output of the 978 MHz decoders. parseUATLine checks a dump978-fa
 * line's length and characters, decodes its hex payload and reads the optional "rs" and "rssi"
 * fields. uatBeastFrame wraps a raw line unchanged. avrToBeast decodes an AVR hex line into a
 * binary Beast frame with escaped bytes. uatPipelineArgs builds the command lines of one chain
 * run.
 */
#include "uat_vdl2/uat_lines.h"

#include <charconv>
#include <cstdlib>

#include "util/strings.h"

namespace orvane {

namespace {

constexpr std::uint8_t kEsc = 0x1A;
constexpr size_t kDownlinkShort = 18;
constexpr size_t kDownlinkLong = 34;
constexpr size_t kUplink = 432;

std::string_view trimTrailing(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Returns the nibble value, or -1. With lowerOnly, 'A' to 'F' are rejected, which matches
// allowedChar admitting no uppercase letters.
int hexValue(char c, bool lowerOnly) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lowerOnly && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decodeHex(std::string_view s, std::vector<std::uint8_t>& out, bool lowerOnly) {
  // An odd digit count or any non-hex digit fails the whole string. out is cleared first, so after
  // a failure it may hold a partial decode.
  if (s.size() % 2 != 0) return false;
  out.clear();
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = hexValue(s[i], lowerOnly), lo = hexValue(s[i + 1], lowerOnly);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool allowedChar(char c) {
  return c == '-' || c == '+' || c == ';' || c == '!' || c == '.' || c == '=' || (c >= '0' && c <= '9') ||
         (c >= 'a' && c <= 'z');
}

void putEscaped(std::string& out, std::uint8_t b) {
  out.push_back(static_cast<char>(b));
  // Each 0x1A data byte is written twice so it cannot be mistaken for the start of a Beast frame.
  if (b == kEsc) out.push_back(static_cast<char>(b));
}

}  // namespace

std::pair<uatLine, bool> parseUATLine(std::string_view line) {
  uatLine u;
  const std::string_view s = trimTrailing(line);
  if (s.size() < kUATLineMin || s.size() > kUATLineMax) return {u, false};
  // The whole line is checked before its kind is read, so a status line containing an uppercase
  // letter is rejected too.
  for (char c : s) {
    if (!allowedChar(c)) return {u, false};
  }
  u.Kind = s[0];
  // A status line is accepted as it stands; its payload stays empty and no fields are read.
  if (u.Kind == '!') return {u, true};
  if (u.Kind != '-' && u.Kind != '+') return {uatLine{}, false};

  std::string_view rest = s.substr(1);
  const size_t semi = rest.find(';');
  // Without a ';', substr takes the rest of the line. For example, '-' followed by 36 hex digits
  // decodes to 18 bytes, a short downlink.
  if (!decodeHex(rest.substr(0, semi), u.Payload, true)) return {uatLine{}, false};
  const size_t n = u.Payload.size();
  if (u.Kind == '-' ? (n != kDownlinkShort && n != kDownlinkLong) : n != kUplink) return {uatLine{}, false};

  std::string_view fields = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  while (!fields.empty()) {
    const size_t at = fields.find(';');
    const std::string_view part = fields.substr(0, at);
    fields = at == std::string_view::npos ? std::string_view() : fields.substr(at + 1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "rs") {
      long long v = 0;
      u.RS = parseInt(value, v) ? v : 0;
    } else if (key == "rssi") {
      double v = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // rssi is taken only when the whole value parses, so "rssi=" or "rssi=-3x" leave HasRSSI
      // false. A malformed "rs" gives 0 and does not reject the line. A later duplicate key
      // overrides an earlier one.
      if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) {
        u.RSSI = v;
        u.HasRSSI = true;
      }
    }
  }
  return {u, true};
}

std::string uatBeastFrame(std::string_view line) {
  const std::string_view s = trimTrailing(line);
  std::string out;
  out.reserve(s.size() + 3);
  out.push_back(static_cast<char>(kEsc));
  out.push_back(static_cast<char>(0xEB));
  out.append(s);
  out.push_back('\n');
  return out;
}

Result<std::string> avrToBeast(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  // Only a leading '<' marks the timestamped form. In "*<..." the '<' is still stripped, but the
  // frame is read as untimestamped, with a zero stamp and the default signal byte.
  const bool timestamped = !s.empty() && s.front() == '<';
  if (!s.empty() && s.front() == '*') s.remove_prefix(1);
  if (!s.empty() && s.front() == '<') s.remove_prefix(1);

  std::vector<std::uint8_t> bytes;
  if (!decodeHex(s, bytes, false)) return Error::make("invalid AVR frame");

  std::uint8_t stamp[6] = {0, 0, 0, 0, 0, 0};
  std::uint8_t signal = 0x80;
  size_t msgAt = 0;
  if (timestamped) {
    // A timestamped frame is 7 header bytes plus a 7- or 14-byte message, so 14 or 21 bytes in
    // all.
    if (bytes.size() != 14 && bytes.size() != 21) return Error::make("invalid timestamped AVR frame");
    // "<" lines carry the signal level, then the 48-bit timestamp.
    signal = bytes[0];
    for (size_t i = 0; i < 6; ++i) stamp[i] = bytes[1 + i];
    msgAt = 7;
  }
  const size_t msgLen = bytes.size() - msgAt;
  if (msgLen != 7 && msgLen != 14) return Error::make("invalid AVR frame");

  std::string out;
  out.reserve(2 * (2 + 6 + 1 + msgLen));
  out.push_back(static_cast<char>(kEsc));
  out.push_back(msgLen == 7 ? '2' : '3');
  for (std::uint8_t b : stamp) putEscaped(out, b);
  putEscaped(out, signal);
  for (size_t i = msgAt; i < bytes.size(); ++i) putEscaped(out, bytes[i]);
  return out;
}

UATArgs uatPipelineArgs(std::string_view decoder, int index, const std::string& gain) {
  UATArgs a;
  a.rtlSdr = {"-d", std::to_string(index), "-f", "978000000", "-s", "2083334", "-g", gain, "-"};
  // Only dump978-fa gets demodulator arguments; dump978 runs with none.
  if (decoder == kChainDump978FA) a.demod = {"--stdin", "--format", "CU8", "--raw-stdout"};
  return a;
}

}  // namespace orvane
