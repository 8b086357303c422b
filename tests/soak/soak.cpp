/*
 * Runs a fault-injection soak against an emulated station and turns what it saw into figures and a
 * verdict. Soak::run builds the station world, mounts a small tmpfs over the agent's data folder
 * and answers the heartbeat and registration paths itself. It also starts DecoderTaps, so that
 * every decoder's Beast output is recorded next to what the feed servers receive. It then injects
 * faults drawn from shuffled bags of kinds until the fault phase ends or a harness error appears,
 * and waits for feeding again. Finally it compares process figures against a baseline, stops the
 * agent and the taps, and matches fed frames against decoded ones. The control-plane fields are
 * shared with the servers' handler threads under cpMu_, and the tap runs under the taps' own
 * mutex.
 */
#include "soak/soak.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/device.h"
#include "emu/control_plane.h"
#include "emu/emu_dirs.h"
#include "emu/feed_server.h"
#include "emu/station_world.h"
#include "emu/wait.h"

namespace orvane::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using SoakClock = std::chrono::steady_clock;
using SoakTime = SoakClock::time_point;

// Looked up through processesNamed; soleProcess only accepts it when exactly one process carries
// this name.
constexpr std::string_view kSoakAgentComm = "orvane-feed-age";  // the kernel keeps 15 characters
// decoderFault picks one of the processes with this name at random to kill or stop.
constexpr std::string_view kSoakDecoderComm = "dump1090";
// Preloaded into the agent only when clock_step is among the chosen kinds. If the file is absent,
// stationOptions records a harness error, and the fault loop then never starts.
constexpr const char* kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The two receivers: their sysfs names, serials and the aircraft each one hears (distinct, so that
// every frame tells which receiver it came from).
struct SoakReceiver {
  const char* name;
  const char* serial;
  // Compared as plain strings with the six hex characters that receiverOfFrame cuts from each
  // message.
  std::vector<std::string> addresses;
};
// Built once on first use and returned by reference. A receiver's index here is the receiver
// number used throughout the accounting (byReceiver, the fed flags, connReceiver_).
const std::vector<SoakReceiver>& soakReceivers() {
  static const std::vector<SoakReceiver> r = {{"1-3", "SOAK0001", {"4840d6", "abc123", "3c6586"}},
                                              {"1-4", "SOAK0002", {"a1b2c3", "4ca7f1", "3944ee"}}};
  return r;
}

// Decoder Beast ports as the agent hands them out (one per ADS-B receiver, in steps of 100).
constexpr int kTapPorts[] = {30005, 30105, 30205};

// Positive when b is later than a, negative when it is earlier.
double secondsBetween(SoakTime a, SoakTime b) { return std::chrono::duration<double>(b - a).count(); }

// ---- the decoder taps ------------------------------------------------------------------------

struct TapRun {
  int port = 0;
  SoakTime start;
  // Empty while the connection is still open; account then uses the current time as the end.
  std::optional<SoakTime> end;
  // Every byte read on this connection, in order, to be parsed later by parseBeast.
  std::string bytes;
};

// One thread per port dials the decoder's Beast output as soon as it listens and keeps everything
// it writes, one run per connection.
class DecoderTaps {
 public:
  // Each thread captures this, which is why copying is deleted; the taps start at construction and
  // run until stop.
  DecoderTaps() {
    for (int port : kTapPorts) threads_.emplace_back([this, port] { loop(port); });
  }
  // Joining here keeps the threads from touching mu_ or runs_ after they are destroyed.
  ~DecoderTaps() { stop(); }
  DecoderTaps(const DecoderTaps&) = delete;
  DecoderTaps& operator=(const DecoderTaps&) = delete;

  // Threads see the flag within their 100 ms poll or their 10 ms retry sleep. The joinable check
  // lets the destructor call this again after run() already has.
  void stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // A copy taken under the lock, so the caller reads a stable snapshot while open runs keep
  // growing in runs_.
  std::vector<TapRun> runs() const {
    std::lock_guard lk(mu_);
    return {runs_.begin(), runs_.end()};
  }

 private:
  // Each successful connect starts a new TapRun. A decoder that is restarted on the same port
  // therefore yields a fresh run with its own start time, and account uses that start time to pick
  // the run a feed link relayed.
  void loop(int port) {
    while (!stop_) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A failed socket call ends this port's thread for good, without recording anything.
      if (fd < 0) return;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // Runs are only ever appended, so this index stays valid for the whole connection.
      size_t idx = 0;
      {
        std::lock_guard lk(mu_);
        runs_.push_back({port, SoakClock::now(), std::nullopt, {}});
        idx = runs_.size() - 1;
      }
      char buf[16384];
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout lets the thread recheck stop_. Timeouts and poll errors both just
        // loop.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero means the decoder closed the connection and a negative value is a read error;
        // either one ends this run.
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        runs_[idx].bytes.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      std::lock_guard lk(mu_);
      // The end is stamped after the close, under the lock, because runs() may be copying
      // concurrently.
      runs_[idx].end = SoakClock::now();
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  // Only appended to, and touched only under mu_; the existing comment gives the reason it is a
  // deque.
  std::deque<TapRun> runs_;  // a deque: a run's bytes grow while others are added
  std::vector<std::thread> threads_;
};

// ---- frames and receivers ----------------------------------------------------------------------

// The receiver a Mode S frame belongs to (by its aircraft address), or -1.
int receiverOfFrame(const emu::BeastFrame& f) {
  // In a DF11 or DF17 message the first byte is followed by the 24-bit address. For example, a
  // message whose hex begins 8d4840d6 yields 4840d6, which is receiver 0.
  const std::string hex = f.messageHex();
  // Fewer than 8 hex characters cannot hold a full address; Mode A/C frames end up here with -1.
  if (hex.size() < 8) return -1;
  const std::string icao = hex.substr(2, 6);
  const auto& rs = soakReceivers();
  for (size_t i = 0; i < rs.size(); ++i) {
    if (std::find(rs[i].addresses.begin(), rs[i].addresses.end(), icao) != rs[i].addresses.end())
      return static_cast<int>(i);
  }
  return -1;
}

// Frames that count: Mode S and Mode A/C with a timestamp (a decoder's idle heartbeat has none and
// repeats byte for byte).
bool countedFrame(const emu::BeastFrame& f) {
  // Beast types '1' (Mode A/C), '2' (short Mode S) and '3' (long Mode S); every other type is
  // ignored.
  if (f.type != '1' && f.type != '2' && f.type != '3') return false;
  // The first six body bytes are the timestamp. An all-zero timestamp marks the idle heartbeat,
  // which is left out so that its identical repeats are never counted as duplicates.
  if (f.body.size() < 6) return false;
  return std::any_of(f.body.begin(), f.body.begin() + 6, [](char c) { return c != 0; });
}

// The first frame that carries a known address decides. A stream in which no frame has one gives
// -1.
int receiverOfStream(const emu::BeastStream& s) {
  for (const emu::BeastFrame& f : s.frames) {
    if (const int r = receiverOfFrame(f); r >= 0) return r;
  }
  return -1;
}

// One decoder output as the tap saw it, its frames in order (type byte and body), and which of them
// a feed link carried.
struct DecoderRun {
  SoakTime start, end;
  // Type byte plus body, including the timestamp, so two transmissions of the same message stay
  // distinct keys.
  std::vector<std::string> keys;
  // Filled with emplace, so a repeated key keeps the position where it first appeared.
  std::unordered_map<std::string, size_t> at;  // key -> its first position
  // Runs parallel to keys; set once a feed link carried that frame, which is how later links
  // detect duplicates.
  std::vector<bool> matched;
};

// ---- process figures ---------------------------------------------------------------------------

struct ProcFigures {
  long fds = 0, threads = 0, rssKb = 0;
};

// Zero matches and several matches both give nullopt; quietFigures then skips that sample.
std::optional<pid_t> soleProcess(std::string_view comm) {
  const auto pids = emu::StationWorld::processesNamed(comm);
  if (pids.size() != 1) return std::nullopt;
  return pids.front();
}

// Counts the entries of /proc/pid/fd and reads Threads and VmRSS from /proc/pid/status. A process
// that has vanished, or a field that is missing, gives nullopt.
std::optional<ProcFigures> procFigures(pid_t pid) {
  ProcFigures f;
  std::error_code ec;
  // The error_code form of increment means a process that exits mid-listing ends the loop with ec
  // set instead of throwing.
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) ++f.fds;
  if (ec) return std::nullopt;
  const std::string status = emu::readText(fmt::format("/proc/{}/status", pid));
  auto field = [&](std::string_view key) -> long {
    const size_t at = status.find(std::string(key) + ":");
    if (at == std::string::npos) return -1;
    // Skips the key and its colon. strtol then skips the padding and stops at " kB", so "VmRSS:
    // 5120 kB" reads as 5120.
    return std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
  };
  f.threads = field("Threads");
  f.rssKb = field("VmRSS");
  if (f.threads < 0 || f.rssKb < 0) return std::nullopt;
  return f;
}

// ---- the control plane's side ------------------------------------------------------------------

// What the heartbeat endpoint answers while a control-plane fault lasts.
enum class ControlFault { kNone, k503, k429, k500, kHang, kNested, kOversized };

struct ControlRecord {
  SoakTime at;
  int status = 0;
  std::chrono::seconds retryAfter{0};  // the throttle asked for (503/429); 0: none
  // Set only for 503 and 429 replies; controlFigures checks back-off only after these.
  bool throttled = false;
  // The agent instance current when the request arrived. Back-off is only checked between two
  // records of the same instance, because a restarted agent owes no wait.
  int agentInstance = 0;
};

// ---- the run -----------------------------------------------------------------------------------

class Soak {
 public:
  // Every random choice draws on rng_, so one seed always yields the same sequence of draws.
  explicit Soak(const Options& opts) : opts_(opts), rng_(opts.seed) {}

  Figures run();

 private:
  // Does nothing without a log stream; each line is prefixed with the seconds elapsed since t0_.
  void say(const std::string& line) {
    if (!opts_.log) return;
    *opts_.log << fmt::format("[{:7.1f} s] {}", secondsBetween(t0_, SoakClock::now()), line) << std::endl;
  }
  // Any recorded error stops the fault loop at its next check and makes verdict fail.
  void harnessError(const std::string& what) {
    say("harness: " + what);
    fig_.harnessErrors.push_back(what);
  }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  // Returns a value from 0 to n-1 inclusive, so n must be at least 1; pick(3) gives 0, 1 or 2.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // A fault window of `fullSeconds`, scaled, but not below `floorSeconds`.
  std::chrono::milliseconds window(double fullSeconds, double floorSeconds = 0) {
    // For example, 90 s with windowScale 0.1 and floor 20 gives max(9, 20) = 20 s, which is 20000
    // ms.
    return std::chrono::milliseconds(
        static_cast<long long>(std::max(fullSeconds * opts_.windowScale, floorSeconds) * 1000));
  }
  void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

  emu::StationWorld::Options stationOptions();
  void mountDataFolder();
  void installControlPlane();
  emu::Reply heartbeatReply();
  // The feed servers: the direct port's and the TLS fallback's.
  std::vector<emu::FeedServer*> servers() { return {&w_->feedServer(), &w_->tlsFeedServer()}; }
  using LinkSizes = std::map<std::pair<size_t, size_t>, size_t>;  // (server, connection) -> bytes
  // The receiver of feed link i on server index 0 (direct) or 1 (TLS), cached in connReceiver_.
  int connReceiver(size_t server, size_t i);
  LinkSizes sizesNow();
  // Whether every receiver has an open link that carried at least `bytes` new bytes since `marks`.
  bool feeding(const LinkSizes& marks, size_t bytes);
  bool waitFeeding(std::chrono::seconds limit, double* took = nullptr);
  std::optional<ProcFigures> quietFigures();
  void takeBaseline(bool withMemory);
  void setClockOffset(long seconds);

  void injectFault(const std::string& kind);
  void feedFault(const std::string& kind);
  void controlFault(const std::string& kind);
  void decoderFault(const std::string& kind);
  void unplugFault(const std::string& kind);
  void diskFullFault();
  void clockFault();
  void restartFault();

  // Matches the decoder outputs the taps recorded against what each feed server received, filling
  // the message figures.
  void account(const std::vector<TapRun>& runs);
  void account(emu::FeedServer& fsrv, std::vector<std::vector<DecoderRun>>& byReceiver);
  void controlFigures();

  Options opts_;
  // The requested kinds, or all of them; a thread-sanitized build leaves out clock_step.
  std::vector<std::string> kinds_;  // the kinds drawn from
  std::mt19937_64 rng_;
  Figures fig_;
  // Reset at the start of run(), so say() times count from the run and not from construction.
  SoakTime t0_ = SoakClock::now();
  emu::TempDir scratch_{"orvane-soak"};
  std::unique_ptr<emu::StationWorld> w_;
  std::unique_ptr<DecoderTaps> taps_;
  // False if the mount failed; disk_full is then a no-op, and the end of run() skips the unmount.
  bool dataTmpfs_ = false;
  // Set only when the agent was wrapped with libfaketime; clock_step does nothing otherwise.
  bool clockFaked_ = false;
  // Output of each agent instance, appended at every restart and once at the end, and written to
  // opts_.agentLog if a path was given.
  std::string agentLogs_;
  // Starts at 1 and is incremented under cpMu_, because the control-plane handlers read it from
  // their own threads.
  int agentInstance_ = 1;

  // Guards cpFault_, cpRetryAfter_, cpRecords_ and agentInstance_ between the fault thread and the
  // handler threads.
  std::mutex cpMu_;
  ControlFault cpFault_ = ControlFault::kNone;
  std::chrono::seconds cpRetryAfter_{0};
  std::vector<ControlRecord> cpRecords_;

  std::map<std::pair<size_t, size_t>, int> connReceiver_;  // per feed connection; -1: not yet known
  std::optional<ProcFigures> baseline_;
  // Taken only once, either at start or when the fault phase passes rssBaselineAfter; restarts do
  // not move it.
  std::optional<long> rssBaseline_;
  SoakTime rssBaselineAt_;
  SoakTime lastFaultEnd_;
};

// 17 kinds. Their order is irrelevant because each bag is shuffled; the name prefixes are what
// injectFault routes on.
const std::vector<std::string>& kindsTable() {
  static const std::vector<std::string> k = {
      "feed_reset",     "feed_reset_midframe", "feed_accept_close", "control_503",   "control_429",
      "control_500",    "control_hang",        "control_nested",    "control_oversized", "decoder_kill",
      "decoder_stop",   "decoder_silent",      "unplug",            "unplug_storm",  "disk_full",
      "clock_step",     "agent_restart"};
  return k;
}

// Must run after kinds_ is set, because the clock wrapper depends on it; run() sets kinds_ first.
// Each receiver gets its own addresses and sample seed (i+1), so the two streams differ.
emu::StationWorld::Options Soak::stationOptions() {
  emu::StationWorld::Options o;
  o.devices = json::array();
  for (size_t i = 0; i < soakReceivers().size(); ++i) {
    const SoakReceiver& r = soakReceivers()[i];
    o.devices.push_back({{"name", r.name},
                         {"serial", r.serial},
                         {"product", "RTL2838UHIDIR"},
                         {"tuner", "R820T"},
                         {"samples",
                          {{"generator", "modes"},
                           {"args",
                            {{"duration-s", 1},
                             {"interval-ms", 20},
                             {"addresses", r.addresses},
                             {"levels", {-6, -10, -14}},
                             {"noise", -42},
                             {"df11-every", 4},
                             {"seed", static_cast<int>(i) + 1}}},
                           {"rate", "realtime"},
                           {"loop", true},
                           {"gain_scaling", true},
                           {"frequencies", {{1089000000, 1091000000}}}}}});
  }
  // Consent is given at start, so the agent feeds without waiting. The 15 s telemetry interval is
  // what controlFault's 20 s floor and the back-off check assume.
  o.consent = "feed";
  o.serverConfig = {{"telemetry_interval_s", 15}};
  if (std::find(kinds_.begin(), kinds_.end(), "clock_step") != kinds_.end()) {
    if (!fs::exists(kFaketimeLib)) {
      harnessError(std::string("libfaketime is missing (") + kFaketimeLib + "; scripts/setup installs faketime)");
    } else {
      // The offset file exists with +0 before the agent starts.
      emu::writeText(scratch_ / "clock-offset", "+0\n");
      // The env wrapper hands these variables to the agent only. The timestamp file is read again
      // after one second of caching, so setClockOffset takes effect within about a second, and the
      // monotonic clock is left real.
      std::vector<std::string> wrap = {"/usr/bin/env", std::string("LD_PRELOAD=") + kFaketimeLib,
                                       "FAKETIME_TIMESTAMP_FILE=" + (scratch_ / "clock-offset").string(),
                                       "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
      // The address sanitizer wants its runtime first among the loaded libraries; the preloaded
      // clock comes before it here.
      const char* asan = std::getenv("ASAN_OPTIONS");
      // Extends any inherited value with a ':' separator; for example, detect_leaks=1 becomes
      // detect_leaks=1:verify_asan_link_order=0.
      wrap.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
      o.agentWrapper = wrap;
      clockFaked_ = true;
    }
  }
  return o;
}

// The data folder becomes a small tmpfs of its own, so that the soak can fill it.
void Soak::mountDataFolder() {
  const fs::path data = w_->dataDir();
  // Read before the mount hides the folder's current files, then written back onto the fresh 16
  // MiB tmpfs.
  const std::string config = emu::readText(w_->configPath());
  if (::mount("soak-data", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
    harnessError(fmt::format("cannot mount a tmpfs on {}: {}", data.string(), std::strerror(errno)));
    return;
  }
  dataTmpfs_ = true;
  emu::writeText(w_->configPath(), config);
}

// Runs on the control plane's handler thread. Every heartbeat appends exactly one record, which by
// default is a 200 that is not throttled.
emu::Reply Soak::heartbeatReply() {
  std::lock_guard lk(cpMu_);
  ControlRecord rec{SoakClock::now(), 200, 0s, false, agentInstance_};
  emu::Reply reply;
  switch (cpFault_) {
    case ControlFault::kNone:
      reply = emu::Reply::json({{"config", w_->options().serverConfig}});
      break;
    case ControlFault::k503:
      // 503 always carries Retry-After. 429 carries it only when a nonzero value was drawn, and
      // its record then holds 0, which controlFigures treats as a 15 s minimum.
      reply = emu::Reply::code(503).retryAfter(std::to_string(cpRetryAfter_.count()));
      rec = {rec.at, 503, cpRetryAfter_, true, agentInstance_};
      break;
    case ControlFault::k429:
      reply = emu::Reply::code(429);
      if (cpRetryAfter_.count() > 0) reply.retryAfter(std::to_string(cpRetryAfter_.count()));
      rec = {rec.at, 429, cpRetryAfter_, true, agentInstance_};
      break;
    case ControlFault::k500:
      reply = emu::Reply::text(500, "internal error");
      rec.status = 500;
      break;
    case ControlFault::kHang:
      // Past the client's 20 s limit for a whole request.
      reply = emu::Reply::json({{"config", w_->options().serverConfig}}).after(30s);
      // Status 0 records that no answer came within the client's limit.
      rec.status = 0;
      break;
    case ControlFault::kNested: {
      constexpr size_t depth = 100000;
      // A syntactically valid config made of 100000 opening brackets and 100000 closing ones,
      // about 200 kB; it is recorded as a 200.
      reply = emu::Reply::text(200, "{\"config\":" + std::string(depth, '[') + std::string(depth, ']') + "}",
                               "application/json");
      break;
    }
    case ControlFault::kOversized:
      // A 3 MiB body, recorded as a 200.
      reply = emu::Reply::huge(3 * 1024 * 1024);
      break;
  }
  cpRecords_.push_back(rec);
  return reply;
}

void Soak::installControlPlane() {
  // Replaces the world's default handlers, so every heartbeat passes through the current fault.
  w_->controlPlane().handle(kTelemetryPath, [this](const emu::RecordedRequest&) { return heartbeatReply(); });
  // Registration always succeeds with the world's identity. It is recorded like a heartbeat, so it
  // counts toward the per-minute figure and can be the request that follows a throttled reply.
  w_->controlPlane().handle(kRegisterPath, [this](const emu::RecordedRequest&) {
    std::lock_guard lk(cpMu_);
    cpRecords_.push_back({SoakClock::now(), 200, 0s, false, agentInstance_});
    return emu::Reply::registered(w_->options().deviceID, w_->options().token);
  });
}

int Soak::connReceiver(size_t server, size_t i) {
  // Entries start at -1 and are only decided once bytes have arrived. After that, a receiver
  // number never changes.
  int& r = connReceiver_.try_emplace({server, i}, -1).first->second;
  emu::FeedServer& fsrv = *servers()[server];
  // Only the first 4096 bytes are parsed. If they hold no addressed frame, the value stays -1 and
  // the next call tries again.
  if (r < 0 && fsrv.receivedSize(i) > 0) r = receiverOfStream(emu::parseBeast(fsrv.received(i).substr(0, 4096)));
  return r;
}

Soak::LinkSizes Soak::sizesNow() {
  LinkSizes s;
  const auto all = servers();
  for (size_t k = 0; k < all.size(); ++k) {
    // Byte counts of every link, open or ended, keyed like connReceiver_.
    for (size_t i = 0; i < all[k]->connections(); ++i) s[{k, i}] = all[k]->receivedSize(i);
  }
  return s;
}

// Ended links are skipped. A link missing from marks, because it opened later, counts from zero:
// with a mark of 10000 and bytes 500 it needs 10500. Every receiver needs at least one such link.
bool Soak::feeding(const LinkSizes& marks, size_t bytes) {
  std::vector<bool> fed(soakReceivers().size(), false);
  const auto all = servers();
  for (size_t k = 0; k < all.size(); ++k) {
    for (size_t i = 0; i < all[k]->connections(); ++i) {
      if (all[k]->ended(i)) continue;
      const int r = connReceiver(k, i);
      if (r < 0) continue;
      const auto m = marks.find({k, i});
      const size_t before = m == marks.end() ? 0 : m->second;
      if (all[k]->receivedSize(i) >= before + bytes) fed[static_cast<size_t>(r)] = true;
    }
  }
  return std::all_of(fed.begin(), fed.end(), [](bool b) { return b; });
}

bool Soak::waitFeeding(std::chrono::seconds limit, double* took) {
  const SoakTime from = SoakClock::now();
  const LinkSizes marks = sizesNow();
  // 500 new bytes per receiver, checked every 200 ms.
  const bool ok = emu::eventually([&] { return feeding(marks, 500); }, limit, 200ms);
  // Set even on failure, when it is about the limit.
  if (took) *took = secondsBetween(from, SoakClock::now());
  return ok;
}

// The agent's figures at a quiet moment: the smallest of a few samples a second apart (a request
// or a child being started holds a descriptor or a thread for a moment).
std::optional<ProcFigures> Soak::quietFigures() {
  std::optional<ProcFigures> best;
  // Five samples about a second apart. Each field keeps its own minimum, so descriptors, threads
  // and memory may come from different samples. Samples with no agent are skipped, and nullopt
  // comes back only if all five failed.
  for (int i = 0; i < 5; ++i) {
    const auto pid = soleProcess(kSoakAgentComm);
    const auto f = pid ? procFigures(*pid) : std::nullopt;
    if (f) {
      if (!best) {
        best = f;
      } else {
        best->fds = std::min(best->fds, f->fds);
        best->threads = std::min(best->threads, f->threads);
        best->rssKb = std::min(best->rssKb, f->rssKb);
      }
    }
    sleepFor(1s);
  }
  return best;
}

void Soak::takeBaseline(bool withMemory) {
  // The wait failing is recorded, but the baseline is still taken.
  if (!waitFeeding(120s)) harnessError("the station does not feed before the baseline");
  sleepFor(5s);
  baseline_ = quietFigures();
  if (!baseline_) {
    harnessError("no agent to measure");
    return;
  }
  say(fmt::format("baseline: {} descriptors, {} threads, {} kB resident", baseline_->fds, baseline_->threads,
                  baseline_->rssKb));
  // Called from restartFault with rssBaseline_.has_value(), so a restart before the memory
  // baseline leaves it unset.
  if (withMemory) {
    rssBaseline_ = baseline_->rssKb;
    rssBaselineAt_ = SoakClock::now();
  }
}

void Soak::setClockOffset(long seconds) {
  // Writes a signed offset such as +7200, -900 or +0.
  emu::writeText(scratch_ / "clock-offset", fmt::format("{:+d}\n", seconds));
}

// ---- faults ------------------------------------------------------------------------------------

// Each applies to both feed servers, the direct port's and the TLS fallback's.
void Soak::feedFault(const std::string& kind) {
  if (kind == "feed_reset") {
    say("feed servers reset every link");
    for (emu::FeedServer* f : servers()) f->resetAll();
  } else if (kind == "feed_reset_midframe") {
    // Links are cut inside the first frame past a random offset until one has been: each cut is a
    // quick failure to the agent, and a longer window would only grow its pause between links.
    const auto n = static_cast<size_t>(1 + pick(4000));
    say(fmt::format("feed servers reset links inside the first frame past {} bytes, until one is", n));
    std::vector<size_t> from;
    for (emu::FeedServer* f : servers()) {
      // Only links accepted after this count is taken are checked for a cut inside a frame.
      from.push_back(f->connections());
      f->resetAfter(n, true);
    }
    const auto all = servers();
    const bool cut = emu::eventually(
        [&] {
          for (size_t k = 0; k < all.size(); ++k) {
            for (size_t i = from[k]; i < all[k]->connections(); ++i) {
              // cutShort means the stream ended partway through a frame.
              if (all[k]->ended(i) && emu::parseBeast(all[k]->received(i)).cutShort) return true;
            }
          }
          return false;
        },
        120s, 100ms);
    // Cleared even on timeout, so later links run normally.
    for (emu::FeedServer* f : servers()) f->resetAfter(std::nullopt);
    if (!cut) harnessError("the mid-frame reset cut no link inside a frame within 120 s");
  } else {
    say("feed servers accept and close every link, for 8 s");
    const SoakTime until = SoakClock::now() + 8s;
    while (SoakClock::now() < until) {
      // Repeated every 50 ms, so any link accepted in between lives at most about that long.
      for (emu::FeedServer* f : servers()) f->closeAll();
      sleepFor(50ms);
    }
  }
}

void Soak::controlFault(const std::string& kind) {
  ControlFault f = ControlFault::kNone;
  std::chrono::seconds retry{0};
  // 90 s by default, 60 s for the nested and oversized bodies. 503 draws Retry-After from 20 to 89
  // s; 429 draws none half the time.
  double length = 90;
  if (kind == "control_503") {
    f = ControlFault::k503;
    retry = std::chrono::seconds(20 + pick(70));
  } else if (kind == "control_429") {
    f = ControlFault::k429;
    retry = pick(2) == 0 ? 0s : std::chrono::seconds(20 + pick(70));
  } else if (kind == "control_500") {
    f = ControlFault::k500;
  } else if (kind == "control_hang") {
    f = ControlFault::kHang;
  } else if (kind == "control_nested") {
    f = ControlFault::kNested;
    length = 60;
  } else {
    f = ControlFault::kOversized;
    length = 60;
  }
  // At least 20 s: a heartbeat (every 15 s) meets the fault.
  const auto d = window(length, 20);
  // For example, length 60 with windowScale 0.5 gives max(30, 20) = 30 s.
  say(fmt::format("control plane: {} (Retry-After {} s) for {} s", kind, retry.count(), d.count() / 1000));
  {
    std::lock_guard lk(cpMu_);
    cpFault_ = f;
    cpRetryAfter_ = retry;
  }
  // The fault stays in place while this thread sleeps; heartbeatReply reads it on each request.
  sleepFor(d);
  std::lock_guard lk(cpMu_);
  // cpRetryAfter_ keeps its old value, but kNone never reads it.
  cpFault_ = ControlFault::kNone;
}

void Soak::decoderFault(const std::string& kind) {
  const auto pids = emu::StationWorld::processesNamed(kSoakDecoderComm);
  // Still counted in the figures, because injectFault counted it before dispatching.
  if (pids.empty()) {
    say(kind + ": no decoder runs; skipped");
    return;
  }
  const pid_t pid = pids[static_cast<size_t>(pick(static_cast<int>(pids.size())))];
  if (kind == "decoder_kill") {
    say(fmt::format("SIGKILL to dump1090 {}", pid));
    ::kill(pid, SIGKILL);
    return;
  }
  // Stopped: no samples read, nothing written. Short, the agent just waits; long, its watchdog
  // must see the silence and start the decoder again.
  const auto d = kind == "decoder_stop" ? std::chrono::milliseconds(5000 + pick(15000)) : window(200);
  say(fmt::format("SIGSTOP to dump1090 {} for {} s", pid, d.count() / 1000));
  ::kill(pid, SIGSTOP);
  // SIGCONT follows after the sleep, whatever the decoder did meanwhile.
  sleepFor(d);
  ::kill(pid, SIGCONT);
}

void Soak::unplugFault(const std::string& kind) {
  // Receiver index 0 or 1, chosen at random.
  const std::string dev = soakReceivers()[static_cast<size_t>(pick(2))].name;
  try {
    if (kind == "unplug") {
      // Unplugged for 2 to 16.999 s.
      const auto d = std::chrono::milliseconds(2000 + pick(15000));
      say(fmt::format("unplug {} for {} s", dev, d.count() / 1000));
      w_->unplug(dev);
      sleepFor(d);
      w_->plug(dev);
    } else {
      // Out for 150 ms, in for 200 ms, out for 150 ms, then in: about half a second in all.
      say(fmt::format("unplug storm on {}: out and in twice within a second", dev));
      w_->unplug(dev);
      sleepFor(150ms);
      w_->plug(dev);
      sleepFor(200ms);
      w_->unplug(dev);
      sleepFor(150ms);
      w_->plug(dev);
    }
  } catch (const std::exception& e) {
    // An error from the world becomes a harness error, which ends the fault phase.
    harnessError(std::string("unplug: ") + e.what());
  }
}

void Soak::diskFullFault() {
  // Without the tmpfs this kind does nothing, although it is still counted.
  if (!dataTmpfs_) return;
  const fs::path filler = w_->dataDir() / ".soak-filler";
  const auto d = window(60);
  say(fmt::format("data folder full for {} s", d.count() / 1000));
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, '\0');
    // Writes 64 KiB blocks until one fails, which means the tmpfs is full. The stream closes at
    // the end of this block, before the sleep.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  sleepFor(d);
  std::error_code ec;
  // The removal error is ignored.
  fs::remove(filler, ec);
}

void Soak::clockFault() {
  if (!clockFaked_) return;
  // Either two hours ahead or 15 minutes back, chosen at random.
  const long step = pick(2) == 0 ? 7200 : -900;
  const auto d = window(60);
  say(fmt::format("agent's wall clock stepped {:+d} s for {} s, then back", step, d.count() / 1000));
  setClockOffset(step);
  sleepFor(d);
  setClockOffset(0);
}

void Soak::restartFault() {
  say("SIGTERM to the agent; the service manager starts it again");
  // A timeout or a nonzero exit code becomes a harness error, and the restart still goes ahead.
  w_->agent().signal(SIGTERM);
  const auto code = w_->agent().waitExit(60s);
  if (!code) {
    harnessError("the agent did not stop within 60 s of SIGTERM");
  } else if (*code != 0) {
    harnessError(fmt::format("the agent stopped with exit code {}", *code));
  }
  // Saved before restartAgent, which starts a new instance.
  agentLogs_ += w_->agent().output();
  {
    std::lock_guard lk(cpMu_);
    // Incremented before the new instance can send anything, so its first request is recorded
    // under the new number.
    ++agentInstance_;
  }
  w_->restartAgent();
  // Descriptor and thread growth are then measured against the new instance.
  takeBaseline(rssBaseline_.has_value());
}

void Soak::injectFault(const std::string& kind) {
  // Counted before dispatch, so faults that turn into no-ops are counted too.
  ++fig_.faults[kind];
  if (kind.rfind("feed_", 0) == 0) {
    feedFault(kind);
  } else if (kind.rfind("control_", 0) == 0) {
    controlFault(kind);
  } else if (kind.rfind("decoder_", 0) == 0) {
    decoderFault(kind);
  } else if (kind.rfind("unplug", 0) == 0) {
    unplugFault(kind);
  } else if (kind == "disk_full") {
    diskFullFault();
  } else if (kind == "clock_step") {
    clockFault();
  } else if (kind == "agent_restart") {
    restartFault();
  }
}

// ---- accounting --------------------------------------------------------------------------------

void Soak::account(const std::vector<TapRun>& runs) {
  using Run = DecoderRun;
  const size_t nr = soakReceivers().size();
  std::vector<std::vector<Run>> byReceiver(nr);
  for (const TapRun& t : runs) {
    const emu::BeastStream s = emu::parseBeast(t.bytes);
    const int r = receiverOfStream(s);
    // Taps on ports where nothing addressed was written are dropped.
    if (r < 0) continue;  // a run that wrote nothing
    Run run;
    run.start = t.start;
    run.end = t.end.value_or(SoakClock::now());
    for (const emu::BeastFrame& f : s.frames) {
      if (!countedFrame(f)) continue;
      std::string key(1, f.type);
      key += f.body;
      run.at.emplace(key, run.keys.size());
      run.keys.push_back(std::move(key));
    }
    run.matched.assign(run.keys.size(), false);
    // Counts every counted frame of every attributed run.
    fig_.messagesDecoded += static_cast<long long>(run.keys.size());
    ++fig_.decoderRuns;
    byReceiver[static_cast<size_t>(r)].push_back(std::move(run));
  }
  for (auto& rs : byReceiver)
    std::sort(rs.begin(), rs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });

  for (emu::FeedServer* server : servers()) {
    account(*server, byReceiver);
  }
  // Decoded frames that no link carried and that fall outside any link's gaps. For example, 1000
  // decoded, 900 fed and 10 lost gives 90.
  fig_.inDroppedLinks = fig_.messagesDecoded - fig_.messagesFed - fig_.lostOutsideDroppedLinks;
}

void Soak::account(emu::FeedServer& fsrv, std::vector<std::vector<DecoderRun>>& byReceiver) {
  fig_.feedLinks += static_cast<long long>(fsrv.connections());
  // The TLS server's links are counted in both totals.
  if (&fsrv == &w_->tlsFeedServer()) fig_.tlsFeedLinks += static_cast<long long>(fsrv.connections());
  for (size_t i = 0; i < fsrv.connections(); ++i) {
    const emu::BeastStream s = emu::parseBeast(fsrv.received(i));
    fig_.strayBytes += static_cast<long long>(s.strayBytes);
    if (s.cutShort) ++fig_.cutFrames;
    const int r = receiverOfStream(s);
    const auto life = fsrv.lifetime(i);
    if (r >= 0) {
      // The link names the receiver whose messages it carries.
      const std::string id = emu::receiverIdFrame(
          emu::expectedReceiverId(w_->options().deviceID, soakReceivers()[static_cast<size_t>(r)].name));
      // A link must begin with the identifier frame of the receiver its messages belong to.
      const std::string head = fsrv.received(i).substr(0, id.size());
      if (head != id) ++fig_.wrongReceiverLinks;
    }
    // Without a receiver or a lifetime, every counted frame on the link is unmatched.
    if (r < 0 || !life) {
      for (const emu::BeastFrame& f : s.frames) fig_.unmatched += countedFrame(f) ? 1 : 0;
      continue;
    }
    // The decoder output this link relayed: the last run of its receiver that had started when the
    // link was accepted (the agent dials the decoder before the feed).
    DecoderRun* run = nullptr;
    for (DecoderRun& cand : byReceiver[static_cast<size_t>(r)]) {
      // The one-second slack lets a run that started just after the accept still count.
      if (cand.start <= life->accepted + 1s) run = &cand;
    }
    std::optional<size_t> cursor;
    for (const emu::BeastFrame& f : s.frames) {
      if (!countedFrame(f)) continue;
      std::string key(1, f.type);
      key += f.body;
      if (!run) {
        ++fig_.unmatched;
        continue;
      }
      const auto it = run->at.find(key);
      if (it == run->at.end()) {
        ++fig_.unmatched;
        continue;
      }
      const size_t p = it->second;
      // Already carried, for example by an earlier link that relayed the same run.
      if (run->matched[p]) {
        ++fig_.duplicated;
        continue;
      }
      // The cursor is the highest position matched so far on this link.
      if (cursor && p < *cursor) {
        ++fig_.outOfOrder;
      } else if (cursor && p > *cursor + 1) {
        // Written by the decoder between two frames this link carried: lost inside the link.
        for (size_t q = *cursor + 1; q < p; ++q) {
          // For example, with the cursor at 10 and p at 14, each of positions 11, 12 and 13 that
          // is still unmatched adds one.
          if (!run->matched[q]) ++fig_.lostOutsideDroppedLinks;
        }
      }
      run->matched[p] = true;
      ++fig_.messagesFed;
      cursor = cursor ? std::max(*cursor, p) : p;
    }
  }
}

void Soak::controlFigures() {
  // Records are in arrival order because they are appended under this lock.
  std::lock_guard lk(cpMu_);
  fig_.controlRequests = static_cast<long long>(cpRecords_.size());
  for (size_t i = 0; i < cpRecords_.size(); ++i) {
    int inMinute = 0;
    // Counts the records within 60 s of record i; the figure is the largest such count.
    for (size_t j = i; j < cpRecords_.size() && cpRecords_[j].at < cpRecords_[i].at + 60s; ++j) ++inMinute;
    fig_.controlRequestsPerMinMax = std::max(fig_.controlRequestsPerMinMax, inMinute);
    // After a throttled reply, the same agent waits at least the jittered base (15 s at the least)
    // and at least the server's Retry-After (up to 30 minutes); a second of slack for the clocks.
    if (cpRecords_[i].throttled && i + 1 < cpRecords_.size() &&
        cpRecords_[i + 1].agentInstance == cpRecords_[i].agentInstance) {
      // For example, a 503 with Retry-After 45 requires 45 s, and the next request must not come
      // before 44 s. A 429 without the header requires 15 s.
      const auto wanted = std::max<std::chrono::seconds>(15s, std::min<std::chrono::seconds>(cpRecords_[i].retryAfter, 1800s));
      // Only the record that directly follows is checked.
      if (cpRecords_[i + 1].at - cpRecords_[i].at < wanted - 1s) {
        ++fig_.backoffViolations;
        say(fmt::format("control request {:.1f} s after a {} with Retry-After {} s",
                        secondsBetween(cpRecords_[i].at, cpRecords_[i + 1].at), cpRecords_[i].status,
                        cpRecords_[i].retryAfter.count()));
      }
    }
  }
}

Figures Soak::run() {
  t0_ = SoakClock::now();
  // Every kind is checked before anything starts, and an unknown name throws.
  kinds_ = opts_.faults.empty() ? kindsTable() : opts_.faults;
  for (const std::string& k : kinds_) {
    if (std::find(kindsTable().begin(), kindsTable().end(), k) == kindsTable().end())
      throw std::invalid_argument("unknown fault kind \"" + k + "\"");
  }
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's runtime and a preloaded libfaketime do not start together (the agent
  // never comes up), so this build cannot move the agent's clock.
  if (const auto c = std::find(kinds_.begin(), kinds_.end(), "clock_step"); c != kinds_.end()) {
    kinds_.erase(c);
    say("clock_step left out: libfaketime cannot be preloaded into a thread-sanitized agent");
  }
#endif
  // Taken after the sanitizer's erase, so the bags never hold clock_step in that build.
  const std::vector<std::string>& kinds = kinds_;
  // The world needs kinds_ for its options. The data folder and the control-plane handlers are set
  // up before the agent starts, and the taps start before it so that the first decoder connection
  // is recorded.
  w_ = std::make_unique<emu::StationWorld>(stationOptions());
  mountDataFolder();
  installControlPlane();
  taps_ = std::make_unique<DecoderTaps>();
  say(fmt::format("station up; seed {}, {} s of faults", opts_.seed, opts_.faultPhase.count()));
  w_->startAgent();
  double startS = 0;
  if (!waitFeeding(180s, &startS)) {
    harnessError("the station never fed both receivers");
  } else {
    say(fmt::format("both receivers feed after {:.1f} s", startS));
  }
  // The memory baseline is taken now only when rssBaselineAfter is zero.
  takeBaseline(opts_.rssBaselineAfter.count() == 0);

  // The schedule: every kind once in a shuffled order, then again in a new order, so that a short
  // run sees many kinds and a long one sees each kind many times. A restart comes among the first
  // three faults, and in a run with a memory window only before that window begins (so that the
  // window stays with one agent).
  const SoakTime phaseStart = SoakClock::now();
  const SoakTime phaseEnd = phaseStart + opts_.faultPhase;
  std::vector<std::string> bag;
  lastFaultEnd_ = SoakClock::now();
  // Ends at phaseEnd or at the first harness error. A fault that starts before phaseEnd runs to
  // its end, so the phase can overrun.
  while (SoakClock::now() < phaseEnd && fig_.harnessErrors.empty()) {
    if (bag.empty()) {
      const bool first = fig_.faults.empty();
      bag = kinds;
      std::shuffle(bag.begin(), bag.end(), rng_);
      // The restart among the first three of the run, while it is still allowed.
      const auto r = std::find(bag.begin(), bag.end(), "agent_restart");
      // In the first bag only, agent_restart is swapped into one of the last three slots. Kinds
      // are taken from the back, so it comes among the first three faults; this needs more than
      // three kinds.
      if (first && r != bag.end() && bag.size() > 3) std::iter_swap(r, bag.end() - 1 - pick(3));
    }
    std::string kind = bag.back();
    bag.pop_back();
    // A restart after the memory baseline would start the memory window again.
    if (kind == "agent_restart" && opts_.rssBaselineAfter.count() > 0 &&
        SoakClock::now() > phaseStart + opts_.rssBaselineAfter)
      continue;
    // Takes about five seconds plus the feeding wait.
    if (!rssBaseline_ && SoakClock::now() >= phaseStart + opts_.rssBaselineAfter) takeBaseline(true);
    // Waits 2 to 9.999 s before each fault.
    sleepFor(std::chrono::milliseconds(2000 + pick(8000)));
    injectFault(kind);
    lastFaultEnd_ = SoakClock::now();
  }
  // A phase that ended first gives a short memory window, which verdict does not judge below 30
  // minutes.
  if (!rssBaseline_) takeBaseline(true);

  say("faults over; waiting for the station to feed again");
  double took = 0;
  if (waitFeeding(180s, &took)) {
    fig_.feedingAfterLastFaultS = took;
    say(fmt::format("feeding again after {:.1f} s", took));
  } else {
    // feedingAfterLastFaultS is left as it was.
    say("not feeding within 180 s of the last fault");
  }
  // Counted from a quiet moment: the recycles and restarts the faults set going are over.
  sleepFor(15s);
  // The station must still feed after the quiet pause, not only once after the last fault.
  if (!waitFeeding(60s)) harnessError("the station stopped feeding after the last fault");
  if (const auto end = quietFigures(); end && baseline_) {
    // Descriptors and threads are measured against the latest baseline, which restarts renew;
    // memory is measured against rssBaseline_.
    fig_.fdGrowth = end->fds - baseline_->fds;
    fig_.threadGrowth = end->threads - baseline_->threads;
    if (rssBaseline_) {
      fig_.rssGrowthKb = end->rssKb - *rssBaseline_;
      fig_.rssWindowMin = secondsBetween(rssBaselineAt_, SoakClock::now()) / 60;
    }
    say(fmt::format("end: {} descriptors, {} threads, {} kB resident", end->fds, end->threads, end->rssKb));
  } else {
    harnessError("no agent to measure at the end");
  }

  w_->agent().signal(SIGTERM);
  const auto code = w_->agent().waitExit(60s);
  // -1 when the agent did not exit within 60 s.
  fig_.agentExitCode = code.value_or(-1);
  agentLogs_ += w_->agent().output();
  // The decoders are gone with the agent; the taps have all there is.
  taps_->stop();
  // Called only after the taps have stopped, so every run has its end and all of its bytes.
  account(taps_->runs());
  controlFigures();
  if (!opts_.agentLog.empty()) emu::writeText(opts_.agentLog, agentLogs_);
  fig_.wallS = secondsBetween(t0_, SoakClock::now());
  // Lazy unmount before the world is torn down.
  if (dataTmpfs_) ::umount2(w_->dataDir().c_str(), MNT_DETACH);
  w_.reset();
  return fig_;
}

}  // namespace

