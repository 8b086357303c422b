// Role probing with real child processes (the fake dumpvdl2, scripts in place of dump1090) while
// the USB gate and every wait of the probe run on a manual clock.

#include "decoders/probe.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "decoders/decoder1090.h"
#include "diagnostics/issue_table.h"
#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/format.h"
#include "util/log.h"
#include "emu/wait.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using emu::eventually;

std::string allLines(const LogCapture& log) {
  std::string out;
  for (const std::string& l : log.lines()) out += l + "\n";
  return out;
}

template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// A dump1090 stand-in that writes its arguments and process ID beside itself and then only waits
// to be killed: whatever the probe reads on the Beast port comes from the test's own listener.
constexpr const char* kSilentDump1090 =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$0.args\"\n"
    "echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
    "exec sleep 600\n";

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.DecoderDir = world_.dir().string();
    cfg_.Gain = "33.8";
    cfg_.VDL2Freqs = {"136975000", "136725000"};
  }

  ProbeEnv env(UsbGateSet& gate) { return ProbeEnv{&cfg_, &gate}; }

  template <class F>
  auto async(F f) {
    return std::async(std::launch::async, std::move(f));
  }

  // Moves the test clock on in small steps until the probe has answered; the steps leave the
  // probe's threads time to react between them.
  template <class T>
  void stepUntilReady(const std::future<T>& f, Duration step = 500ms) {
    ASSERT_TRUE(eventually([&] {
      if (ready(f)) return true;
      if (clock_.pending() > 0) clock_.advance(step);
      return false;
    }, 60s)) << "the probe did not answer";
  }

  bool leaseFree(UsbGateSet& gate) { return gate.waitIdle(0s); }

  LogCapture logs_;
  emu::DecoderWorld world_;
  ManualClock clock_;
  IssueTableTestScope issues_{clock_};
  DeviceConfig cfg_;
  const Dongle receiver_{2, "00000042", "RTL2838UHIDIR", "1-3"};
};

// ---- VDL2 ----

TEST_F(ProbeTest, ADecodedMessageMakesTheReceiverVDL2) {
  emu::FakeRun oneMessage;
  oneMessage.vdl2Messages = {emu::builtinVdl2Messages().front()};
  oneMessage.vdl2Repeat = false;
  world_.setRuns("dumpvdl2", {oneMessage});
  world_.replaceWithScript("dump1090", kSilentDump1090);
  UsbGateSet gate(clock_);

  auto role = async([&] { return probeRole(Context::background(clock_), env(gate), receiver_); });
  auto rec = world_.waitForRecord("dumpvdl2", 1, [](const emu::FakeRunRecord& r) { return r.datagramsSent >= 1; });
  ASSERT_TRUE(rec && rec->datagramsSent >= 1) << "the fake printed nothing";
  EXPECT_FALSE(leaseFree(gate)) << "the probe holds the receiver while it listens";
  EXPECT_FALSE(ready(role)) << "answered before the listening time was up";

  clock_.advance(kProbeVDL2Listen);
  ASSERT_EQ(role.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(role.get(), "vdl2");

  EXPECT_EQ(rec->args(), (std::vector<std::string>{"--rtlsdr", "2", "--gain", "33.8", "--output",
                                                   "decoded:text:file:path=-", "136975000", "136725000"}));
  EXPECT_TRUE(emu::waitProcessGone(rec->pid));
  EXPECT_TRUE(leaseFree(gate));
  EXPECT_TRUE(logs_.contains("probe dongle #2 (00000042): VDL2 confirmed (")) << allLines(logs_);
  EXPECT_TRUE(logs_.contains(" decoded lines) -> vdl2"));
  EXPECT_FALSE(fs::exists(world_.path("dump1090").string() + ".args")) << "no ADS-B probe after a VDL2 answer";
}

TEST_F(ProbeTest, OutputThatIsNoDecodedMessageDoesNotConfirmVDL2) {
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    bool toStdout;
  };
  const std::vector<Case> cases = {
      {"blank lines on standard output", {"", "   ", "\t", ""}, true},
      // What the receiver library and the decoder say when they start, or fail to: it shares the
      // pipe with the decoded messages.
      {"start-up and failure lines on standard error",
       {"Found Rafael Micro R820T tuner", "usb_claim_interface error -6", "Failed to open rtlsdr device #2."},
       false},
  };
  std::vector<emu::FakeRun> runs;
  for (const Case& c : cases) {
    emu::FakeRun r;
    r.hang = true;  // no messages of its own
    r.lines = c.lines;
    r.linesToStdout = c.toStdout;
    r.exitAfter = 50ms;
    r.exitCode = c.toStdout ? 0 : 1;
    runs.push_back(r);
  }
  world_.setRuns("dumpvdl2", runs);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    UsbGateSet gate(clock_);
    auto got = async([&] { return probeVDL2(Context::background(clock_), env(gate), kProbeVDL2Listen, receiver_); });
    // The lines are out once the fake has exited.
    auto rec = world_.waitForRecord("dumpvdl2", static_cast<int>(i) + 1,
                                    [](const emu::FakeRunRecord& r) { return r.exitCode.has_value(); });
    ASSERT_TRUE(rec && rec->exitCode);
    clock_.advance(kProbeVDL2Listen);
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(got.get(), std::make_pair(false, 0));
    EXPECT_TRUE(leaseFree(gate));
  }
}

