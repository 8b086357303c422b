/*
 * Tests agDecide phase by phase (ramp, steady nightly, pinned and emergency), then agNightlyDue
 * and the gain-table helpers. makeState builds an agState from a StateSetup whose defaults are
 * ramp mode, 43.9 dB, 3 % clipping over 10000 messages, 10 min kept and 5 h of daytime data, and a
 * row's `extra` hook adjusts anything after that. check runs one decision and asserts both the
 * returned decision and what agDecide may change in the state: mode, Last and History, but never
 * the gain or Pending. ZoneScope pins TZ because the nightly time and the day share depend on
 * local time.
 */
#include "gain/autogain_decide.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gain/gain_table.h"

// The rows name only the fields that differ from a setup's defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvane {
namespace {

// Local time decides the nightly evaluation and the day share: pin the zone for the test's life.
class ZoneScope {
 public:
  // The previous TZ is kept only if one was set; tzset makes the C library's local-time calls see
  // the new zone.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    // An empty old_ stands for "TZ was not set", so it is removed again instead of being set to an
    // empty string.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// The text must parse; the tests pass only fixed, valid stamps.
SysTime at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// A state at a gain with an accumulation of the given clip share.
struct StateSetup {
  std::string mode = "ramp";
  double gain = 43.9;
  double clipPct = 3;
  std::int64_t msgs = 10000;
  Duration kept = 10min;
  Duration day = 5h;
  std::string lastDir;
  int inband = 0;
  std::function<void(agState&, SysTime)> extra;
};

// The clipped count comes from the share, e.g. 10000 msgs at 3 % gives 300. The gain snaps to the
// nearest table entry. Ramp.LastEval 5 min ago puts the default just past the evaluation interval,
// since 4 min is too early. extra runs last, so it can override any field.
agState makeState(const StateSetup& c, SysTime now) {
  agState s;
  s.Mode = c.mode;
  s.Idx = nearestGainIndex(c.gain);
  s.Gain = kGainTable[static_cast<size_t>(s.Idx)];
  s.Since = now - 3h;
  s.Ramp.Started = now - 30min;
  s.Ramp.LastEval = now - 5min;
  s.Ramp.LastDir = c.lastDir;
  s.Ramp.Inband = c.inband;
  s.Acc.Msgs = c.msgs;
  s.Acc.Clip = static_cast<double>(c.msgs) * c.clipPct / 100;
  s.Acc.KeptS = std::chrono::duration<double>(c.kept).count();
  s.Acc.DayS = std::chrono::duration<double>(c.day).count();
  if (c.extra) c.extra(s, now);
  return s;
}

// A per-gain record measured recently, at `rate` messages a second over 10 minutes.
void measured(agState& s, SysTime now, double gain, double rate) {
  // Records are keyed by the gain's text form; at 200/s over 600 s this stores 120000 messages.
  agGainRec& r = s.PerGain[agGainArg(gain)];
  r.KeptS = 600;
  r.Msgs = static_cast<std::int64_t>(rate * 600);
  r.Windows = 20;
  r.Updated = now - 10min;
}

// Recent windows of 1000 messages each, `clip` of them clipped by many aircraft.
void recentClipping(agState& s, SysTime now, std::int64_t clip) {
  agWindow w;
  w.End = now - 1min;
  w.Dur = 30s;
  w.Msgs = 1000;
  // Bin 250 holds the clipped messages, and TopIcaoClip keeps one aircraft at a tenth of them, so
  // the clipping is spread over many aircraft.
  w.Hist[250] = clip;
  w.TopIcaoClip = clip / 10;
  s.recent.push_back(w);
}

struct Expect {
  std::string phase, action, reason, guardPrefix;
  double to;
  std::string modeAfter;
};

struct Row {
  const char* name;
  StateSetup setup;
  Expect want;
};

// The target is compared by its text form, so 42.1 matches the table's value. The guard must start
// with the expected prefix, and an empty prefix demands an empty guard. Only an up or down adds a
// History record.
void check(const Row& row, SysTime now, const agParams& p) {
  SCOPED_TRACE(row.name);
  agState s = makeState(row.setup, now);
  const double gainBefore = s.Gain;
  const size_t historyBefore = s.History.size();
  const auto d = agDecide(s, now, p);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Phase, row.want.phase);
  EXPECT_EQ(d->Action, row.want.action);
  EXPECT_EQ(d->Reason, row.want.reason);
  EXPECT_TRUE(d->Guard.starts_with(row.want.guardPrefix)) << d->Guard;
  if (row.want.guardPrefix.empty()) {
    EXPECT_EQ(d->Guard, "");
  }
  EXPECT_EQ(agGainArg(d->To), agGainArg(row.want.to));
  EXPECT_EQ(d->From, gainBefore);
  EXPECT_EQ(s.Mode, row.want.modeAfter);
  // Applying is the manager's job.
  EXPECT_EQ(s.Gain, gainBefore);
  EXPECT_FALSE(s.Pending);
  ASSERT_TRUE(s.Last);
  EXPECT_EQ(s.Last->Reason, d->Reason);
  const bool move = d->Action == "up" || d->Action == "down";
  EXPECT_EQ(s.History.size(), historyBefore + (move ? 1 : 0));
}

TEST(AgDecide, RampRows) {
  ZoneScope utc("UTC");
  const agParams p;
  const SysTime now = at("2026-03-10T12:00:00Z");
  auto overloaded = [](agState& s, SysTime t) { measured(s, t, 38.6, 200); };  // now 1000/600 s
  auto upWorse = [](agState& s, SysTime t) { measured(s, t, 44.5, 10); };       // now ~16.7/s
  // Worked numbers: 25 % clipping steps two entries (43.9→42.1) and 8 % steps one (43.4). In the
  // overload row, 1000 msgs over 600 s is 1.7/s, below 25 % of 200/s, so it steps down. In the
  // blocked row, 44.5 dB gave 10/s against 10000/600 s = 16.7/s now.
  const std::vector<Row> rows = {
      {"clip below low steps up", {.clipPct = 0.1}, {"ramp", "up", "clip_low", "", 44.5, "ramp"}},
      {"clip 8% steps down one", {.clipPct = 8}, {"ramp", "down", "clip_high", "", 43.4, "ramp"}},
      {"clip 25% steps down two", {.clipPct = 25}, {"ramp", "down", "clip_high", "", 42.1, "ramp"}},
      {"another gain heard four times more",
       {.clipPct = 3, .msgs = 1000, .extra = overloaded},
       {"ramp", "down", "overload_guard", "rate 1.7/s < 25% of 200.0/s at 38.6 dB", 42.1, "ramp"}},
      {"down wanted at the floor", {.gain = 20.7, .clipPct = 8}, {"ramp", "hold", "at_floor", "", 20.7, "ramp"}},
      {"second hold at the floor ends the ramp",
       {.gain = 20.7, .clipPct = 8, .inband = 1},
       {"ramp", "hold", "at_floor", "", 20.7, "steady"}},
      {"up wanted at the ceiling", {.gain = 49.6, .clipPct = 0.1}, {"ramp", "hold", "at_ceiling", "", 49.6, "steady"}},
      {"up blocked by a worse record",
       {.clipPct = 0.1, .extra = upWorse},
       {"ramp", "hold", "overload_guard", "44.5 dB gave 10.0/s < 16.7/s now", 43.9, "steady"}},
      {"up after a down is a reversal",
       {.clipPct = 0.1, .lastDir = "-"},
       {"ramp", "hold", "inband", "reversal", 43.9, "steady"}},
      {"down after an up is taken and ends the ramp",
       {.clipPct = 8, .lastDir = "+"},
       {"ramp", "down", "clip_high", "", 43.4, "steady"}},
      {"first in-band evaluation", {.clipPct = 3}, {"ramp", "hold", "inband", "", 43.9, "ramp"}},
      {"second in-band evaluation ends the ramp", {.clipPct = 3, .inband = 1}, {"ramp", "hold", "inband", "", 43.9, "steady"}},
      {"35 min without enough data pauses",
       {.msgs = 100, .kept = 1min, .extra = [](agState& s, SysTime t) { s.Ramp.LastEval = t - 35min; }},
       {"ramp", "skip", "low_traffic", "", 43.9, "ramp"}},
  };
  for (const auto& row : rows) check(row, now, p);
}

TEST(AgDecide, RampWaitsAndPauses) {
  ZoneScope utc("UTC");
  const agParams p;
  const SysTime now = at("2026-03-10T12:00:00Z");
  // Less than the evaluation interval since the last one.
  agState early = makeState({.clipPct = 25}, now);
  // 4 min since the last evaluation is under the interval, so no decision even at 25 % clipping.
  early.Ramp.LastEval = now - 4min;
  EXPECT_FALSE(agDecide(early, now, p));

  // Too little new data but not yet 35 min: wait, and the last evaluation stays where it was.
  agState thin = makeState({.msgs = 100, .kept = 1min}, now);
  thin.Ramp.LastEval = now - 20min;
  EXPECT_FALSE(agDecide(thin, now, p));
  // Waiting for data must not move LastEval, or the 35-minute low-traffic limit would never be
  // reached.
  EXPECT_EQ(thin.Ramp.LastEval, now - 20min);

  // The low-traffic pause: an hour without evaluation, which does not count toward the ramp's time.
  agState quiet = makeState({.msgs = 100, .kept = 1min}, now);
  quiet.Ramp.LastEval = now - 35min;
  quiet.Ramp.Started = now - 90min;
  ASSERT_TRUE(agDecide(quiet, now, p));
  // The pause lasts one hour from now and is recorded as 3600 paused seconds.
  EXPECT_EQ(quiet.Ramp.PausedUntil, now + 1h);
  EXPECT_EQ(quiet.Ramp.PausedS, 3600);
  // Refilled to 300/10000 = 3 %, in band, so the evaluation after the pause holds.
  quiet.Acc.Msgs = 10000;
  quiet.Acc.KeptS = 600;
  quiet.Acc.Clip = 300;
  // One minute before the pause ends, nothing is decided.
  EXPECT_FALSE(agDecide(quiet, now + 59min, p));
  // 2 h 30 min after the start, 1 h of it paused: still ramping.
  const auto d = agDecide(quiet, now + 60min, p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Reason, "inband");
  EXPECT_EQ(quiet.Mode, "ramp");
}

TEST(AgDecide, RampEndsAfterItsTimeOrChanges) {
  ZoneScope utc("UTC");
  const agParams p;
  const SysTime now = at("2026-03-10T12:00:00Z");
  agState old = makeState({.clipPct = 8}, now);
  // A ramp started 2 h ago ends on this evaluation: the down is still decided, and the mode
  // becomes steady.
  old.Ramp.Started = now - 2h;
  ASSERT_TRUE(agDecide(old, now, p));
  EXPECT_EQ(old.Mode, "steady");

  agState busy = makeState({.clipPct = 8}, now);
  // With 11 changes made, this decision is the twelfth.
  busy.Ramp.Changes = 11;
  const auto d = agDecide(busy, now, p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Action, "down");  // the twelfth change is still made
  EXPECT_EQ(busy.Ramp.Changes, 12);
  EXPECT_EQ(busy.Mode, "steady");
}

// Local 02:30 in UTC, the nightly evaluation time with no jitter.
constexpr const char* kNight = "2026-03-10T02:30:00Z";

// Three alternating moves between 33.8 and 32.8 dB, 24 h apart; from 32.8 dB with low clipping,
// the next up would be a fourth move, which pins the gain.
void oscillated(agState& s, SysTime now) {
  auto move = [&](double from, double to, Duration ago) {
    agRecord r;
    r.TS = now - ago;
    r.Action = to > from ? "up" : "down";
    r.From = from;
    r.To = to;
    s.History.push_back(r);
  };
  move(33.8, 32.8, 72h);
  move(32.8, 33.8, 48h);
  move(33.8, 32.8, 24h);
}

TEST(AgDecide, SteadyRows) {
  ZoneScope utc("UTC");
  const agParams p;
  const SysTime now = at(kNight);
  // Each threshold row lowers one field just under its limit: 11 h 59 min kept, 3 h 59 min of
  // daytime data, or 49999 messages.
  const StateSetup night{.mode = "steady", .clipPct = 3, .msgs = 100000, .kept = 13h, .day = 5h};
  auto with = [&](auto f) {
    StateSetup s = night;
    f(s);
    return s;
  };
  const std::vector<Row> rows = {
      {"11 h 59 min of data is not enough", with([](StateSetup& s) { s.kept = 11h + 59min; }),
       {"steady", "skip", "insufficient", "", 43.9, "steady"}},
      {"under 4 h of daytime data is not enough", with([](StateSetup& s) { s.day = 3h + 59min; }),
       {"steady", "skip", "insufficient", "", 43.9, "steady"}},
      {"too few messages", with([](StateSetup& s) { s.msgs = 49999; }), {"steady", "skip", "insufficient", "", 43.9, "steady"}},
      {"clip high steps down", with([](StateSetup& s) { s.clipPct = 8; }), {"steady", "down", "clip_high", "", 43.4, "steady"}},
      {"heavy clipping is overload", with([](StateSetup& s) { s.clipPct = 30; }),
       {"steady", "down", "overload_guard", "clip 30.00% > 4x high", 43.4, "steady"}},
      {"down at the floor", with([](StateSetup& s) { s.gain = 20.7; s.clipPct = 8; }),
       {"steady", "hold", "at_floor", "", 20.7, "steady"}},
      {"clip low steps up", with([](StateSetup& s) { s.clipPct = 0.2; }), {"steady", "up", "clip_low", "", 44.5, "steady"}},
      {"up at the ceiling", with([](StateSetup& s) { s.gain = 49.6; s.clipPct = 0.2; }),
       {"steady", "hold", "at_ceiling", "", 49.6, "steady"}},
      {"up blocked", with([](StateSetup& s) {
         s.clipPct = 0.2;
         s.extra = [](agState& st, SysTime t) {
           agGainRec& r = st.PerGain["44.5"];
           r.KeptS = 13 * 3600;
           // Now: 100000/13 h = 2.1/s; the record gave 10000/13 h = 0.2/s. A record 72 h old still
           // blocks the up.
           r.Msgs = 10000;  // far below the 100000 in 13 h now
           r.Updated = t - 72h;
         };
       }),
       {"steady", "hold", "overload_guard", "44.5 dB gave 0.2/s < 2.1/s now", 43.9, "steady"}},
      {"a fourth move completes an oscillation", with([](StateSetup& s) {
         s.gain = 32.8;
         s.clipPct = 0.2;
         s.extra = oscillated;
       }),
       {"steady", "hold", "osc_pin", "", 32.8, "pinned"}},
      {"in band", night, {"steady", "hold", "inband", "", 43.9, "steady"}},
  };
  for (const auto& row : rows) check(row, now, p);
}

TEST(AgDecide, SteadyKeepsOrClearsTheAccumulation) {
  ZoneScope utc("UTC");
  const agParams p;
  const SysTime now = at(kNight);
  // Only 11 h kept: insufficient data.
  agState thin = makeState({.mode = "steady", .msgs = 100000, .kept = 11h, .day = 5h}, now);
  ASSERT_TRUE(agDecide(thin, now, p));
  EXPECT_EQ(thin.Acc.Msgs, 100000);  // kept for the next night

  agState held = makeState({.mode = "steady", .msgs = 100000, .kept = 13h, .day = 5h}, now);
  ASSERT_TRUE(agDecide(held, now, p));
  EXPECT_EQ(held.Acc.Msgs, 0);  // a fresh day begins

  agState moved = makeState({.mode = "steady", .clipPct = 8, .msgs = 100000, .kept = 13h, .day = 5h}, now);
  ASSERT_TRUE(agDecide(moved, now, p));
  EXPECT_EQ(moved.Acc.Msgs, 100000);  // cleared once the change is verified

  // Outside the nightly window nothing is decided.
  agState day = makeState({.mode = "steady", .clipPct = 8, .msgs = 100000, .kept = 13h, .day = 5h}, now);
  // One minute before 02:30 and two hours after it are both outside the nightly window.
  EXPECT_FALSE(agDecide(day, now - 1min, p));
  EXPECT_FALSE(agDecide(day, now + 2h, p));
}

TEST(AgDecide, PinHoldsNightlyAndEndsAfterFourteenDays) {
  ZoneScope utc("UTC");
  const agParams p;
  const SysTime now = at(kNight);
  agState s = makeState({.mode = "steady", .gain = 32.8, .clipPct = 0.2, .msgs = 100000, .kept = 13h, .day = 5h,
                         .extra = oscillated},
                        now);
  ASSERT_TRUE(agDecide(s, now, p));
  ASSERT_EQ(s.Mode, "pinned");
  // The pin lasts 336 h, i.e. 14 days.
  EXPECT_EQ(s.PinUntil, now + 336h);

  // Every night of the pin: a hold, nothing else.
  const auto d = agDecide(s, now + 24h, p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Phase, "steady");
  EXPECT_EQ(d->Action, "hold");
  EXPECT_EQ(d->Reason, "osc_pin");
  // One hour later the same night was already evaluated, so nothing is decided.
  EXPECT_FALSE(agDecide(s, now + 25h, p));

  // The first decision after the pin is a steady one again.
  s.Acc.Msgs = 100000;
  s.Acc.Clip = 3000;
  s.Acc.KeptS = 13 * 3600;
  s.Acc.DayS = 5 * 3600;
  // After 15 days the pin is over: an in-band hold returns to steady mode and clears PinUntil.
  const auto after = agDecide(s, now + 15 * 24h, p);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Reason, "inband");
  EXPECT_EQ(s.Mode, "steady");
  EXPECT_FALSE(s.PinUntil);
}

