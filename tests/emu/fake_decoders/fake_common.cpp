/*
 * Shared by the fake decoders and the tests: file names of run counters and records, and the
 * default traffic of the fakes. Mode S DF17 frames are assembled from an ME field plus a 24-bit
 * CRC, with airborne positions encoded in CPR form, and converted to and from hex. The built-in
 * sets are made fresh on each call.
 */
#include "emu/fake_decoders/fake_common.h"

#include <array>
#include <cmath>

namespace orvane::emu::fake {

using nlohmann::json;

std::string counterName(std::string_view program, bool version) {
  // ("readsb", true) gives "readsb-version.count".
  return std::string(program) + (version ? "-version" : "") + ".count";
}

std::string recordName(std::string_view program, bool version, int run) {
  // ("readsb", false, 3) gives "readsb-3.json"; a version run gives "readsb-version-3.json".
  return std::string(program) + (version ? "-version-" : "-") + std::to_string(run) + ".json";
}

uint32_t modesCrc(const uint8_t* data, size_t len) {
  // Built once per process; entry i is the 24-bit remainder of byte i placed in the top 8 bits of
  // the register and shifted eight times.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 16;
      for (int b = 0; b < 8; ++b) c = (c & 0x800000) ? ((c << 1) ^ 0xFFF409) : (c << 1);
      t[i] = c & 0xFFFFFF;
    }
    return t;
  }();
  uint32_t crc = 0;
  // Each byte is looked up by XOR with the register's top byte, processing bits most significant
  // first.
  for (size_t i = 0; i < len; ++i) crc = ((crc << 8) ^ table[((crc >> 16) ^ data[i]) & 0xFF]) & 0xFFFFFF;
  return crc;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<uint8_t> df17(uint32_t icao, uint64_t me) {
  std::vector<uint8_t> m(14);
  // (17 << 3) | 5 is 0x8D: downlink format 17 in the top five bits.
  m[0] = (17 << 3) | 5;  // capability 5: airborne
  m[1] = static_cast<uint8_t>(icao >> 16);
  m[2] = static_cast<uint8_t>(icao >> 8);
  m[3] = static_cast<uint8_t>(icao);
  // The 56-bit ME field goes out big-endian, top byte first.
  for (int i = 0; i < 7; ++i) m[4 + i] = static_cast<uint8_t>(me >> (48 - 8 * i));
  // The CRC covers the first 11 bytes and fills the last 3.
  uint32_t p = modesCrc(m.data(), 11);
  m[11] = static_cast<uint8_t>(p >> 16);
  m[12] = static_cast<uint8_t>(p >> 8);
  m[13] = static_cast<uint8_t>(p);
  return m;
}

// Number of longitude zones at a latitude (the CPR "NL" function).
int cprNL(double lat) {
  // Symmetric in latitude; the equator and the 87° boundary are handled before the formula.
  lat = std::fabs(lat);
  if (lat < 1e-9) return 59;
  if (lat > 87.0) return 1;
  if (std::fabs(lat - 87.0) < 1e-9) return 2;
  double a = 1 - std::cos(kPi / 30);
  double b = std::cos(kPi / 180 * lat);
  return static_cast<int>(std::floor(2 * kPi / std::acos(1 - a / (b * b))));
}

// A floored remainder, in [0, b) for positive b: mod(-1, 6) is 5.
double mod(double a, double b) { return a - b * std::floor(a / b); }

}  // namespace

std::vector<uint8_t> df17Identification(uint32_t icao, std::string_view callsign) {
  // Type code 4 in ME bits 55–51, then eight 6-bit characters from bit 47 down.
  uint64_t me = uint64_t{4} << 51;  // type code 4, category 0
  for (size_t i = 0; i < 8; ++i) {
    char c = i < callsign.size() ? callsign[i] : ' ';
    // A–Z map to 1–26 and other characters keep their low six bits (space gives 32, digits 48–57).
    // Short callsigns are padded with spaces and long ones cut to 8 characters.
    uint64_t code = (c >= 'A' && c <= 'Z') ? static_cast<uint64_t>(c - 'A' + 1) : static_cast<uint64_t>(c);
    me |= (code & 0x3F) << (42 - 6 * i);
  }
  return df17(icao, me);
}

