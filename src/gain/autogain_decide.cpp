/*
 * Picks autogain's next move for one receiver from its accumulated counts. agDecide routes by
 * mode. Ramp evaluates every RampEval, steps one or two table entries until the clipped share is
 * in band, then switches to steady. Steady acts once a night, and between nights only through
 * agEmergency. Pinned waits out PinUntil. Both phases use overloadSuspect and upBlocked, which
 * compare message rates across gains through comparable, and steady moves also pass through
 * agOscCheck. Every outcome goes through Decider::record.
 */
#include "gain/autogain_decide.h"

#include <algorithm>

#include <cmath>
#include <vector>

#include "gain/gain_table.h"
#include "util/format.h"

namespace orvane {

namespace {

double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

void goSteady(agState& s) {
  s.Mode = "steady";
  // Clearing SuspectSince restarts any emergency count from scratch in the new mode.
  s.SuspectSince = kZeroTime;
}

// The shared helpers of one decision.
struct Decider {
  agState& s;
  SysTime now;
  const agParams& p;

  // The record takes the current gain as From along with the accumulation's figures, and it
  // becomes s.Last. Only up and down records enter History, which is trimmed to the newest
  // kAgHistoryMax.
  agRecord record(const char* phase, const char* action, const char* reason, std::string guard, double to) {
    agRecord r;
    r.TS = now;
    r.Phase = phase;
    r.Action = action;
    r.From = s.Gain;
    r.To = to;
    r.Reason = reason;
    r.Pct = roundTo(agClipPct(s.Acc), 2);
    r.Strong = s.Acc.Msgs > 0 ? roundTo(static_cast<double>(s.Acc.Strong) * 100 / static_cast<double>(s.Acc.Msgs), 1) : 0;
    r.Msgs = s.Acc.Msgs;
    r.KeptH = roundTo(s.Acc.KeptS / 3600, 2);
    r.Guard = std::move(guard);
    s.Last = r;
    if (r.Action == "up" || r.Action == "down") {
      s.History.push_back(r);
      if (s.History.size() > kAgHistoryMax) s.History.erase(s.History.begin(), s.History.end() - kAgHistoryMax);
    }
    return r;
  }