// dumpvdl2's text output need not start a block with a reception-time header: every non-blank
// line on standard output is a decoded line, while the same lines on standard error say nothing.
TEST_F(ProbeTest, EveryNonBlankLineOnStandardOutputCountsAndStandardErrorNever) {
  const std::vector<std::string> lines = {"ACARS:", "", "  Reg: .N123AB Flight: AB1234", "   "};
  std::vector<emu::FakeRun> runs;
  for (bool toStdout : {true, false}) {
    emu::FakeRun r;
    r.hang = true;
    r.lines = lines;
    r.linesToStdout = toStdout;
    r.exitAfter = 50ms;
    runs.push_back(r);
  }
  world_.setRuns("dumpvdl2", runs);

  const std::pair<bool, int> want[] = {{true, 2}, {false, 0}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "standard output" : "standard error");
    UsbGateSet gate(clock_);
    auto got = async([&] { return probeVDL2(Context::background(clock_), env(gate), kProbeVDL2Listen, receiver_); });
    auto rec = world_.waitForRecord("dumpvdl2", i + 1, [](const emu::FakeRunRecord& r) { return r.exitCode.has_value(); });
    ASSERT_TRUE(rec && rec->exitCode);
    clock_.advance(kProbeVDL2Listen);
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(got.get(), want[i]);
  }
}

TEST_F(ProbeTest, StoppingTheCallerEndsTheProbeAtOnce) {
  emu::FakeRun silent;
  silent.hang = true;
  silent.forkChild = true;
  world_.setRuns("dumpvdl2", {silent});
  UsbGateSet gate(clock_);
  auto [ctx, cancel] = withCancel(Context::background(clock_));
  auto role = async([&, ctx = ctx] { return probeRole(ctx, env(gate), receiver_); });
  auto rec = world_.waitForRecord("dumpvdl2", 1, [](const emu::FakeRunRecord& r) { return r.childPid.has_value(); });
  ASSERT_TRUE(rec && rec->childPid);

  cancel();
  ASSERT_EQ(role.wait_for(20s), std::future_status::ready) << "the probe waited for its clock";
  (void)role.get();
  EXPECT_TRUE(emu::waitProcessGone(rec->pid));
  EXPECT_TRUE(emu::waitProcessGone(*rec->childPid)) << "the decoder's child outlived the probe";
  EXPECT_TRUE(leaseFree(gate));
  EXPECT_FALSE(logs_.contains("skipping")) << "a stop is not a receiver held elsewhere";
}

