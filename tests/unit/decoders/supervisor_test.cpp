// Decoder supervision with real child processes: decoders from a test decoders folder (scripts,
// the fake readsb, Debian's dump1090), the USB gate and every wait on a manual clock. The tests in
// the emulated receiver world re-run this program inside it (as root).

#include "decoders/supervisor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/decoder_hooks.h"
#include "diagnostics/decoder_output.h"
#include "diagnostics/issue_table.h"
#include "emu/agent_process.h"
#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"
#include "emu/ports.h"
#include "platform/linux/cgroup.h"
#include "platform/process.h"
#include "receivers/role_memory.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/format.h"
#include "util/log.h"
#include "emu/wait.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::freePort;
using nlohmann::json;

// std::string::find returns 0 for an empty needle, so an empty needle always counts as contained.
bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

using emu::eventually;

// What the decoder hooks saw: every start (pid, run start on the test clock) and exit.
struct HookLog {
  // Guards every field below. The hook lambdas installed in SetUp write these fields from the
  // supervisor's thread while the test thread reads them through the accessors.
  std::mutex mu;
  // One pid per decoderStarted call, in call order. pid(run) maps a run index counted from 0 to an
  // entry here.
  std::vector<int> pids;
  // Run start times on the manual clock, pushed by the watchTunerRun hook. runs() counts these
  // entries, not the pids.
  std::vector<MonoTime> starts;
  // The argument vector of each launch that the noteDump1090Launch hook reported as started.
  // Launches that did not start, or that came without arguments, are not recorded.
  std::vector<std::vector<std::string>> launches;
  int exits = 0;
  // Counts preStart hook calls. When holdFirstStart is set, only the first call returns true.
  int preStarts = 0;
  bool holdFirstStart = false;
  // Returned by the lastRoleMessage hook. It stays empty until a test sets it, so until then no
  // run has delivered a message.
  std::optional<MonoTime> lastMessage;
  // The most recently registered DecoderOutput. The issue test polls its runProblem() while a run
  // is alive.
  std::shared_ptr<DecoderOutput> output;

  size_t runs() {
    std::lock_guard lk(mu);
    return starts.size();
  }
  int preStartCalls() {
    std::lock_guard lk(mu);
    return preStarts;
  }
  int pid(size_t run) {
    std::lock_guard lk(mu);
    // Returns 0 for a run not yet reported, so eventually() loops can poll before the hook has
    // fired.
    return run < pids.size() ? pids[run] : 0;
  }
  MonoTime start(size_t run) {
    std::lock_guard lk(mu);
    // Uses at(), so it throws for a run that has not started. Callers wait with awaitRuns first.
    return starts.at(run);
  }
};