const std::vector<std::string>& faultKinds() { return kindsTable(); }

Figures runSoak(const Options& opts) {
  Soak s(opts);
  return s.run();
}

// Prints one "name: value" line per figure and one per fault kind in the map's order, with each
// harness error indented after their count.
void printFigures(std::ostream& out, const Figures& f) {
  auto line = [&](std::string_view name, const std::string& value) { out << name << ": " << value << "\n"; };
  line("soak_wall_s", fmt::format("{:.0f}", f.wallS));
  for (const auto& [kind, n] : f.faults) line("soak_fault_" + kind, std::to_string(n));
  line("soak_decoder_runs", std::to_string(f.decoderRuns));
  line("soak_feed_links", std::to_string(f.feedLinks));
  line("soak_tls_fallback_links", std::to_string(f.tlsFeedLinks));
  line("soak_messages_decoded", std::to_string(f.messagesDecoded));
  line("soak_messages_fed", std::to_string(f.messagesFed));
  line("soak_messages_in_dropped_links", std::to_string(f.inDroppedLinks));
  line("soak_messages_lost_outside_dropped_links", std::to_string(f.lostOutsideDroppedLinks));
  line("soak_duplicated_messages", std::to_string(f.duplicated));
  line("soak_out_of_order_messages", std::to_string(f.outOfOrder));
  line("soak_unmatched_messages", std::to_string(f.unmatched));
  line("soak_links_under_another_receivers_id", std::to_string(f.wrongReceiverLinks));
  line("soak_stray_bytes", std::to_string(f.strayBytes));
  line("soak_links_cut_in_a_frame", std::to_string(f.cutFrames));
  line("soak_control_requests", std::to_string(f.controlRequests));
  line("soak_control_requests_per_min", std::to_string(f.controlRequestsPerMinMax));
  line("soak_backoff_violations", std::to_string(f.backoffViolations));
  line("soak_fd_growth", std::to_string(f.fdGrowth));
  line("soak_thread_growth", std::to_string(f.threadGrowth));
  line("soak_rss_growth_kb", std::to_string(f.rssGrowthKb));
  line("soak_rss_window_min", fmt::format("{:.1f}", f.rssWindowMin));
  line("soak_feeding_after_last_fault_s", fmt::format("{:.1f}", f.feedingAfterLastFaultS));
  line("soak_agent_exit_code", std::to_string(f.agentExitCode));
  line("soak_harness_errors", std::to_string(f.harnessErrors.size()));
  for (const std::string& e : f.harnessErrors) out << "  " << e << "\n";
}