  // (moves, gain) of a step of n along the table within the floor and ceiling.
  std::pair<bool, double> step(int n) const {
    // moves is false when clamping leaves the index unchanged, for example a step of +1 at the
    // ceiling.
    const int idx = clampGainIndex(s.Idx + n, p.MinGain, p.MaxGain);
    return {idx != s.Idx, kGainTable[static_cast<size_t>(idx)]};
  }
};

}  // namespace

double agRate(std::int64_t msgs, double keptS) { return keptS > 0 ? static_cast<double>(msgs) / keptS : 0; }

// For example, Clip 6 of Msgs 1200 gives 0.5.
double agClipPct(const agAcc& a) { return a.Msgs > 0 ? a.Clip * 100 / static_cast<double>(a.Msgs) : 0; }

bool comparable(const agGainRec* rec, const agState& s, SysTime now, const agParams& p) {
  if (rec == nullptr) return false;
  const double minData = secondsOf(p.RampMinData);
  const double steadyKept = secondsOf(p.SteadyMinKept);
  if (rec->Msgs < p.RampMinMsgs || rec->KeptS < minData) return false;
  // Comparable means either a recent reference while the current accumulation is still shorter
  // than SteadyMinKept, or both the record and the accumulation at least that long.
  const bool recentRef = sinceTime(now, rec->Updated) <= p.RecentRefMaxAge && s.Acc.KeptS < steadyKept;
  const bool bothLong = rec->KeptS >= steadyKept && s.Acc.KeptS >= steadyKept;
  return recentRef || bothLong;
}

agGuard overloadSuspect(const agState& s, SysTime now, bool checkClip, const agParams& p) {
  // Rates are compared only once the current accumulation has RampMinData of kept time.
  if (s.Acc.KeptS >= secondsOf(p.RampMinData)) {
    const double cur = agRate(s.Acc.Msgs, s.Acc.KeptS);
    const std::string current = agGainArg(s.Gain);
    double best = 0;
    std::string bestGain;
    for (const auto& [g, rec] : s.PerGain) {
      // The current gain's own record is skipped; best is the highest rate among other comparable
      // gains.
      if (g == current || !comparable(&rec, s, now, p)) continue;
      const double r = agRate(rec.Msgs, rec.KeptS);
      if (r > best) {
        best = r;
        bestGain = g;
      }
    }
    // For example, with OverloadRateFrac 0.7 and a best of 10/s at another gain, a current 6/s
    // fires and 8/s does not.
    if (best > 0 && cur < p.OverloadRateFrac * best) {
      return {true, fmt::format("rate {:.1f}/s < {:.0f}% of {:.1f}/s at {} dB", cur, 100 * p.OverloadRateFrac, best,
                                bestGain)};
    }
  }
  const double c = agClipPct(s.Acc);
  // The clip test runs only with checkClip and is independent of the rate test.
  if (checkClip && c > p.OverloadPctMult * p.HighPct) {
    return {true, fmt::format("clip {:.2f}% > {:.0f}x high", c, p.OverloadPctMult)};
  }
  return {};
}

agGuard upBlocked(const agState& s, SysTime now, double target, const agParams& p) {
  const std::string key = agGainArg(target);
  const auto it = s.PerGain.find(key);
  if (it == s.PerGain.end() || !comparable(&it->second, s, now, p)) return {};
  const double then = agRate(it->second.Msgs, it->second.KeptS);
  const double cur = agRate(s.Acc.Msgs, s.Acc.KeptS);
  // An equal rate does not block.
  if (then >= cur) return {};
  return {true, fmt::format("{} dB gave {:.1f}/s < {:.1f}/s now", key, then, cur)};
}

bool agNightlyDue(const agState& s, SysTime now, const agParams& p) {
  // For example, SteadyAt 3 h and JitterS 600 make it due at 03:10 local. It fires within
  // SteadyWindow after that, once per day, because LastNightly then passes due.
  const SysTime due = localMidnight(now) + p.SteadyAt + std::chrono::seconds(s.JitterS);
  return now >= due && now - due < p.SteadyWindow && s.LastNightly < due;
}

std::pair<std::string, double> agOscCheck(agState& s, SysTime now, const std::string& reason, double target,
                                          const agParams& p) {
  std::vector<std::pair<double, double>> moves;
  for (const auto& r : s.History) {
    // Only up and down moves within OscWindow count, and the proposed move is appended as the
    // newest.
    if ((r.Action == "up" || r.Action == "down") && sinceTime(now, r.TS) <= p.OscWindow) moves.emplace_back(r.From, r.To);
  }
  moves.emplace_back(s.Gain, target);
  if (moves.size() >= 4) {
    const auto* m = &moves[moves.size() - 4];
    const double a = m[0].first, b = m[0].second;
    // The last four moves must go a→b, b→a, a→b, b→a. For example, history 40→42, 42→40, 40→42
    // plus a proposed 42→40 pins at 40.
    const bool osc = m[1] == std::pair{b, a} && m[2] == std::pair{a, b} && m[3] == std::pair{b, a};
    if (osc) {
      s.Mode = "pinned";
      s.PinUntil = now + p.OscPin;
      // On a proposed down, the lower gain is the target itself; on a proposed up, it is the
      // current gain.
      return {"osc_pin", std::min(a, b)};
    }
  }
  return {reason, target};
}

std::optional<agRecord> agEmergency(agState& s, SysTime now, const agParams& p) {
  std::int64_t msgs = 0;
  double clip = 0;
  for (const auto& w : s.recent) {
    // Only windows that ended in the last 10 minutes count, with their adjusted clip summed.
    if (sinceTime(now, w.End) > 10min) continue;
    msgs += w.Msgs;
    clip += adjustedClip(w, p);
  }
  // Too little traffic, or no overload, resets SuspectSince, so the overload must last
  // uninterrupted for EmergencyAfter.
  if (msgs < p.EmergencyMinMsgs) {
    s.SuspectSince = kZeroTime;
    return std::nullopt;
  }
  const double pct = clip * 100 / static_cast<double>(msgs);
  // The negated comparison also treats a NaN percentage as no overload.
  if (!(pct > p.OverloadPctMult * p.HighPct)) {
    s.SuspectSince = kZeroTime;
    return std::nullopt;
  }
  if (isZero(s.SuspectSince)) s.SuspectSince = now;
  const bool sustained = now - s.SuspectSince >= p.EmergencyAfter;
  const bool gapOk = isZero(s.LastEmergency) || sinceTime(now, s.LastEmergency) >= p.EmergencyMinGap;
  if (!sustained || !gapOk) return std::nullopt;
  Decider d{s, now, p};
  const auto [moves, to] = d.step(-1);
  const auto since = std::chrono::round<std::chrono::minutes>(now - s.SuspectSince);
  std::string text = fmt::format("recent clip {:.2f}% for {}", pct, formatDuration(since));
  // Firing resets SuspectSince and stamps LastEmergency even at the floor, so at_floor holds also
  // come at most once per EmergencyMinGap.
  s.SuspectSince = kZeroTime;
  s.LastEmergency = now;
  if (moves) return d.record("emergency", "down", "overload_guard", std::move(text), to);
  return d.record("emergency", "hold", "at_floor", std::move(text), s.Gain);
}

std::optional<agRecord> agDecideRamp(agState& s, SysTime now, const agParams& p) {
  if (now < s.Ramp.PausedUntil || sinceTime(now, s.Ramp.LastEval) < p.RampEval) return std::nullopt;
  Decider d{s, now, p};
  // New data is counted from the snapshot taken at the last evaluation.
  const double newS = s.Acc.KeptS - s.Ramp.EvalKeptS;
  const std::int64_t newMsgs = s.Acc.Msgs - s.Ramp.EvalMsgs;
  const double minData = secondsOf(p.RampMinData);
  const bool enough = newS >= minData && newMsgs >= p.RampMinMsgs;
  agGuard suspect;
  // The overload guard needs RampMinData of new time, and its clip part also needs enough new
  // messages.
  if (newS >= minData) suspect = overloadSuspect(s, now, enough, p);
  if (!enough && !suspect.fired) {
    // After RampEval plus RampExtend without enough data, the ramp pauses for RampRetry. PausedS
    // records the pause so it is not counted against RampMaxTime.
    if (sinceTime(now, s.Ramp.LastEval) >= p.RampEval + p.RampExtend) {
      s.Ramp.PausedUntil = now + p.RampRetry;
      s.Ramp.PausedS += secondsOf(p.RampRetry);
      return d.record("ramp", "skip", "low_traffic", "", s.Gain);
    }
    return std::nullopt;
  }

  s.Ramp.LastEval = now;
  s.Ramp.EvalMsgs = s.Acc.Msgs;
  s.Ramp.EvalKeptS = s.Acc.KeptS;
  const double c = agClipPct(s.Acc);

  auto stepDown = [&](int n, const char* reason, std::string guard) {
    const auto [moves, to] = d.step(-n);
    if (moves) {
      s.Ramp.Inband = 0;
      // A down right after an up means the band was crossed, so the ramp ends, though this down is
      // still made.
      if (s.Ramp.LastDir == "+") goSteady(s);
      s.Ramp.LastDir = "-";
      return d.record("ramp", "down", reason, std::move(guard), to);
    }
    s.Ramp.Inband += 1;
    // Two holds at the floor in a row end the ramp.
    if (s.Ramp.Inband > 1) goSteady(s);
    return d.record("ramp", "hold", "at_floor", std::move(guard), s.Gain);
  };

  agRecord r;
  if (suspect.fired) {
    r = stepDown(2, "overload_guard", suspect.text);
  } else if (c > p.HighPct) {
    // For example, with HighPct 2, a clip of 7% exceeds three times that and steps down two
    // entries, while 4% steps down one.
    r = stepDown(c > 3 * p.HighPct ? 2 : 1, "clip_high", "");
  } else if (c < p.LowPct) {
    const auto [moves, to] = d.step(+1);
    if (!moves) {
      goSteady(s);
      r = d.record("ramp", "hold", "at_ceiling", "", s.Gain);
    } else if (agGuard blocked = upBlocked(s, now, to, p); blocked.fired) {
      goSteady(s);
      r = d.record("ramp", "hold", "overload_guard", blocked.text, s.Gain);
    } else if (s.Ramp.LastDir == "-") {
      goSteady(s);
      r = d.record("ramp", "hold", "inband", "reversal", s.Gain);
    } else {
      s.Ramp.Inband = 0;
      s.Ramp.LastDir = "+";
      r = d.record("ramp", "up", "clip_low", "", to);
    }
  } else {
    s.Ramp.Inband += 1;
    // A second in-band evaluation in a row ends the ramp.
    if (s.Ramp.Inband > 1) goSteady(s);
    r = d.record("ramp", "hold", "inband", "", s.Gain);
  }

  if (r.Action == "up" || r.Action == "down") s.Ramp.Changes += 1;
  // (A state file may hold any number here.)
  const Duration paused = std::chrono::seconds(static_cast<long long>(std::clamp(s.Ramp.PausedS, 0.0, 1e9)));
  // The ramp ends after RampMaxChanges moves, or after RampMaxTime of unpaused time since
  // Ramp.Started.
  if (s.Mode == "ramp" && (s.Ramp.Changes >= p.RampMaxChanges || sinceTime(now, s.Ramp.Started) - paused >= p.RampMaxTime)) {
    goSteady(s);
  }
  return r;
}

std::optional<agRecord> agDecideSteady(agState& s, SysTime now, const agParams& p) {
  if (auto e = agEmergency(s, now, p)) return e;
  if (!agNightlyDue(s, now, p)) return std::nullopt;
  // Set before the data check, so a night with insufficient data still uses up that night's
  // evaluation.
  s.LastNightly = now;
  Decider d{s, now, p};
  if (s.Acc.Msgs < p.SteadyMinMsgs || s.Acc.KeptS < secondsOf(p.SteadyMinKept) ||
      s.Acc.DayS < secondsOf(p.SteadyMinDay)) {
    return d.record("steady", "skip", "insufficient", "", s.Gain);
  }
  const double c = agClipPct(s.Acc);
  const agGuard suspect = overloadSuspect(s, now, true, p);
  agRecord r;
  if (suspect.fired || c > p.HighPct) {
    const auto [moves, to] = d.step(-1);
    if (moves) {
      const auto [reason, target] = agOscCheck(s, now, suspect.fired ? "overload_guard" : "clip_high", to, p);
      r = d.record("steady", "down", reason.c_str(), suspect.text, target);
    } else {
      r = d.record("steady", "hold", "at_floor", suspect.text, s.Gain);
    }
  } else if (c < p.LowPct) {
    const auto [moves, to] = d.step(+1);
    if (!moves) {
      r = d.record("steady", "hold", "at_ceiling", "", s.Gain);
    } else if (agGuard blocked = upBlocked(s, now, to, p); blocked.fired) {
      r = d.record("steady", "hold", "overload_guard", blocked.text, s.Gain);
    } else {
      const auto [reason, target] = agOscCheck(s, now, "clip_low", to, p);
      // When agOscCheck pins on an up, its target is the current gain, so the action becomes hold.
      r = d.record("steady", target != s.Gain ? "up" : "hold", reason.c_str(), "", target);
    }
  } else {
    r = d.record("steady", "hold", "inband", "", s.Gain);
  }
  // Holds and skips empty the accumulation so the next night judges fresh data; a move leaves it
  // untouched here.
  if (r.Action != "up" && r.Action != "down") s.Acc = {};
  return r;
}

std::optional<agRecord> agDecide(agState& s, SysTime now, const agParams& p) {
  // Nothing is decided while a change awaits verification.
  if (s.Pending) return std::nullopt;
  if (s.Mode == "ramp") return agDecideRamp(s, now, p);
  // While a pin lasts, only an emergency or the nightly osc_pin hold can produce a record.
  if (s.Mode == "pinned" && s.PinUntil && now < *s.PinUntil) {
    if (auto e = agEmergency(s, now, p)) return e;
    if (agNightlyDue(s, now, p)) {
      s.LastNightly = now;
      return Decider{s, now, p}.record("steady", "hold", "osc_pin", "", s.Gain);
    }
    return std::nullopt;
  }
  // An expired pin is cleared; any mode other than ramp or an active pin continues as steady.
  if (s.Mode == "pinned") s.PinUntil.reset();
  s.Mode = "steady";
  return agDecideSteady(s, now, p);
}

}  // namespace orvane
