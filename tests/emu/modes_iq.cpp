#include "emu/modes_iq.h"

#include <algorithm>
#include <cmath>

#include "emu/fake_decoders/fake_common.h"

namespace orvane_emu {

using orvane::emu::fake::modesCrc;

namespace {
void putParity(std::vector<uint8_t>& m, uint32_t p) {
  const size_t n = m.size();
  m[n - 3] = static_cast<uint8_t>(p >> 16);
  m[n - 2] = static_cast<uint8_t>(p >> 8);
  m[n - 1] = static_cast<uint8_t>(p);
}
}  // namespace

std::vector<uint8_t> makeDF17(uint32_t icao, std::mt19937_64& rng) {
  std::vector<uint8_t> m(14);
  m[0] = (17 << 3) | 5;  // DF17, capability 5 (airborne)
  m[1] = static_cast<uint8_t>(icao >> 16);
  m[2] = static_cast<uint8_t>(icao >> 8);
  m[3] = static_cast<uint8_t>(icao);
  // ME: identification (type 4), airborne position (type 11) or airborne velocity (type 19,
  // subtype 1); the rest of the 56 bits random.
  static const uint8_t kTypes[] = {4, 11, 19};
  uint64_t me = rng() & ((uint64_t{1} << 51) - 1);
  uint8_t tc = kTypes[rng() % 3];
  if (tc == 19) me = (me & ~(uint64_t{7} << 48)) | (uint64_t{1} << 48);
  if (tc == 4) {
    // Eight characters from the identification alphabet (A-Z = 1..26, digits 48..57, space 32).
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    me = uint64_t{0} << 48;  // category 0
    for (int i = 0; i < 8; ++i) {
      char c = kChars[rng() % 36];
      uint64_t code = (c >= 'A' && c <= 'Z') ? static_cast<uint64_t>(c - 'A' + 1) : static_cast<uint64_t>(c);
      me |= code << (42 - 6 * i);
    }
  }
  me |= uint64_t{tc} << 51;
  for (int i = 0; i < 7; ++i) m[4 + i] = static_cast<uint8_t>(me >> (48 - 8 * i));
  putParity(m, modesCrc(m.data(), 11));
  return m;
}

std::vector<uint8_t> makeDF11(uint32_t icao, uint32_t ic) {
  std::vector<uint8_t> m(7);
  m[0] = (11 << 3) | 5;
  m[1] = static_cast<uint8_t>(icao >> 16);
  m[2] = static_cast<uint8_t>(icao >> 8);
  m[3] = static_cast<uint8_t>(icao);
  // Interrogator code 0 is a spontaneous acquisition squitter: the parity is the bare CRC.
  putParity(m, modesCrc(m.data(), 4) ^ (ic & 0x7Fu));
  return m;
}

std::vector<uint8_t> makeDF4(uint32_t icao, uint16_t altitude) {
  std::vector<uint8_t> m(7);
  m[0] = (4 << 3);  // flight status 0: airborne, no alert
  m[1] = 0;
  m[2] = static_cast<uint8_t>(altitude >> 8) & 0x1F;
  m[3] = static_cast<uint8_t>(altitude);
  putParity(m, modesCrc(m.data(), 4) ^ icao);
  return m;
}

std::vector<std::pair<double, double>> pulses(const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<double, double>> p = {{0.0, 0.5}, {1.0, 1.5}, {3.5, 4.0}, {4.5, 5.0}};
  size_t nbits = bytes.size() * 8;
  for (size_t i = 0; i < nbits; ++i) {
    bool one = (bytes[i / 8] >> (7 - i % 8)) & 1;
    double t = 8.0 + static_cast<double>(i) + (one ? 0.0 : 0.5);
    if (!p.empty() && std::abs(p.back().second - t) < 1e-9) {
      p.back().second = t + 0.5;  // a 1 after a 0: one long pulse
    } else {
      p.emplace_back(t, t + 0.5);
    }
  }
  return p;
}

double replySpan(double samplesPerUs) { return 120 * samplesPerUs + 2; }

double amplitudeOf(double dbfs) { return 127.5 * std::pow(10.0, dbfs / 20.0); }

void addReply(std::vector<double>& iq, long long base, long long n, const std::vector<uint8_t>& bytes,
              const ReplyRender& r, double perUs) {
  const auto p = pulses(bytes);
  const long long first = std::max(base, static_cast<long long>(std::floor(r.start)));
  const long long last = std::min(base + n, static_cast<long long>(std::ceil(r.start + replySpan(perUs))));
  for (long long s = first; s < last; ++s) {
    // Share of the sample interval [s, s+1) covered by pulses, in microseconds from the preamble.
    double t0 = (static_cast<double>(s) - r.start) / perUs, t1 = t0 + 1.0 / perUs, covered = 0;
    for (const auto& [a, b] : p) {
      if (b <= t0) continue;
      if (a >= t1) break;
      covered += std::min(b, t1) - std::max(a, t0);
    }
    if (covered <= 0) continue;
    double env = r.amp * covered * perUs;
    double ph = r.phase + r.dphase * (static_cast<double>(s) - r.start);
    iq[static_cast<size_t>(2 * (s - base))] += env * std::cos(ph);
    iq[static_cast<size_t>(2 * (s - base) + 1)] += env * std::sin(ph);
  }
}

void quantise(const std::vector<double>& iq, uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Mid-rise quantiser around 127.5: codes 127 and 128 stand for -0.5 and +0.5.
    out[i] = static_cast<uint8_t>(std::clamp(std::floor(128.0 + iq[i]), 0.0, 255.0));
  }
}

}  // namespace orvane_emu
