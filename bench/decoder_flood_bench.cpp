// What a decoder that floods its console costs the agent. A broken decoder can print tens of MB of
// lines a second; the agent reads its output through the process service into the decoder output
// capture, which takes 64 KiB a second and skips the rest unread. The flood comes from a real
// child process (this program, started with --flood), which writes 100-byte lines paced to the
// asked rate; the agent's side is the real process service and DecoderOutput with its log file,
// on the system clock. The figure is this process's CPU time (all its threads) over the wall time
// of the flood.
//
// Prints, after the details:
//   decoder_flood_offered_MBps: <the rate the child reached; below the asked one when we held it up>
//   decoder_flood_agent_core_pct: <CPU of this process in percent of one core while it flooded>
//   decoder_flood_taken_pct: <share of the bytes that went through the line path>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <algorithm>

#include "diagnostics/decoder_output.h"
#include "platform/process.h"
#include "util/clock.h"
#include "util/waiter.h"

namespace {

constexpr size_t kBlock = 64 * 1024;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double monoSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The child: 100-byte lines at `mbps` MB/s for `seconds`, in blocks of 64 KiB.
int flood(double mbps, double seconds) {
  std::string block;
  for (int i = 0; block.size() + 100 <= kBlock; ++i) {
    char line[101];
    std::snprintf(line, sizeof line, "*8d4840d6202cc371c32ce0576098%066d;\n", i);
    block.append(line, 100);
  }
  const double perBlock = static_cast<double>(block.size()) / (mbps * 1e6);
  const double start = monoSeconds();
  double due = start;
  while (monoSeconds() - start < seconds) {
    size_t off = 0;
    while (off < block.size()) {
      const ssize_t n = ::write(1, block.data() + off, block.size() - off);
      if (n <= 0) return 1;
      off += static_cast<size_t>(n);
    }
    due += perBlock;
    const double wait = due - monoSeconds();
    if (wait > 0) {
      timespec ts{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
      nanosleep(&ts, nullptr);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--flood") == 0) return flood(std::atof(argv[2]), std::atof(argv[3]));
  const double mbps = 50;
  const double seconds = 10;

  char tmpl[] = "/tmp/orvane-flood-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  auto out = std::make_shared<orvane::DecoderOutput>("adsb@1-1", std::filesystem::path(dir) / "decoder-adsb.log",
                                                     "bench", orvane::systemClock());
  out->beginRun("adsb decoder");
  std::atomic<std::uint64_t> bytes{0};
  orvane::ProcessSpec spec;
  spec.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--flood", std::to_string(mbps),
               std::to_string(seconds)};
  spec.output = [&](std::string_view b) {
    bytes += b.size();
    out->Write(b);
  };
  const double cpu0 = cpuSeconds();
  const double t0 = monoSeconds();
  auto child = orvane::startProcess(spec);
  if (!child.ok()) {
    std::fprintf(stderr, "start: %s\n", child.error().message().c_str());
    return 1;
  }
  (void)orvane::waitFirst(orvane::systemClock(), std::nullopt, (*child)->done());
  const double wall = monoSeconds() - t0;
  const double cpu = cpuSeconds() - cpu0;
  out->endRun("adsb decoder", (*child)->exitError());
  const double taken = std::min(1.0, static_cast<double>(orvane::kDecoderBytesPerSecond) * wall /
                                         static_cast<double>(std::max<std::uint64_t>(bytes.load(), 1)));
  std::printf("flood of %.0f MB/s asked for %.0f s: %.1f MB in %.2f s, agent CPU %.3f s\n", mbps, seconds,
              static_cast<double>(bytes.load()) / 1e6, wall, cpu);
  std::printf("decoder_flood_offered_MBps: %.1f\n", static_cast<double>(bytes.load()) / 1e6 / wall);
  std::printf("decoder_flood_agent_core_pct: %.2f\n", 100 * cpu / wall);
  std::printf("decoder_flood_taken_pct: %.3f\n", 100 * taken);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
