/*
 * Tests the per-receiver USB gate set on a manual clock. A lease is taken with acquireOpt, often
 * on a thread of its own, so the test can move the clock while the acquire blocks and then check
 * when the future becomes ready and which lines were logged. The cases cover the settle wait after
 * a release, the global hold-off, per-receiver holds that only a forced acquire passes,
 * cancellation, stale releases, the busy and deadline-wait queries, and how a USB loss and a later
 * removal are told apart. In each test the acquiring thread and the test share one clock, one log
 * capture and one gate set. That is why the tests call awaitPending(1) before advance: it confirms
 * the waiter is sleeping on the manual clock first.
 */
#include "receivers/usbgate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include "config/switches.h"
#include "receivers/receiver_issues.h"
#include "util/log.h"

namespace orvane {
namespace {

using Calls = std::vector<std::string>;

// Whether a future finished, giving a thread that should stay blocked a moment of real time to
// show that it does not.
template <class T>
bool finishes(std::future<T>& f, std::chrono::milliseconds grace = 50ms) {
  // wait_for runs on real steady time, not on the ManualClock. A false result only shows that the
  // future stayed blocked for the grace period, not that it could never finish.
  return f.wait_for(grace) == std::future_status::ready;
}

class UsbGate : public ::testing::Test {
 protected:
  // Acquires on a thread of its own; the lease (or error) arrives through the future.
  std::future<Result<DongleLease>> acquireAsync(const std::string& key, const std::string& who, bool force = false,
                                                std::optional<Context> ctx = std::nullopt) {
    // key, who and the context are captured by value. The caller's temporary strings end when
    // acquireAsync returns, while the thread goes on running. An absent context falls back to the
    // fixture's background context.
    return std::async(std::launch::async, [this, key, who, force, c = ctx.value_or(bg)] {
      return gates.acquireOpt(c, key, who, force);
    });
  }
  // Use this only for receivers expected to be free. A failed acquire is recorded as a test
  // failure, and an empty lease is returned so the test can carry on.
  DongleLease acquireNow(const std::string& key, const std::string& who) {
    auto r = gates.acquireOpt(bg, key, who);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : DongleLease();
  }
  MonoTime now() const { return clock.monoNow(); }

  // Members are initialised in declaration order, so clock must come before bg and gates, which
  // both take it.
  LogCapture log;
  ManualClock clock;
  Context bg = Context::background(clock);
  UsbGateSet gates{clock};
};

// The exact line expected when a vdl2 decoder waits the default 2s settle time on 1-3. Two tests
// use it.
const char* const kSettleLine =
    "receiver 1-3: waiting 2s before vdl2 decoder opens it (previous process exited, or agent start/resume)";

TEST_F(UsbGate, AcquireRightAfterReleaseWaitsTheSettleTimeAndLogsOnce) {
  DongleLease first = acquireNow("1-3", "adsb decoder");
  EXPECT_EQ(first.String(), "adsb decoder on 1-3");
  first.release();

  auto second = acquireAsync("1-3", "vdl2 decoder");
  ASSERT_TRUE(clock.awaitPending(1));
  // 1999ms leaves the wait 1ms short of the 2s settle time, so the future must still be blocked;
  // the next 1ms completes it.
  clock.advance(1999ms);
  EXPECT_FALSE(finishes(second));
  clock.advance(1ms);
  auto lease = second.get();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->who(), "vdl2 decoder");
  // Counting the line, not just finding it, checks that the settle wait is logged once and not on
  // every wake.
  EXPECT_EQ(log.count("waiting 2s before"), 1u);
  EXPECT_TRUE(log.contains(kSettleLine));

