// orvane-modes-gen: writes a receiver's raw samples (unsigned 8-bit I/Q pairs, 127.5 = zero) that
// carry Mode S replies, for the emulated receivers and for decoder tests, plus the ground truth of
// what was sent, one JSON object per line:
//   {"offset":12000,"hex":"8d4840d6...","df":17,"icao":"4840d6","level":-6.0}
// (offset: the sample in which the first preamble pulse starts).
//
//   orvane-modes-gen --out FILE [--truth FILE] [--count N] [--interval-ms MS] [--start-ms MS]
//                    [--duration-s S] [--addresses HEX,HEX...] [--levels DBFS,DBFS...]
//                    [--noise DBFS|off] [--df11-every K] [--seed N] [--sample-rate HZ]
//
// Frames follow each other every --interval-ms, starting at --start-ms; addresses and levels are
// used in turn. Every K-th frame is a DF11 all-call reply (56 bits), the others are DF17 extended
// squitters (112 bits) with random but well-formed payloads, so every DF17 frame of a file is
// distinct. The file lasts --duration-s, or just past the last frame when only --count is given.
//
// The pulses are 0.5 us long and do not fall on sample boundaries at 2.4 MS/s, so each sample
// carries the share of its interval that a pulse covers (a box filter, like the averaging of the
// receiver's ADC) instead of a point sample of an ideal square wave.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/fake_decoders/fake_common.h"
#include "emu/modes_iq.h"

namespace {

constexpr std::string_view kUsage =
    "usage: orvane-modes-gen --out FILE [--truth FILE] [--count N] [--interval-ms MS] [--start-ms MS]\n"
    "                        [--duration-s S] [--addresses HEX,HEX...] [--levels DBFS,DBFS...]\n"
    "                        [--noise DBFS|off] [--df11-every K] [--seed N] [--sample-rate HZ]\n";

constexpr double kPi = 3.14159265358979323846;


struct Frame {
  double start = 0;  // in samples, fractional
  std::vector<uint8_t> bytes;
  double level = 0;  // dBFS
  uint32_t icao = 0;
};

using orvane_emu::makeDF11;
using orvane_emu::makeDF17;
using orvane::emu::fake::toHex;

bool parseDouble(std::string_view s, double& out) {
  std::string str(s);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(str.c_str(), &end);
  return !str.empty() && end == str.c_str() + str.size() && errno == 0 && std::isfinite(out);
}

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

int fail(const std::string& msg) {
  std::cerr << "orvane-modes-gen: " << msg << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, truth;
  std::optional<long> count;
  double intervalMs = 10, startMs = 1, sampleRate = 2.4e6;
  std::optional<double> durationS;
  std::vector<uint32_t> addresses = {0x4840d6, 0xabc123, 0x3c6586};
  std::vector<double> levels = {-6};
  bool noise = true;
  double noiseDb = -40;
  long df11Every = 4;
  uint64_t seed = 1;

  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (!a.starts_with("--") || i + 1 >= argc) return fail("bad argument " + std::string(a) + "\n" + std::string(kUsage));
    std::string_view v = argv[++i];
    double d = 0;
    auto number = [&](double& dst, double lo, double hi) {
      if (!parseDouble(v, d) || d < lo || d > hi) return false;
      dst = d;
      return true;
    };
    bool ok = true;
    if (a == "--out") {
      out = v;
    } else if (a == "--truth") {
      truth = v;
    } else if (a == "--count") {
      ok = parseDouble(v, d) && d >= 0 && d == std::floor(d) && d < 1e7;
      count = static_cast<long>(d);
    } else if (a == "--interval-ms") {
      ok = number(intervalMs, 0.2, 1e6);  // a long reply lasts 120 us: frames must not overlap
    } else if (a == "--start-ms") {
      ok = number(startMs, 0, 1e6);
    } else if (a == "--duration-s") {
      double s = 0;
      ok = number(s, 0.001, 600);
      durationS = s;
    } else if (a == "--sample-rate") {
      ok = number(sampleRate, 1e6, 20e6);
    } else if (a == "--seed") {
      ok = parseDouble(v, d) && d >= 0 && d == std::floor(d) && d < 9e15;
      seed = static_cast<uint64_t>(d);
    } else if (a == "--df11-every") {
      ok = parseDouble(v, d) && d >= 0 && d == std::floor(d) && d < 1e9;
      df11Every = static_cast<long>(d);
    } else if (a == "--noise") {
      noise = v != "off";
      if (noise) ok = number(noiseDb, -120, 0);
    } else if (a == "--addresses") {
      addresses.clear();
      for (const std::string& h : splitComma(v)) {
        char* end = nullptr;
        unsigned long x = std::strtoul(h.c_str(), &end, 16);
        if (h.size() > 6 || *end != '\0' || x > 0xFFFFFF) return fail("bad address " + h);
        addresses.push_back(static_cast<uint32_t>(x));
      }
      ok = !addresses.empty();
    } else if (a == "--levels") {
      levels.clear();
      for (const std::string& l : splitComma(v)) {
        if (!parseDouble(l, d) || d > 0 || d < -120) return fail("bad level " + l + " (dBFS, at most 0)");
        levels.push_back(d);
      }
      ok = !levels.empty();
    } else {
      return fail("unknown option " + std::string(a) + "\n" + std::string(kUsage));
    }
    if (!ok) return fail("bad value for " + std::string(a) + ": " + std::string(v));
  }
  if (out.empty()) return fail("--out is required\n" + std::string(kUsage));

