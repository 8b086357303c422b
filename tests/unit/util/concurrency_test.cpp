// Context, signals, one-slot queues, the Waiter, tickers, threads and the manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/log.h"
#include "util/signal.h"
#include "util/thread.h"
#include "util/ticker.h"
#include "util/waiter.h"
#include "util/work_queue.h"

namespace orvane {
namespace {

// Builds root → parent → child → grandchild, with sibling as a second child of parent, to show
// which way cancellation travels.
TEST(Context, CancelReachesDescendantsButNotAncestors) {
  auto root = Context::background();
  auto [parent, cancelParent] = withCancel(root);
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  auto [sibling, cancelSibling] = withCancel(parent);

  // Cancelling the middle of the chain ends child and grandchild, while parent above it and
  // sibling beside it stay live.
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(isCanceled(grandchild.err()));
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  cancelParent();
  EXPECT_TRUE(sibling.done());
  // The message text is compared exactly, so rewording the cancel error breaks this line.
  EXPECT_EQ(sibling.err().message(), "context canceled");
  EXPECT_FALSE(root.done());
  // The background root has an empty error, which tests false.
  EXPECT_FALSE(root.err());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel();
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(child.done());
  bool ran = false;
  // The hook is registered after the context has ended, and ran is checked right after onCancel
  // returns, so the hook must run synchronously.
  auto reg = child.onCancel([&] { ran = true; });
  EXPECT_TRUE(ran);  // a hook on an ended context runs at once
}

// The ManualClock moves only when advance is called. The 5 s timeout is crossed as 4999 ms plus 1
// ms, to pin down that the context ends exactly at the deadline and not a tick before.
TEST(Context, DeadlineEndsExactlyWhenTheClockGetsThere) {
  ManualClock clock;
  auto root = Context::background(clock);
  auto [ctx, cancel] = withTimeout(root, 5s);
  clock.advance(4999ms);
  EXPECT_FALSE(ctx.done());
  clock.advance(1ms);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(isDeadlineExceeded(ctx.err()));
  cancel();  // after the deadline: the error stays "deadline exceeded"
  EXPECT_TRUE(isDeadlineExceeded(ctx.err()));
}

TEST(Context, ChildDeadlineNeverOutlivesParents) {
  ManualClock clock;
  auto [parent, c1] = withTimeout(Context::background(clock), 2s);
  // The child asks for 10 s, but its parent ends at 2 s, so the child's deadline equals the
  // parent's and both end after advancing 2 s.
  auto [child, c2] = withTimeout(parent, 10s);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  clock.advance(2s);
  EXPECT_TRUE(isDeadlineExceeded(child.err()));
}

TEST(Context, PastDeadlineIsAlreadyExceeded) {
  ManualClock clock;
  // A deadline 1 s before now is exceeded as soon as the context is created, with no advance.
  auto [ctx, cancel] = withDeadline(Context::background(clock), clock.monoNow() - 1s);
  EXPECT_TRUE(isDeadlineExceeded(ctx.err()));
}

TEST(Context, HookRunsOnceAndNeverAfterItsRegistrationIsGone) {
  auto [ctx, cancel] = withCancel(Context::background());
  int kept = 0, dropped = 0;
  auto keep = ctx.onCancel([&] { ++kept; });
  { auto gone = ctx.onCancel([&] { ++dropped; }); }
  cancel();
  // A second cancel must not run the kept hook again, so kept stays 1.
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(Context, DroppingARegistrationWaitsForTheRunningHook) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> entered{false}, release{false}, finished{false};
  // The hook spins until released, which lets the test destroy its Registration while the canceler
  // thread is inside it. The Registration is held in a unique_ptr so another thread can destroy it
  // at a chosen moment.
  auto reg = std::make_unique<Registration>(ctx.onCancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  }));
  // The canceler gets its own copy of cancel and runs the hook on that thread.
  std::thread canceler([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    reg.reset();  // must block until the hook has returned
    dropped = true;
  });
  // Waiting 20 ms gives a reset that does not block enough time to set dropped before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped);
  release = true;
  dropper.join();
  // The dropper joined only after release, and finished must already be true then, so reset
  // returned after the hook finished.
  EXPECT_TRUE(finished);
  canceler.join();
}