// A supervisor of one receiver ("1-3", serial 00000001) on a manual clock, with its own USB gate
// and 1090 MHz selector, in a test decoders folder.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Decoder logs and readsb statistics go to a scratch data folder.
    if (const char* pd = std::getenv("ProgramData")) savedProgramData_ = pd;
    // Overwrites any inherited value. The saved copy is restored or unset in TearDown.
    setenv("ProgramData", world_.scratch().c_str(), 1);
    cfg_.DecoderDir = world_.dir().string();
    cfg_.Decoder1090 = "dump1090";
    cfg_.DeviceID = "dev-0123456789abcdef01234567";
    // Gives the config a file inside the scratch folder.
    cfg_.setPath(world_.scratch() / "agent.json");

    auto h = std::make_shared<DecoderHooks>();
    // Each hook locks hooks_.mu because the supervisor calls it from its own thread.
    h->decoderStarted = [this](const std::string&, const std::string&, int pid, const std::vector<int>&) {
      std::lock_guard lk(hooks_.mu);
      hooks_.pids.push_back(pid);
    };
    h->decoderExited = [this](const std::string&, int) {
      std::lock_guard lk(hooks_.mu);
      ++hooks_.exits;
    };
    h->noteDump1090Launch = [this](const std::string&, int, std::optional<std::vector<std::string>> args, bool started) {
      std::lock_guard lk(hooks_.mu);
      if (started && args) hooks_.launches.push_back(*args);
    };
    h->watchTunerRun = [this](std::shared_ptr<DecoderOutput>, const std::string&, const std::string&, MonoTime t) {
      std::lock_guard lk(hooks_.mu);
      hooks_.starts.push_back(t);
      // The returned callable does nothing.
      return std::function<void()>([] {});
    };
    h->preStart = [this](const std::string&, const std::string&, const std::vector<int>&) {
      std::lock_guard lk(hooks_.mu);
      ++hooks_.preStarts;
      // With holdFirstStart set, only the first preStart call returns true.
      // ReFindsTheReceiverBeforeEveryStart expects that answer to hold back the first start for 15
      // s.
      return hooks_.holdFirstStart && hooks_.preStarts == 1;
    };
    h->registerDecoderOutput = [this](const std::shared_ptr<DecoderOutput>& out) {
      std::lock_guard lk(hooks_.mu);
      hooks_.output = out;
    };
    h->lastRoleMessage = [this](const std::string&, const std::string&) {
      std::lock_guard lk(hooks_.mu);
      return hooks_.lastMessage;
    };
    // installDecoderHooks hands back the set it replaced, which TearDown puts back.
    previousHooks_ = installDecoderHooks(h);
  }

  void TearDown() override {
    // The supervisor thread is stopped before the hooks are swapped back, so no hook can run
    // against a fixture being torn down.
    stopSupervisor();
    installDecoderHooks(previousHooks_);
    if (savedProgramData_) {
      setenv("ProgramData", savedProgramData_->c_str(), 1);
    } else {
      unsetenv("ProgramData");
    }
  }

  // Holds raw pointers to fixture members, so an env is only valid while the fixture lives.
  DecoderSupervisorEnv env() {
    DecoderSupervisorEnv e;
    e.cfg = &cfg_;
    e.gate = &gate_;
    e.selector = &selector_;
    // Returns a copy taken under presentMu_, so tests can change present_ while the supervisor
    // enumerates.
    e.enumerate = [this](const std::string&) {
      std::lock_guard lk(presentMu_);
      return present_;
    };
    return e;
  }

  void startSupervisor(const std::string& role = "adsb") {
    // The context is built on clock_, so every wait inside superviseDecoder sleeps on the manual
    // clock and moves only with clock_.advance().
    auto [ctx, cancel] = withCancel(Context::background(clock_));
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, role] {
      // Both port members are fixed when the fixture is built, so the expected command lines in
      // the tests can name them. The 5553 port and the identity string are fixed as well.
      superviseDecoder(ctx, env(), role, beast_, sbs_, 5553, receiver_, "1f3a9c0b-77d2-e401");
    });
  }
  void cancelSupervisor() {
    // cancel_ is empty until startSupervisor runs, so this does nothing on a fixture that never
    // started one.
    if (cancel_) cancel_();
  }
  void stopSupervisor() {
    cancelSupervisor();
    // Joinable only once per start. A test that already called stopSupervisor makes the call from
    // TearDown a no-op.
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the supervisor logged `needle` for the n-th time and went to sleep on the clock
  // (the decoders here print nothing, so the sleep is the one job left).
  void awaitSleep(std::string_view needle, size_t n) {
    ASSERT_TRUE(eventually([&] { return logs_.count(needle) >= n; })) << "no " << n << "th " << needle;
    // Waits until one sleeper is pending on the clock, so the test's next advance() reaches the
    // supervisor's sleep instead of racing it.
    ASSERT_TRUE(clock_.awaitPending(1));
  }
  void awaitRuns(size_t n) {
    ASSERT_TRUE(eventually([&] { return hooks_.runs() >= n; })) << "run " << n << " did not start";
  }
  // waitIdle(0s) does not wait. It returns false while a lease on the receiver is out, so the
  // negation means held.
  bool leaseHeld() { return !gate_.waitIdle(0s); }
  // Runs a dump1090 that ignores SIGTERM and leaves behind a helper outside its tree and group
  // (its own session, its parent gone) that keeps the decoder's output open; the helper's ID.
  int runEscapingDecoder() {
    const fs::path escaped = world_.scratch() / "escaped.pid";
    // The helper writes its pid to a .tmp file and renames it, so a reader never sees a partial
    // number. setsid inside a subshell that exits gives the helper its own session and no living
    // parent. All three {} take the same path.
    world_.replaceWithScript("dump1090", fmt::format("#!/bin/sh\ntrap '' TERM\n"
                                                     "(setsid sh -c 'echo $$ > {}.tmp && mv {}.tmp {} && exec sleep 1000' &)\n"
                                                     "exec sleep 1000\n",
                                                     escaped.string(), escaped.string(), escaped.string()));
    startSupervisor();
    awaitRuns(1);
    // Returns 0 when the pid file never appears. Callers assert that the result is non-zero.
    if (!eventually([&] { return !emu::readText(escaped).empty(); })) return 0;
    return std::stoi(emu::readText(escaped));
  }
  // Moves the test clock on until run n has started, for tests that do not check the delays.
  void advanceToRun(size_t n) {
    // Advances by 500 ms only while something sleeps on the clock. This steps through backoff
    // delays of any length without knowing them.
    ASSERT_TRUE(eventually([&] {
      if (hooks_.runs() >= n) return true;
      if (clock_.pending() > 0) clock_.advance(500ms);
      return false;
    })) << "run " << n << " did not start";
  }
  std::string issueCode() {
    auto i = currentDecoderIssue();
    // An empty string means no decoder issue is current.
    return i ? i->Code : "";
  }

  // Members are built in declaration order. clock_ therefore exists before issues_ and gate_ take
  // it, and logs_ captures from the start.
  LogCapture logs_;
  emu::DecoderWorld world_;
  ManualClock clock_;
  IssueTableTestScope issues_{clock_};
  UsbGateSet gate_{clock_};
  Decoder1090Selector selector_;
  DeviceConfig cfg_;
  HookLog hooks_;
  // Receiver at device index 0, located at "1-3". The commands and logs in the tests name this
  // index and key.
  const Dongle receiver_{0, "00000001", "RTL2838UHIDIR", "1-3"};
  std::mutex presentMu_;
  // Starts with the single receiver. Tests replace it under presentMu_.
  std::vector<Dongle> present_{receiver_};
  int beast_ = freePort();
  int sbs_ = freePort();

 private:
  std::optional<std::string> savedProgramData_;
  std::shared_ptr<const DecoderHooks> previousHooks_;
  CancelFunc cancel_;
  std::thread thread_;
};

// ---- command lines ----

