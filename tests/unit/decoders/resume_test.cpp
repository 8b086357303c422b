// Resume detection: the wall-clock gap between ticks of the test clock, and logind's sleep notice
// on a private system bus with a stand-in for logind. Both feed one reporter, so one resume seen
// by both gives one action.

#include "decoders/resume.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/system_bus.h"
#include "emu/wait.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

using emu::eventually;

// watchResume on a manual clock, recording the reasons it reports.
class Watcher {
 public:
  // `busAddress`: the system bus to use; empty for one where nothing listens.
  explicit Watcher(const std::string& busAddress = "") {
    const std::string address = busAddress.empty() ? "unix:path=/nonexistent/orvane-no-bus" : busAddress;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    thread_ = Thread("resume-test", Context::background(clock_), [this](const Context& c) {
      watchResume(c, [this](const std::string& reason) {
        std::lock_guard lk(mu_);
        reasons_.push_back(reason);
      });
    });
    // The ticker waits on the clock once the first wall reading is taken.
    EXPECT_TRUE(clock_.awaitPending(1));
  }
  ~Watcher() { thread_.stop(); }

  std::vector<std::string> reasons() const {
    std::lock_guard lk(mu_);
    return reasons_;
  }
  void setWall(Duration jump) { clock_.setWall(clock_.now() + jump); }
  // Sets the wall clock `jump` away, then lets one tick pass.
  void jumpAndTick(Duration jump) {
    clock_.setWall(clock_.now() + jump);
    clock_.advance(kClockGapTick);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) clock_.advance(kClockGapTick);
  }
  // After some ordinary ticks, a 10 minute pause: its report, the second, is the proof that the
  // ticks before it were seen and reported nothing. (The watcher may take several ticks at once,
  // so that gap is 10 min and some ticks.)
  void expectOnlyThenPause(const std::string& first) {
    ticks(6);
    jumpAndTick(10min);
    ASSERT_TRUE(waitReasons(2));
    const auto got = reasons();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(0), first);
    EXPECT_TRUE(got.at(1).starts_with("clock gap 10m")) << got.at(1);
  }
  bool waitReasons(size_t n) {
    return eventually([&] { return reasons().size() >= n; });
  }

 private:
  ManualClock clock_;
  mutable std::mutex mu_;
  std::vector<std::string> reasons_;
  Thread thread_;
};

TEST(ResumeClockGap, OnlyGapsOverFortySecondsCount) {
  const SysTime t0 = SysTime(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    Duration step;
    std::optional<Duration> want;
  };
  const std::vector<Case> cases = {
      {"a normal tick", 5s, std::nullopt},
      {"a gap of exactly 40 s", 40s, std::nullopt},
      {"just over 40 s, printed truncated", 40s + 900ms, 40s},
      {"a night asleep", 9h + 2min + 5s, 9h + 2min + 5s},
      {"a clock set back", -10min, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockGap gaps(t0);
    EXPECT_EQ(gaps.tick(t0 + c.step), c.want);
    // Each tick compares with the one before it only.
    EXPECT_EQ(gaps.tick(t0 + c.step + 5s), std::nullopt);
  }
}

TEST(ResumeReporter, OneActionPerThirtySecondsOfWallTime) {
  ManualClock clock;
  std::vector<std::string> calls;
  ResumeReporter r(clock, [&](const std::string& why) { calls.push_back(why); });
  r.report("first");
  clock.setWall(clock.now() + 29s);
  r.report("covered");
  clock.setWall(clock.now() + 1s);
  r.report("second");
  // A clock set back does not hold the next resume back for the time it was set back by.
  clock.setWall(clock.now() - 1h);
  r.report("after the clock was set back");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "after the clock was set back"}));
}

TEST(ResumeClockGap, WallClockJumpIsOneResume) {
  Watcher w;
  w.jumpAndTick(45s);
  ASSERT_TRUE(w.waitReasons(1));
  w.expectOnlyThenPause("clock gap 50s");
}

TEST(ResumeClockGap, WithoutSystemBusSaysOnceThatItUsesTheClockGap) {
  LogCapture logs;
  {
    Watcher first;
  }
  Watcher second;
  second.jumpAndTick(45s);
  ASSERT_TRUE(second.waitReasons(1));
  EXPECT_EQ(logs.count("power: suspend/resume notification unavailable ("), 1u);
  EXPECT_TRUE(logs.contains("; using clock-gap detection"));
  EXPECT_FALSE(logs.contains("power: subscribed"));
}

class ResumeLogind : public ::testing::Test {
 protected:
  emu::PrivateBus bus;
  emu::FakeLogind logind{bus.address()};
};

TEST_F(ResumeLogind, WakeIsOneResumeEvenWhenTheClockGapFollows) {
  LogCapture logs;
  Watcher w(bus.address());
  ASSERT_TRUE(logs.contains("power: subscribed to logind sleep notifications"));

  logind.prepareForSleep(true);
  ASSERT_TRUE(eventually([&] { return logs.contains("power: system suspending"); }));
  EXPECT_TRUE(w.reasons().empty());

  // The machine slept for 20 minutes; logind tells of the wake before the next tick sees the gap.
  w.setWall(20min);
  logind.prepareForSleep(false);
  ASSERT_TRUE(w.waitReasons(1));
  w.ticks(1);
  // Let the watcher take that tick before the next ones, so the gap it sees is the sleep's.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  w.expectOnlyThenPause("logind resume event");
}

TEST_F(ResumeLogind, OnlyLogindIsHeard) {
  LogCapture logs;
  Watcher w(bus.address());
  // Another peer sends the same signal first; the bus keeps the order in which it got them, so
  // had the spoofed ones been heard, they would show before logind's own.
  emu::FakeLogind::spoofPrepareForSleep(bus.address(), false);
  emu::FakeLogind::spoofPrepareForSleep(bus.address(), true);
  logind.prepareForSleep(true);
  ASSERT_TRUE(eventually([&] { return logs.contains("power: system suspending"); }));
  EXPECT_EQ(logs.count("power: system suspending"), 1u);
  EXPECT_TRUE(w.reasons().empty());
}

}  // namespace
}  // namespace orvane