  // Another receiver is not held back by this one's settle time.
  EXPECT_TRUE(acquireNow("1-4", "uat pipeline"));
}

TEST_F(UsbGate, SettleTimeFollowsTheRemoteSwitch) {
  // The remote switch usb_settle_ms replaces the 2s default; here it sets 500ms.
  Json set = Json::parse(R"({"usb_settle_ms": 500})");
  remoteSwitches().fromServer(&set);
  // Restore sets the remote switches back to an empty object when the scope ends. Later tests then
  // see the default settle time again, even if an ASSERT ends this test early.
  struct Restore {
    ~Restore() {
      Json none = Json::object();
      remoteSwitches().fromServer(&none);
    }
  } restore;

  acquireNow("1-3", "adsb decoder").release();
  auto second = acquireAsync("1-3", "adsb decoder");
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(500ms);
  EXPECT_TRUE(second.get().ok());
  EXPECT_TRUE(log.contains("receiver 1-3: waiting 500ms before adsb decoder opens it"));
}

TEST_F(UsbGate, GlobalHoldOffDelaysEveryAcquireAndNeverShrinks) {
  // The hold-off keeps the later of its ends. The 1s call cannot shorten the 3s one, so after 1s
  // passes an acquire still logs and waits the remaining 2s.
  gates.holdAll(3s, "agent start");
  EXPECT_TRUE(log.contains("receivers: not opening any for 3s (agent start)"));
  gates.holdAll(1s, "resumed from sleep");  // an earlier end does not shorten the hold-off
  clock.advance(1s);

  auto lease = acquireAsync("1-3", "adsb decoder");
  ASSERT_TRUE(clock.awaitPending(1));
  EXPECT_TRUE(log.contains("receiver 1-3: waiting 2s before adsb decoder opens it"));
  clock.advance(1999ms);
  EXPECT_FALSE(finishes(lease));
  clock.advance(1ms);
  EXPECT_TRUE(lease.get().ok());
}

TEST_F(UsbGate, HeldReceiverWaitsSilentlyUntilUnheldWhileForcedAcquireProceeds) {
  // One call logs, sends a nudge (which tryReceive takes, so it cannot leak into the later check)
  // and marks the receiver held.
  gates.holdReceiver("1-3", "antenna check");
  EXPECT_TRUE(log.contains("receiver 1-3: held closed (antenna check)"));
  EXPECT_TRUE(gates.nudges().tryReceive().has_value()) << "a hold nudges the decoder manager";
  EXPECT_TRUE(gates.isHeld("1-3"));

  auto decoder = acquireAsync("1-3", "adsb decoder");
  // A held receiver does not open however much time passes; only unholdReceiver lets the waiting
  // decoder go.
  clock.advance(30s);
  EXPECT_FALSE(finishes(decoder));

  // The holder of the hold takes the receiver itself, and gives it back.
  auto check = gates.acquireOpt(bg, "1-3", "antenna check", true);
  ASSERT_TRUE(check.ok());
  check->release();
  // 10s is well past the 2s settle time that follows the forced lease's release, so only the hold
  // can still be keeping the decoder waiting.
  clock.advance(10s);
  EXPECT_FALSE(finishes(decoder)) << "still held after the forced lease went";
  EXPECT_FALSE(log.contains("adsb decoder")) << "waiting on a hold is silent";

  gates.unholdReceiver("1-3");
  EXPECT_TRUE(log.contains("receiver 1-3: released for decoders"));
  EXPECT_TRUE(gates.nudges().tryReceive().has_value());
  EXPECT_FALSE(gates.isHeld("1-3"));
  // The future completes as soon as the hold is lifted, because the settle time already ran out
  // during the 10s advance.
  EXPECT_TRUE(decoder.get().ok());

  // Lifting a hold that is not there says nothing and does not nudge.
  log.clear();
  // 1-4 was never held, so nothing should be logged or nudged.
  gates.unholdReceiver("1-4");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(gates.nudges().tryReceive().has_value());
}

// force gets past a hold but not past a current lease. The first awaitPending is the wait for the
// adsb decoder to release; the second is the settle wait that follows.
TEST_F(UsbGate, ForcedAcquireStillWaitsForHolderAndSettleTime) {
  DongleLease decoder = acquireNow("1-3", "adsb decoder");
  gates.holdReceiver("1-3", "antenna check");
  auto check = acquireAsync("1-3", "antenna check", true);
  ASSERT_TRUE(clock.awaitPending(1));
  EXPECT_FALSE(finishes(check));
  decoder.release();
  ASSERT_TRUE(clock.awaitPending(1));  // now the settle wait
  EXPECT_FALSE(finishes(check));
  clock.advance(2s);
  EXPECT_TRUE(check.get().ok());
}

TEST_F(UsbGate, SecondUserLogsOnceAfterFiveSecondsAndGetsTheLeaseAfterReleaseAndSettle) {
  DongleLease first = acquireNow("1-3", "adsb decoder");
  auto second = acquireAsync("1-3", "vdl2 decoder");
  ASSERT_TRUE(clock.awaitPending(1));
  // 4999ms is 1ms short of the 5s after which the waiting line is logged.
  clock.advance(4999ms);
  const std::string waiting = "receiver 1-3: vdl2 decoder is waiting for adsb decoder to exit before opening it";
  EXPECT_FALSE(log.contains(waiting));
  clock.advance(1ms);
  // The thread wakes on the timer and logs; there is no other sign to wait for.
  for (int i = 0; i < 200 && !log.contains(waiting); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.count(waiting), 1u);
  // Waiting for a holder has no time-out, and the waiting line is not repeated however long the
  // wait lasts.
  clock.advance(10min);  // no time-out on a holder, and no second line
  EXPECT_FALSE(finishes(second));
  EXPECT_EQ(log.count(waiting), 1u);

  first.release();
  // The holder's release starts the 2s settle wait, so the settle line also appears once.
  ASSERT_TRUE(clock.awaitPending(1));
  EXPECT_FALSE(finishes(second));
  clock.advance(2s);
  auto lease = second.get();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(log.count(kSettleLine), 1u);
  EXPECT_EQ(log.count(waiting), 1u);
}

TEST_F(UsbGate, CancelledWaitReturnsTheContextError) {
  auto [ctx, cancel] = withCancel(bg);
  DongleLease first = acquireNow("1-3", "adsb decoder");
  auto second = acquireAsync("1-3", "antenna check", false, ctx);
  ASSERT_TRUE(clock.awaitPending(1));
  // Cancelling the context wakes the blocked acquire, which returns an error that isCanceled
  // recognises.
  cancel();
  auto r = second.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isCanceled(r.error()));

