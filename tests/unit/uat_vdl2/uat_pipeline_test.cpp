// The 978 MHz chain with real child processes: the fake demodulators of the test decoders folder,
// a sample source (a script, or Debian's rtl_sdr inside the emulated receiver world), and a local
// feed server that records what arrives.

#include "uat_vdl2/uat_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "emu/agent_process.h"
#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"
#include "emu/fake_decoders/fake_common.h"
#include "emu/feed_server.h"
#include "diagnostics/issue_table.h"
#include "feed/forward.h"
#include "platform/process.h"
#include "receivers/role_memory.h"
#include "uat_vdl2/uat_lines.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/log.h"
#include "emu/wait.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

using emu::eventually;

const std::string kDeviceID = "dev-0123456789abcdef01234567";

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

Dongle receiverAt(int index) {
  Dongle d;
  d.Index = index;
  d.Serial = "00000978";
  d.Port = "1-3";
  return d;
}

// What a feed connection carried: the id frame, then Beast frames.
std::string idFrameOf(const Dongle& d) { return identifierFrame(receiverIdentity(kDeviceID, d.key()).bytes); }

// The expected feed bytes of the dump978-fa lines, downlinks only.
std::string downlinkFrames(const std::vector<std::string>& lines, size_t n) {
  std::string out;
  size_t taken = 0;
  for (size_t i = 0; taken < n; ++i) {
    const std::string& l = lines[i % lines.size()];
    if (l[0] != '-') continue;
    out += uatBeastFrame(l);
    ++taken;
  }
  return out;
}

class UATPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.DecoderDir = world_.dir().string();
    cfg_.DeviceID = kDeviceID;
    cfg_.Feed = server_.address();
    cfg_.Gain = "42.1";
    env_.cfg = &cfg_;
    env_.stats = stats_;
    env_.gate = &gate_;
    env_.selector = &selector_;
    env_.enumerate = [](const std::string&) { return std::vector<Dongle>{receiverAt(0)}; };
    env_.transport = newFeedTransport(world_.scratch() / "transport.json", clock_);
  }

  void TearDown() override {
    if (cancel_) cancel_();
    // The stop's grace and kill wait run on the test clock.
    if (supervisor_.joinable()) {
      EXPECT_TRUE(advanceUntil([&] { return finished_.load(); }, 1s, 60));
      supervisor_.join();
    }
  }

  // A stand-in for rtl_sdr: the script's standard output is the sample stream.
  void samplesScript(const std::string& body) { world_.replaceWithScript("rtl_sdr", "#!/bin/sh\n" + body + "\n"); }

  void startSupervisor() {
    auto [ctx, cancel] = withCancel(Context::background(clock_));
    cancel_ = cancel;
    out_ = std::make_shared<DecoderOutput>("uat@1-3", fs::path(), "rid", clock_);
    supervisor_ = std::thread([this, ctx = ctx] {
      superviseUAT(ctx, env_, out_, "uat@1-3", receiverAt(0));
      finished_.store(true);
    });
  }

  // Moves the test clock on in steps until pred holds (the programs run in real time meanwhile).
  template <class Pred>
  bool advanceUntil(Pred pred, Duration step, int maxSteps) {
    for (int i = 0; i < maxSteps; ++i) {
      if (pred()) return true;
      clock_.advance(step);
      std::this_thread::sleep_for(20ms);
    }
    // The clock has gone as far as the case expects; on a loaded machine the programs (a kill, an
    // exit, a restart and what it waits for) may still be behind it: go on, more slowly, for a
    // while of real time.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      clock_.advance(step);
      std::this_thread::sleep_for(100ms);
    }
    return pred();
  }

  emu::DecoderWorld world_{emu::DecoderWorld::Options{.dump1090 = false, .readsb = false, .dumpvdl2 = false, .uat = true}};
  emu::FeedServer server_;
  ManualClock clock_;
  DeviceConfig cfg_;
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>(clock_);
  UsbGateSet gate_{clock_};
  decoder978Selector selector_;
  UATEnv env_;
  std::shared_ptr<DecoderOutput> out_;
  LogCapture log_;
  CancelFunc cancel_;
  std::atomic<bool> finished_{false};
  std::thread supervisor_;
};