TEST(AgDecide, EmergencyNeedsHalfAnHourAndSixHoursBetweenSteps) {
  ZoneScope utc("UTC");
  const agParams p;
  SysTime now = at("2026-03-10T12:00:00Z");
  agState s = makeState({.mode = "steady", .clipPct = 3}, now);
  auto windowAt = [&](SysTime t) {
    s.recent.clear();
    recentClipping(s, t, 300);  // 30 % over 1000 messages
  };
  windowAt(now);
  // The first window over the threshold only records SuspectSince; a step needs 30 min of it.
  EXPECT_FALSE(agDecide(s, now, p));
  EXPECT_EQ(s.SuspectSince, now);
  windowAt(now + 29min);
  EXPECT_FALSE(agDecide(s, now + 29min, p));
  windowAt(now + 30min);
  auto d = agDecide(s, now + 30min, p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Phase, "emergency");
  EXPECT_EQ(d->Action, "down");
  EXPECT_EQ(d->Reason, "overload_guard");
  EXPECT_EQ(d->Guard, "recent clip 30.00% for 30m0s");
  EXPECT_EQ(agGainArg(d->To), "43.4");

  // Still clipping: a fresh half hour starts, and the second step waits for six hours.
  now += 30min;
  // t runs 30s, 30m30s, … up to 5h30m30s, all within six hours of the first step, so none may step
  // again.
  for (Duration t = 30s; t <= 6h; t += 30min) {
    windowAt(now + t);
    ASSERT_FALSE(agDecide(s, now + t, p)) << formatRFC3339(now + t);
  }
  windowAt(now + 6h + 30s);
  EXPECT_TRUE(agDecide(s, now + 6h + 30s, p));

  // Below the message minimum or the clip threshold the suspicion ends.
  agState calm = makeState({.mode = "steady"}, now);
  calm.SuspectSince = now - 1h;
  recentClipping(calm, now, 100);  // 10 %
  EXPECT_FALSE(agDecide(calm, now, p));
  EXPECT_TRUE(isZero(calm.SuspectSince));

  // At the floor the emergency holds.
  agState low = makeState({.mode = "steady", .gain = 20.7}, now);
  low.SuspectSince = now - 31min;
  recentClipping(low, now, 300);
  d = agDecide(low, now, p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Action, "hold");
  EXPECT_EQ(d->Reason, "at_floor");
}

