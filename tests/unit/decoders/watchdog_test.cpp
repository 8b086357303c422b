// The liveness watchdog with everything real but the clock and the receivers: the decoder manager,
// the supervisor, the fake readsb (which falls silent while its process lives), the SBS observer
// that notes its messages, and the watchdog's links.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/switches.h"
#include "decoders/liveness.h"
#include "decoders/manager.h"
#include "decoders/supervisor.h"
#include "diagnostics/issue_table.h"
#include "emu/decoder_world.h"
#include "emu/ports.h"
#include "receivers/receiver_inventory.h"
#include "uat_vdl2/live.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/waiter.h"
#include "emu/wait.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

using emu::eventually;

const Dongle kReceiver{0, "A0000001", "RTL2838UHIDIR", "1-1"};
const char* kDeviceID = "dev-watchdog-test-0001";

TEST(Watchdog, ASilentDecoderIsRestartedAfterTheSilenceTimeAndThenAfterAGrowingCooldown) {
  // No liveness evidence here (readsb falls silent before its first statistics file), so the
  // backstop decides; 10 minutes, its shortest.
  const Json switches = Json::parse(R"({"watchdog_backstop_s": 600})");
  (void)remoteSwitches().fromServer(&switches);

  // No statistics folder from the environment.
  const char* programData = std::getenv("ProgramData");
  const std::optional<std::string> savedProgramData =
      programData != nullptr ? std::optional<std::string>(programData) : std::nullopt;
  unsetenv("ProgramData");

  emu::DecoderWorld world;
  emu::FakeRun talksThenFallsSilent;
  talksThenFallsSilent.silentAfter = 2000ms;
  emu::FakeRun silent;
  silent.silentAfter = 0ms;
  world.setRuns("readsb", {talksThenFallsSilent, silent});

  ManualClock clock;
  IssueTableTestScope issues{clock};
  UsbGateSet gate{clock};
  Decoder1090Selector selector;
  DeviceConfig cfg;
  cfg.DecoderDir = world.dir().string();
  cfg.DeviceID = kDeviceID;
  cfg.Decoder1090 = "readsb";
  cfg.setPath(world.scratch() / "agent.json");
  const int beast = emu::freePort();
  const int sbs = emu::freePort();
  const std::string rid = receiverIdentity(kDeviceID, kReceiver.key()).text;

  auto mh = std::make_shared<ManagerHooks>();
  auto dh = std::make_shared<DecoderHooks>();
  addLivenessLinks(*mh, *dh);
  // The SBS observer notes every message as a role message; the test's free port stands in for the
  // allocated one.
  mh->observeADSB = [sbs](const Context& ctx, int, const std::string& r) { return watchADSB(ctx, sbs, r); };
  const auto prevManagerHooks = installManagerHooks(mh);
  const auto prevDecoderHooks = installDecoderHooks(dh);

  std::atomic<int> passes{0};
  DecoderManagerEnv env;
  env.gate = &gate;
  env.enumerate = [&passes](const std::string&) {
    ++passes;
    return std::vector<Dongle>{kReceiver};
  };
  env.fingerprint = [] { return TopologyFingerprint{"", false}; };
  env.supervise = [&](const Context& ctx, const std::string& role, int, int, int vdl2, const Dongle& d,
                      const std::string& r) {
    DecoderSupervisorEnv senv;
    senv.cfg = &cfg;
    senv.gate = &gate;
    senv.selector = &selector;
    senv.enumerate = [](const std::string&) { return std::vector<Dongle>{kReceiver}; };
    superviseDecoder(ctx, senv, role, beast, sbs, vdl2, d, r);
  };
  env.forwardADSB = [](const Context& ctx, const std::string&, const std::string&, const ReceiverID&,
                       const std::string&) { waitFirst(ctx.clock(), std::nullopt, ctx); };

  LogCapture log;
  DecoderManager mgr(cfg, std::make_shared<Stats>(clock), true, env);
  mgr.probe = [](const Context&, const Dongle&) { return std::string("adsb"); };
  mgr.setEnabled(true);
  const MonoTime t0 = clock.monoNow();
  Thread run("watchdog-test", Context::background(clock), [&mgr](const Context& c) { mgr.run(c); });
  ASSERT_TRUE(eventually([&] { return passes.load() >= 1; }));

  // Run 1 talks: the observer (which retries on the clock) sees its messages.
  ASSERT_TRUE(eventually([&] {
    if (lastRoleMessage("adsb", rid)) return true;
    clock.advance(100ms);
    return false;
  })) << "no message from the first readsb run";
  auto first = world.waitForRun("readsb", 1);
  ASSERT_TRUE(first);
  // ...and then falls silent while its process lives on.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(first->startedUnixMs)) +
                                talksThenFallsSilent.silentAfter.value() + 500ms);
  ASSERT_FALSE(emu::processGone(first->pid));
  const std::optional<MonoTime> heard = lastRoleMessage("adsb", rid);

  // A pass at `at` after the start; returns the number of watchdog restarts logged so far.
  auto passAt = [&](Duration at) {
    clock.advance(t0 + at - clock.monoNow());
    const int before = passes.load();
    gate.nudgeReconcile();
    // The watchdog step comes before the enumeration in a pass.
    EXPECT_TRUE(eventually([&] { return passes.load() > before; }));
    return log.count("watchdog: no adsb messages from 1-1 since ");
  };

  // Waits for run n of readsb, moving the clock on in small steps (a new run waits for the
  // receiver to settle after the last one).
  auto awaitRun = [&](int n) {
    return eventually([&] {
      if (world.runs("readsb") >= n) return true;
      clock.advance(200ms);
      return false;
    });
  };

  // Silent for the backstop: restarted.
  const Duration heardAt = *heard - t0;
  const Duration first1 = heardAt + 600s + 1ms;
  EXPECT_EQ(passAt(first1 - 1ms), 0u);
  EXPECT_EQ(passAt(first1), 1u);
  EXPECT_TRUE(log.contains(", no liveness signal; 10m0s backstop; restarting its decoder"));
  EXPECT_TRUE(emu::waitProcessGone(first->pid)) << "the silent decoder is killed";
  ASSERT_TRUE(awaitRun(2));
  // The new run stays silent: restarted once it too is silent for the backstop, which is also the
  // first cool-down of 10 minutes.
  const Duration second = first1 + 600s + 1ms;
  EXPECT_EQ(passAt(second - 1ms), 1u);
  EXPECT_EQ(passAt(second), 2u);
  ASSERT_TRUE(awaitRun(3));
  // That restart did not help either: the next one waits 20 minutes, though the decoder has been
  // silent for longer than the backstop since long before.
  const Duration third = second + 20min;
  EXPECT_EQ(passAt(third - 1ms), 2u);
  EXPECT_EQ(passAt(third), 3u);
  ASSERT_TRUE(awaitRun(4));
  EXPECT_EQ(lastRoleMessage("adsb", rid), heard) << "the restarted runs stay silent";

  run.stop();
  installDecoderHooks(prevDecoderHooks);
  installManagerHooks(prevManagerHooks);
  if (savedProgramData) setenv("ProgramData", savedProgramData->c_str(), 1);
  const Json none = Json::parse("{}");
  (void)remoteSwitches().fromServer(&none);
}