TEST(Context, HookMayDropItsOwnRegistration) {
  auto [ctx, cancel] = withCancel(Context::background());
  Registration reg;
  int runs = 0;
  // reg is assigned after construction so the hook can reach its own Registration by reference.
  // cancel must run it once without deadlocking on the reset inside.
  reg = ctx.onCancel([&] {
    ++runs;
    reg.reset();  // must not wait for itself
  });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Context, SleepEndsEarlyOnCancelAndFullyOnTheClock) {
  ManualClock clock;
  auto [ctx, cancel] = withCancel(Context::background(clock));
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = sleepCtx(ctx, 10s) ? 1 : 0; });
  // awaitPending(1) waits until the sleeper's timer is registered, so the advances below count
  // toward its 10 s.
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(9999ms);
  // The real 10 ms pause gives a sleeper that woke too early time to store its result before the
  // check.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result, -1);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_EQ(result, 1);

  std::thread sleeper2([&] { result = sleepCtx(ctx, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitPending(1));
  cancel();
  sleeper2.join();
  // 0 means sleepCtx returned false because cancel cut the one-hour sleep short.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.pending(), 0u);  // the wait took its timer away
  // On a context that has already ended, sleepCtx returns false at once, with no clock advance.
  EXPECT_FALSE(sleepCtx(ctx, 1s));
}

TEST(ManualClock, RunsDueJobsInDeadlineOrderWithTheClockAtEachDeadline) {
  ManualClock clock;
  const MonoTime t0 = clock.monoNow();
  std::vector<std::pair<int, Duration>> seen;
  auto r3 = clock.after(3s, [&] { seen.emplace_back(3, clock.monoNow() - t0); });
  auto r1 = clock.after(1s, [&] { seen.emplace_back(1, clock.monoNow() - t0); });
  Registration chained;
  // The 2 s job schedules another job 500 ms later. Inside the single 10 s advance that job must
  // run at 2.5 s, before the 3 s job.
  auto r2 = clock.after(2s, [&] {
    seen.emplace_back(2, clock.monoNow() - t0);
    chained = clock.after(500ms, [&] { seen.emplace_back(25, clock.monoNow() - t0); });
  });
  auto cancelled = clock.after(2500ms, [&] { seen.emplace_back(-1, Duration{}); });
  // Resetting this registration before the advance means its job, marked -1, must not appear in
  // seen.
  cancelled.reset();
  const SysTime wall0 = clock.now();
  clock.advance(10s);
  std::vector<std::pair<int, Duration>> want = {{1, 1s}, {2, 2s}, {25, 2500ms}, {3, 3s}};
  EXPECT_EQ(seen, want);
  // Wall time moves by the same 10 s as the monotonic clock.
  EXPECT_EQ(clock.now() - wall0, 10s);
}

TEST(Signal, FiresOnceForEveryHolder) {
  Signal s;
  // The copy shares the original's state: firing s fires copy and runs its hook. The second fire
  // does nothing, so runs stays 1.
  Signal copy = s;
  int runs = 0;
  auto reg = copy.onFire([&] { ++runs; });
  s.fire();
  s.fire();
  EXPECT_TRUE(copy.fired());
  EXPECT_EQ(runs, 1);
  Signal replaced;  // a replacement is a new signal; the old one stays fired
  EXPECT_FALSE(replaced.fired());
  // Equality compares shared state, so a newly made signal is unequal to s even though neither was
  // copied from the other.
  EXPECT_FALSE(replaced == s);
}

TEST(Signal, WaitEndsOnFireOrContext) {
  Signal s;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&] { s.fire(); });
  // wait returns true when the signal fires on another thread; below, a signal that never fires
  // returns false once the context is cancelled.
  EXPECT_TRUE(s.wait(ctx));
  t.join();
  Signal never;
  std::thread c([&, cf = cancel] { cf(); });
  EXPECT_FALSE(never.wait(ctx));
  c.join();
}

TEST(SlotQueue, HoldsOneItemAndCoalesces) {
  SlotQueue<std::string> q;
  EXPECT_TRUE(q.trySend("a"));
  // The slot is full, so "b" is refused instead of replacing "a"; once "a" is taken, "c" fits
  // again.
  EXPECT_FALSE(q.trySend("b"));
  EXPECT_EQ(q.tryReceive(), "a");
  EXPECT_EQ(q.tryReceive(), std::nullopt);
  EXPECT_TRUE(q.trySend("c"));
}