  // Ended before it started: nothing is granted, even for a free receiver.
  auto again = gates.acquireOpt(ctx, "1-4", "antenna check");
  // An already cancelled context fails acquireOpt even for 1-4, which nobody holds.
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(gates.waitIdle(0s)) << "1-3 is still held by the first lease";
}

TEST_F(UsbGate, ReleaseCountsOnceAndOnlyForTheCurrentHolder) {
  DongleLease first = acquireNow("1-3", "adsb decoder");
  first.release();
  // A second release of the same lease does nothing.
  first.release();
  clock.advance(2s);
  DongleLease second = acquireNow("1-3", "adsb decoder");
  // first's gate now belongs to second. Its release must neither free the gate nor record a
  // release time, which the next two checks confirm.
  first.release();  // stale: the gate belongs to the second lease now
  EXPECT_FALSE(gates.waitIdle(0s));
  EXPECT_FALSE(gates.busy(now())) << "the stale release recorded no release time";

  // No lease at all: every operation is a no-op.
  DongleLease none;
  none.markStarted();
  none.markStopping();
  none.setContext(bg);
  none.release();
  EXPECT_FALSE(none.isStopping());

  second.release();
  // Only the current holder's release leaves the set idle.
  EXPECT_TRUE(gates.waitIdle(0s));
}

TEST_F(UsbGate, StoppingNeedsAStartAndThenAStopOrAnEndedContext) {
  auto [ctx, cancel] = withCancel(bg);
  DongleLease lease = *gates.acquireOpt(ctx, "1-3", "adsb decoder");
  // The stop mark is kept even though it comes before the start: once markStarted runs, isStopping
  // turns true.
  lease.markStopping();
  EXPECT_FALSE(lease.isStopping()) << "never started";
  lease.markStarted();
  EXPECT_TRUE(lease.isStopping());

  DongleLease other = acquireNow("1-4", "adsb decoder");
  auto [ctx2, cancel2] = withCancel(bg);
  // setContext replaces the lease's context, so ending ctx2 alone makes the started lease count as
  // stopping.
  other.setContext(ctx2);
  other.markStarted();
  EXPECT_FALSE(other.isStopping());
  cancel2();
  EXPECT_TRUE(other.isStopping());
}