// Samples stop (the receiver is gone, rtl_sdr hangs): the watchdog ends the run after 30 s without
// samples, and the supervisor starts the chain again after its back-off, on the test clock.
TEST_F(UATPipelineTest, SamplesThatStopEndTheRunAndItStartsAgainAfterTheBackoff) {
  samplesScript("head -c 300000 /dev/zero\nexec sleep 600");
  startSupervisor();

  // The first run feeds: the id frame, then one downlink (the samples came once).
  ASSERT_TRUE(server_.waitForConnections(1, 20s));
  const std::string first = idFrameOf(receiverAt(0)) + downlinkFrames(emu::fake::builtinUATLines(), 1);
  ASSERT_TRUE(server_.waitForBytes(0, first.size(), 20s)) << server_.received(0).size();
  EXPECT_EQ(server_.received(0), first);
  auto rec = world_.record("dump978-fa", 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->args(), (std::vector<std::string>{"--stdin", "--format", "CU8", "--raw-stdout"}));
  EXPECT_TRUE(log_.contains("uat pipeline running (dongle #0 00000978, dump978fa): rtl_sdr -d 0 -f 978000000 -s "
                            "2083334 -g 42.1 - | dump978-fa --stdin --format CU8 --raw-stdout"))
      << fmt::format("{}", fmt::join(log_.lines(), "\n"));
  EXPECT_EQ(stats_->connected.load(), 1);

  // 30 s without samples, checked every 5 s; then the stop's grace for the hung rtl_sdr.
  ASSERT_TRUE(advanceUntil([&] { return log_.contains("uat decoder stopped: "); }, 1s, 60));
  EXPECT_TRUE(log_.contains("watchdog: UAT receiver #0 sent no I/Q samples for 3")) << "35s at most";
  EXPECT_TRUE(log_.contains("uat decoder stopped: uat pipeline stalled (no I/Q samples for 30s); restarting in 2s"));
  EXPECT_TRUE(server_.waitForEnded(0));
  EXPECT_EQ(stats_->connected.load(), 0);
  EXPECT_EQ(world_.runs("dump978-fa"), 1) << "nothing before the back-off";

  clock_.advance(2s);
  ASSERT_TRUE(server_.waitForConnections(2, 20s));
  EXPECT_TRUE(world_.waitForRun("dump978-fa", 2));
  EXPECT_TRUE(server_.waitForBytes(1, idFrameOf(receiverAt(0)).size()));
  EXPECT_EQ(server_.received(1).substr(0, 10), idFrameOf(receiverAt(0)));

  // The stall is no exit of dump978-fa without data: the chain stays.
  EXPECT_EQ(selector_.effective(cfg_), "dump978fa");
}

// A dump978-fa that fails its version check: dump978 and uat2esnt run, and uat2esnt's AVR frames
// reach the feed as Beast frames; the telemetry says which chain runs and why.
TEST_F(UATPipelineTest, AFailedVersionCheckRunsDump978AndFeedsItsAVRFrames) {
  world_.setVersion("dump978-fa", emu::FakeVersion{"something else 1.0", 0, false});
  emu::FakeRun run;
  run.avrLines = {"*8D4840D6202CC371C32CE0576098;", "*1A00000000001A;"};
  world_.setRuns("uat2esnt", {run});
  samplesScript("while :; do head -c 65536 /dev/zero; sleep 0.05; done");
  startSupervisor();

  ASSERT_TRUE(server_.waitForConnections(1, 20s));
  const std::string want = idFrameOf(receiverAt(0)) + *avrToBeast(run.avrLines[0]) + *avrToBeast(run.avrLines[1]);
  ASSERT_TRUE(server_.waitForBytes(0, want.size(), 20s));
  EXPECT_EQ(server_.received(0).substr(0, want.size()), want);

  const OrderedJson t = selector_.telemetry(cfg_);
  EXPECT_EQ(t["decoder_978_effective"], "dump978");
  EXPECT_EQ(t["decoder_978_fallback_reason"], "dump978fa_version_failed");
  EXPECT_TRUE(log_.contains("decoder_978=dump978fa configured; running dump978 instead (dump978fa_version_failed)"));
  EXPECT_EQ(world_.runs("dump978-fa"), 0);
  auto rec = world_.record("uat2esnt", 1);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->args().empty());
}