// The supervisor's switch to dump1090 after three readsb exits without data, where "data came" is
// what the SBS observer noted through the watchdog's role messages.
TEST(ReadsbFallback, OnlyExitsWithoutMessagesCountTowardTheSwitchToDump1090) {
  struct Case {
    const char* name;
    bool talks;
    bool fallsBack;
  };
  const std::vector<Case> cases = {
      {"talks, then exits", true, false},
      {"exits without a message", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::DecoderWorld world;
    emu::FakeRun run;
    run.exitAfter = 3000ms;  // time for the observer to connect and hear it, however busy the machine
    if (!c.talks) run.silentAfter = 0ms;
    world.setRuns("readsb", {run});
    world.replaceWithScript("dump1090", "#!/bin/sh\nexec sleep 1000\n");

    ManualClock clock;
    IssueTableTestScope issues{clock};
    UsbGateSet gate{clock};
    Decoder1090Selector selector;
    DeviceConfig cfg;
    cfg.DecoderDir = world.dir().string();
    cfg.DeviceID = std::string("dev-fallback-") + (c.talks ? "talks" : "silent");
    cfg.Decoder1090 = "readsb";
    cfg.setPath(world.scratch() / "agent.json");
    const int beast = emu::freePort();
    const int sbs = emu::freePort();
    const std::string rid = receiverIdentity(cfg.DeviceID, kReceiver.key()).text;

    auto mh = std::make_shared<ManagerHooks>();
    auto dh = std::make_shared<DecoderHooks>();
    addLivenessLinks(*mh, *dh);
    const auto prevDecoderHooks = installDecoderHooks(dh);

    LogCapture log;
    DecoderSupervisorEnv senv;
    senv.cfg = &cfg;
    senv.gate = &gate;
    senv.selector = &selector;
    senv.enumerate = [](const std::string&) { return std::vector<Dongle>{kReceiver}; };
    Thread observer("sbs-test", Context::background(clock),
                    [sbs, rid](const Context& ctx) { observeADSB(ctx, sbs, rid); });
    Thread supervisor("sup-test", Context::background(clock), [&](const Context& ctx) {
      superviseDecoder(ctx, senv, "adsb", beast, sbs, 0, kReceiver, rid);
    });

    // Four starts: three readsb runs and then either readsb again or dump1090. The clock moves on
    // at about ten times real time, so all of it lies well within ten minutes.
    ASSERT_TRUE(eventually(
        [&] {
          if (log.count("adsb decoder running (pid ") >= 4) return true;
          clock.advance(100ms);
          std::this_thread::sleep_for(8ms);
          return false;
        },
        60s));
    EXPECT_EQ(lastRoleMessage("adsb", rid).has_value(), c.talks);
    EXPECT_EQ(log.contains("readsb exited 3 times within 10m0s without data; running dump1090"), c.fallsBack);
    EXPECT_EQ(selector.telemetry(cfg)["decoder_1090_fallback_reason"],
              c.fallsBack ? "readsb_exits_without_data" : "");
    // The fourth start is logged before the fake records its run, so a fourth readsb is waited for.
    if (c.fallsBack) {
      EXPECT_EQ(world.runs("readsb"), 3);
    } else {
      EXPECT_TRUE(eventually([&] { return world.runs("readsb") >= 4; }, 20s)) << world.runs("readsb");
    }

    supervisor.stop();
    observer.stop();
    installDecoderHooks(prevDecoderHooks);
  }
}

}  // namespace
}  // namespace orvane
