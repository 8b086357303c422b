// How the antenna check's Mode S counter does: its speed against the receiver's 2.4 MS/s, what share
// of the placed messages it counts, its DF17 count against dump1090-mutability's on the same samples
// (read from a file with --ifile), and what it counts on samples of noise alone.
//
//   antenna_bench [--samples FILE]
//
// Two generated sample sets: the first is the one the counter was developed on; the second, which it
// was never tuned on, has another message mix (surveillance replies among the squitters), a higher
// noise floor, carrier offsets up to 100 kHz either way and pulse edges rounded by the receiver's
// filter. With --samples, a recording in rtl_sdr's format (8-bit unsigned I/Q at 2.4 MS/s) is counted
// as well, beside dump1090-mutability's count of the same file.
//
// Prints:
//   modes_counter_realtime_x: <seconds of samples counted per second of one core>
//   modes_counter_vs_truth: <messages counted / messages placed above the noise>
//   modes_counter_vs_dump1090: <counter's DF17 / dump1090's DF17, same file, same run>
//   modes_counter_unseen_vs_truth, modes_counter_unseen_vs_dump1090: the same on the second set
//   modes_counter_false_per_s: <messages counted per second of noise alone (no message placed)>
//   modes_counter_file_msgs, modes_counter_file_df17, dump1090_file_df17: with --samples FILE; DF17
//     messages whose parity checks, each message once
//   fft512_fftw_us, fft512_radix2_us: <microseconds per 512-point transform: the library's plan, and
//     an iterative radix-2 transform written out, for the choice between them>
// plus the counts behind them.

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <complex>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "antenna/antenna_dsp.h"
#include "emu/modes_iq.h"