TEST_F(UsbGate, BusyOnlyDuringTransitions) {
  EXPECT_FALSE(gates.busy(now()));
  DongleLease lease = acquireNow("1-3", "adsb decoder");
  lease.markStarted();
  EXPECT_FALSE(gates.busy(now())) << "a receiver simply in use";
  lease.markStopping();
  // busy is true while a started lease is stopping, and after release until the settle time ends.
  EXPECT_TRUE(gates.busy(now()));
  lease.release();
  EXPECT_TRUE(gates.busy(now()));
  // The settle end is exclusive: 1999ms after the release is still busy, exactly 2s is not. The
  // hold-off end below behaves the same way.
  EXPECT_TRUE(gates.busy(now() + 1999ms));
  EXPECT_FALSE(gates.busy(now() + 2s));

  gates.holdAll(3s, "resumed from sleep");
  EXPECT_TRUE(gates.busy(now() + 2999ms));
  EXPECT_FALSE(gates.busy(now() + 3s));
}

TEST_F(UsbGate, DeadlineWaitsReportWhetherTheStateCameInTime) {
  EXPECT_TRUE(gates.waitIdle(0s));
  EXPECT_TRUE(gates.waitReleased("1-3", 0s)) << "a receiver never used";
  EXPECT_TRUE(gates.waitQuiet(0s));

  DongleLease lease = acquireNow("1-3", "adsb decoder");
  // waitIdle sleeps on a 15s deadline on the manual clock. The clock then moves only 50ms, so a
  // true result means the release itself ended the wait.
  auto idle = std::async(std::launch::async, [&] { return gates.waitIdle(15s); });
  ASSERT_TRUE(clock.awaitPending(1));
  lease.release();
  clock.advance(50ms);
  EXPECT_TRUE(idle.get());

  // Freed but not settled: waitReleased holds out for the settle time, waitQuiet too.
  auto released = std::async(std::launch::async, [&] { return gates.waitReleased("1-3", 1s); });
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(1s);
  EXPECT_FALSE(released.get());
  released = std::async(std::launch::async, [&] { return gates.waitReleased("1-3", 5s); });
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(1s);
  EXPECT_TRUE(released.get());
  // With the settle time over, waitQuiet needs no wait at all.
  EXPECT_TRUE(gates.waitQuiet(0s));

  DongleLease stuck = acquireNow("1-4", "adsb decoder");
  auto stillHeld = std::async(std::launch::async, [&] { return gates.waitIdle(15s); });
  ASSERT_TRUE(clock.awaitPending(1));
  // A lease that is never released makes waitIdle run to its 15s deadline and report false.
  clock.advance(15s);
  EXPECT_FALSE(stillHeld.get());
}

TEST_F(UsbGate, RecentActivityMeasuresFromTheLastGrantOrRelease) {
  EXPECT_FALSE(gates.recentActivity("1-3", now())) << "no gate";
  DongleLease lease = acquireNow("1-3", "adsb decoder");
  clock.advance(30s);
  // The result is the time since the last grant. At +60s it is still reported, but at +61s it is
  // nullopt, so the window is 60s inclusive.
  EXPECT_EQ(gates.recentActivity("1-3", now()), std::optional<Duration>(30s));
  EXPECT_EQ(gates.recentActivity("1-3", now() + 30s), std::optional<Duration>(60s));
  EXPECT_FALSE(gates.recentActivity("1-3", now() + 31s));

  lease.markStarted();
  lease.markStopping();
  // While a lease is stopping, the result is 0s whatever time is asked about.
  EXPECT_EQ(gates.recentActivity("1-3", now() + 1h), std::optional<Duration>(0s)) << "stopping is activity now";

  lease.release();
  clock.advance(10s);
  // After a release, activity is measured from the release.
  EXPECT_EQ(gates.recentActivity("1-3", now()), std::optional<Duration>(10s)) << "from the release";
}

