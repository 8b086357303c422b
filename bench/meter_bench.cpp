// How fast the signal meter reads a relayed Beast stream. It runs on every buffer of the feed path,
// so it has to keep far ahead of any decoder's output.
//
// Prints the benchmark table, then the headline figure:
//   meter_feed_MBps: <MB/s of Beast stream through feed(), one core, 64 KiB buffers>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gain/signal_meter.h"

namespace {

constexpr size_t kBufferSize = 64 * 1024;

void putEscaped(std::string& out, uint8_t b) {
  out.push_back(static_cast<char>(b));
  if (b == 0x1a) out.push_back(static_cast<char>(b));
}

// A busy station's output: mostly extended squitters, all-call replies and surveillance replies from
// a few hundred aircraft, some Mode A/C, signal levels spread over the range. Payload bytes are
// random, so 0x1A (and its escape) turns up about as often as on the air.
std::string realisticStream(size_t bytes) {
  std::mt19937 rng(1090);
  std::vector<uint32_t> aircraft(400);
  for (auto& a : aircraft) a = rng() & 0xffffff;
  std::string out;
  out.reserve(bytes + 64);
  uint64_t ts = 0;
  while (out.size() < bytes) {
    ts += 1000 + rng() % 50000;
    const unsigned kind = rng() % 20;
    char type = '3';
    size_t msgLen = 14;
    uint8_t first = 0;
    if (kind < 2) {
      type = '1';
      msgLen = 2;
    } else if (kind < 11) {
      first = 0x8d;  // DF17
    } else if (kind < 14) {
      type = '2';
      msgLen = 7;
      first = 0x5d;  // DF11
    } else if (kind < 17) {
      type = '2';
      msgLen = 7;
      first = rng() % 2 ? 0x20 : 0x28;  // DF4/DF5
    } else {
      first = rng() % 2 ? 0xa0 : 0xa8;  // DF20/DF21
    }
    out.push_back(0x1a);
    out.push_back(type);
    for (int shift = 40; shift >= 0; shift -= 8) putEscaped(out, static_cast<uint8_t>(ts >> shift));
    // Mostly mid-range levels, a tail of strong and clipped ones.
    const unsigned r = rng() % 100;
    putEscaped(out, static_cast<uint8_t>(r < 85 ? 40 + rng() % 140 : 180 + rng() % 76));
    if (type == '1') {
      putEscaped(out, static_cast<uint8_t>(rng()));
      putEscaped(out, static_cast<uint8_t>(rng()));
      continue;
    }
    putEscaped(out, first);
    const uint32_t a = aircraft[rng() % aircraft.size()];
    putEscaped(out, static_cast<uint8_t>(a >> 16));
    putEscaped(out, static_cast<uint8_t>(a >> 8));
    putEscaped(out, static_cast<uint8_t>(a));
    for (size_t i = 4; i < msgLen; ++i) putEscaped(out, static_cast<uint8_t>(rng()));
  }
  return out;
}

const std::string& stream() {
  static const std::string s = realisticStream(16 * 1024 * 1024);
  return s;
}

void BM_MeterFeed(benchmark::State& state) {
  const std::string& s = stream();
  orvane::ManualClock clock;  // a still clock: every feed pays for the roll check, none rolls
  orvane::signalMeter meter(clock);
  size_t off = 0;
  for (auto _ : state) {
    if (off + kBufferSize > s.size()) off = 0;
    meter.feed(s.data() + off, kBufferSize);
    off += kBufferSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferSize));
  benchmark::DoNotOptimize(meter.lastWindow());
}
BENCHMARK(BM_MeterFeed)->MinTime(1.0);

// The same with the real clock, as the relay runs it.
void BM_MeterFeedSystemClock(benchmark::State& state) {
  const std::string& s = stream();
  orvane::signalMeter meter;
  size_t off = 0;
  for (auto _ : state) {
    if (off + kBufferSize > s.size()) off = 0;
    meter.feed(s.data() + off, kBufferSize);
    off += kBufferSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferSize));
}
BENCHMARK(BM_MeterFeedSystemClock)->MinTime(1.0);

// The table without colours (an escape left open would run into the figure lines after it).
class HeadlineReporter : public benchmark::ConsoleReporter {
 public:
  HeadlineReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_name.function_name != "BM_MeterFeed" || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) bytesPerSecond = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double bytesPerSecond = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  HeadlineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(nullptr);
  std::printf("meter_feed_MBps: %.0f\n", reporter.bytesPerSecond / 1e6);
  return 0;
}