// A dumpvdl2 whose output stays open after its kill (a helper in a session of its own escaped the
// kill, as a process stuck in USB I/O would stay): the probe gives it up after the kill grace, like
// a decoder's stop, instead of waiting for it without end.
TEST_F(ProbeTest, AProbeDecoderThatOutlivesItsKillIsGivenUpAfterTheGrace) {
  useChildCgroups(false);  // with a cgroup the kill would reach the helper too
  struct Restore {
    ~Restore() { useChildCgroups(true); }
  } restore;
  const fs::path pidFile = world_.scratch() / "helper.pid";
  world_.replaceWithScript(
      "dumpvdl2", fmt::format("#!/bin/sh\n"
                              "( setsid sh -c 'echo $$ > {0}.tmp && mv {0}.tmp {0} && exec sleep 600' & )\n"
                              "exec sleep 600\n",
                              pidFile.string()));
  world_.replaceWithScript("dump1090", kSilentDump1090);
  UsbGateSet gate(clock_);
  auto [ctx, cancel] = withCancel(Context::background(clock_));
  auto role = async([&, ctx = ctx] { return probeRole(ctx, env(gate), receiver_); });
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));
  struct KillHelper {
    int pid;
    ~KillHelper() { ::kill(pid, SIGKILL); }
  } helper{std::stoi(emu::readText(pidFile))};

  cancel();  // the agent stops
  stepUntilReady(role, 1s);
  (void)role.get();
  EXPECT_TRUE(logs_.contains(" did not exit 10s after it was killed; releasing the receiver anyway")) << allLines(logs_);
  EXPECT_TRUE(leaseFree(gate));
}

// ---- ADS-B ----

// Whoever holds port 31005 is measured: here the test's own listener, while the probe's dump1090
// only waits. The answer is "adsb" whatever comes back.
TEST_F(ProbeTest, ADSBAnswerWhateverThePortGives) {
  world_.remove("dumpvdl2");
  world_.replaceWithScript("dump1090", kSilentDump1090);

  struct Case {
    const char* label;
    bool listen;
    size_t send;
    bool closeAfter;
    const char* logged;
  };
  const Case cases[] = {
      {"another program sends and hangs up", true, 30000, true, "~2500 B/s -> adsb"},
      {"another program holds the connection silently", true, 0, false, "~0 B/s -> adsb"},
      {"nothing listens", false, 0, false, "~0 B/s -> adsb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logs_.clear();
    fs::remove(world_.path("dump1090").string() + ".pid");
    UsbGateSet gate(clock_);

    ListenerPtr listener;
    std::promise<StreamPtr> accepted;
    std::promise<MonoTime> hungUp;  // when the probe ended the connection (the test's clock)
    auto [serverCtx, stopServer] = withCancel(Context::background());
    std::thread server;
    struct Join {
      CancelFunc stop;
      std::thread& t;
      ~Join() {
        stop();
        if (t.joinable()) t.join();
      }
    } joinServer{stopServer, server};
    if (c.listen) {
      auto l = listenTCP("127.0.0.1:31005");
      ASSERT_TRUE(l.ok()) << "port 31005 is in use on this machine: " << l.error().message();
      listener = std::move(*l);
      server = std::thread([&, serverCtx = serverCtx] {
        auto conn = listener->accept(serverCtx);
        if (!conn.ok()) return accepted.set_value(nullptr);
        const std::string data(c.send, 'x');
        (void)(*conn)->write(serverCtx, std::as_bytes(std::span(data.data(), data.size())));
        if (c.closeAfter) {
          (*conn)->close();
        } else {
          std::array<std::byte, 4096> buf{};
          while (!(*conn)->read(serverCtx, buf).err) {
          }
          hungUp.set_value(clock_.monoNow());
        }
        accepted.set_value(std::move(*conn));
      });
    }

    const MonoTime start = clock_.monoNow();
    auto role = async([&] { return probeRole(Context::background(clock_), env(gate), receiver_); });
    const fs::path pidFile = world_.path("dump1090").string() + ".pid";
    ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); })) << "dump1090 did not start";
    stepUntilReady(role);
    EXPECT_EQ(role.get(), "adsb");
    const Duration took = clock_.monoNow() - start;

    EXPECT_TRUE(logs_.contains(std::string("probe dongle #2 (00000042): no VDL2; ADS-B ") + c.logged))
        << allLines(logs_);
    EXPECT_GE(took, kProbeConnectDelay) << "connected before dump1090 had time to start";
    if (c.listen && !c.closeAfter) {
      // The measuring time ends the read, not the limit of the process. Timed at the hang-up: the
      // probe's wait for its decoder's exit afterwards takes real time, which the stepping above
      // turns into clock time on a loaded machine.
      auto ended = hungUp.get_future();
      ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the probe never hung up";
      const Duration read = ended.get() - start;
      EXPECT_GE(read, kProbeConnectDelay + kProbeADSBMeasure);
      EXPECT_LT(read, kProbeADSBMeasure + kProbeADSBSlack);
    }

    std::vector<std::string> want = dump1090Args(2, 31005, 0, "");
    std::string wantText;
    for (const std::string& a : want) wantText += a + "\n";
    EXPECT_EQ(emu::readText(world_.path("dump1090").string() + ".args"), wantText);
    EXPECT_TRUE(emu::waitProcessGone(std::stoi(emu::readText(pidFile))));
    EXPECT_TRUE(leaseFree(gate));
  }
}