TEST(SlotQueue, NoLostWakeupsUnderConcurrentSenders) {
  SlotQueue<int> q;
  auto [ctx, cancel] = withCancel(Context::background());
  // 4 senders × 2000 attempts = 8000 tries. Most find the slot full, so only the accepted count is
  // compared with what was received.
  constexpr int kSenders = 4, kPerSender = 2000;
  std::atomic<int> accepted{0};
  std::atomic<int> received{0};
  std::thread receiver([&, c = ctx] {
    while (q.receive(c)) ++received;
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < kPerSender; ++j) {
        if (q.trySend(j)) ++accepted;
        // Yielding every 64 sends lets the receiver run between bursts.
        if (j % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : senders) t.join();
  // Every accepted item is received: the receiver must wake for the last one too.
  for (int spins = 0; received < accepted && spins < 5000; ++spins) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(received.load(), accepted.load());
  // Cancelling makes receive(c) return false, which ends the receiver loop.
  cancel();
  receiver.join();
}

TEST(Waiter, ReportsTheFirstReadySourceOrTheDeadline) {
  ManualClock clock;
  auto [ctx, cancel] = withCancel(Context::background(clock));
  Signal s;
  SlotQueue<int> q;
  q.trySend(1);
  // Sources are numbered from 0 in argument order: ctx is 0, s is 1, q is 2. Only q holds an item
  // here, so the result is 2.
  EXPECT_EQ(waitFirst(clock, std::nullopt, ctx, s, q), 2u);
  s.fire();
  EXPECT_EQ(waitFirst(clock, std::nullopt, ctx, s, q), 1u);  // lowest index wins

  Signal idle;
  std::atomic<size_t> got{99};
  // got starts at 99, so a thread that never stored a result fails the check. The source never
  // fires, so only the 5 s deadline can end the wait.
  std::thread t([&] { got = waitFirst(clock, clock.monoNow() + 5s, idle); });
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(5s);
  t.join();
  EXPECT_EQ(got.load(), kTimedOut);
}

TEST(Ticker, TicksOnThePeriodAndCoalescesMissedTicks) {
  ManualClock clock;
  auto [ctx, cancel] = withCancel(Context::background(clock));
  const MonoTime t0 = clock.monoNow();
  // The period is 30 s: nothing at 29 s, then one tick stamped t0 + 30 s.
  Ticker ticker(ctx, 30s);
  clock.advance(29s);
  EXPECT_FALSE(ticker.tryTake());
  clock.advance(1s);
  auto tick = ticker.tryTake();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick - t0, 30s);
  // Ticks fall at 60, 90 and 120 s. The ticker keeps only one, so the second tryTake finds
  // nothing.
  clock.advance(95s);  // three periods pass untaken: one tick waits
  ASSERT_TRUE(ticker.tryTake());
  EXPECT_FALSE(ticker.tryTake());
  cancel();
  // After cancel, next() returns an empty value instead of waiting for a tick.
  EXPECT_FALSE(ticker.next());
}

// A repeating job runs on its queue's thread, one run per tick; ticks that come while a run waits
// or works make no backlog; nothing runs once it is stopped or its context has ended.
TEST(RepeatingJob, RunsTicksOnTheQueueWithoutBacklogAndNeverAfterStop) {
  ManualClock clock;
  WorkQueue queue("repeat-test");
  const MonoTime t0 = clock.monoNow();
  std::mutex mu;
  std::vector<Duration> ticks;  // guarded by mu
  std::atomic<bool> onOtherThread{true};
  Signal entered, release;
  std::atomic<bool> holdNext{false};
  std::atomic<bool> finished{false};
  const auto caller = std::this_thread::get_id();
  auto [ctx, cancel] = withCancel(Context::background(clock));
  // Each run records its tick as an offset from t0 and notes whether it ran on the test's own
  // thread. When holdNext is set, the run signals entered and blocks until release fires, so the
  // test can overlap ticks with a run in progress.
  RepeatingJob job(ctx, 10s, queue, [&](MonoTime tick) {
    if (std::this_thread::get_id() == caller) onOtherThread = false;
    {
      std::lock_guard lk(mu);
      ticks.push_back(tick - t0);
    }
    if (holdNext.exchange(false)) {
      entered.fire();
      (void)release.wait(Context::background());
      finished = true;
    }
  });
  const auto seen = [&] {
    std::lock_guard lk(mu);
    return ticks;
  };

  clock.advance(9s);
  // Each check follows drain(), so runs posted by the advance have finished before ticks is read.
  queue.drain();
  EXPECT_TRUE(seen().empty());
  clock.advance(1s);
  queue.drain();
  EXPECT_EQ(seen(), (std::vector<Duration>{10s}));
  EXPECT_TRUE(onOtherThread.load());

  // Five periods while the queue is busy with other work: one run stands for all of them.
  Signal queueFree;
  // The posted job holds the queue thread until queueFree fires. Ticks at 20 to 60 s pass
  // meanwhile, and the single run that follows is stamped with the first of them, 20 s.
  queue.post([&] { (void)queueFree.wait(Context::background()); });
  clock.advance(50s);
  queueFree.fire();
  queue.drain();
  EXPECT_EQ(seen(), (std::vector<Duration>{10s, 20s}));

  // While a run works, the ticks that come queue one more run, not one each.
  holdNext = true;
  // The held run is stamped 70 s. Ticks at 80 and 90 s arrive while it works, yet only one more
  // run follows, stamped 80 s.
  clock.advance(10s);
  ASSERT_TRUE(entered.wait(Context::background()));
  clock.advance(10s);
  clock.advance(10s);
  release.fire();
  queue.drain();
  EXPECT_EQ(seen(), (std::vector<Duration>{10s, 20s, 70s, 80s}));

  // stop() waits for a run in progress, and nothing runs after it.
  entered = Signal();
  release = Signal();
  finished = false;
  holdNext = true;
  // The fifth run, at 100 s, blocks in its body; stop() is then called from another thread.
  clock.advance(10s);
  ASSERT_TRUE(entered.wait(Context::background()));
  std::atomic<bool> finishedWhenStopped{false};
  std::thread stopper([&] {
    job.stop();
    finishedWhenStopped = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // gives a stop() that does not wait the chance to return early
  release.fire();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopped.load());
  // 60 s after stop there are still five runs and no timers left pending on the clock.
  clock.advance(60s);
  queue.drain();
  EXPECT_EQ(seen().size(), 5u);
  EXPECT_EQ(clock.pending(), 0u);

  // A job whose context ends runs no more either.
  std::atomic<int> runs{0};
  // The second job shares ctx and ticks every 1 s. It runs once at 1 s, and after cancel five more
  // seconds add no runs.
  RepeatingJob other(ctx, 1s, queue, [&](MonoTime) { ++runs; });
  clock.advance(1s);
  queue.drain();
  EXPECT_EQ(runs.load(), 1);
  cancel();
  clock.advance(5s);
  queue.drain();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, StopsWithItsOwnerAndSurvivesExceptions) {
  LogCapture logs;
  std::atomic<bool> sawCancel{false};
  {
    // The body blocks until its context ends. Destroying the Thread at the end of the block has to
    // end it, since sawCancel is checked right after.
    Thread t("worker", Context::background(), [&](const Context& ctx) {
      Signal never;
      never.wait(ctx);
      sawCancel = ctx.done();
    });
  }  // destruction cancels and joins
  EXPECT_TRUE(sawCancel);
  {
    // The exception from the body does not escape; it is logged with the thread's name and
    // message.
    Thread t("thrower", Context::background(), [](const Context&) { throw std::runtime_error("boom"); });
  }
  EXPECT_TRUE(logs.contains("thread thrower ended by an exception: boom"));
}

// Whoever waits for a task's end (the feeding mode's stop waits for the decoder manager) must see
// it however the task ends; a throw that skipped the signal left the stop waiting for ever.
TEST(Thread, EndSignalFiresOnReturnAndOnThrow) {
  LogCapture logs;
  struct Case {
    const char* name;
    std::function<void(const Context&)> fn;
  };
  const Case cases[] = {
      {"returns", [](const Context&) {}},
      {"throws", [](const Context&) { throw std::runtime_error("manager broke"); }},
      {"throws-other", [](const Context&) { throw 7; }},
  };
  for (const auto& c : cases) {
    Signal ended;
    // Each case gets a fresh ended signal. The 30 s timeout bounds the wait, so a signal that
    // never fires fails the test instead of hanging it.
    Thread t(c.name, Context::background(), c.fn, ended);
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    ScopedCancel done(cancel);
    EXPECT_TRUE(ended.wait(ctx)) << c.name;
  }
  EXPECT_TRUE(logs.contains("thread throws ended by an exception: manager broke"));
  // The int thrown is not a standard exception, so no message follows the prefix and only the
  // prefix is matched.
  EXPECT_TRUE(logs.contains("thread throws-other ended by an exception"));
}

TEST(Thread, ParentCancelReachesTheThread) {
  auto [parent, cancel] = withCancel(Context::background());
  std::atomic<bool> done{false};
  Thread t("child", parent, [&](const Context& ctx) {
    Signal never;
    never.wait(ctx);
    done = true;
  });
  // Cancelling the parent reaches the thread's own context, so the body's wait ends and join
  // returns.
  cancel();
  t.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace orvane
