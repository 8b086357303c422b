// What the agent costs a station while it just feeds: the simulated station with one receiver
// (Mode S samples) on Debian's dump1090, the agent feeding the local feed server. Once messages
// flow, the agent's and the decoder's CPU time are read for the measuring window (two minutes by
// default), and the agent's peak resident memory at its end.
//
//   idle_bench [--seconds N]
//
// Needs root: the station runs in private network and mount namespaces (as the end-to-end tests
// do), entered before any thread starts.
//
// Prints the details, then the headline figures:
//   agent_idle_cpu_pct: <the agent's CPU time over the window, percent of one core>
//   agent_rss_kb: <the agent's peak resident memory, kB>
//   agent_cpu_vs_dump1090: <the agent's CPU time over the decoder's, same window>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_stats.h"
#include "emu/emu_dirs.h"
#include "emu/station_world.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::emu::StationWorld;
using SteadyClock = std::chrono::steady_clock;

// The kernel shortens process names to 15 characters.
constexpr std::string_view kAgentComm = "orvane-feed-age";
constexpr std::string_view kDecoderComm = "dump1090";

std::optional<pid_t> onlyProcess(std::string_view comm) {
  const auto pids = StationWorld::processesNamed(comm);
  if (pids.size() != 1) return std::nullopt;
  return pids.front();
}

json modesSamples() {
  return {{"generator", "modes"},
          {"args",
           {{"duration-s", 1},
            {"interval-ms", 5},
            {"addresses", {"4840d6", "abc123", "3c6586"}},
            {"levels", {-6, -10, -14}},
            {"noise", -42},
            {"df11-every", 4},
            {"seed", 1}}},
          {"rate", "realtime"},
          {"loop", true},
          {"gain_scaling", true},
          {"frequencies", {{1089000000, 1091000000}}}};
}

int fail(const std::string& why, StationWorld* w = nullptr) {
  std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
  if (w != nullptr && w->started()) std::fprintf(stderr, "%s\n", w->agent().output().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: idle_bench [--seconds N]\n");
      return 2;
    }
  }
  if (seconds <= 0) return fail("--seconds must be positive");
  if (geteuid() != 0) return fail("needs root (private network and mount namespaces)");
  if (const std::string err = orvane::emu::enterPrivateStation(); !err.empty()) return fail(err);

  StationWorld::Options o;
  o.devices = json::array({{{"name", "1-3"},
                            {"serial", "STN00042"},
                            {"product", "RTL2838UHIDIR"},
                            {"samples", modesSamples()}}});
  o.consent = "feed";
  StationWorld w(o);
  w.startAgent();

  // Start-up (registration, the enumeration hold-off, dump1090's start) is not what is measured.
  if (!w.feedServer().waitForBytes(0, 2000, 120s)) return fail("no Mode S reached the feed server", &w);
  std::this_thread::sleep_for(5s);
  const auto agent = onlyProcess(kAgentComm);
  const auto decoder = onlyProcess(kDecoderComm);
  if (!agent || !decoder) return fail("expected one agent and one dump1090 in the station", &w);

  const auto agentStart = orvane::bench::processCpuSeconds(*agent);
  const auto decoderStart = orvane::bench::processCpuSeconds(*decoder);
  const auto t0 = SteadyClock::now();
  std::printf("measuring %ld s: agent pid %d, dump1090 pid %d\n", seconds, *agent, *decoder);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto agentEnd = orvane::bench::processCpuSeconds(*agent);
  const auto decoderEnd = orvane::bench::processCpuSeconds(*decoder);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const auto peakKb = orvane::bench::statusNumber(*agent, "VmHWM");
  const auto anonKb = orvane::bench::statusNumber(*agent, "RssAnon");
  const auto fileKb = orvane::bench::statusNumber(*agent, "RssFile");
  const auto threads = orvane::bench::statusNumber(*agent, "Threads");
  const size_t requests = w.controlPlane().requests().size();
  const size_t connections = w.controlPlane().connections();
  const auto decoderNow = onlyProcess(kDecoderComm);
  const size_t fed = w.feedServer().totalReceived();

  w.agent().signal(SIGTERM);
  const auto code = w.agent().waitExit(30s);

  if (!agentStart || !agentEnd || !decoderStart || !decoderEnd || !peakKb)
    return fail("a process ended during the window", &w);
  if (!decoderNow || *decoderNow != *decoder) return fail("dump1090 was restarted during the window", &w);
  const double agentCpu = *agentEnd - *agentStart;
  const double decoderCpu = *decoderEnd - *decoderStart;

  std::printf("window: %.1f s\n", wall);
  std::printf("agent cpu: %.3f s\n", agentCpu);
  std::printf("dump1090 cpu: %.3f s\n", decoderCpu);
  std::printf("fed to the feed server: %zu bytes\n", fed);
  std::printf("agent memory at the end: RssAnon %ld kB, RssFile %ld kB; threads %ld\n", anonKb.value_or(-1),
              fileKb.value_or(-1), threads.value_or(-1));
  std::printf("control plane (whole run): %zu requests on %zu connections\n", requests, connections);
  std::printf("agent exit code: %s\n", code ? std::to_string(*code).c_str() : "did not stop within 30 s");
  std::printf("agent_idle_cpu_pct: %.3f\n", 100.0 * agentCpu / wall);
  std::printf("agent_rss_kb: %ld\n", *peakKb);
  std::printf("agent_cpu_vs_dump1090: %.4f\n", decoderCpu > 0 ? agentCpu / decoderCpu : 0.0);
  return code == 0 ? 0 : 1;
}