TEST_F(SupervisorTest, CommandLinesByRole) {
  cfg_.Gain = "33.8";
  cfg_.VDL2Freqs = {"136975000", "136725000"};
  // Same serial and key as receiver_ but index 2. The expected command lines carry 2, so the index
  // comes from the dongle passed in.
  const Dongle at2{2, "00000001", "RTL2838UHIDIR", "1-3"};

  auto vdl2 = buildDecoderCmd(env(), "vdl2", 0, 0, 5554, at2);
  ASSERT_TRUE(vdl2.ok()) << vdl2.error().message();
  EXPECT_EQ(vdl2->argv(), (std::vector<std::string>{world_.path("dumpvdl2").string(), "--rtlsdr", "2", "--gain", "33.8",
                                                    "--output", "decoded:json:udp:address=127.0.0.1,port=5554",
                                                    "136975000", "136725000"}));

  // The configured fixed gain reaches dump1090 until the autogain takes over.
  cfg_.Gain1090 = "-10";
  auto dump1090 = buildDecoderCmd(env(), "adsb", 30105, 30103, 0, at2);
  ASSERT_TRUE(dump1090.ok()) << dump1090.error().message();
  EXPECT_EQ(dump1090->path, world_.path("dump1090").string());
  EXPECT_EQ(dump1090->args, dump1090Args(2, 30105, 30103, "-10"));
  // Each of these gain values yields the dump1090 arguments built with an empty gain, as does no
  // value at all.
  for (const char* automatic : {"autogain", "auto-verbose,20", ""}) {
    cfg_.Gain1090 = automatic;
    auto c = buildDecoderCmd(env(), "adsb", 30105, 30103, 0, at2);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->args, dump1090Args(2, 30105, 30103, "")) << automatic;
  }

  struct Failure {
    std::string role;
    std::string missing;
    std::string want;
  };
  // The role names are matched exactly, so "ADSB" is rejected. The removals add up: dumpvdl2 is
  // already gone when the adsb case runs.
  const std::vector<Failure> failures = {
      {"vdl2", "dumpvdl2", "dumpvdl2 not found in " + world_.dir().string()},
      {"adsb", "dump1090", "dump1090 not found in " + world_.dir().string()},
      {"ADSB", "", "unknown role \"ADSB\""},
      {"off", "", "unknown role \"off\""},
  };
  for (const Failure& f : failures) {
    if (!f.missing.empty()) world_.remove(f.missing);
    auto c = buildDecoderCmd(env(), f.role, 30005, 30003, 5553, at2);
    ASSERT_FALSE(c.ok()) << f.role;
    EXPECT_EQ(c.error().message(), f.want);
  }
}

TEST_F(SupervisorTest, ReadsbGetsAFreshStatisticsFolder) {
  cfg_.Decoder1090 = "readsb";
  cfg_.Gain1090 = "max";
  // The statistics folder is named by the first 12 characters of the receiver identity. It lives
  // under scratch/readsb because ProgramData points at the scratch folder.
  const std::string rid = receiverIdentity(cfg_.DeviceID, "1-3").text;
  const fs::path stats = world_.scratch() / "readsb" / rid.substr(0, 12);
  fs::create_directories(stats);
  emu::writeText(stats / "stats.json", "{}");

  auto c = buildDecoderCmd(env(), "adsb", 30005, 30003, 0, receiver_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->path, world_.path("readsb").string());
  EXPECT_EQ(c->args, readsbArgs(0, 30005, 30003, "max", stats.string()));
  EXPECT_TRUE(fs::is_directory(stats));
  EXPECT_FALSE(fs::exists(stats / "stats.json")) << "a statistics file of an earlier run is removed";

  // A folder that cannot be made: readsb runs without statistics.
  fs::remove_all(world_.scratch() / "readsb");
  // A file where the folder should be makes the folder impossible to create. The command is still
  // built, with an empty statistics path.
  emu::writeText(world_.scratch() / "readsb", "a file in the way");
  auto without = buildDecoderCmd(env(), "adsb", 30005, 30003, 0, receiver_);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->args, readsbArgs(0, 30005, 30003, "max", ""));
}

// ---- the supervision loop ----

TEST_F(SupervisorTest, QuickExitsBackOffAndALongRunStartsOver) {
  // The script exits 1 unless a file named hang sits beside it, in which case it sleeps. This lets
  // the test choose between quick exits and a long run.
  world_.replaceWithScript("dump1090", "#!/bin/sh\n[ -e \"$(dirname \"$0\")/hang\" ] && exec sleep 1000\nexit 1\n");
  startSupervisor();

  // Each start follows the previous one (which exits at once) by exactly the logged delay.
  const std::vector<Duration> delays = {2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < delays.size(); ++i) {
    awaitSleep("adsb decoder exited; restarting in", i + 1);
    EXPECT_EQ(logs_.lines().back(), "adsb decoder exited; restarting in " + formatDuration(delays[i]));
    clock_.advance(delays[i]);
    awaitRuns(i + 2);
    // Only advance() moves the clock, so the gap between starts equals the delay exactly. Example:
    // run 2 starts 2 s after run 1.
    EXPECT_EQ(hooks_.start(i + 1) - hooks_.start(i), delays[i]) << "after run " << i + 1;
  }
  const std::string running = fmt::format(
      "adsb decoder running (pid {}, dongle #0 00000001, dump1090 --gain max): --device-index 0 --net "
      "--net-bind-address 127.0.0.1 --net-http-port 0 --net-ri-port 0 --net-ro-port 0 --net-bi-port 0 --net-beast "
      "--net-bo-port {} --net-sbs-port {} --quiet --stats-every 30",
      hooks_.pid(0), beast_, sbs_);
  // Expects the exact running line: the pid, the dongle, and the full argument list with both
  // ports.
  EXPECT_TRUE(logs_.contains(running)) << running;
  EXPECT_TRUE(logs_.contains("adsb decoder output (last lines): "));
  // Seven starts have happened by now, yet preStart was called only once.
  EXPECT_EQ(hooks_.preStartCalls(), 1) << "the port guard is asked before the first start only";

  // Run 8 runs for 61 s, then ends: the delay is back to 2 s.
  awaitSleep("adsb decoder exited; restarting in", 7);
  emu::writeText(world_.dir() / "hang", "");
  clock_.advance(30s);
  awaitRuns(8);
  // Waits for run 8's pid and its lease, so the run is really up before the clock moves.
  ASSERT_TRUE(eventually([&] { return hooks_.pid(7) != 0 && leaseHeld(); }));
  // Removing hang makes every later run exit at once again.
  fs::remove(world_.dir() / "hang");
  // 61 s takes run 8 past a minute of running before it is killed.
  clock_.advance(61s);
  ASSERT_EQ(kill(hooks_.pid(7), SIGKILL), 0);
  awaitSleep("adsb decoder exited; restarting in", 8);
  EXPECT_EQ(logs_.lines().back(), "adsb decoder exited; restarting in 2s");
  clock_.advance(2s);
  awaitRuns(9);
  awaitSleep("adsb decoder exited; restarting in", 9);
  // Run 9 exits at once and gets 4 s. The backoff restarted from 2 s after the long run instead of
  // staying at 30 s.
  EXPECT_EQ(logs_.lines().back(), "adsb decoder exited; restarting in 4s");
}

