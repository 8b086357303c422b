// What each receiver adds to the agent's cost: the simulated station with 1, 4 and 12 receivers,
// each decoded by the fake readsb (one message every 50 ms on its Beast and SBS ports, so 20
// messages a second per receiver), the agent feeding the local feed server. Once every receiver's
// link carries frames, the agent's CPU time is read over the measuring window and its thread count
// at the window's end.
//
//   scale_bench [--seconds N] [--receivers 1,4,12]
//
// Needs root: the station runs in private network and mount namespaces (as the end-to-end tests
// do), entered before any thread starts.
//
// Prints, per receiver count N:
//   agent_cpu_pct_at_N: <the agent's CPU time over the window, percent of one core>
//   agent_cpu_pct_per_receiver_at_N: <the same over N>
//   agent_threads_at_N: <the agent's threads>
// then the headline figures (for the largest N against the smallest):
//   agent_cpu_pct_per_receiver: <at the largest N>
//   agent_threads_per_receiver: <threads added per receiver added>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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

constexpr std::string_view kScaleAgentComm = "orvane-feed-age";

// The agent's threads by name with digits dropped ("fwd-1-3" -> "fwd--"), for the breakdown.
std::map<std::string, int> threadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = orvane::emu::readText(e.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::erase_if(comm, [](char c) { return c >= '0' && c <= '9'; });
    ++names[comm];
  }
  return names;
}

struct Figures {
  double cpuPct = 0;
  long threads = 0;
};

int scaleFail(const std::string& why, StationWorld* w = nullptr) {
  std::fprintf(stderr, "scale_bench: %s\n", why.c_str());
  if (w != nullptr && w->started()) std::fprintf(stderr, "%s\n", w->agent().output().c_str());
  return 1;
}

// Runs the station with n receivers and measures the agent over `window`; exit code 0 on success.
int measure(int n, std::chrono::seconds window, Figures& out) {
  StationWorld::Options o;
  o.decoders = {.dump1090 = true, .readsb = true, .dumpvdl2 = false};
  json roles = json::array();
  for (int i = 1; i <= n; ++i) {
    const std::string name = "1-" + std::to_string(i);
    char serial[16];
    std::snprintf(serial, sizeof serial, "SCL%05d", i);
    o.devices.push_back({{"name", name}, {"serial", serial}, {"product", "RTL2838UHIDIR"}});
    roles.push_back({{"serial", name}, {"role", "adsb"}});
  }
  o.agentConfig["roles"] = roles;
  o.consent = "feed";
  StationWorld w(o);
  w.startAgent();

  // Start-up (registration, the enumeration hold-off, the decoders' start) is not what is measured.
  if (!w.feedServer().waitForConnections(static_cast<size_t>(n), 180s))
    return scaleFail("not every receiver got a feed link", &w);
  for (size_t i = 0; i < static_cast<size_t>(n); ++i)
    if (!w.feedServer().waitForBytes(i, 500, 60s)) return scaleFail("a feed link carries nothing", &w);
  std::this_thread::sleep_for(5s);
  const auto pids = StationWorld::processesNamed(kScaleAgentComm);
  if (pids.size() != 1) return scaleFail("expected one agent in the station", &w);
  const pid_t agent = pids.front();

  const size_t fedStart = w.feedServer().totalReceived();
  const auto cpuStart = orvane::bench::processCpuSeconds(agent);
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(window);
  const auto cpuEnd = orvane::bench::processCpuSeconds(agent);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const auto threads = orvane::bench::statusNumber(agent, "Threads");
  const auto names = threadNames(agent);
  const size_t fed = w.feedServer().totalReceived() - fedStart;
  const size_t links = w.feedServer().connections();

  w.agent().signal(SIGTERM);
  const auto code = w.agent().waitExit(30s);
  if (!cpuStart || !cpuEnd || !threads) return scaleFail("the agent ended during the window", &w);
  if (links != static_cast<size_t>(n))
    std::printf("note: %zu feed links for %d receivers (a link was dropped and dialled again)\n", links, n);

  out.cpuPct = 100.0 * (*cpuEnd - *cpuStart) / wall;
  out.threads = *threads;
  std::printf("receivers: %d, window %.1f s, fed %zu bytes (%.0f B/s per receiver), agent exit %s\n", n, wall, fed,
              static_cast<double>(fed) / wall / n, code ? std::to_string(*code).c_str() : "none within 30 s");
  std::string breakdown;
  for (const auto& [name, count] : names) breakdown += " " + name + "x" + std::to_string(count);
  std::printf("threads by name:%s\n", breakdown.c_str());
  std::printf("agent_cpu_pct_at_%d: %.3f\n", n, out.cpuPct);
  std::printf("agent_cpu_pct_per_receiver_at_%d: %.4f\n", n, out.cpuPct / n);
  std::printf("agent_threads_at_%d: %ld\n", n, out.threads);
  std::fflush(stdout);
  return code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 30;
  std::vector<int> counts = {1, 4, 12};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--receivers" && i + 1 < argc) {
      counts.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p || v <= 0 || v > 64) return scaleFail("--receivers takes counts from 1 to 64, e.g. 1,4,12");
        counts.push_back(static_cast<int>(v));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr, "usage: scale_bench [--seconds N] [--receivers 1,4,12]\n");
      return 2;
    }
  }
  if (seconds <= 0) return scaleFail("--seconds must be positive");
  if (counts.empty()) return scaleFail("no receiver count given");
  if (geteuid() != 0) return scaleFail("needs root (private network and mount namespaces)");
  if (const std::string err = orvane::emu::enterPrivateStation(); !err.empty()) return scaleFail(err);
  std::sort(counts.begin(), counts.end());

  std::map<int, Figures> figures;
  for (int n : counts) {
    if (const int rc = measure(n, std::chrono::seconds(seconds), figures[n]); rc != 0) return rc;
  }
  const auto& [lowN, low] = *figures.begin();
  const auto& [highN, high] = *figures.rbegin();
  std::printf("agent_cpu_pct_per_receiver: %.4f\n", high.cpuPct / highN);
  if (highN > lowN) {
    std::printf("agent_threads_per_receiver: %.2f\n",
                static_cast<double>(high.threads - low.threads) / static_cast<double>(highN - lowN));
  }
  return 0;
}