TEST(AgDecide, PendingChangeDecidesNothing) {
  const agParams p;
  const SysTime now = at("2026-03-10T12:00:00Z");
  agState s = makeState({.clipPct = 25}, now);
  s.Pending = agPending{43.9, 42.1, now, 1};
  EXPECT_FALSE(agDecide(s, now, p));
}

// Every day has exactly one nightly evaluation, also the days the clocks change and when the clock
// is set back after one.
TEST(AgNightly, OncePerDayAcrossDaylightSavingAndClockSetBack) {
  // Each 72 h span from these start times covers a daylight-saving change in Berlin. JitterS 0
  // fixes the time at 02:30 local, and writing LastNightly acts like the caller recording an
  // evaluation.
  ZoneScope berlin("Europe/Berlin");
  agParams p;
  agState s;
  s.JitterS = 0;
  for (const char* startText : {"2026-03-28T12:00:00Z", "2026-10-24T12:00:00Z"}) {
    SCOPED_TRACE(startText);
    const SysTime start = at(startText);
    s.LastNightly = kZeroTime;
    std::vector<SysTime> evals;
    for (SysTime t = start; t < start + 72h; t += 30s) {
      if (agNightlyDue(s, t, p)) {
        s.LastNightly = t;
        evals.push_back(t);
      }
    }
    ASSERT_EQ(evals.size(), 3u);
    for (SysTime e : evals) {
      // Converts the evaluation time to local time in the pinned zone.
      const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(e));
      std::tm tm{};
      localtime_r(&tt, &tm);
      // 02:30 local, or 03:30 on the night 02:00-03:00 does not exist.
      EXPECT_EQ(tm.tm_min, 30);
      EXPECT_TRUE(tm.tm_hour == 2 || tm.tm_hour == 3) << tm.tm_hour;
    }
    // The clock set back an hour after an evaluation: no second one that night.
    const SysTime last = evals.back();
    for (SysTime t = last - 1h; t < last + 2h; t += 30s) EXPECT_FALSE(agNightlyDue(s, t, p));
  }
}