// The demodulator exits at once, three times: dump978 takes over until the setting changes.
TEST_F(UATPipelineTest, ThreeExitsWithoutDataFallBackToDump978) {
  emu::FakeRun crash;
  crash.uatInterval = 10min;  // reads its samples but prints nothing before it goes
  crash.exitAfter = 0ms;
  crash.exitCode = 1;
  world_.setRuns("dump978-fa", {crash});
  samplesScript("while :; do head -c 65536 /dev/zero; sleep 0.05; done");
  startSupervisor();

  ASSERT_TRUE(advanceUntil([&] { return world_.runs("dump978") >= 1; }, 1s, 200));
  EXPECT_EQ(world_.runs("dump978-fa"), 3);
  EXPECT_TRUE(log_.contains("uat decoder stopped: uat pipeline ended after 0 lines; restarting in 2s"));
  EXPECT_TRUE(log_.contains("uat decoder stopped: uat pipeline ended after 0 lines; restarting in 4s"));
  EXPECT_TRUE(log_.contains("dump978-fa exited 3 times within 10m0s without data; running dump978 until "
                            "decoder_978 changes or the agent restarts"));
  EXPECT_EQ(selector_.telemetry(cfg_)["decoder_978_fallback_reason"], "dump978fa_exits_without_data");
}

TEST_F(UATPipelineTest, AMissingProgramEndsTheRunAtOnce) {
  world_.remove("rtl_sdr");
  startSupervisor();
  ASSERT_TRUE(eventually([&] { return log_.contains("uat decoder stopped: "); }));
  EXPECT_TRUE(log_.contains("uat decoder stopped: rtl_sdr not found; restarting in 2s"));
  EXPECT_TRUE(gate_.waitIdle(0s));
}

// Quick exits double the delay (2 s, 4 s); a run of more than a minute starts it over at 2 s, and
// it doubles again from there.
TEST_F(UATPipelineTest, ARunOfMoreThanAMinuteStartsTheBackoffOver) {
  emu::FakeRun quick;
  quick.exitAfter = 0ms;
  world_.setRuns("dump978-fa", {quick, quick, emu::FakeRun{}});
  const fs::path stop = world_.scratch() / "stop-samples";
  samplesScript(fmt::format("while [ ! -e {} ]; do head -c 65536 /dev/zero || exit 0; sleep 0.05; done", stop.string()));
  startSupervisor();

  // Waits for the n-th end of a run, checks its delay and lets the delay pass.
  auto restartAfter = [&](size_t n, Duration delay) {
    ASSERT_TRUE(eventually([&] { return log_.count("uat decoder stopped: ") >= n; })) << "run " << n << " did not end";
    const auto lines = log_.lines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& l) { return l.starts_with("uat decoder stopped: "); });
    EXPECT_NE(last->find("; restarting in " + formatDuration(delay) + " "), std::string::npos) << *last;
    ASSERT_TRUE(clock_.awaitPending(1));
    std::this_thread::sleep_for(50ms);  // the sleep is registered right after the line
    clock_.advance(delay - 1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(world_.runs("dump978-fa"), static_cast<int>(n)) << "restarted before its delay";
    clock_.advance(1ms);
  };
  ASSERT_NO_FATAL_FAILURE(restartAfter(1, 2s));
  ASSERT_NO_FATAL_FAILURE(restartAfter(2, 4s));

  // Run 3 decodes for 61 s of the test clock (samples keep coming, so the watchdog stays quiet).
  ASSERT_TRUE(world_.waitForRun("dump978-fa", 3));
  ASSERT_TRUE(server_.waitForConnections(3, 20s));
  for (int i = 0; i < 61; ++i) {
    clock_.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(log_.count("uat decoder stopped: "), 2u) << "the long run is still running";
  emu::writeText(stop, "");
  ASSERT_NO_FATAL_FAILURE(restartAfter(3, 2s));
  EXPECT_TRUE(log_.contains("uat decoder stopped: uat pipeline ended after ")) << "run 3 ended with its input";

  // Run 4 ends at once (no samples any more): the delay doubles from 2 s.
  ASSERT_NO_FATAL_FAILURE(restartAfter(4, 4s));
}

// The feed connection breaks while dump978 keeps printing: the run returns early with the write
// error while its line pump still hands dump978's lines on to uat2esnt, until the stop routine
// has ended the programs (here only at the kill after the grace, on the test clock: this dump978
// prints whether samples come or not). The run's line handling must outlive that pump
// (AddressSanitizer watches this).
TEST_F(UATPipelineTest, AFeedWriteErrorEndsTheDump978RunWhileItsLinePumpRunsOn) {
  cfg_.Decoder978 = "dump978";
  const auto& builtin = emu::fake::builtinUATLines();
  const auto downlink = std::find_if(builtin.begin(), builtin.end(), [](const std::string& l) { return l[0] == '-'; });
  ASSERT_NE(downlink, builtin.end());
  world_.replaceWithScript("dump978", fmt::format("#!/bin/sh\nexec yes -- '{}'\n", *downlink));
  samplesScript("exec cat /dev/zero");
  startSupervisor();

  ASSERT_TRUE(server_.waitForConnections(1, 20s));
  ASSERT_TRUE(server_.waitForBytes(0, idFrameOf(receiverAt(0)).size() + 64, 20s));
  server_.resetAll();

  ASSERT_TRUE(advanceUntil([&] { return log_.contains("uat decoder stopped: "); }, 1s, 30));
  EXPECT_FALSE(log_.contains("uat decoder stopped: uat pipeline ended after")) << "the feed write error ends the run";
  EXPECT_FALSE(log_.contains("did not exit")) << "the kill ended every program";
  EXPECT_EQ(stats_->connected.load(), 0);
}