namespace {

constexpr double kSeconds = 10;
constexpr double kNoiseDbfs = -40;
constexpr size_t kChunk = 262144;

struct Traffic {
  std::vector<uint8_t> iq;
  long placed = 0;
  long df17 = 0;
};

// A sample set: replies at a fixed spacing over Gaussian noise.
struct TrafficSpec {
  double seconds = kSeconds;
  double noiseDbfs = kNoiseDbfs;
  double spacing = 4800;           // samples from one reply to the next
  std::vector<double> levels;      // dBFS, in turn
  int aircraft = 60;
  // Reply k is a DF11 when k % 4 == 3, otherwise a DF17. Mixed: the DF11 replies carry interrogator
  // codes, and reply k is a DF4 when k % 4 == 1 once every address has been heard.
  bool mixed = false;
  double maxOffsetHz = 1e4;        // carrier offsets, uniform within this either way
  bool rounded = false;            // pulse edges through a short filter, as a receiver's decimation
  uint64_t seed = 1090;
};

Traffic generate(const TrafficSpec& spec) {
  const auto pairs = static_cast<long long>(spec.seconds * 2.4e6);
  std::vector<double> iq(static_cast<size_t>(2 * pairs));
  std::mt19937_64 rng(spec.seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> gauss(0, orvane_emu::amplitudeOf(spec.noiseDbfs) / std::sqrt(2.0));
  // Unfiltered: the noise first, the replies added onto it. Filtered: the replies alone go through
  // the filter, and the noise is added after it.
  if (!spec.rounded) {
    for (auto& v : iq) v = gauss(rng);
  }
  Traffic t;
  for (long k = 0; !spec.levels.empty(); ++k) {
    const double start = 200 + static_cast<double>(k) * spec.spacing + unit(rng);
    if (start + orvane_emu::replySpan() + 4 >= static_cast<double>(pairs)) break;
    const uint32_t icao = 0x3c0000u + static_cast<uint32_t>(k % spec.aircraft) * 37;
    const bool df11 = k % 4 == 3;
    const bool df4 = spec.mixed && k % 4 == 1 && k >= 4 * spec.aircraft;
    const auto msg = df11  ? orvane_emu::makeDF11(icao, spec.mixed ? static_cast<uint32_t>(k % 16) : 0)
                     : df4 ? orvane_emu::makeDF4(icao, static_cast<uint16_t>(k & 0x1fff))
                           : orvane_emu::makeDF17(icao, rng);
    const double level = spec.levels[static_cast<size_t>(k) % spec.levels.size()];
    orvane_emu::addReply(iq, 0, pairs, msg,
                         {start, orvane_emu::amplitudeOf(level), 2 * std::numbers::pi * unit(rng),
                          2 * std::numbers::pi * (unit(rng) - 0.5) * 2 * spec.maxOffsetHz / 2.4e6});
    ++t.placed;
    if (!df11 && !df4) ++t.df17;
  }
  if (spec.rounded) {
    // [1/8 3/4 1/8] over the complex samples (I and Q apart): 2.5 dB down at a quarter of the sample
    // rate, 6 dB at half of it.
    std::vector<double> out(iq.size());
    for (size_t i = 2; i + 2 < iq.size(); ++i) out[i] = 0.125 * iq[i - 2] + 0.75 * iq[i] + 0.125 * iq[i + 2];
    iq.swap(out);
    for (auto& v : iq) v += gauss(rng);
  }
  t.iq.resize(iq.size());
  orvane_emu::quantise(iq, t.iq.data(), iq.size());
  return t;
}

// The set the counter was developed on: replies every 2 ms (500 a second, a busy sky) from 60
// aircraft at levels from -3 to -30 dBFS: three DF17 squitters to one DF11 all-call reply, at random
// sample phases and carrier phases.
TrafficSpec firstSet() {
  return {.levels = {-3, -8, -14, -20, -25, -30}};
}

// The set it was never tuned on: a reply every 7 213 samples (about 3 ms) from 45 aircraft, DF17,
// DF4 and DF11 replies, the noise 5 dB higher, levels down to 11 dB above it, carriers up to 100 kHz
// off, rounded pulse edges.
TrafficSpec unseenSet() {
  return {.noiseDbfs = -35, .spacing = 7213, .levels = {-6, -11, -16, -21, -24}, .aircraft = 45, .mixed = true,
          .maxOffsetHz = 1e5, .rounded = true, .seed = 978};
}

// dump1090-mutability's DF17 messages from the file whose parity checks (as printed: a message it
// repaired counts), each printed message once; -1 when it could not run.
long dump1090DF17(const std::string& file) {
  const std::string cmd = "dump1090-mutability --ifile '" + file + "' --iformat UC8 --raw 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  long n = 0;
  char line[512];
  bool any = false;
  while (std::fgets(line, sizeof line, p)) {
    any = true;
    if (line[0] != '*') continue;
    std::vector<uint8_t> msg;
    for (const char* c = line + 1; std::isxdigit(static_cast<unsigned char>(c[0])) && std::isxdigit(static_cast<unsigned char>(c[1])); c += 2) {
      msg.push_back(static_cast<uint8_t>(std::stoul(std::string(c, 2), nullptr, 16)));
    }
    if (msg.size() != 14 || (msg[0] >> 3) != 17) continue;
    const uint32_t parity = (uint32_t{msg[11]} << 16) | (uint32_t{msg[12]} << 8) | msg[13];
    if (orvane::modesParity(msg.data(), 11) == parity) ++n;
  }
  const int rc = pclose(p);
  return (rc != 0 && !any) ? -1 : n;
}

// Iterative radix-2 decimation in time, in place, with a bit-reversal table and n/2 twiddles.
struct Radix2 {
  int n;
  std::vector<int> rev;
  std::vector<std::complex<float>> tw;
  explicit Radix2(int size) : n(size), rev(static_cast<size_t>(size)), tw(static_cast<size_t>(size / 2)) {
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      rev[static_cast<size_t>(i)] = r;
    }
    for (int j = 0; j < n / 2; ++j) tw[static_cast<size_t>(j)] = std::polar(1.0f, static_cast<float>(-2 * std::numbers::pi * j / n));
  }
  void transform(std::complex<float>* x) const {
    for (int i = 0; i < n; ++i) {
      if (i < rev[static_cast<size_t>(i)]) std::swap(x[i], x[rev[static_cast<size_t>(i)]]);
    }
    for (int a = 2; a <= n; a *= 2) {
      const int stride = n / a;
      for (int s = 0; s < n; s += a) {
        for (int j = 0; j < a / 2; ++j) {
          const std::complex<float> t = tw[static_cast<size_t>(stride * j)] * x[s + j + a / 2];
          x[s + j + a / 2] = x[s + j] - t;
          x[s + j] += t;
        }
      }
    }
  }
};

template <class F>
double microsPerCall(F&& f, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / calls;
}

// Counts samples as the ladder does (chunk statistics feed the counter); the core seconds it took.
double countSamples(std::span<const uint8_t> iq, orvane::iqStats& st) {
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < iq.size(); off += kChunk) st.add(iq.subspan(off, std::min(kChunk, iq.size() - off)));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// dump1090-mutability's DF17 count of samples, through a file.
long dump1090DF17Of(const std::vector<uint8_t>& iq) {
  const auto file =
      std::filesystem::temp_directory_path() / ("orvane-antenna-bench-" + std::to_string(getpid()) + ".u8");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(iq.data()), static_cast<std::streamsize>(iq.size()));
  }
  const long n = dump1090DF17(file.string());
  std::filesystem::remove(file);
  return n;
}