// ---- Nothing to run, or no receiver to run it on ----

TEST_F(ProbeTest, WithoutEitherDecoderTheAnswerIsADSBAtZeroBytes) {
  world_.remove("dumpvdl2");
  world_.remove("dump1090");
  UsbGateSet gate(clock_);
  EXPECT_EQ(probeRole(Context::background(clock_), env(gate), receiver_), "adsb");
  EXPECT_TRUE(logs_.contains("probe dongle #2 (00000042): no VDL2; ADS-B ~0 B/s -> adsb"));
  EXPECT_TRUE(leaseFree(gate));
}

TEST_F(ProbeTest, DecodersThatCannotStartAreLoggedAndTheReceiverIsFreed) {
  // Present but not executable: a plain start failure, not a refusal by the execution policy.
  for (const char* p : {"dumpvdl2", "dump1090"}) {
    world_.replaceWithScript(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(world_.path(p), fs::perms::owner_read | fs::perms::owner_write);
  }
  UsbGateSet gate(clock_);
  // The clock moves for the settle time the gate keeps between the two probes.
  auto role = async([&] { return probeRole(Context::background(clock_), env(gate), receiver_); });
  stepUntilReady(role);
  EXPECT_EQ(role.get(), "adsb");
  EXPECT_TRUE(logs_.contains("probe: cannot start VDL2 decoder: fork/exec " + world_.path("dumpvdl2").string() +
                             ": permission denied"));
  EXPECT_TRUE(logs_.contains("probe: cannot start ADS-B decoder: fork/exec " + world_.path("dump1090").string() +
                             ": permission denied"));
  EXPECT_TRUE(logs_.contains("~0 B/s -> adsb"));
  EXPECT_FALSE(currentDecoderIssue().has_value());
  EXPECT_TRUE(leaseFree(gate));
}

TEST_F(ProbeTest, AReceiverHeldElsewhereForThirtySecondsIsNotProbed) {
  UsbGateSet gate(clock_);
  auto holder = gate.acquireOpt(Context::background(clock_), receiver_.key(), "adsb decoder");
  ASSERT_TRUE(holder.ok());

  const MonoTime start = clock_.monoNow();
  auto role = async([&] { return probeRole(Context::background(clock_), env(gate), receiver_); });
  stepUntilReady(role, 1s);
  EXPECT_EQ(role.get(), "adsb");
  EXPECT_GE(clock_.monoNow() - start, 2 * kProbeLeaseWait) << "each probe waits 30 s for the receiver";

  EXPECT_EQ(logs_.count("probe: receiver 1-3 still held after 30s; skipping the VDL2 probe"), 1u);
  EXPECT_EQ(logs_.count("probe: receiver 1-3 still held after 30s; skipping the ADS-B probe"), 1u);
  EXPECT_TRUE(logs_.contains("probe dongle #2 (00000042): no VDL2; ADS-B ~0 B/s -> adsb"));
  EXPECT_EQ(world_.runs("dumpvdl2"), 0);
  holder->release();
}

TEST_F(ProbeTest, TheLeaseOutlivesItsThirtySecondWait) {
  UsbGateSet gate(clock_);
  auto [ctx, cancel] = withCancel(Context::background(clock_));
  DongleLease lease = acquireForProbe(ctx, gate, receiver_, "VDL2 probe");
  ASSERT_TRUE(lease);
  lease.markStarted();
  clock_.advance(kProbeLeaseWait + 1s);
  EXPECT_FALSE(lease.isStopping()) << "the lease still follows the 30 s wait";
  cancel();
  EXPECT_TRUE(lease.isStopping()) << "the lease does not follow the caller";
  lease.release();
}

}  // namespace
}  // namespace orvane
