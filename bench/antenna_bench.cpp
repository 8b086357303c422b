// How the antenna check's Mode S counter does on generated traffic: its speed against the
// receiver's 2.4 MS/s, what share of the placed messages it counts, and its DF17 count against
// dump1090-mutability's on the same samples (read from a file with --ifile).
//
// Prints:
//   modes_counter_realtime_x: <seconds of samples counted per second of one core>
//   modes_counter_vs_truth: <messages counted / messages placed above the noise>
//   modes_counter_vs_dump1090: <counter's DF17 / dump1090's DF17, same file, same run>
//   fft512_fftw_us, fft512_radix2_us: <microseconds per 512-point transform: the library's plan, and
//     an iterative radix-2 transform written out, for the choice between them>
// plus the counts behind them.

#include <unistd.h>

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

struct Traffic {
  std::vector<uint8_t> iq;
  long placed = 0;
  long df17 = 0;
};

// Replies every 2 ms (500 a second, a busy sky) from 60 aircraft at levels from -3 to -30 dBFS:
// three DF17 squitters to one DF11 all-call reply, at random sample phases and carrier phases.
Traffic generate() {
  const auto pairs = static_cast<long long>(kSeconds * 2.4e6);
  std::vector<double> iq(static_cast<size_t>(2 * pairs));
  std::mt19937_64 rng(1090);
  std::normal_distribution<double> gauss(0, orvane_emu::amplitudeOf(kNoiseDbfs) / std::sqrt(2.0));
  std::uniform_real_distribution<double> unit(0, 1);
  for (auto& v : iq) v = gauss(rng);
  Traffic t;
  const double levels[] = {-3, -8, -14, -20, -25, -30};
  for (long k = 0;; ++k) {
    const double start = 200 + static_cast<double>(k) * 4800 + unit(rng);
    if (start + orvane_emu::replySpan() + 4 >= static_cast<double>(pairs)) break;
    const uint32_t icao = 0x3c0000u + static_cast<uint32_t>(k % 60) * 37;
    const bool df11 = k % 4 == 3;
    const auto msg = df11 ? orvane_emu::makeDF11(icao) : orvane_emu::makeDF17(icao, rng);
    orvane_emu::addReply(iq, 0, pairs, msg,
                         {start, orvane_emu::amplitudeOf(levels[k % 6]), 2 * std::numbers::pi * unit(rng),
                          2 * std::numbers::pi * (unit(rng) - 0.5) * 2e4 / 2.4e6});
    ++t.placed;
    if (!df11) ++t.df17;
  }
  t.iq.resize(iq.size());
  orvane_emu::quantise(iq, t.iq.data(), iq.size());
  return t;
}

// dump1090-mutability's DF17 messages from the file, or -1 when it could not run.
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
    const unsigned first = static_cast<unsigned>(std::stoul(std::string(line + 1, 2), nullptr, 16));
    if ((first >> 3) == 17) ++n;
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

}  // namespace

int main() {
  const Traffic t = generate();
  constexpr size_t kChunk = 262144;

  // The ladder's path: chunk statistics feed the counter.
  orvane::iqStats st;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < t.iq.size(); off += kChunk) {
    st.add(std::span<const uint8_t>(t.iq.data() + off, std::min(kChunk, t.iq.size() - off)));
  }
  const double cpu = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const auto file = std::filesystem::temp_directory_path() / ("orvane-antenna-bench-" + std::to_string(getpid()) + ".u8");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(t.iq.data()), static_cast<std::streamsize>(t.iq.size()));
  }
  const long dump = dump1090DF17(file.string());
  std::filesystem::remove(file);

  std::printf("modes_counter_placed: %ld\n", t.placed);
  std::printf("modes_counter_msgs: %lld\n", static_cast<long long>(st.ctr.Msgs));
  std::printf("modes_counter_df17: %lld\n", static_cast<long long>(st.ctr.DF17));
  std::printf("dump1090_df17: %ld\n", dump);
  std::printf("modes_counter_realtime_x: %.1f\n", kSeconds / cpu);
  std::printf("modes_counter_vs_truth: %.3f\n", static_cast<double>(st.ctr.Msgs) / static_cast<double>(t.placed));
  if (dump > 0) {
    std::printf("modes_counter_vs_dump1090: %.3f\n", static_cast<double>(st.ctr.DF17) / static_cast<double>(dump));
  } else {
    std::printf("modes_counter_vs_dump1090: nan\n");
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