  const double perUs = sampleRate / 1e6;
  const double frameSamples = 120 * perUs + 2;  // longest reply plus the filter's tail
  if (!count && !durationS) durationS = 2.0;
  long long total = 0;
  if (durationS) {
    total = std::llround(*durationS * sampleRate);
  } else {
    double lastStartMs = startMs + static_cast<double>(std::max(*count - 1, 0L)) * intervalMs;
    total = static_cast<long long>(std::ceil(lastStartMs * 1e3 * perUs + frameSamples + 16));
  }

  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Frame> frames;
  for (long k = 0;; ++k) {
    if (count && k >= *count) break;
    double start = std::floor((startMs + static_cast<double>(k) * intervalMs) * 1e3 * perUs);
    if (start + frameSamples + 1 > static_cast<double>(total)) break;
    Frame f;
    f.start = start + unit(rng);  // the bits fall at any phase of the sample clock
    f.icao = addresses[static_cast<size_t>(k) % addresses.size()];
    f.level = levels[static_cast<size_t>(k) % levels.size()];
    f.bytes = (df11Every > 0 && k % df11Every == df11Every - 1) ? makeDF11(f.icao) : makeDF17(f.icao, rng);
    frames.push_back(std::move(f));
  }

  std::FILE* fo = std::fopen(out.c_str(), "wb");
  if (!fo) return fail("cannot create " + out + ": " + std::strerror(errno));
  std::ofstream ft;
  if (!truth.empty()) {
    ft.open(truth, std::ios::trunc);
    if (!ft) return fail("cannot create " + truth);
  }

  const double noiseSigma = noise ? 127.5 * std::pow(10.0, noiseDb / 20.0) / std::sqrt(2.0) : 0.0;
  std::normal_distribution<double> gauss(0.0, 1.0);
  const long long kChunk = 1 << 16;
  std::vector<double> iq(2 * static_cast<size_t>(kChunk));
  std::vector<uint8_t> buf(2 * static_cast<size_t>(kChunk));
  size_t next = 0;  // first frame that may still reach into the current chunk
  struct Active {
    const Frame* f;
    double amp, phase, dphase;
  };
  std::vector<Active> active;
  for (long long base = 0; base < total; base += kChunk) {
    long long n = std::min(kChunk, total - base);
    for (long long i = 0; i < n; ++i) {
      iq[2 * i] = noise ? noiseSigma * gauss(rng) : 0.0;
      iq[2 * i + 1] = noise ? noiseSigma * gauss(rng) : 0.0;
    }
    while (next < frames.size() && frames[next].start < static_cast<double>(base + n)) {
      const Frame& f = frames[next++];
      // A random carrier phase and a small frequency offset, as from a real transponder.
      active.push_back({&f, orvane_emu::amplitudeOf(f.level), 2 * kPi * unit(rng),
                        2 * kPi * (unit(rng) - 0.5) * 2e4 / sampleRate});
      if (ft) {
        nlohmann::ordered_json j;
        j["offset"] = static_cast<long long>(std::floor(f.start));
        j["hex"] = toHex(f.bytes);
        j["df"] = f.bytes[0] >> 3;
        char icao[8];
        std::snprintf(icao, sizeof icao, "%06x", f.icao);
        j["icao"] = icao;
        j["level"] = f.level;
        ft << j.dump() << "\n";
      }
    }
    for (auto it = active.begin(); it != active.end();) {
      const Frame& f = *it->f;
      orvane_emu::addReply(iq, base, n, f.bytes, {f.start, it->amp, it->phase, it->dphase}, perUs);
      if (static_cast<double>(base + n) >= f.start + frameSamples) {
        it = active.erase(it);
      } else {
        ++it;
      }
    }
    orvane_emu::quantise(iq, buf.data(), static_cast<size_t>(2 * n));
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(2 * n), fo) != static_cast<size_t>(2 * n)) {
      std::fclose(fo);
      return fail("writing " + out + ": " + std::strerror(errno));
    }
  }
  if (std::fclose(fo) != 0) return fail("writing " + out + ": " + std::strerror(errno));
  if (ft) {
    ft.close();
    if (!ft) return fail("writing " + truth);
  }
  return 0;
}