TEST_F(SupervisorTest, ReFindsTheReceiverBeforeEveryStart) {
  world_.replaceWithScript("dump1090", "#!/bin/sh\nexec sleep 1000\n");
  {
    std::lock_guard lk(presentMu_);
    // An empty list means the first attempt finds no receiver.
    present_.clear();
  }
  {
    std::lock_guard lk(hooks_.mu);
    hooks_.holdFirstStart = true;
  }
  startSupervisor();
  // Not found: the lease goes back and the supervisor looks again after 2 s.
  ASSERT_TRUE(clock_.awaitPending(1));
  EXPECT_FALSE(leaseHeld());
  {
    std::lock_guard lk(presentMu_);
    // The receiver at key "1-3" now has index 3, and another with the same serial sits at "1-4".
    // The log checked below shows index 3 chosen, so the match is by key.
    present_ = {Dongle{3, "00000001", "RTL2838UHIDIR", "1-3"}, Dongle{4, "00000001", "RTL2838UHIDIR", "1-4"}};
  }
  clock_.advance(2s);
  // The port guard holds the first start: 15 s, asked once.
  ASSERT_TRUE(eventually([&] { return hooks_.runs() == 0 && clock_.pending() == 1 && hooks_.preStartCalls() == 1; }));
  EXPECT_FALSE(leaseHeld());
  // Nothing starts at 14 s, and the run starts once the 15th second passes.
  clock_.advance(14s);
  EXPECT_EQ(hooks_.runs(), 0u);
  clock_.advance(1s);
  awaitRuns(1);
  EXPECT_EQ(hooks_.preStartCalls(), 1);
  EXPECT_TRUE(eventually([&] { return logs_.contains("dongle #3 00000001, dump1090 --gain max): --device-index 3 "); }));
}

TEST_F(SupervisorTest, StartFailuresAndTheirWaits) {
  // No program: retried every 30 s.
  world_.remove("dump1090");
  // Without the program the supervisor sleeps 30 s and holds no lease.
  startSupervisor();
  const std::string unavailable =
      "adsb decoder unavailable for dongle #0: dump1090 not found in " + world_.dir().string() + " (retry 30s)";
  awaitSleep(unavailable, 1);
  EXPECT_FALSE(leaseHeld());
  // At 29 s the unavailable line has still been logged once.
  clock_.advance(29s);
  EXPECT_EQ(logs_.count(unavailable), 1u);

  // A program that cannot be executed: the start error, then the growing delay.
  emu::writeText(world_.path("dump1090"), "#!/bin/sh\nexit 0\n");
  // Mode 0644 drops the execute bit. One more second completes the 30 s, and the retry finds the
  // file but cannot execute it.
  fs::permissions(world_.path("dump1090"), fs::perms(0644));
  clock_.advance(1s);
  const std::string failed =
      "adsb decoder failed to start: fork/exec " + world_.path("dump1090").string() + ": permission denied";
  awaitSleep(failed, 1);
  EXPECT_FALSE(leaseHeld());
  // Start failures wait 2 s and then 4 s. 3999 ms after the second failure there is no third, and
  // 1 ms more brings it.
  clock_.advance(2s);
  awaitSleep(failed, 2);
  clock_.advance(3999ms);
  EXPECT_EQ(logs_.count(failed), 2u);
  clock_.advance(1ms);
  awaitSleep(failed, 3);
  EXPECT_EQ(hooks_.runs(), 0u);
  // The not-found message is not logged again once the file exists.
  EXPECT_EQ(logs_.count(unavailable), 1u);
}

