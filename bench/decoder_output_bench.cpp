// How fast the decoder output capture takes a decoder's console output through its line path. A
// decoder writes into a pipe that the agent's reader empties into DecoderOutput::Write; the faster
// Write handles what it takes, the less a chatty decoder costs.
//
// The input is what dump1090 prints when it floods: raw frames one per line, its periodic
// statistics block, and now and then a diagnostic line (some of them classified as issues). It is
// fed in the 64 KiB chunks the process reader delivers, one chunk per second of a manual clock:
// Write takes 64 KiB a second and skips the rest (decoder_flood_bench measures what a flood costs
// then), so each chunk is one second's allowance, all of it through the line path, with the timed
// log-file writes a real clock would give at that rate (one every 2 s).
//
// Prints the benchmark table, then the headline figures:
//   decoder_output_write_MBps: <MB/s through Write's line path, log file on a temporary folder>
//   decoder_output_write_nofile_MBps: <the same without a log file>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/decoder_output.h"
#include "util/clock.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string hexBytes(std::mt19937& rng, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const unsigned b = rng() & 0xff;
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::string floodOutput(size_t bytes) {
  std::mt19937 rng(1090);
  std::string out;
  out.reserve(bytes + 512);
  size_t lines = 0;
  while (out.size() < bytes) {
    ++lines;
    if (lines % 5000 == 0) {
      out +=
          "\nStatistics as at Tue Dec 15 08:00:00 2026\n"
          "152587 sample blocks processed\n"
          "12 sample blocks dropped\n"
          "0 ModeA/C detected\n"
          "1843922 valid Mode-S preambles\n"
          "  5123 DF-?? fields corrected for length\n"
          "  40211 demodulated with 0 errors\n"
          "  1203 with good crc\n"
          "  38000 with bad crc\n"
          "  3 errors corrected\n"
          "    2 with 1 bit error\n"
          "    1 with 2 bit errors\n"
          "  102 phase enhance\n"
          "41414 total usable messages\n";
    } else if (lines % 997 == 0) {
      out += "cb transfer status: 1, canceling...\n";
    } else if (lines % 211 == 0) {
      out += "Tuner gain set to 49.6 dB.\r\n";
    } else {
      out += (rng() % 3 == 0) ? "*" + hexBytes(rng, 7) + ";\n" : "*" + hexBytes(rng, 14) + ";\n";
    }
  }
  return out;
}

const std::string& flood() {
  static const std::string s = floodOutput(16 * 1024 * 1024);
  return s;
}

void runWrites(benchmark::State& state, orvane::DecoderOutput& out, orvane::ManualClock& clock) {
  const std::string& s = flood();
  size_t off = 0;
  for (auto _ : state) {
    if (off + kChunk > s.size()) off = 0;
    clock.advance(std::chrono::seconds(1));
    out.Write(std::string_view(s).substr(off, kChunk));
    off += kChunk;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

void BM_DecoderOutputWrite(benchmark::State& state) {
  char tmpl[] = "/tmp/orvane-decoder-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    orvane::ManualClock clock;
    auto out = std::make_shared<orvane::DecoderOutput>("adsb@1-1", std::filesystem::path(dir) / "decoder-adsb.log",
                                                       "bench", clock);
    out->beginRun("adsb decoder");
    runWrites(state, *out, clock);
    out->endRun("adsb decoder", orvane::Error{});
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DecoderOutputWrite)->MinTime(2.0);

void BM_DecoderOutputWriteNoFile(benchmark::State& state) {
  orvane::ManualClock clock;
  auto out = std::make_shared<orvane::DecoderOutput>("adsb@1-1", std::filesystem::path{}, "bench", clock);
  out->beginRun("adsb decoder");
  runWrites(state, *out, clock);
}
BENCHMARK(BM_DecoderOutputWriteNoFile)->MinTime(1.0);

// The table without colours (an escape left open would run into the figure lines after it).
class HeadlineReporter : public benchmark::ConsoleReporter {
 public:
  HeadlineReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      if (run.run_name.function_name == "BM_DecoderOutputWrite") withFile = it->second.value;
      if (run.run_name.function_name == "BM_DecoderOutputWriteNoFile") noFile = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double withFile = 0;
  double noFile = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  HeadlineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(nullptr);
  std::printf("decoder_output_write_MBps: %.0f\n", reporter.withFile / 1e6);
  std::printf("decoder_output_write_nofile_MBps: %.0f\n", reporter.noFile / 1e6);
  return 0;
}
