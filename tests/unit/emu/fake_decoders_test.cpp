// The test decoders folder and its fake readsb and dumpvdl2: they take the command lines the agent
// gives, serve what the agent reads, and do what a run is told to (exit, hang, ignore SIGTERM,
// print failure lines, flood, fork).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"
#include "emu/ports.h"

// The process environment, copied by FakeProc so that a spawned fake inherits it before the extra
// entries.
extern char** environ;

namespace orvane::emu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A fake started the way the agent starts it: by its path in the decoders folder. Standard
// output and error are read as they come (standard output only counted when `countOnly`).
class FakeProc {
 public:
  // The fake gets standard input from /dev/null and standard output and error onto two pipes. The
  // pipes are close-on-exec, so the child keeps only the dup2 copies on 1 and 2.
  FakeProc(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env = {},
      bool countOnly = false)
      : countOnly_(countOnly) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // argv[0] is the full path, and posix_spawn (not posix_spawnp) runs exactly that file.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // data() gives a writable char* into strings owned by argv, which must outlive the posix_spawn
    // call.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    // The extra entries are placed after the whole inherited environment.
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno; the file actions are destroyed
    // whatever it returns.
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    // The parent's write ends are closed above, so each reader sees end of file only once every
    // process holding the write end has exited or closed it. Each thread closes its own read end.
    outReader_ = std::thread([this, fd = out[0]] { read(fd, true); });
    errReader_ = std::thread([this, fd = err[0]] { read(fd, false); });
  }
  // If the test never saw an exit, the process is killed and reaped within 10 s. Joining can still
  // block while a forked child keeps the pipes open.
  ~FakeProc() {
    if (!exit_) {
      ::kill(pid_, SIGKILL);
      waitExit(10s);
    }
    // A forked child may hold the pipes: the readers end when it does.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit code (128 + signal for a signal); nullopt while it runs after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 10s) {
    // Polls waitpid without blocking every 5 ms until the process is reaped or the limit passes. A
    // 0 ms limit checks exactly once, and a stored exit code returns at once without calling
    // waitpid again.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A normal exit gives its status; a signal gives 128 plus its number, e.g. SIGKILL (9)
        // gives 137.
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(5ms);
    }
    return exit_;
  }
  // Joins the readers (after the process and any child of it are gone).
  void drain() {
    // Blocks until both pipes reach end of file, so out() and err() are complete afterwards.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  // Returns a copy taken under the lock, because the reader threads append concurrently.
  std::string out() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Counts every byte read from standard output, including bytes dropped in countOnly mode.
  uint64_t outBytes() const { return outBytes_.load(); }
  // Polls captured standard error every 5 ms and gives false once the limit passes without the
  // text.
  bool waitForErr(std::string_view needle, std::chrono::milliseconds limit = 10s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (err().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  void read(int fd, bool isOut) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // A read interrupted by a signal is retried; end of file or any other error ends the thread.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The count is atomic and updated before the countOnly skip, so flood output is measured
      // without being stored or locked.
      if (isOut) outBytes_ += static_cast<uint64_t>(n);
      if (isOut && countOnly_) continue;
      std::lock_guard lk(mu_);
      (isOut ? out_ : err_).append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
  }

  bool countOnly_;
  pid_t pid_ = -1;
  // Set only by waitExit once waitpid reaps the process; the destructor uses it to decide whether
  // to kill.
  std::optional<int> exit_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::atomic<uint64_t> outBytes_{0};
  // Destroyed before the mutex and buffers their lambdas use, and joined in the destructor before
  // that.
  std::thread outReader_, errReader_;  // last
};

// Tests treat a negative result as a failed connection.
int connectTo(uint16_t port, std::chrono::milliseconds limit = 5s) { return connectLoopback(port, limit); }

// Whatever arrives on the socket within `d`.
std::string readFor(int fd, std::chrono::milliseconds d) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + d;
  // Reads until the deadline, a peer close or a recv error, whichever comes first.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error loops back to recompute the time left, and the check above then ends
    // the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Mode S parity computed bit by bit (independent of the fakes' table): zero for a valid frame.
uint32_t parityResidual(const std::string& frame) {
  // Shifts the frame in one bit at a time, most significant first. Whenever the register reaches a
  // 25th bit it is reduced by the constant, and the low 24 bits remain.
  uint32_t r = 0;
  for (unsigned char byte : frame) {
    for (int b = 7; b >= 0; --b) {
      r = (r << 1) | ((byte >> b) & 1);
      if (r & 0x1000000) r ^= 0x1FFF409;
    }
  }
  return r & 0xFFFFFF;
}

std::string hex(const std::string& bytes) {
  std::string s;
  char x[3];
  for (unsigned char c : bytes) {
    // Two lowercase hex digits per byte; x holds them plus the terminator.
    std::snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

struct BeastMsg {
  // The frame type character: '1', '2' or '3'.
  char type;
  std::string msg;  // the Mode S message, without timestamp and signal
};

// Splits a Beast stream into messages (a cut-off last frame is left out); throws on bad framing.
std::vector<BeastMsg> parseBeast(const std::string& s) {
  std::vector<BeastMsg> out;
  size_t i = 0;
  // A frame is 0x1A, a type byte, 7 leading bytes, then 2, 7 or 14 message bytes for types '1',
  // '2', '3'. Type '3' needs 7 + 14 = 21 body bytes. Inside a body, 0x1A is sent doubled and kept
  // once.
  while (i + 2 <= s.size()) {
    if (s[i] != '\x1a') throw std::runtime_error("frame does not start with 0x1A at " + std::to_string(i));
    char type = s[i + 1];
    size_t len = type == '3' ? 14 : type == '2' ? 7 : type == '1' ? 2 : 0;
    if (len == 0) throw std::runtime_error("unknown frame type");
    std::string body;
    size_t j = i + 2;
    while (body.size() < 7 + len && j < s.size()) {
      if (s[j] == '\x1a') {
        // A 0x1A as the very last byte may be half of a pair cut off, so the frame counts as
        // incomplete rather than bad.
        if (j + 1 >= s.size()) break;
        if (s[j + 1] != '\x1a') throw std::runtime_error("lone 0x1A inside a frame");
        ++j;
      }
      body += s[j++];
    }
    // Only a cut-off frame at the end of the data can fall short here, and it ends parsing without
    // error.
    if (body.size() < 7 + len) break;
    out.push_back({type, body.substr(7)});
    // j is already past any escape pairs, so the next frame starts right after this frame's last
    // byte.
    i = j;
  }
  return out;
}

std::vector<std::string> readsbArgs(uint16_t beast, uint16_t sbs, const std::string& gain = "49.6",
                                    const std::string& jsonDir = "") {
  std::vector<std::string> a = {"--device-type", "rtlsdr", "--device", "0", "--net", "--net-bind-address",
                                "127.0.0.1", "--net-bo-port", std::to_string(beast), "--net-sbs-port",
                                std::to_string(sbs), "--quiet", "--gain", gain};
  // JSON output options are added only when a folder is given, with 10 as the value for
  // --write-json-every.
  if (!jsonDir.empty()) a.insert(a.end(), {"--write-json", jsonDir, "--write-json-every", "10"});
  return a;
}

// CPU time used by a process so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  // The command name in /proc/<pid>/stat is in parentheses and may contain spaces. Parsing
  // therefore starts two characters after the last ')', at field 3. Fields 14 and 15 are user and
  // system time in clock ticks: 25 ticks at 100 per second gives 250 ms.
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

std::string comm(pid_t pid) {
  // The kernel's command name without its trailing newline.
  std::string c = readText("/proc/" + std::to_string(pid) + "/comm");
  if (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

// The folder holds symlinks to the real dump1090 and to the two fakes. A world built with readsb
// off has no readsb entry until a script is put in its place. That script then echoes its
// arguments and exits 7.
TEST(DecoderWorldTest, FolderHoldsTheProgramsUnderTheirNames) {
  DecoderWorld w;
  EXPECT_EQ(fs::read_symlink(w.path("dump1090")), kDump1090Mutability);
  EXPECT_TRUE(fs::exists(kDump1090Mutability)) << "scripts/setup installs dump1090-mutability";
  EXPECT_EQ(fs::read_symlink(w.path("readsb")), fakeReadsbBin());
  EXPECT_EQ(fs::read_symlink(w.path("dumpvdl2")), fakeDumpvdl2Bin());

  DecoderWorld without({.dump1090 = true, .readsb = false, .dumpvdl2 = true});
  EXPECT_FALSE(fs::exists(without.path("readsb")));
  without.replaceWithScript("readsb", "#!/bin/sh\necho scripted \"$@\"\nexit 7\n");
  FakeProc r(without.path("readsb"), {"--version"});
  EXPECT_EQ(r.waitExit(), 7);
  r.drain();
  EXPECT_EQ(r.out(), "scripted --version\n");
}

TEST(FakeReadsbTest, VersionRun) {
  struct Case {
    const char* name;
    std::optional<FakeVersion> version;
    std::string firstLine;
    std::optional<int> exit;  // nullopt: still running after a while
  };
  // A nullopt exit means the run must still be alive after 500 ms.
  const Case cases[] = {
      {"default", std::nullopt, "readsb version: 3.14.1601 (fake)", 0},
      {"other line and code", FakeVersion{"dump1090-fa 9.0", 2, false}, "dump1090-fa 9.0", 2},
      {"hang", FakeVersion{"readsb version: 3.14", 0, true}, "readsb version: 3.14", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderWorld w;
    // A run behaviour that would show if the version run used it up.
    w.setRuns("readsb", {FakeRun{.exitAfter = 0ms, .exitCode = 9}});
    if (c.version) w.setVersion("readsb", *c.version);
    FakeProc r(w.path("readsb"), {"--version"});
    // A running case gets only 500 ms to prove that it has not exited.
    EXPECT_EQ(r.waitExit(c.exit ? 10s : 500ms), c.exit);
    if (!c.exit) {
      r.signal(SIGTERM);
      EXPECT_EQ(r.waitExit(), 128 + SIGTERM) << "a hung version run still ends on SIGTERM";
    }
    r.drain();
    EXPECT_EQ(r.out().substr(0, r.out().find('\n')), c.firstLine);
    // The version run is counted separately and uses no run behaviour, so runs stays 0 and exit
    // code 9 never appears.
    EXPECT_EQ(w.versionRuns("readsb"), 1);
    EXPECT_EQ(w.runs("readsb"), 0);
    auto rec = w.versionRecord("readsb", 1);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->args(), std::vector<std::string>{"--version"});
  }
}

TEST(FakeReadsbTest, ServesBeastAndSbsAndWritesStats) {
  DecoderWorld w;
  fs::path stats = w.scratch() / "stats";
  fs::create_directories(stats);
  // Frames come every 10 ms and stats every 200 ms. The patch is merged into last1min.local, so
  // samples_dropped reads 77 while the other keys remain.
  w.setRuns("readsb", {FakeRun{.frameInterval = 10ms, .statsEvery = 200ms,
                               .statsPatch = json{{"last1min", {{"local", {{"samples_dropped", 77}}}}}}}});
  uint16_t beast = freePort(), sbs = freePort();
  auto args = readsbArgs(beast, sbs, "49.6", stats.string());
  FakeProc r(w.path("readsb"), args);

  int b = connectTo(beast);
  int s = connectTo(sbs);
  ASSERT_GE(b, 0);
  ASSERT_GE(s, 0);
  // 600 ms at one frame per 10 ms leaves room to see the whole built-in list.
  std::string beastBytes = readFor(b, 600ms);
  std::string sbsText = readFor(s, 100ms);
  ::close(b);
  ::close(s);

  // Every frame of the built-in list, whole and valid, in order.
  std::vector<BeastMsg> msgs = parseBeast(beastBytes);
  const std::vector<std::string> want = builtinFrames();
  ASSERT_GE(msgs.size(), want.size());
  std::set<std::string> seen;
  for (const BeastMsg& m : msgs) {
    EXPECT_EQ(m.type, '3');
    EXPECT_EQ(parityResidual(m.msg), 0u) << hex(m.msg);
    // Each message's first byte must have 17 in its top five bits.
    EXPECT_EQ(static_cast<unsigned char>(m.msg[0]) >> 3, 17);
    seen.insert(hex(m.msg));
  }
  // Repeats are allowed, but the distinct messages must equal the built-in list exactly.
  EXPECT_EQ(seen, std::set<std::string>(want.begin(), want.end()));

  // BaseStation lines for the same aircraft.
  ASSERT_FALSE(sbsText.empty());
  // rfind at position 0 tests that the text starts with "MSG,".
  EXPECT_EQ(sbsText.rfind("MSG,", 0), 0u) << sbsText;
  EXPECT_NE(sbsText.find(",4840D6,"), std::string::npos) << sbsText;
  EXPECT_NE(sbsText.find(",KLM1023,"), std::string::npos) << sbsText;
  EXPECT_NE(sbsText.find(",38000,"), std::string::npos) << sbsText;

  // stats.json with the keys the agent reads, the gain given, and the test's patch.
  ASSERT_TRUE(w.waitForRecord("readsb", 1, [](const FakeRunRecord& rec) { return rec.statsWritten >= 2; }));
  json doc = json::parse(readText(stats / "stats.json"));
  EXPECT_GT(doc["now"].get<double>(), 1.7e9);
  EXPECT_DOUBLE_EQ(doc["gain_db"].get<double>(), 49.6);
  for (const char* k : {"estimated_ppm", "aircraft_with_pos", "aircraft_without_pos"}) EXPECT_TRUE(doc.contains(k)) << k;
  for (const char* k : {"start", "end", "messages", "messages_valid", "position_count_total"})
    EXPECT_TRUE(doc["last1min"][k].is_number()) << k;
  for (const char* k : {"samples_processed", "samples_lost", "modes", "signal", "noise", "peak_signal", "strong_signals"})
    EXPECT_TRUE(doc["last1min"]["local"][k].is_number()) << k;
  EXPECT_TRUE(doc["last1min"]["local"]["accepted"].is_array());
  EXPECT_EQ(doc["last1min"]["local"]["samples_dropped"], 77);
  EXPECT_TRUE(doc["total"]["start"].is_number());
  EXPECT_TRUE(doc["total"]["local"].is_object());

  auto rec = w.record("readsb", 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->args(), args);
  EXPECT_EQ(rec->pid, r.pid());
  EXPECT_EQ(rec->arg("--gain"), "49.6");
  EXPECT_EQ(comm(r.pid()), "readsb") << "port owners are recognised by this name";
  r.signal(SIGTERM);
  EXPECT_EQ(r.waitExit(), 0);
  // The record counts each SIGTERM received, and the fake exits 0 on it.
  EXPECT_EQ(w.record("readsb", 1)->sigterms, 1);
}

TEST(FakeReadsbTest, RefusesCommandLinesReadsbWouldRefuse) {
  DecoderWorld w;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"unknown option", {"--device-type", "rtlsdr", "--device", "0", "--net-beast"}},
      {"missing value", {"--device-type", "rtlsdr", "--device"}},
      {"other device type", {"--device-type", "hackrf", "--device", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc r(w.path("readsb"), c.args);
    // Exit code 64, with standard error starting "readsb: ".
    EXPECT_EQ(r.waitExit(), 64);
    r.drain();
    EXPECT_EQ(r.err().rfind("readsb: ", 0), 0u) << r.err();
  }
}

TEST(FakeReadsbTest, TakenPortGivesTheListeningPortError) {
  DecoderWorld w;
  uint16_t beast = freePort();
  FakeProc first(w.path("readsb"), readsbArgs(beast, 0));
  // The first run must be recorded and accepting connections before the second one tries the same
  // Beast port.
  ASSERT_TRUE(w.waitForRun("readsb", 1));
  int c = connectTo(beast);
  ASSERT_GE(c, 0);
  ::close(c);
  FakeProc second(w.path("readsb"), readsbArgs(beast, 0));
  // The second run exits 1 with the listening-port message naming the port.
  EXPECT_EQ(second.waitExit(), 1);
  second.drain();
  EXPECT_NE(second.err().find("Error opening the listening port " + std::to_string(beast)), std::string::npos)
      << second.err();
}

TEST(FakeReadsbTest, HangListensButSendsNothing) {
  DecoderWorld w;
  fs::path stats = w.scratch() / "stats";
  fs::create_directories(stats);
  // With hang set, connections are accepted but no frames and no stats file come, and the process
  // stays up.
  w.setRuns("readsb", {FakeRun{.hang = true, .frameInterval = 10ms, .statsEvery = 50ms}});
  uint16_t beast = freePort();
  FakeProc r(w.path("readsb"), readsbArgs(beast, 0, "auto", stats.string()));
  int b = connectTo(beast);
  ASSERT_GE(b, 0);
  auto cpuBefore = cpuTime(r.pid());
  EXPECT_EQ(readFor(b, 500ms), "");
  ::close(b);
  EXPECT_FALSE(fs::exists(stats / "stats.json"));
  // A 0 ms wait checks once; nullopt means the process still runs.
  EXPECT_FALSE(r.waitExit(0ms));
  // A spinning fake burns the whole half second; a waiting one next to nothing.
  EXPECT_LT(cpuTime(r.pid()) - cpuBefore, 250ms) << "waiting, not spinning";
}

TEST(FakeDecodersTest, RunsFollowTheirBehavioursByRunNumberTheLastRepeating) {
  DecoderWorld w;
  // Behaviours go by run number and the last one repeats past the list, so three runs exit 3, 4,
  // 4.
  w.setRuns("readsb", {FakeRun{.exitAfter = 0ms, .exitCode = 3}, FakeRun{.exitAfter = 0ms, .exitCode = 4}});
  for (int want : {3, 4, 4}) {
    FakeProc r(w.path("readsb"), readsbArgs(0, 0));
    EXPECT_EQ(r.waitExit(), want);
  }
  EXPECT_EQ(w.runs("readsb"), 3);
  EXPECT_EQ(w.record("readsb", 3)->exitCode, 4);

  // Runs started together still get a number each.
  w.setRuns("dumpvdl2", {FakeRun{.exitAfter = 200ms, .exitCode = 0}});
  // Eight runs start at once; each must get its own record, numbered 1 to 8, with its own pid.
  std::vector<std::unique_ptr<FakeProc>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::make_unique<FakeProc>(w.path("dumpvdl2"),
                                         std::vector<std::string>{"--rtlsdr", "0", "--output",
                                                                  "decoded:text:file:path=-", "136975000"}));
  std::set<pid_t> pids;
  // All runs are waited for before any records are read.
  for (auto& r : runs) EXPECT_EQ(r->waitExit(), 0);
  for (int n = 1; n <= 8; ++n) {
    auto rec = w.record("dumpvdl2", n);
    ASSERT_TRUE(rec) << n;
    pids.insert(rec->pid);
  }
  EXPECT_EQ(pids.size(), 8u);
  EXPECT_EQ(w.runs("dumpvdl2"), 8);
}

TEST(FakeDecodersTest, FailureLinesThenExit) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool toStdout;
  };
  const Case cases[] = {
      {"usb lost", decoder_lines::kUsbLost, false},
      {"tuner", decoder_lines::kTunerPll, false},
      {"busy, on standard output", decoder_lines::kBusy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderWorld w;
    // Lines appear after 100 ms and the exit (code 2) comes at 150 ms. The chosen stream must hold
    // exactly those lines, each ending in a newline.
    w.setRuns("readsb", {FakeRun{.exitAfter = 150ms, .exitCode = 2, .lines = c.lines, .linesAfter = 100ms,
                                 .linesToStdout = c.toStdout}});
    FakeProc r(w.path("readsb"), readsbArgs(0, 0));
    EXPECT_EQ(r.waitExit(), 2);
    r.drain();
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    EXPECT_EQ(c.toStdout ? r.out() : r.err(), want);
    EXPECT_EQ(w.record("readsb", 1)->exitCode, 2);
  }
}

TEST(FakeDecodersTest, IgnoresSigtermAndForksAChildThatIgnoresItToo) {
  DecoderWorld w;
  // Both the fake and its forked child ignore SIGTERM; only SIGKILL ends each of them.
  w.setRuns("dumpvdl2", {FakeRun{.ignoreSigterm = true, .forkChild = true}});
  FakeProc r(w.path("dumpvdl2"), {"--rtlsdr", "1", "--gain", "40", "--output", "decoded:text:file:path=-", "136975000"});
  // Waits until the record names the child's pid.
  auto rec = w.waitForRecord("dumpvdl2", 1, [](const FakeRunRecord& x) { return x.childPid.has_value(); });
  ASSERT_TRUE(rec && rec->childPid);
  pid_t child = *rec->childPid;
  EXPECT_FALSE(processGone(child));
  EXPECT_EQ(comm(child), "dumpvdl2");

  r.signal(SIGTERM);
  ::kill(child, SIGTERM);
  // Only the parent's record is checked for the SIGTERM count.
  EXPECT_TRUE(w.waitForRecord("dumpvdl2", 1, [](const FakeRunRecord& x) { return x.sigterms == 1; }));
  EXPECT_FALSE(r.waitExit(300ms));
  EXPECT_FALSE(processGone(child));

  r.signal(SIGKILL);
  EXPECT_EQ(r.waitExit(), 128 + SIGKILL);
  // Killing the parent leaves the child running, so the test must kill it on its own.
  EXPECT_FALSE(processGone(child)) << "the child outlives its parent";
  ::kill(child, SIGKILL);
  EXPECT_TRUE(waitProcessGone(child));
}

TEST(FakeDecodersTest, FloodsAtTheGivenRateAndSaysHowMuch) {
  DecoderWorld w;
  w.setRuns("readsb", {FakeRun{.floodBytesPerSecond = 50'000'000, .floodFor = 1000ms}});
  // countOnly keeps the flood from being stored in memory, while outBytes still counts it.
  FakeProc r(w.path("readsb"), readsbArgs(0, 0), {}, /*countOnly=*/true);
  ASSERT_TRUE(r.waitForErr("flood: wrote ", 20s));
  auto rec = w.waitForRecord("readsb", 1, [](const FakeRunRecord& x) { return x.raw.value("flood_done", false); });
  ASSERT_TRUE(rec);
  // What it says it wrote is what arrived; paced, not more than the rate allows (plus one block).
  std::string err = r.err();
  // 13 is the length of "flood: wrote ", so the number right after it is parsed.
  uint64_t said = std::stoull(err.substr(err.find("flood: wrote ") + 13));
  EXPECT_EQ(rec->floodBytes, said);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (r.outBytes() < said && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.outBytes(), said);
  // At 50,000,000 bytes per second for 1000 ms, the total may exceed 50,000,000 by at most 65,536.
  EXPECT_LE(said, 50'000'000u + 65'536u);
  EXPECT_GT(said, 0u);
  EXPECT_FALSE(r.waitExit(0ms)) << "flooding ends, the decoder does not";
}

// One emulated receiver, through the emulated library's own overrides of its folders.
std::vector<std::string> oneReceiverWorld(const TempDir& dir) {
  // Writes device 1-3 with its identity files and a state folder holding a one-device scenario
  // with no events. The returned entries make a fake load the emulated library and read these
  // folders.
  const fs::path dev = dir / "sys/bus/usb/devices/1-3";
  fs::create_directories(dev);
  for (auto [file, text] : {std::pair{"idVendor", "0bda"}, {"idProduct", "2838"}, {"busnum", "1"}, {"devnum", "2"},
                            {"manufacturer", "Realtek"}, {"product", "RTL2838UHIDIR"}, {"serial", "00000001"}})
    writeText(dev / file, std::string(text) + "\n");
  const fs::path state = dir / "run";
  fs::create_directories(state / "dev/1-3");
  writeText(state / "scenario.json",
            json{{"devices", {{{"name", "1-3"}, {"tuner", "R820T"}}}}, {"events", json::array()}}.dump());
  // The macro is a string literal, so it joins the prefix at compile time.
  return {"LD_LIBRARY_PATH=" ORVANE_EMU_LIB_DIR, "ORVANE_EMU_SYSFS=" + (dir / "sys").string(),
          "ORVANE_EMU_STATE=" + state.string()};
}

TEST(FakeDecodersTest, OpenTheReceiverAndFailLikeADecoderWhenItIsBusy) {
  TempDir worldDir("fake-open");
  auto env = oneReceiverWorld(worldDir);
  DecoderWorld w;
  w.setRuns("readsb", {FakeRun{.openReceiver = true}});
  w.setRuns("dumpvdl2", {FakeRun{.openReceiver = true}});
  const std::vector<std::string> vdl2 = {"--rtlsdr", "0", "--output", "decoded:text:file:path=-", "136975000"};

  FakeProc holder(w.path("readsb"), readsbArgs(0, 0), env);
  // Waits until the holder's record says it opened a receiver, here receiver 0.
  auto rec = w.waitForRecord("readsb", 1, [](const FakeRunRecord& x) { return x.raw.contains("opened_receiver"); });
  ASSERT_TRUE(rec) << holder.err();
  EXPECT_EQ(rec->raw["opened_receiver"], 0);

  FakeProc busy(w.path("dumpvdl2"), vdl2, env);
  // A second opener of the same receiver exits 1 with the claim and open error lines, and its
  // record keeps the open error.
  EXPECT_EQ(busy.waitExit(), 1);
  busy.drain();
  EXPECT_NE(busy.err().find("usb_claim_interface error -6\nFailed to open rtlsdr device #0\n"), std::string::npos)
      << busy.err();
  EXPECT_FALSE(w.record("dumpvdl2", 1)->openError.empty());

  // The receiver is free again once its holder is gone.
  holder.signal(SIGKILL);
  holder.waitExit();
  FakeProc next(w.path("dumpvdl2"), vdl2, env);
  EXPECT_TRUE(w.waitForRecord("dumpvdl2", 2, [](const FakeRunRecord& x) { return x.raw.contains("opened_receiver"); }))
      << next.err();
}

TEST(FakeDumpvdl2Test, SendsOneJsonDocumentPerDatagram) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left at 0 so the kernel picks a free port, which getsockname reads back.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));

  DecoderWorld w;
  std::vector<json> msgs = {json{{"a", 1}}, json{{"b", "two"}, {"c", {1, 2}}}};
  // With vdl2Repeat false the two messages are sent once, 20 ms apart.
  w.setRuns("dumpvdl2", {FakeRun{.vdl2Messages = msgs, .vdl2Interval = 20ms, .vdl2Repeat = false}});
  FakeProc r(w.path("dumpvdl2"), {"--rtlsdr", "0", "--gain", "40", "--output",
                             "decoded:json:udp:address=127.0.0.1,port=" + port, "136725000", "136975000"});
  std::vector<json> got;
  while (got.size() < msgs.size()) {
    pollfd p{sock, POLLIN, 0};
    // Each datagram gets up to 5 s to arrive.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "datagram " << got.size();
    char buf[65536];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // Each datagram must parse whole as exactly one JSON document.
    got.push_back(json::parse(std::string(buf, static_cast<size_t>(n))));
  }
  EXPECT_EQ(got, msgs);
  ::close(sock);
  EXPECT_FALSE(r.waitExit(100ms)) << "runs on after its list";
  EXPECT_EQ(w.record("dumpvdl2", 1)->datagramsSent, msgs.size());
}

TEST(FakeDumpvdl2Test, TextOutputAndCommandLineChecks) {
  DecoderWorld w;
  // Without vdl2Messages the fake sends messages of its own; three are counted before SIGTERM.
  w.setRuns("dumpvdl2", {FakeRun{.vdl2Interval = 20ms, .vdl2Repeat = false}});
  FakeProc text(w.path("dumpvdl2"), {"--rtlsdr", "0", "--gain", "40", "--output", "decoded:text:file:path=-", "136975000"});
  ASSERT_TRUE(w.waitForRecord("dumpvdl2", 1, [](const FakeRunRecord& x) { return x.datagramsSent == 3; }));
  text.signal(SIGTERM);
  EXPECT_EQ(text.waitExit(), 0);
  text.drain();
  // The text output holds the frequency in MHz in brackets and the report line.
  EXPECT_NE(text.out().find("[136.975]"), std::string::npos) << text.out();
  EXPECT_NE(text.out().find("#DFB REPORT 2"), std::string::npos) << text.out();

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case bad[] = {
      {"no frequency", {"--rtlsdr", "0", "--output", "decoded:text:file:path=-"}},
      {"frequency not in Hz", {"--rtlsdr", "0", "136.975"}},
      {"unknown output", {"--rtlsdr", "0", "--output", "decoded:json:tcp:address=x,port=1", "136975000"}},
      {"unknown option", {"--rtlsdr", "0", "--centerfreq", "0", "136975000"}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    FakeProc r(w.path("dumpvdl2"), c.args);
    // Each bad command line exits 1, with standard error starting "dumpvdl2: ".
    EXPECT_EQ(r.waitExit(), 1);
    r.drain();
    EXPECT_EQ(r.err().rfind("dumpvdl2: ", 0), 0u) << r.err();
  }
}

}  // namespace
}  // namespace orvane::emu