TEST_F(SupervisorTest, AMinuteWithoutProblemsClearsTheReceiversIssue) {
  const fs::path mode = world_.dir() / "mode";
  emu::writeText(mode, "fail");
  // Each run notes the mode it read (seen.<pid>), so the test changes the mode for the next run
  // only once this one has read its own.
  world_.replaceWithScript("dump1090", "#!/bin/sh\nd=$(dirname \"$0\")\nm=$(cat \"$d/mode\")\n"
                                       "echo \"$m\" > \"$d/seen.tmp.$$\" && mv \"$d/seen.tmp.$$\" \"$d/seen.$$\"\n"
                                       "case $m in\n"
                                       "  run) exec sleep 1000;;\n"
                                       "  busy-run) echo 'usb_claim_interface error -6' >&2; exec sleep 1000;;\n"
                                       "  *) echo 'usb_claim_interface error -6' >&2; exit 1;;\nesac\n");
  startSupervisor();
  ASSERT_TRUE(eventually([&] { return logs_.contains("adsb decoder exited; restarting in 2s"); }));
  // The first run, in fail mode, prints the claim error and exits. The issue is in_use once it has
  // ended.
  EXPECT_EQ(issueCode(), "in_use") << "set when the run ended";
  // The output tail is joined with " | ", between started and exited markers.
  EXPECT_TRUE(logs_.contains("adsb decoder output (last lines): --- adsb decoder started "));
  EXPECT_TRUE(logs_.contains(" usb_claim_interface error -6 | --- adsb decoder exited "));

  // A run that keeps reporting the problem keeps the issue; a clean one clears it after 60 s.
  struct Phase {
    const char* mode;
    bool cleared;
  };
  // busy-run keeps reporting the problem while running. run stays quiet and runs past the minute.
  for (const Phase phase : {Phase{"busy-run", false}, Phase{"run", true}}) {
    SCOPED_TRACE(phase.mode);
    emu::writeText(mode, phase.mode);
    // The 1-based number of the run about to start. Its entries in hooks_ sit at run - 1.
    const size_t run = hooks_.runs() + 1;
    advanceToRun(run);
    ASSERT_TRUE(eventually([&] { return hooks_.pid(run - 1) != 0; }));
    // This run's own seen file. Only after it shows the new mode may the mode change again.
    const fs::path seen = world_.dir() / ("seen." + std::to_string(hooks_.pid(run - 1)));
    ASSERT_TRUE(eventually([&] { return emu::readText(seen) == std::string(phase.mode) + "\n"; }))
        << "the run did not read its mode: " << emu::readText(seen);
    if (!phase.cleared) {
      const auto out = [&] {
        std::lock_guard lk(hooks_.mu);
        return hooks_.output;
      }();
      ASSERT_TRUE(out);
      // For busy-run, waits until this run's output has been read as in_use before the minute
      // passes.
      ASSERT_TRUE(eventually([&] { return out->runProblem() == "in_use"; }));
    }
    // Moves to 1 ms before the run's start plus 60 s. Example: start at T and now at T+3s gives an
    // advance of 57s - 1ms.
    clock_.advance(hooks_.start(run - 1) + 60s - clock_.monoNow() - 1ms);
    EXPECT_EQ(issueCode(), "in_use");
    clock_.advance(1ms);
    // The supervisor's own thread clears the issue once it sees the minute pass.
    if (phase.cleared) {
      EXPECT_TRUE(eventually([&] { return issueCode().empty(); })) << issueCode();
    } else {
      EXPECT_EQ(issueCode(), "in_use");
    }
    // The mode returns to fail before the kill. The next phase writes its own mode before
    // advancing to the next start.
    emu::writeText(mode, "fail");
    ASSERT_EQ(kill(hooks_.pid(run - 1), SIGKILL), 0);
    // The run-th restart line confirms that the supervisor saw the kill.
    ASSERT_TRUE(eventually([&] { return logs_.count("adsb decoder exited; restarting in") >= run; }));
  }
  stopSupervisor();
  // Stopping the supervisor removes the issue it had set.
  EXPECT_EQ(issueCode(), "") << "a supervisor takes its issue with it";
}

TEST_F(SupervisorTest, StoppingKillsTheDecoderWithItsChildAndFreesTheReceiver) {
  cfg_.Decoder1090 = "readsb";
  // The fake readsb ignores SIGTERM and forks a child, so a stop has to kill both.
  emu::FakeRun stubborn;
  stubborn.ignoreSigterm = true;
  stubborn.forkChild = true;
  world_.setRuns("readsb", {stubborn});
  startSupervisor();
  // Waits for the first run record that reports a child pid.
  auto rec = world_.waitForRecord("readsb", 1, [](const emu::FakeRunRecord& r) { return r.childPid.has_value(); });
  ASSERT_TRUE(rec && rec->childPid) << "the fake did not fork";
  awaitRuns(1);
  ASSERT_TRUE(leaseHeld());

  stopSupervisor();
  // Both processes end, although SIGTERM alone is ignored.
  EXPECT_TRUE(emu::waitProcessGone(rec->pid));
  EXPECT_TRUE(emu::waitProcessGone(*rec->childPid));
  EXPECT_FALSE(leaseHeld()) << "the exit was seen: the receiver is free at once";
  // No late-exit release line and no restart: the stop ends supervision cleanly.
  EXPECT_FALSE(logs_.contains("after it was killed"));
  EXPECT_FALSE(logs_.contains("restarting in"));
}

TEST_F(SupervisorTest, AnEscapedHelperEndsWithItsDecodersCgroup) {
  // Skipped where no cgroup2 place is available.
  if (cgroup::place() == nullptr) GTEST_SKIP() << "no cgroup2 place for job groups here";
  const int escapedPid = runEscapingDecoder();
  ASSERT_NE(escapedPid, 0) << "the helper did not start";

  // Only cancels, without joining, so the test can watch the helper die and the lease return while
  // the supervisor thread finishes.
  cancelSupervisor();
  EXPECT_TRUE(emu::waitProcessGone(escapedPid)) << "the helper outlived its decoder's kill";
  EXPECT_TRUE(eventually([&] { return !leaseHeld(); })) << "the exit completes: the receiver is free at once";
  stopSupervisor();
  EXPECT_FALSE(logs_.contains("after it was killed"));
}