void printShare(const char* name, double part, double whole) {
  if (whole > 0) {
    std::printf("%s: %.3f\n", name, part / whole);
  } else {
    std::printf("%s: nan\n", name);
  }
}

int usage() {
  std::fprintf(stderr, "usage: antenna_bench [--samples FILE]   (FILE: 8-bit unsigned I/Q at 2.4 MS/s)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string samplesFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--samples" && i + 1 < argc) {
      samplesFile = argv[++i];
    } else {
      return usage();
    }
  }

  {
    const Traffic t = generate(firstSet());
    orvane::iqStats st;
    const double cpu = countSamples(t.iq, st);
    const long dump = dump1090DF17Of(t.iq);
    std::printf("modes_counter_placed: %ld\n", t.placed);
    std::printf("modes_counter_msgs: %lld\n", static_cast<long long>(st.ctr.Msgs));
    std::printf("modes_counter_df17: %lld\n", static_cast<long long>(st.ctr.DF17));
    std::printf("dump1090_df17: %ld\n", dump);
    std::printf("modes_counter_realtime_x: %.1f\n", kSeconds / cpu);
    printShare("modes_counter_vs_truth", static_cast<double>(st.ctr.Msgs), static_cast<double>(t.placed));
    printShare("modes_counter_vs_dump1090", static_cast<double>(st.ctr.DF17), static_cast<double>(dump));
  }
  {
    const Traffic t = generate(unseenSet());
    orvane::iqStats st;
    (void)countSamples(t.iq, st);
    const long dump = dump1090DF17Of(t.iq);
    std::printf("modes_counter_unseen_placed: %ld\n", t.placed);
    std::printf("modes_counter_unseen_placed_df17: %ld\n", t.df17);
    std::printf("modes_counter_unseen_msgs: %lld\n", static_cast<long long>(st.ctr.Msgs));
    std::printf("modes_counter_unseen_df17: %lld\n", static_cast<long long>(st.ctr.DF17));
    std::printf("dump1090_unseen_df17: %ld\n", dump);
    printShare("modes_counter_unseen_vs_truth", static_cast<double>(st.ctr.Msgs), static_cast<double>(t.placed));
    printShare("modes_counter_unseen_vs_dump1090", static_cast<double>(st.ctr.DF17), static_cast<double>(dump));
  }
  {
    // Noise alone, at both sets' floors: every message counted here is one that is not there.
    int64_t counted = 0;
    double seconds = 0;
    for (const double floor : {kNoiseDbfs, -35.0}) {
      const Traffic t = generate({.noiseDbfs = floor, .levels = {}, .seed = 7});
      orvane::iqStats st;
      (void)countSamples(t.iq, st);
      counted += st.ctr.Msgs;
      seconds += kSeconds;
    }
    std::printf("modes_counter_noise_seconds: %.0f\n", seconds);
    std::printf("modes_counter_false_per_s: %.3f\n", static_cast<double>(counted) / seconds);
  }
  if (!samplesFile.empty()) {
    std::ifstream in(samplesFile, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "antenna_bench: cannot read %s\n", samplesFile.c_str());
      return 1;
    }
    orvane::iqStats st;
    std::vector<uint8_t> chunk(kChunk);
    int64_t bytes = 0;
    while (in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      const auto n = static_cast<size_t>(in.gcount());
      st.add(std::span<const uint8_t>(chunk.data(), n & ~size_t{1}));
      bytes += static_cast<int64_t>(n);
    }
    std::printf("modes_counter_file_seconds: %.1f\n", static_cast<double>(bytes) / 2 / 2.4e6);
    std::printf("modes_counter_file_msgs: %lld\n", static_cast<long long>(st.ctr.Msgs));
    std::printf("modes_counter_file_df17: %lld\n", static_cast<long long>(st.ctr.DF17));
    std::printf("dump1090_file_df17: %ld\n", dump1090DF17(samplesFile));
  }

  std::vector<std::complex<float>> x(512);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  for (auto& v : x) v = {u(rng), u(rng)};
  orvane::fftPlan plan(512);
  const Radix2 r2(512);
  auto y = x;
  std::printf("fft512_fftw_us: %.3f\n", microsPerCall([&] { std::copy(x.begin(), x.end(), y.begin()); plan.transform(y.data()); }, 200000));
  y = x;
  std::printf("fft512_radix2_us: %.3f\n", microsPerCall([&] { std::copy(x.begin(), x.end(), y.begin()); r2.transform(y.data()); }, 200000));
  return 0;
}