TEST_F(UsbGate, USBLossCountsOnlyAfterALongEnoughRunAndNotWhileStopping) {
  const MonoTime start = now();
  struct Case {
    const char* name;
    Duration ranFor;
    bool recorded;
  };
  // A loss is recorded only when the run lasted at least 10s: an 8s run does not count, 10s does.
  const Case cases[] = {{"8 s run", 8s, false}, {"10 s run", 10s, true}, {"long run", 1h, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("k-") + c.name;
    // Each case has its own key, so one case's loss cannot answer for another.
    gates.noteUSBFailure(key, start, start + c.ranFor);
    EXPECT_EQ(gates.lostFirst(key, start + c.ranFor).has_value(), c.recorded);
  }
  // A zero MonoTime as the run start means there was no run, so nothing is recorded.
  gates.noteUSBFailure("never", MonoTime{}, start + 1h);
  EXPECT_FALSE(gates.lostFirst("never", start + 1h)) << "no run start";

  DongleLease lease = acquireNow("1-3", "adsb decoder");
  lease.markStarted();
  lease.markStopping();
  // 1-3's lease is started and then marked stopping, so a USB failure during the stop is not
  // recorded as a loss.
  gates.noteUSBFailure("1-3", start, start + 20s);
  EXPECT_FALSE(gates.lostFirst("1-3", start + 20s)) << "lost while being stopped";

  // The loss explains a removal for 120 s, and never one before it.
  gates.noteUSBFailure("1-4", start, start + 20s);
  // The loss is noted at start+20s. At +140s it is 120s old and still reported; at +141s it is
  // past the window; at +19s the loss has not happened yet.
  EXPECT_EQ(gates.lostFirst("1-4", start + 140s), std::optional<Duration>(120s));
  EXPECT_FALSE(gates.lostFirst("1-4", start + 141s));
  EXPECT_FALSE(gates.lostFirst("1-4", start + 19s));
}

TEST_F(UsbGate, ReceiverGoneTellsUnplugFromDropOffAfterRestart) {
  const std::string note = "note Receiver removed (USB port 1-3)";
  // Removal cases clear receiver 1-3 with an empty keep list. The drop-off case instead keeps
  // usb@1-3 and sets usb_lost on it for 30 minutes.
  const std::string clearAll = "clear-receiver 1-3 keep ";
  struct Case {
    const char* name;
    std::function<void(UsbGateSet&, ManualClock&)> before;  // ends at the moment of removal
    std::string logLine;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"decoder lost USB first",
       [](UsbGateSet& g, ManualClock& c) {
         const MonoTime start = c.monoNow();
         DongleLease l = *g.acquireOpt(Context::background(c), "1-3", "adsb decoder");
         l.markStarted();
         c.advance(40s);
         g.noteUSBFailure("1-3", start, c.monoNow());
         // The loss is noted 2250ms before the removal, which the log line gives as 2.3s.
         c.advance(2250ms);
       },
       "receiver removed: 1-3 (its decoder lost USB 2.3s earlier, before any restart: unplugged or lost power)",
       {clearAll, note}},
      {"gone 30 s after a restart",
       [](UsbGateSet& g, ManualClock& c) {
         DongleLease l = *g.acquireOpt(Context::background(c), "1-3", "adsb decoder");
         l.markStarted();
         // The receiver disappears 30s after its decoder started, with no USB loss noted: this
         // counts as a drop-off after restart.
         c.advance(30s);
       },
       "receiver dropped off USB after restart: 1-3 disappeared 30s after its decoder was (re)started or stopped; "
       "it may need a physical replug",
       {"clear-receiver 1-3 keep usb@1-3",
        "set-for usb@1-3 usb_lost 30m0s The receiver dropped off USB right after its decoder restarted. Unplug it "
        "and plug it back in."}},
      {"gone 90 s after a restart",
       [](UsbGateSet& g, ManualClock& c) {
         DongleLease l = *g.acquireOpt(Context::background(c), "1-3", "adsb decoder");
         l.markStarted();
         // 90s after the start, the same removal is reported as a plain one.
         c.advance(90s);
       },
       "receiver removed: 1-3", {clearAll, note}},
      {"never used", [](UsbGateSet&, ManualClock&) {}, "receiver removed: 1-3", {clearAll, note}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh clock and gate set, so leases and losses from one case do not reach
    // the next. The captures are made after before(), so they hold only what noteReceiverGone
    // produces.
    ManualClock caseClock;
    UsbGateSet caseGates(caseClock);
    c.before(caseGates, caseClock);
    ReceiverIssueCapture issues;
    LogCapture caseLog;
    caseGates.noteReceiverGone("1-3");
    EXPECT_EQ(caseLog.lines(), Calls{c.logLine});
    EXPECT_EQ(issues.calls(), c.calls);
  }
}

}  // namespace
}  // namespace orvane