TEST_F(SupervisorTest, AKilledDecoderThatDoesNotExitLosesTheReceiverAfterTenSeconds) {
  // The decoder ignores SIGTERM and leaves behind a process outside its tree and group that keeps
  // its output open: without a cgroup to hold it, the supervisor never sees the exit complete.
  struct NoCgroups {
    // Turns child cgroups off for this test. The destructor turns them back on even when an
    // assertion returns early.
    NoCgroups() { useChildCgroups(false); }
    ~NoCgroups() { useChildCgroups(true); }
  } noCgroups;
  const int escapedPid = runEscapingDecoder();
  ASSERT_NE(escapedPid, 0) << "the helper did not start";
  const int pid = hooks_.pid(0);
  // Escaped: its own session, and its parent (the subshell) gone, so it is outside the tree.
  ASSERT_TRUE(eventually([&] {
    const std::string stat = emu::readText(fmt::format("/proc/{}/stat", escapedPid));
    // The command name in /proc/<pid>/stat can hold spaces or ')', so parsing starts after the
    // last ')'. The next fields are state, ppid and pgrp.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // pgrp equal to its own pid means it leads its own group. A parent of this test process or of
    // init means the subshell is gone.
    return pgrp == escapedPid && (ppid == getpid() || ppid == 1);
  }));

  cancelSupervisor();  // the supervisor now waits for an exit that does not complete
  ASSERT_TRUE(emu::waitProcessGone(pid)) << "the decoder itself is killed";
  // After 9999 ms the lease is still held and nothing has been logged. 1 ms more reaches the 10 s
  // release.
  clock_.advance(9999ms);
  EXPECT_TRUE(leaseHeld());
  EXPECT_FALSE(logs_.contains("after it was killed"));
  clock_.advance(1ms);
  // The supervisor's own thread acts on the timer.
  EXPECT_TRUE(eventually([&] {
    return logs_.contains("adsb decoder on 1-3 did not exit 10s after it was killed; releasing the receiver anyway");
  }));
  EXPECT_TRUE(eventually([&] { return !leaseHeld(); }));

  // The stop does not wait for the straggler any longer: the supervisor returns while it lives.
  stopSupervisor();
  // The helper is still alive after the stop returns. The test kills it itself, and WNOHANG reaps
  // it only if this process is its parent.
  EXPECT_FALSE(emu::processGone(escapedPid));
  ASSERT_EQ(kill(escapedPid, SIGKILL), 0);
  waitpid(escapedPid, nullptr, WNOHANG);
  std::lock_guard lk(hooks_.mu);
  // decoderExited fired once, for the single run.
  EXPECT_EQ(hooks_.exits, 1);
}

TEST_F(SupervisorTest, ReadsbThatKeepsExitingWithoutDataFallsBackToDump1090) {
  cfg_.Decoder1090 = "readsb";
  world_.replaceWithScript("dump1090", "#!/bin/sh\nexec sleep 1000\n");
  // Three scripted runs: usbLost prints USB-loss lines and exits after 200 ms, untilKilled runs
  // until killed, and crash exits at once.
  emu::FakeRun usbLost;
  usbLost.lines = emu::decoder_lines::kUsbLost;
  usbLost.exitAfter = 200ms;
  emu::FakeRun untilKilled;
  emu::FakeRun crash;
  crash.exitAfter = 0ms;
  world_.setRuns("readsb", {usbLost, untilKilled, crash});
  startSupervisor();

  // Run 1 loses the receiver (not readsb's fault); run 2 delivers data before it ends.
  advanceToRun(2);
  auto second = world_.waitForRun("readsb", 2);
  ASSERT_TRUE(second.has_value());
  // One second into run 2, the last message time is set to now, so run 2 counts as having
  // delivered data.
  clock_.advance(1s);
  {
    std::lock_guard lk(hooks_.mu);
    hooks_.lastMessage = clock_.monoNow();
  }
  ASSERT_EQ(kill(second->pid, SIGKILL), 0);
  // Runs 3, 4 and 5 end at once without data.
  advanceToRun(6);
  EXPECT_EQ(world_.runs("readsb"), 5);
  EXPECT_EQ(logs_.count("readsb exited 3 times within 10m0s without data; running dump1090 until decoder_1090 changes "
                        "or the agent restarts"),
            1u);
  EXPECT_TRUE(logs_.contains("decoder_1090=readsb configured; running dump1090 instead (readsb_exits_without_data)"));
  EXPECT_TRUE(eventually([&] { return logs_.contains(", dump1090 --gain max): --device-index 0 --net "); }));
  // The selector's telemetry reports the fallback reason that the log line names.
  EXPECT_EQ(selector_.telemetry(cfg_)["decoder_1090_fallback_reason"], "readsb_exits_without_data");
  // readsb's version was checked once across all five starts.
  EXPECT_EQ(world_.versionRuns("readsb"), 1) << "one version check for the life of the selector";
  const auto launches = [&] {
    std::lock_guard lk(hooks_.mu);
    return hooks_.launches;
  }();
  // Six started launches: readsb first, dump1090 last.
  ASSERT_EQ(launches.size(), 6u);
  EXPECT_EQ(launches[0].at(0), world_.path("readsb").string());
  EXPECT_EQ(launches[5].at(0), world_.path("dump1090").string());
}

// ---- in a private mount namespace / the emulated receiver world ----

