/*
 * Tests how the control plane reacts to throttling. parseRetryAfter turns a Retry-After header
 * into a wait; throttleSignal decides which request outcomes count as throttling; ControlBackoff
 * keeps a level and a deadline for each endpoint on an injected clock. The bucket tests use
 * ManualClock and an identity jitter, so the delays are exact. Each throttled reply doubles a 30 s
 * base up to 600 s, and a larger Retry-After wins up to 1800 s. A success clears the level and the
 * wait; other failures leave both as they are.
 */
#include "control/control_backoff.h"

#include <gtest/gtest.h>

#include "control/http_client.h"
#include "emu/control_plane.h"
#include "util/format.h"

namespace orvane {
namespace {

// A fixed now turns the date forms of Retry-After into exact second counts.
const SysTime kNow = SysTime{std::chrono::seconds(1'767'225'600)};  // 2026-01-01T00:00:00Z

TEST(ParseRetryAfter, SecondsAndTheThreeDateForms) {
  struct Case {
    std::string value;
    Duration want;
  };
  // Blank, negative, fractional, non-numeric and overflowing values all give 0, as do past,
  // present or invalid dates. A future date gives its distance from kNow.
  const Case cases[] = {
      {"", 0s},
      {"   ", 0s},
      {"45", 45s},
      {" 45\t", 45s},
      {"0", 0s},
      {"-5", 0s},
      {"4.5", 0s},
      {"soon", 0s},
      {"99999999999999999999", 0s},  // does not fit: unparsable
      {emu::imfFixdate(kNow + 45s), 45s},
      {emu::rfc850Date(kNow + 90s), 90s},
      {emu::asctimeDate(kNow + 120s), 120s},
      {emu::imfFixdate(kNow - 10s), 0s},
      {emu::imfFixdate(kNow), 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Sun, 32 Nov 2026 08:49:37 GMT", 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value, kNow), c.want) << quote(c.value);
  }
  // The literal forms as servers send them, so the test does not only agree with its own formatter.
  const SysTime before = SysTime{std::chrono::seconds(784111777)} - 60s;  // 1994-11-06T08:49:37Z - 1m
  // The same instant in its three header forms; each lies 60 s after before.
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:37 GMT", before), 60s);
  EXPECT_EQ(parseRetryAfter("Sunday, 06-Nov-94 08:49:37 GMT", before), 60s);
  EXPECT_EQ(parseRetryAfter("Sun Nov  6 08:49:37 1994", before), 60s);
}

TEST(ParseRetryAfter, HugeSecondsDoNotOverflow) {
  // A large value that fits comes back large and is not wrapped or zeroed. The 1800 s cap belongs
  // to the bucket, not to the parser.
  EXPECT_GT(parseRetryAfter("9000000000000", kNow), 1800s);
}

TEST(ThrottleSignal, WhichOutcomesSlowUsDown) {
  struct Case {
    const char* name;
    Error err;
    bool throttled;
    Duration retryAfter;
  };
  // Only 429, 502, 503, 504, a deadline and an HttpTimeout count as throttling, and Retry-After is
  // kept only for those: the 500 with 45 s gives 0. Wrapping keeps the status visible, while
  // cancellation and refused connections do not throttle.
  const Case cases[] = {
      {"success", Error{}, false, 0s},
      {"429", makeHttpStatusError("u", 429, "", 7s), true, 7s},
      {"502", makeHttpStatusError("u", 502, "", 0s), true, 0s},
      {"503", makeHttpStatusError("u", 503, "", 45s), true, 45s},
      {"504", makeHttpStatusError("u", 504, "", 0s), true, 0s},
      {"500", makeHttpStatusError("u", 500, "", 45s), false, 0s},
      {"401", makeHttpStatusError("u", 401, "", 0s), false, 0s},
      {"410", makeHttpStatusError("u", 410, "", 0s), false, 0s},
      {"wrapped 503", wrap(makeHttpStatusError("u", 503, "", 3s), "telemetry"), true, 3s},
      {"deadline", wrap(errDeadlineExceeded(), "Post \"u\""), true, 0s},
      {"canceled", wrap(errCanceled(), "Post \"u\""), false, 0s},
      {"network time-out", Error::make("Post \"u\": timed out", Error{}, std::make_shared<HttpTimeout>()), true, 0s},
      {"refused", Error::make("Post \"u\": connection refused"), false, 0s},
      {"backoff refusal", makeBackoffError(30s), false, 0s},
  };
  for (const auto& c : cases) {
    Throttle t = throttleSignal(c.err);
    EXPECT_EQ(t.throttled, c.throttled) << c.name;
    EXPECT_EQ(t.retryAfter, c.retryAfter) << c.name;
  }
}

TEST(BackoffError, MessageCutsToWholeSeconds) {
  // The remaining time is cut to whole seconds: 45.7 s shows as 45s, 90.5 s as 1m30s and 0.4 s as
  // 0s. asBackoff still finds the error through wrap.
  EXPECT_EQ(makeBackoffError(45700ms).message(), "control plane backoff (45s left)");
  EXPECT_EQ(makeBackoffError(90500ms).message(), "control plane backoff (1m30s left)");
  EXPECT_EQ(makeBackoffError(400ms).message(), "control plane backoff (0s left)");
  ASSERT_NE(asBackoff(wrap(makeBackoffError(5s), "x")), nullptr);
  EXPECT_EQ(asBackoff(makeBackoffError(5s))->remaining, 5s);
}

TEST(DefaultJitter, StaysBetweenHalfAndWhole) {
  // Zero and a single tick are returned unchanged.
  EXPECT_EQ(defaultJitter(0s), 0s);
  EXPECT_EQ(defaultJitter(Duration{1}), Duration{1});
  bool low = false, high = false;
  // Every draw must land in [15 s, 30 s]. Over 2000 draws at least one must fall below 20 s and
  // one above 25 s, so the spread covers the range.
  for (int i = 0; i < 2000; ++i) {
    Duration j = defaultJitter(30s);
    ASSERT_GE(j, 15s);
    ASSERT_LE(j, 30s);
    low = low || j < 20s;
    high = high || j > 25s;
  }
  EXPECT_TRUE(low && high) << "jitter does not spread over its range";
}

Error throttled(Duration retryAfter = 0s) { return makeHttpStatusError("u", 503, "busy", retryAfter); }

class BucketTest : public ::testing::Test {
 protected:
  ManualClock clock;
  // Identity jitter makes observe return the bare base.
  ControlBackoff bucket{clock, [](Duration d) { return d; }};
};

TEST_F(BucketTest, ThrottledRepliesDoubleTheBaseUpToTenMinutes) {
  // Level n waits 30 s·2^(n−1): 30, 60, 120, 240, 480, then 960 capped to 600.
  const Duration want[] = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(bucket.observe(throttled()), want[i]) << "level " << i + 1;
    EXPECT_EQ(bucket.level(), static_cast<int>(i + 1));
  }
}

TEST_F(BucketTest, RetryAfterWinsOverTheBaseUpToItsCap) {
  struct Case {
    Duration retryAfter;
    Duration want;
  };
  // 120 s beats the 30 s base; 7200 s is capped to 1800 s; 10 s is below the base, so the base is
  // used.
  const Case cases[] = {{120s, 120s}, {7200s, 1800s}, {10s, 30s}};
  for (const auto& c : cases) {
    // A fresh bucket per case keeps each one at level 1.
    ControlBackoff b(clock, [](Duration d) { return d; });
    EXPECT_EQ(b.observe(throttled(c.retryAfter)), c.want) << formatDuration(c.retryAfter);
    EXPECT_EQ(b.remaining(), c.want);
  }
}

TEST_F(BucketTest, JitterAppliesToTheBaseOnly) {
  ControlBackoff halved(clock, [](Duration d) { return d / 2; });
  // A 429 whose Retry-After date has passed parses to 0: the jittered base alone.
  Duration ra = parseRetryAfter(emu::imfFixdate(clock.now() - 5s), clock.now());
  // The first base of 30 s is halved to 15 s.
  EXPECT_EQ(halved.observe(makeHttpStatusError("u", 429, "", ra)), 15s);
  EXPECT_EQ(halved.observe(throttled(40s)), 40s);  // base 60 halved to 30, Retry-After 40
}

TEST_F(BucketTest, RemainingCountsDownOnTheClock) {
  EXPECT_EQ(bucket.remaining(), 0s);
  bucket.observe(throttled(45s));
  EXPECT_EQ(bucket.remaining(), 45s);
  clock.advance(44s);
  EXPECT_EQ(bucket.remaining(), 1s);
  clock.advance(1s);
  EXPECT_EQ(bucket.remaining(), 0s);
  EXPECT_EQ(bucket.level(), 1) << "an expired wait keeps the level (armed)";
}

// After three throttles an hour passes, so the waits have run out but the level is still 3. A 500,
// a refused connection and a backoff refusal each return 0 and leave that level; only a success
// resets it to 0.
TEST_F(BucketTest, OtherFailuresNeitherRaiseNorReset) {
  for (int i = 0; i < 3; ++i) bucket.observe(throttled());
  clock.advance(1h);
  EXPECT_EQ(bucket.observe(makeHttpStatusError("u", 500, "", 0s)), 0s);
  EXPECT_EQ(bucket.observe(Error::make("connection refused")), 0s);
  EXPECT_EQ(bucket.observe(makeBackoffError(3s)), 0s);
  EXPECT_EQ(bucket.level(), 3);
  EXPECT_EQ(bucket.observe(Error{}), 0s);
  EXPECT_EQ(bucket.level(), 0);
  EXPECT_EQ(bucket.observe(throttled()), 30s) << "after a success the base starts over";
}

TEST_F(BucketTest, SuccessClearsTheWait) {
  bucket.observe(throttled(600s));
  EXPECT_GT(bucket.remaining(), 0s);
  bucket.observe(Error{});
  EXPECT_EQ(bucket.remaining(), 0s);
}

TEST_F(BucketTest, ALaterShorterDelayDoesNotShortenTheWait) {
  bucket.observe(throttled(1800s));
  clock.advance(10s);
  // The deadline keeps the later of the two: 1800 s − 10 s = 1790 s left, not 60 s.
  bucket.observe(throttled());  // level 2: 60 s from now, earlier than the wait already set
  EXPECT_EQ(bucket.remaining(), 1790s);
}

TEST(ControlBackoffSet, OneBucketPerEndpointKeptForGood) {
  ManualClock clock;
  auto set = newControlBackoff(clock, [](Duration d) { return d; });
  // get hands back the same bucket on every call, and an endpoint never asked for before starts
  // with no wait.
  ControlBackoff& t = set->get("telemetry");
  EXPECT_EQ(&set->get("telemetry"), &t);
  t.observe(throttled());
  EXPECT_EQ(set->get("telemetry").remaining(), 30s);
  EXPECT_EQ(set->get("station").remaining(), 0s);
}

TEST(ControlBackoffSet, ProcessWideSetCanBeReplaced) {
  ManualClock clock;
  auto mine = newControlBackoff(clock);
  // replaceControlBackoff returns the set it replaced. Putting the old one back keeps later tests
  // on the process-wide set.
  auto old = replaceControlBackoff(mine);
  EXPECT_EQ(controlBackoff(), mine);
  EXPECT_EQ(replaceControlBackoff(old), mine);
  EXPECT_EQ(controlBackoff(), old);
}

}  // namespace
}  // namespace orvane