// A demodulator whose process survives its kill (here: a grandchild in a session of its own holds
// its standard input and error) never reads its input again. The sample pump blocked writing into
// it must not keep the receiver: the stop gives the program up after the kill wait, and the lease
// goes back.
TEST_F(UATPipelineTest, ADemodulatorThatSurvivesItsKillDoesNotKeepTheReceiver) {
  // Without cgroups the grandchild escapes the process-tree kill, as a program stuck in the kernel
  // would stay.
  useChildCgroups(false);
  struct Restore {
    ~Restore() { useChildCgroups(true); }
  } restore;
  env_.offline = true;
  const fs::path pidFile = world_.scratch() / "holder.pid";
  world_.replaceWithScript(
      "dump978-fa",
      fmt::format("#!/bin/sh\n"
                  "[ \"$1\" = --version ] && {{ echo 'dump978-fa 9.0 (script)'; exit 0; }}\n"
                  "exec 3<&0\n"
                  "( setsid sh -c 'echo $$ > {0}.tmp && mv {0}.tmp {0} && exec sleep 600' <&3 & )\n"
                  "exec sleep 600\n",
                  pidFile.string()));
  samplesScript("exec cat /dev/zero");
  startSupervisor();
  ASSERT_TRUE(eventually([&] { return log_.contains("uat pipeline running (") && fs::exists(pidFile); }));
  const int holder = std::stoi(emu::readText(pidFile));
  struct KillHolder {
    int pid;
    ~KillHolder() { ::kill(pid, SIGKILL); }
  } killHolder{holder};
  // The demodulator's input pipe filled at once (nobody reads it): the sample pump is blocked.
  cancel_();
  ASSERT_TRUE(advanceUntil([&] { return finished_.load(); }, 1s, 40)) << "the supervisor did not return";
  EXPECT_TRUE(log_.contains("uat pipeline on 1-3: dump978-fa did not exit 10s after it was killed; releasing the "
                            "receiver anyway"))
      << fmt::format("{}", fmt::join(log_.lines(), "\n"));
  EXPECT_TRUE(gate_.waitIdle(0s));
}

// Started by ExecutionPolicyBlockWaitsThirtyMinutes inside a mount namespace in which the decoders
// folder is mounted noexec.
TEST_F(UATPipelineTest, DISABLED_PolicyBlockInside) {
  const char* dir = std::getenv("ORVANE_UAT_NOEXEC_DIR");
  ASSERT_NE(dir, nullptr) << "started by ExecutionPolicyBlockWaitsThirtyMinutes only";
  cfg_.DecoderDir = dir;
  startSupervisor();

  // dump978-fa cannot even report its version there, so the dump978 chain is tried; its first
  // program to start is refused.
  const std::string blocked = fmt::format(
      "uat pipeline blocked by the system's execution policy: fork/exec {}/uat2esnt: permission denied; retrying in "
      "30m0s",
      dir);
  ASSERT_TRUE(eventually([&] { return log_.contains(blocked); })) << fmt::format("{}", fmt::join(log_.lines(), "\n"));
  ASSERT_TRUE(clock_.awaitPending(1));
  const auto issue = currentDecoderIssue();
  ASSERT_TRUE(issue.has_value());
  EXPECT_EQ(issue->Code, "blocked_by_policy");
  EXPECT_EQ(issue->Source, "uat@1-3");
  EXPECT_TRUE(gate_.waitIdle(0s)) << "the receiver is free while it waits";
  EXPECT_FALSE(log_.contains("uat decoder stopped:")) << "no back-off for a block";

  clock_.advance(30min - 1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.count(blocked), 1u);
  clock_.advance(1ms);
  EXPECT_TRUE(eventually([&] { return log_.count(blocked) == 2; }));
}