std::vector<uint8_t> df17AirbornePosition(uint32_t icao, int altitudeFt, double lat, double lon, bool odd) {
  // Altitude in 25 ft steps with the Q bit set.
  uint32_t n = static_cast<uint32_t>((altitudeFt + 1000) / 25) & 0x7FF;
  // Inserts the Q bit at bit 4 between the low four bits of n and the rest: 38000 ft gives n =
  // 1560 (0x618) and alt = 0xC38.
  uint32_t alt = ((n & 0x7F0) << 1) | 0x10 | (n & 0xF);
  int i = odd ? 1 : 0;
  // Latitude zones are 6° wide for even frames and 360/59° for odd ones.
  double dLat = 360.0 / (60 - i);
  // The position within the zone is scaled to 17 bits: lat 52.2572 in an even frame is 4.2572°
  // into its zone, which gives 93000.
  auto yz = static_cast<uint32_t>(std::floor(131072 * mod(lat, dLat) / dLat + 0.5));
  // The longitude zone count is taken from the latitude a decoder would rebuild, not from the
  // input, so that both ends agree.
  double rLat = dLat * (yz / 131072.0 + std::floor(lat / dLat));
  int zones = std::max(cprNL(rLat) - i, 1);
  double dLon = 360.0 / zones;
  auto xz = static_cast<uint32_t>(std::floor(131072 * mod(lon, dLon) / dLon + 0.5));
  // Type code 11, altitude at bits 47–36, the odd flag at bit 34, then 17-bit latitude and 17-bit
  // longitude.
  uint64_t me = uint64_t{11} << 51;
  me |= uint64_t{alt} << 36;
  me |= uint64_t(odd ? 1 : 0) << 34;
  me |= uint64_t{yz & 0x1FFFF} << 17;
  me |= uint64_t{xz & 0x1FFFF};
  return df17(icao, me);
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  // Lowercase, high nibble first, two digits per byte.
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : bytes) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

std::vector<uint8_t> fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Odd length or any non-hex character gives an empty result, as does empty input.
  if (hex.size() % 2 != 0) return {};
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Three strings per aircraft, in order: identification, even position, odd position. A CPR decoder
// needs both parities for a position without a reference.
std::vector<std::string> builtinFrames() {
  struct Aircraft {
    uint32_t icao;
    const char* callsign;
    int alt;
    double lat, lon;
  };
  static const Aircraft kAircraft[] = {
      {0x4840D6, "KLM1023", 38000, 52.2572, 3.9193},
      {0xABC123, "UAL92", 12025, 40.6413, -73.7781},
      {0x3C6586, "DLH4AB", 24500, 50.0379, 8.5622},
  };
  std::vector<std::string> out;
  for (const Aircraft& a : kAircraft) {
    out.push_back(toHex(df17Identification(a.icao, a.callsign)));
    out.push_back(toHex(df17AirbornePosition(a.icao, a.alt, a.lat, a.lon, false)));
    out.push_back(toHex(df17AirbornePosition(a.icao, a.alt, a.lat, a.lon, true)));
  }
  return out;
}

// Three documents with idx 0–2, times one second apart, usec 0, 125000 and 250000, and signal
// levels rising by 1 dB.
std::vector<json> builtinVdl2Messages() {
  // Shaped after what a VDL2 decoder reports: station, frequency, signal and the decoded frame.
  std::vector<json> out;
  const char* kRegs[] = {".D-AIBC", ".N123UA", ".G-EUPT"};
  for (int i = 0; i < 3; ++i) {
    out.push_back(json{{"vdl2",
                        {{"app", {{"name", "dumpvdl2"}, {"ver", "2.3.0"}}},
                         {"t", {{"sec", 1765790000 + i}, {"usec", 125000 * i}}},
                         {"freq", 136975000},
                         {"sig_level", -20.5 + i},
                         {"noise_level", -44.0},
                         {"idx", i},
                         {"avlc",
                          {{"src", {{"addr", "3C6586"}, {"type", "Aircraft"}, {"status", "Airborne"}}},
                           {"dst", {{"addr", "10916C"}, {"type", "Ground station"}}},
                           {"cr", "Command"},
                           {"frame_type", "I"},
                           {"acars",
                            {{"reg", kRegs[i]}, {"mode", "2"}, {"label", "H1"}, {"blk_id", "5"},
                             {"msg_text", "#DFB REPORT " + std::to_string(i)}}}}}}}});
  }
  return out;
}

std::vector<std::string> builtinUATLines() {
  return {"-0ba9d4a92d37b6d2c0da2e0ce012d0a20d2f;rs=2;rssi=-12.5;",
          "+" + std::string(864, '0') + ";rs=0;",
          "!state=ok;",
          "-13a9d4a92d37b6d2c0da2e0ce012d0a20d2f00000000000000000000000000000000;rssi=-20.1;"};
}

}  // namespace orvane::emu::fake
