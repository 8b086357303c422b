/*
 * Tests the shared Stats counters, how FeedLink handles drive its connected flag and change
 * tokens, the rate and uptime in snapshot, and the per-label error slots of noteFeedError. Several
 * FeedLinks share one Stats through a shared_ptr, and each one adds or removes only its own part
 * of the connected state. connected reads 1 while any link is up and 0 once none is. A token is
 * queued on `changed` only when that aggregate flips or when the first nonzero bytes arrive, so
 * each test drains the queue with tookToken to check that exactly one token was sent.
 */
#include "feed/stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "feed/feed_errors.h"

namespace orvane {
namespace {

// Drains the change queue and says whether a token was there.
bool tookToken(Stats& s) { return s.changed.tryReceive().has_value(); }

// b going up while a is already up, or a going down while b stays up, leaves the aggregate at 1,
// so neither queues a token; only the 0→1 and 1→0 flips do.
TEST(FeedLinkTest, ConnectedFollowsAnyLinkAndTokensOnlyOnAggregateChange) {
  ManualClock clock;
  auto stats = std::make_shared<Stats>(clock);
  FeedLink a(stats), b(stats);

  a.set(true);
  EXPECT_EQ(stats->connected.load(), 1);
  EXPECT_TRUE(tookToken(*stats));
  b.set(true);
  EXPECT_FALSE(tookToken(*stats));

  a.set(false);
  EXPECT_EQ(stats->connected.load(), 1);
  EXPECT_FALSE(tookToken(*stats));
  b.set(false);
  EXPECT_EQ(stats->connected.load(), 0);
  EXPECT_TRUE(tookToken(*stats));
  EXPECT_FALSE(tookToken(*stats));
}

TEST(FeedLinkTest, RepeatedStatesCountOnceAndDestructionSetsDown) {
  ManualClock clock;
  auto stats = std::make_shared<Stats>(clock);
  FeedLink a(stats);
  a.set(false);  // already down: must not push the count below zero
  {
    FeedLink b(stats);
    b.set(true);
    b.set(true);
    a.set(true);
    a.set(false);
    EXPECT_EQ(stats->connected.load(), 1);
  }
  // b's destructor takes its part down, and since a is down too, the aggregate falls to 0.
  EXPECT_EQ(stats->connected.load(), 0);
  a.set(true);  // the count is exact again: one link makes it connected
  EXPECT_EQ(stats->connected.load(), 1);

  FeedLink none(nullptr);  // a link without statistics does nothing
  none.set(true);
  none.set(false);
}

// addFed(0) does not count as the first bytes; only the first nonzero amount queues a token, and
// later amounts add to the total silently.
TEST(StatsTest, FirstBytesEverFedWakeTheHeartbeatOnce) {
  ManualClock clock;
  Stats stats(clock);
  stats.addFed(0);
  EXPECT_FALSE(tookToken(stats));
  stats.addFed(10);
  EXPECT_TRUE(tookToken(stats));
  stats.addFed(5);
  EXPECT_FALSE(tookToken(stats));
  EXPECT_EQ(stats.bytesFed.load(), 15);
}

// Four threads each add 3 bytes 10000 times, so the total must be 120000, and the first-bytes
// token must be queued exactly once even under contention.
TEST(StatsTest, ConcurrentCountingIsExactAndWakesOnce) {
  Stats stats;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) stats.addFed(3);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stats.bytesFed.load(), 4 * 10000 * 3);
  EXPECT_TRUE(tookToken(stats));
  EXPECT_FALSE(tookToken(stats));
}

// Uptime is truncated to whole seconds (90.5 s gives 90); rate is bytes since prevBytes over the
// interval, e.g. (1000-400)/(60 s-30 s) = 20; a zero prevTime or an interval that is not positive
// yields 0.
TEST(StatsTest, Snapshot) {
  ManualClock clock;
  Stats stats(clock);
  const SysTime t0 = clock.now();
  stats.addFed(1000);
  struct Case {
    const char* name;
    std::int64_t prevBytes;
    SysTime prevTime;
    SysTime now;
    std::int64_t uptime;
    double rate;
  } cases[] = {
      {"first snapshot has no rate", 0, kZeroTime, t0 + 90500ms, 90, 0},
      {"rate over the interval", 400, t0 + 30s, t0 + 60s, 60, 20},
      {"interval not positive", 400, t0 + 60s, t0 + 60s, 60, 0},
      {"previous time after now", 400, t0 + 70s, t0 + 60s, 60, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = stats.snapshot(c.prevBytes, c.prevTime, c.now);
    EXPECT_EQ(s.bytesFed, 1000);
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.uptimeSeconds, c.uptime);
    EXPECT_DOUBLE_EQ(s.rate, c.rate);
  }
  // A no-op deleter lets the link point at the stack Stats without owning it; l is declared after
  // stats, so it is destroyed first.
  FeedLink l(std::shared_ptr<Stats>(&stats, [](Stats*) {}));
  l.set(true);
  EXPECT_TRUE(stats.snapshot(0, kZeroTime, t0).connected);
}

TEST(FeedErrorsTest, LabelsChooseTheSlot) {
  ManualClock clock;
  noteFeedError("orvane", Error{}, clock);  // no error: nothing recorded
  const auto before = lastFeedErrors();

  // The "vdl2" label fills only vdl2Error, so the feed slot and its time stay as they were.
  noteFeedError("vdl2", errorf("relay write failed"), clock);
  auto v = lastFeedErrors();
  EXPECT_EQ(v.vdl2Error, "relay write failed");
  EXPECT_EQ(v.feedError, before.feedError);
  EXPECT_EQ(v.feedErrorAt, before.feedErrorAt);

  // Advancing the clock shows that feedErrorAt takes the time of the note, while the vdl2 slot
  // keeps its earlier text.
  clock.advance(5s);
  noteFeedError("orvane", errorf("connection reset by peer"), clock);
  v = lastFeedErrors();
  EXPECT_EQ(v.feedError, "connection reset by peer");
  EXPECT_EQ(v.feedErrorAt, clock.now());
  EXPECT_EQ(v.vdl2Error, "relay write failed");
}

}  // namespace
}  // namespace orvane