TEST(UATPolicy, ExecutionPolicyBlockWaitsThirtyMinutes) {
  ASSERT_EQ(geteuid(), 0u) << "mounting a noexec folder needs root";
  emu::TempDir dir("orvane-uat-noexec");
  const std::string script = fmt::format(
      "mount -t tmpfs -o noexec tmpfs {0} && for p in rtl_sdr dump978-fa dump978 uat2esnt; do "
      "printf '#!/bin/sh\\nexit 0\\n' > {0}/$p && chmod 755 {0}/$p; done "
      "&& exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=UATPipelineTest.DISABLED_PolicyBlockInside",
      dir.path().string());
  emu::ChildProcess p("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script, selfExe()},
                      {"ORVANE_UAT_NOEXEC_DIR=" + dir.path().string()});
  ASSERT_EQ(p.waitExit(60s), 0) << p.output();
  // (Its test report goes to the null device; its log shows that it ran.)
  EXPECT_NE(p.output().find("blocked uat2esnt."), std::string::npos) << p.output();
}

// ---- with Debian's rtl_sdr in the emulated receiver world ----

const fs::path kWithReceivers = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/with-receivers";

// Started by RtlSdrFeedsTheDemodulatorInTheReceiverWorld inside the world: runs the chain on the
// world's first receiver (real clock) until the feed server has the id frame and three downlinks.
TEST(UATWorld, DISABLED_Inside) {
  const char* decoders = std::getenv("ORVANE_UAT_DECODERS");
  ASSERT_TRUE(decoders) << "started by RtlSdrFeedsTheDemodulatorInTheReceiverWorld only";
  emu::FeedServer server;
  DeviceConfig cfg;
  cfg.DecoderDir = decoders;
  cfg.DeviceID = kDeviceID;
  cfg.Feed = server.address();
  UsbGateSet gate(systemClock());
  decoder978Selector selector;
  UATEnv env;
  env.cfg = &cfg;
  env.gate = &gate;
  env.selector = &selector;
  env.enumerate = [](const std::string&) { return enumerateDongles(ORVANE_EMU_LIB_DIR); };
  env.transport = newFeedTransport(fs::path(decoders) / "transport.json");
  const auto present = env.enumerate("");
  ASSERT_FALSE(present.empty()) << "no receiver in the world";

  auto [ctx, cancel] = withCancel(Context::background());
  auto out = std::make_shared<DecoderOutput>("uat@" + present[0].key(), fs::path(), "rid", systemClock());
  std::thread supervisor([&, ctx = ctx] { superviseUAT(ctx, env, out, "uat@" + present[0].key(), present[0]); });
  const std::string want = identifierFrame(receiverIdentity(kDeviceID, present[0].key()).bytes) +
                           downlinkFrames(emu::fake::builtinUATLines(), 3);
  const bool got = server.waitForBytes(0, want.size(), 60s);
  cancel();
  supervisor.join();
  ASSERT_TRUE(got) << server.received(0).size();
  EXPECT_EQ(server.received(0).substr(0, want.size()), want);
  EXPECT_TRUE(gate.waitIdle(0s)) << "the receiver is free once the supervisor returned";
}

TEST(UATWorld, RtlSdrFeedsTheDemodulatorInTheReceiverWorld) {
  ASSERT_EQ(geteuid(), 0u) << "the emulated receiver world mounts file systems: run the tests as root";
  ASSERT_TRUE(fs::exists(emu::kRtlSdr)) << "rtl_sdr is not installed (scripts/setup)";
  emu::DecoderWorld world(emu::DecoderWorld::Options{.dump1090 = false, .readsb = false, .dumpvdl2 = false, .uat = true});
  emu::ChildProcess p(kWithReceivers.string(),
                      {(fs::path(ORVANE_SOURCE_DIR) / "tests/emu/scenarios/two-same-serial.json").string(), "--",
                       selfExe(), "--gtest_also_run_disabled_tests", "--gtest_filter=UATWorld.DISABLED_Inside"},
                      {"ORVANE_UAT_DECODERS=" + world.dir().string(),
                       std::string("ORVANE_EMU_LIB_DIR=") + ORVANE_EMU_LIB_DIR,
                       std::string("ORVANE_EMU_WORLD=") + ORVANE_EMU_WORLD_BIN});
  ASSERT_EQ(p.waitExit(120s), 0) << p.output();
  const std::string out = p.output();
  EXPECT_NE(out.find("uat pipeline running (dongle #0 "), std::string::npos) << out;
  auto rec = world.record("dump978-fa", 1);
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->samplesRead, 0u) << "rtl_sdr's samples reached the demodulator";
}

}  // namespace
}  // namespace orvane