const fs::path kWithReceivers = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/with-receivers";
// The path of this test binary, used to re-run it inside the namespace or the world.
std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }
std::vector<std::string> worldEnv(std::vector<std::string> more) {
  // Adds the emulated library folder and world binary to the given variables, which the world
  // wrapper needs.
  more.push_back(std::string("ORVANE_EMU_LIB_DIR=") + ORVANE_EMU_LIB_DIR);
  more.push_back(std::string("ORVANE_EMU_WORLD=") + ORVANE_EMU_WORLD_BIN);
  return more;
}

// Started by ExecutionPolicyBlockWaitsThirtyMinutes inside a mount namespace where the decoders
// folder is mounted noexec.
TEST_F(SupervisorTest, DISABLED_PolicyBlockInside) {
  const char* dir = std::getenv("ORVANE_SUPERVISOR_NOEXEC_DIR");
  // Set only by the outer test, so a plain run of the disabled test fails here.
  ASSERT_NE(dir, nullptr) << "started by ExecutionPolicyBlockWaitsThirtyMinutes only";
  cfg_.DecoderDir = dir;
  const std::string program = (fs::path(dir) / "dump1090").string();
  // On the noexec mount, X_OK is refused although the script is mode 755.
  ASSERT_EQ(access(program.c_str(), X_OK), -1);
  startSupervisor();
  const std::string blocked = "adsb decoder blocked by the system's execution policy: fork/exec " + program +
                              ": permission denied; retrying in 30m0s";
  awaitSleep(blocked, 1);
  auto issue = currentDecoderIssue();
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->Code, "blocked_by_policy");
  // The issue source is the role and receiver key, "adsb@1-3".
  EXPECT_EQ(issue->Source, "adsb@1-3");
  EXPECT_FALSE(leaseHeld());
  clock_.advance(30min - 1ms);
  EXPECT_EQ(logs_.count(blocked), 1u);
  clock_.advance(1ms);
  awaitSleep(blocked, 2);
  EXPECT_EQ(hooks_.runs(), 0u);
  // A blocked start is reported only as a policy block, never as a start failure.
  EXPECT_FALSE(logs_.contains("failed to start"));
}

TEST(SupervisorPolicy, ExecutionPolicyBlockWaitsThirtyMinutes) {
  ASSERT_EQ(geteuid(), 0u) << "mounting a noexec folder needs root";
  emu::TempDir dir("orvane-noexec");
  // In the new namespace, the script mounts a noexec tmpfs, writes an executable dump1090 there,
  // and execs this binary, passed as $0, with only the inner test selected.
  const std::string script = fmt::format(
      "mount -t tmpfs -o noexec tmpfs {0} && printf '#!/bin/sh\\nexit 0\\n' > {0}/dump1090 && chmod 755 {0}/dump1090 "
      "&& exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=SupervisorTest.DISABLED_PolicyBlockInside",
      dir.path().string());
  // A private mount namespace keeps the noexec mount from reaching the rest of the system.
  emu::ChildProcess p("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script, selfExe()},
                      {"ORVANE_SUPERVISOR_NOEXEC_DIR=" + dir.path().string()});
  // The inner run must exit 0 within 60 s, and its output is shown on failure.
  EXPECT_EQ(p.waitExit(60s), 0) << p.output();
  // (Its test report goes to the null device; its log shows that it ran.)
  EXPECT_TRUE(contains(p.output(), "blocked dump1090.")) << p.output();
}

// Beast frames in a byte stream: 1a, type ('2' short, '3' long, '1' Mode A/C), 6 bytes of time, 1 of
// signal, the message; a 1a inside is doubled. The messages in hex.
std::vector<std::string> beastMessages(const std::string& raw) {
  std::vector<std::string> out;
  size_t i = 0;
  // Stops one byte before the end, so the type byte after 1a can always be read.
  while (i + 1 < raw.size()) {
    if (static_cast<uint8_t>(raw[i]) != 0x1a) {
      ++i;
      continue;
    }
    const char type = raw[i + 1];
    // Example: a '3' frame needs 7 + 14 = 21 unescaped bytes after the type. An unknown type
    // yields 0.
    const size_t msgLen = type == '2' ? 7 : type == '3' ? 14 : type == '1' ? 2 : 0;
    if (msgLen == 0) {
      // An unknown type skips only the 1a byte and scans on for the next one.
      ++i;
      continue;
    }
    std::string body;
    size_t j = i + 2;
    while (body.size() < 7 + msgLen && j < raw.size()) {
      if (static_cast<uint8_t>(raw[j]) == 0x1a) {
        // A lone 1a at the very end stops filling, which leaves the body short.
        if (j + 1 >= raw.size()) break;
        ++j;
      }
      body += raw[j++];
    }
    // A frame cut off by the end of the capture ends the scan.
    if (body.size() < 7 + msgLen) break;
    // Mode A/C frames are unescaped and stepped over, but not reported.
    if (type != '1') {
      std::string hex;
      // The message starts at index 7, after 6 time bytes and 1 signal byte.
      for (size_t k = 7; k < body.size(); ++k) hex += fmt::format("{:02x}", static_cast<uint8_t>(body[k]));
      out.push_back(hex);
    }
    i = j;
  }
  return out;
}