// Returns the reasons for failure; an empty list means the soak passed. Messages in dropped links
// are not checked here.
std::vector<std::string> verdict(const Figures& f) {
  std::vector<std::string> bad;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) bad.push_back(what);
  };
  check(f.harnessErrors.empty(), "the soak itself failed");
  check(f.messagesFed > 0, "nothing was fed");
  check(f.lostOutsideDroppedLinks == 0, "messages lost outside dropped links");
  check(f.duplicated == 0, "duplicated messages");
  check(f.outOfOrder == 0, "messages out of order");
  check(f.unmatched == 0, "fed messages that no decoder wrote");
  check(f.wrongReceiverLinks == 0, "links that carried one receiver's messages under another's identifier");
  check(f.strayBytes == 0, "bytes fed outside any frame");
  check(f.backoffViolations == 0, "control requests sooner than the back-off allows");
  // Heartbeats every 15 s and one more at each change of the feed state (a flapping link changes it
  // at most every 2 s per forwarder); one a second is a storm.
  check(f.controlRequestsPerMinMax <= 60, "a storm of control requests");
  // Up to two extra descriptors are tolerated; threads must not grow at all.
  check(f.fdGrowth <= 2, "descriptors grew");
  check(f.threadGrowth <= 0, "threads grew");
  // Memory is judged only when the window lasted at least 30 minutes, with 1024 kB allowed.
  if (f.rssWindowMin >= 30) check(f.rssGrowthKb <= 1024, "resident memory grew");
  check(f.feedingAfterLastFaultS >= 0 && f.feedingAfterLastFaultS <= 60, "not feeding within 60 s of the last fault");
  check(f.agentExitCode == 0, "the agent did not stop cleanly");
  return bad;
}

}  // namespace orvane::soak
