// The feeding mode's resume action, driven by the resume watcher on a manual clock.

#include "app/resume.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/switches.h"
#include "decoders/resume.h"
#include "emu/wait.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

// Records what the action asks of the decoder manager.
class RecordingManager final : public DecoderManagerIface {
 public:
  // Every override except requestRecycle returns a fixed value; only recycle requests are
  // recorded.
  void setEnabled(bool) override {}
  bool isEnabled() const override { return true; }
  // Called from the watcher thread while the test reads recycles(), so both sides take the mutex.
  void requestRecycle(std::string reason) override {
    std::lock_guard lk(mu_);
    recycles_.push_back(std::move(reason));
  }
  DecoderStatus status() const override { return {}; }
  std::vector<ReceiverInventory> inventory() const override { return {}; }
  std::vector<std::string> recycles() const {
    std::lock_guard lk(mu_);
    return recycles_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> recycles_;
};

class ResumeAction : public ::testing::Test {
 protected:
  // Remote switches are process-wide; putting the server defaults back keeps one test's switch
  // values from reaching the next.
  void TearDown() override {
    const Json defaults = Json::object();
    remoteSwitches().fromServer(&defaults);
  }
  ManualClock clock;
  UsbGateSet gate{clock};
  RecordingManager manager;
  ResumeTargets to{manager, gate, KeepAwakePokeQueue(), BeatPokeQueue()};
};

TEST_F(ResumeAction, ClockJumpRecyclesTheDecodersOnceAndPokesBothLoops) {
  // Points the system bus at a path that does not exist, so the resume in this test can come only
  // from the clock gap.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvane-no-bus", 1);
  LogCapture logs;
  Thread watcher("resume-test", Context::background(clock),
                 [this](const Context& c) { watchResume(c, [this](const std::string& r) { onResume(to, r); }); });
  // Waits until the watcher has a timer pending on the manual clock before time is moved.
  ASSERT_TRUE(clock.awaitPending(1));
  // Wall time jumps 45 s ahead while steady time moves one tick, so the next tick sees a gap far
  // longer than its interval.
  clock.setWall(clock.now() + 45s);
  clock.advance(kClockGapTick);
  ASSERT_TRUE(emu::eventually([&] { return !manager.recycles().empty(); }));
  // The ticks after it see ordinary gaps.
  for (int i = 0; i < 3; ++i) clock.advance(kClockGapTick);
  // Real time for the watcher to handle those ticks, so a second recycle would be recorded before
  // the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  watcher.stop();

  EXPECT_EQ(manager.recycles(), std::vector<std::string>{"resume: clock gap 50s"});
  EXPECT_EQ(logs.count("power: resumed from sleep (clock gap 50s)"), 1u);
  // With default switches the hold-off is 3s; the next test sets usb_startup_settle_ms to 5000 and
  // sees 5s.
  EXPECT_EQ(logs.count("receivers: not opening any for 3s (resumed from sleep)"), 1u);
  EXPECT_TRUE(to.keepAwake.tryReceive().has_value());
  EXPECT_TRUE(to.heartbeat.tryReceive().has_value());
}

TEST_F(ResumeAction, SwitchOffKeepsTheDecodersButStillPokes) {
  const Json sw = {{"resume_recycle", false}, {"usb_startup_settle_ms", 5000}};
  remoteSwitches().fromServer(&sw);
  LogCapture logs;
  onResume(to, "logind resume event");
  EXPECT_TRUE(manager.recycles().empty());
  EXPECT_TRUE(logs.contains("power: decoder recycle after resume is off (server switch resume_recycle=false)"));
  EXPECT_FALSE(logs.contains("receivers: not opening any"));
  EXPECT_TRUE(to.keepAwake.tryReceive().has_value());
  EXPECT_TRUE(to.heartbeat.tryReceive().has_value());

  // Leaving resume_recycle out turns recycling back on, and the hold-off follows the 5000 ms
  // setting as 5s.
  const Json on = {{"usb_startup_settle_ms", 5000}};
  remoteSwitches().fromServer(&on);
  onResume(to, "logind resume event");
  EXPECT_EQ(manager.recycles(), std::vector<std::string>{"resume: logind resume event"});
  EXPECT_TRUE(logs.contains("receivers: not opening any for 5s (resumed from sleep)"));
}

}  // namespace
}  // namespace orvane