// Started by ServesTheDecodedFramesOnItsBeastPort inside the emulated receiver world: supervises the
// real dump1090 on the world's first receiver (real clock), records what its Beast port serves, then
// stops it.
TEST(SupervisorWorld, DISABLED_Inside) {
  const char* decoders = std::getenv("ORVANE_SUPERVISOR_DECODERS");
  const char* capture = std::getenv("ORVANE_SUPERVISOR_CAPTURE");
  const char* seconds = std::getenv("ORVANE_SUPERVISOR_SECONDS");
  // All three variables come from the outer test.
  ASSERT_TRUE(decoders && capture && seconds) << "started by ServesTheDecodedFramesOnItsBeastPort only";
  DeviceConfig cfg;
  cfg.DecoderDir = decoders;
  cfg.Decoder1090 = "dump1090";
  cfg.Gain1090 = "49.6";
  cfg.DeviceID = "dev-0123456789abcdef01234567";
  // The real clock is used here, unlike the fixture's manual one.
  UsbGateSet gate(systemClock());
  Decoder1090Selector selector;
  DecoderSupervisorEnv env;
  env.cfg = &cfg;
  env.gate = &gate;
  env.selector = &selector;
  // Enumerates through the emulated receiver library.
  env.enumerate = [](const std::string&) { return enumerateDongles(ORVANE_EMU_LIB_DIR); };
  const auto present = env.enumerate("");
  ASSERT_FALSE(present.empty()) << "no receiver in the world";
  const int beast = freePort(), sbs = freePort();

  auto [ctx, cancel] = withCancel(Context::background());
  std::thread supervisor([&, ctx = ctx] {
    // The identity comes from the first receiver's key, as the supervisor uses it.
    superviseDecoder(ctx, env, "adsb", beast, sbs, 0, present[0], receiverIdentity(cfg.DeviceID, present[0].key()).text);
  });
  // Waits up to 60 s for the Beast port to accept. A negative result means it never did.
  const int fd = emu::connectLoopback(static_cast<uint16_t>(beast), 60s);
  std::string raw;
  if (fd >= 0) {
    // Reads for the sample file's length plus 2.5 s. Example: a 10 s file is read for 12.5 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(seconds) * 1000 + 2500);
    while (std::chrono::steady_clock::now() < until) {
      pollfd pf{fd, POLLIN, 0};
      // The 200 ms poll keeps the deadline checked. A read of 0 or less means closed or failed,
      // and reading stops.
      if (poll(&pf, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  // The capture is written even when empty, before the supervisor is stopped.
  emu::writeText(capture, raw);
  cancel();
  supervisor.join();
  EXPECT_GE(fd, 0) << "no Beast port";
  // waitIdle(0s) returns true only when no lease is out.
  EXPECT_TRUE(gate.waitIdle(0s)) << "the receiver is free once the supervisor returned";
}

TEST(SupervisorWorld, ServesTheDecodedFramesOnItsBeastPort) {
  ASSERT_EQ(geteuid(), 0u) << "the emulated receiver world mounts file systems: run the tests as root";
  ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";
  emu::DecoderWorld world;
  json s = json::parse(emu::readText(fs::path(ORVANE_SOURCE_DIR) / "tests/emu/scenarios/two-same-serial.json"));
  // The emulated device writes every frame it sends to this truth file, one JSON object per line.
  s["devices"][0]["samples"]["args"]["truth"] = (world.scratch() / "truth.jsonl").string();
  const fs::path scenario = world.scratch() / "scenario.json";
  emu::writeText(scenario, s.dump(2));
  // The sample file's length in seconds, which the inner test adds to its read time.
  const int fileSeconds = s["devices"][0]["samples"]["args"]["duration-s"];
  const fs::path capture = world.scratch() / "beast.bin";

  emu::ChildProcess p(kWithReceivers.string(),
                      {scenario.string(), "--", selfExe(), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=SupervisorWorld.DISABLED_Inside"},
                      worldEnv({"ORVANE_SUPERVISOR_DECODERS=" + world.dir().string(),
                                "ORVANE_SUPERVISOR_CAPTURE=" + capture.string(),
                                "ORVANE_SUPERVISOR_SECONDS=" + std::to_string(fileSeconds)}));
  // The inner run must end with status 0 within 120 s.
  ASSERT_EQ(p.waitExit(120s), 0) << p.output();
  const std::string out = p.output();
  EXPECT_TRUE(contains(out, "adsb decoder running (pid ")) << out;
  EXPECT_TRUE(contains(out, "dump1090 --gain 49.6): --device-index 0 --net ")) << out;

  std::set<std::string> sent17, sent11;
  std::istringstream truth(emu::readText(world.scratch() / "truth.jsonl"));
  for (std::string line; std::getline(truth, line);) {
    if (line.empty()) continue;
    // Each truth line goes into sent17 when its df is 17, and into sent11 otherwise.
    const json t = json::parse(line);
    (t["df"] == 17 ? sent17 : sent11).insert(t["hex"].get<std::string>());
  }
  // Fewer than 100 DF17 frames would make the 90% check meaningless.
  ASSERT_GT(sent17.size(), 100u);
  std::set<std::string> got17, got11;
  // Counts served frames found in neither truth set.
  size_t stray = 0;
  for (const std::string& m : beastMessages(emu::readText(capture))) {
    if (sent17.count(m)) {
      got17.insert(m);
    } else if (sent11.count(m)) {
      got11.insert(m);
    } else {
      ++stray;
    }
  }
  EXPECT_EQ(stray, 0u) << "frames that were never sent";
  // At least 90% of the DF17 frames sent must be served, while the other set must match exactly.
  EXPECT_GE(static_cast<double>(got17.size()), 0.9 * static_cast<double>(sent17.size()))
      << got17.size() << " of " << sent17.size() << " DF17 frames served\n" << out;
  EXPECT_EQ(got11, sent11);
}

}  // namespace
}  // namespace orvane