TEST(GainTable, HelpersOverTheTable) {
  struct Case {
    double g;
    int nearest;
  };
  // Out-of-range values clamp to the ends (indices 0 and 28), and 44.2 is nearer 43.9 (index 25)
  // than 44.5.
  for (const auto& c : std::vector<Case>{{43.9, 25}, {0, 0}, {60, 28}, {-5, 0}, {1.15, 1}, {38.0, 21}, {44.2, 25}}) {
    EXPECT_EQ(nearestGainIndex(c.g), c.nearest) << c.g;
  }
  EXPECT_EQ(floorGainIndex(20.7), 12);
  EXPECT_EQ(floorGainIndex(20.66), 12);  // within the 0.05 slack
  EXPECT_EQ(floorGainIndex(60), 28);
  // The ceiling is the highest entry not above 40, i.e. 38.6 at index 21, and -1 gives index 0.
  EXPECT_EQ(ceilingGainIndex(40), 21);
  EXPECT_EQ(ceilingGainIndex(-1), 0);
  // Floor above ceiling: the ceiling wins.
  EXPECT_EQ(clampGainIndex(0, 44.0, 44.2), 25);
  // Index 28 is pulled down to the same ceiling entry, 25.
  EXPECT_EQ(clampGainIndex(28, 44.0, 44.2), 25);
  EXPECT_EQ(agGainArg(0), "0.0");
  EXPECT_EQ(agGainArg(43.9), "43.9");
}

}  // namespace
}  // namespace orvane
