/*
 * Turns meter windows into one receiver's autogain state, keeps that state's bookkeeping across
 * gain changes, and converts it to and from JSON. addWindow feeds the running accumulation, the
 * current gain's record and a bounded recent list. beginApply moves the state to a new gain before
 * the change is verified, and resetAfterChange starts a fresh accumulation afterwards. newAgState
 * builds the starting state. toJson and agStateFromJson cover every field except the recent list,
 * and the reader keeps defaults for missing or wrong-typed fields.
 */
#include "gain/autogain_state.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include "gain/gain_table.h"
#include "util/strings.h"

namespace orvane {

namespace {

// Durations are summed and stored as fractional seconds.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

Json timeJson(SysTime t) { return formatRFC3339Nano(t); }

// A missing, non-string or unparseable value yields kZeroTime.
SysTime getTime(const Json& obj, std::string_view key) {
  if (auto s = getString(obj, key)) {
    if (auto t = parseRFC3339(*s)) return *t;
  }
  return kZeroTime;
}

// Each reader writes out only when the field exists with the right type, so struct defaults
// survive absent fields; readNum also rejects non-finite numbers.
template <class T>
void readInt(const Json& obj, std::string_view key, T& out) {
  if (auto v = getInt<T>(obj, key)) out = *v;
}
void readNum(const Json& obj, std::string_view key, double& out) {
  if (auto v = getNumber(obj, key); v && std::isfinite(*v)) out = *v;
}
void readStr(const Json& obj, std::string_view key, std::string& out) {
  if (auto v = getString(obj, key)) out = *v;
}

// Reads the keys that toJson(agRecord) writes; an absent guard leaves Guard empty, matching
// putIfNotEmpty on output.
agRecord recordFromJson(const Json& j) {
  agRecord r;
  r.TS = getTime(j, "ts");
  readStr(j, "phase", r.Phase);
  readStr(j, "action", r.Action);
  readNum(j, "from", r.From);
  readNum(j, "to", r.To);
  readStr(j, "reason", r.Reason);
  readNum(j, "pct", r.Pct);
  readNum(j, "strong_pct", r.Strong);
  readInt(j, "msgs", r.Msgs);
  readNum(j, "kept_h", r.KeptH);
  readStr(j, "guard", r.Guard);
  return r;
}

}  // namespace

agWindow agWindow::from(const signalWindowResult& w) {
  agWindow a;
  a.End = w.EndedAt;
  a.Dur = w.Length;
  a.Msgs = w.Msgs;
  a.Clip = w.Clip;
  a.TopIcaoClip = w.TopIcaoClip;
  a.Strong = w.Strong;
  a.IcaoN = w.IcaoN;
  a.Hist = w.Hist;
  return a;
}

// Sums the histogram bins from ClipByte to 255. Clamping keeps an out-of-range ClipByte from
// indexing past the array, and 256 yields zero.
double adjustedClip(const agWindow& w, const agParams& p) {
  std::int64_t c = 0;
  for (int b = std::clamp(p.ClipByte, 0, 256); b < 256; ++b) c += w.Hist[static_cast<size_t>(b)];
  // A window without a histogram (older meters) still carries the meter's own clip count.
  if (c == 0 && w.Clip > 0 && p.ClipByte == 245) c = w.Clip;
  // t is the top address's clipped count, capped at c. With c=100 and t=70, 30 < 70, so 60 is
  // returned; with c=100 and t=40, 60 >= 40, so 100 is returned.
  const std::int64_t t = std::min(c, w.TopIcaoClip);
  if (c - t < t) return 2.0 * static_cast<double>(c - t);
  return static_cast<double>(c);
}

// Uses the process's local time zone; fractions of a second are truncated first.
int localHour(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_hour;
}

SysTime localMidnight(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // tm_isdst=-1 lets mktime decide whether daylight saving applies at that midnight, so days that
  // change offset still map to their own local midnight.
  tm.tm_isdst = -1;
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

void agState::addWindow(const agWindow& w, const agParams& p) {
  const double clip = adjustedClip(w, p);
  const double secs = seconds(w.Dur);
  Acc.Msgs += w.Msgs;
  Acc.Clip += clip;
  Acc.Strong += w.Strong;
  Acc.KeptS += secs;
  const int h = localHour(w.End);
  // Only the hour at the window's end decides, so a window straddling DayFrom or DayTo counts
  // wholly on one side.
  if (h >= p.DayFrom && h < p.DayTo) Acc.DayS += secs;
  Acc.Windows += 1;
  Acc.IcaoSum += w.IcaoN;
  // Folds the 256 signal levels into 16 bins of 16 levels each: level j goes to bin j/16, so 245
  // lands in bin 15.
  for (size_t j = 0; j < w.Hist.size(); ++j) Acc.Hist16[j / 16] += w.Hist[j];

  // Keyed by the one-decimal text of Gain, so the window is charged to the gain in force when it
  // is added; operator[] creates the record on first use.
  agGainRec& rec = PerGain[agGainArg(Gain)];
  rec.Msgs += w.Msgs;
  rec.Clip += clip;
  rec.KeptS += secs;
  rec.Windows += 1;
  rec.IcaoSum += w.IcaoN;
  rec.Updated = w.End;

  recent.push_back(w);
  while (recent.size() > kAgRecentMax) recent.pop_front();
}

// Attempts starts at 1. Gain moves to the target at once, so windows added before verification are
// charged to the new gain.
void agState::beginApply(SysTime now, double from, double to) {
  Pending = agPending{from, to, now, 1};
  Gain = to;
  // Gain keeps `to` as given, while Idx is the nearest table step.
  Idx = nearestGainIndex(to);
}

// Clears the pending change, the accumulation, the recent list and the suspicion time, and
// restarts the evaluation counters at now. Ramp.Changes, PerGain and History are kept.
void agState::resetAfterChange(SysTime now) {
  Pending.reset();
  Acc = {};
  recent.clear();
  Since = now;
  Ramp.LastEval = now;
  Ramp.EvalMsgs = 0;
  Ramp.EvalKeptS = 0;
  SuspectSince = kZeroTime;
}

bool lnaProduct(std::string_view product) {
  // A case-insensitive substring match on the product text.
  const std::string lower = toLowerASCII(product);
  return lower.find("adsb_1090") != std::string::npos || lower.find("flightstick") != std::string::npos ||
         lower.find("prostick plus") != std::string::npos;
}

int randomJitterS(const agParams& p) {
  // One generator per thread, seeded once, so concurrent callers share no generator state.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto maxS = std::chrono::duration_cast<std::chrono::seconds>(p.SteadyJitter).count();
  // The draw is inclusive, 0..maxS; a zero or negative jitter gives 0.
  if (maxS <= 0) return 0;
  return static_cast<int>(std::uniform_int_distribution<long long>(0, maxS)(rng));
}

agState newAgState(const std::string& stateKey, std::string_view product, SysTime now, const agParams& p,
                   int jitterS) {
  agState s;
  s.DongleKey = stateKey;
  const double start = lnaProduct(product) ? p.StartGainLNA : p.StartGain;
  // The start gain is snapped to a table step, then clamped into MinGain..MaxGain. For example,
  // 43.9 is index 25, which lies inside the default 20.7..49.6.
  s.Idx = clampGainIndex(nearestGainIndex(start), p.MinGain, p.MaxGain);
  // Gain is read back from the table so that it matches Idx exactly.
  s.Gain = kGainTable[static_cast<size_t>(s.Idx)];
  s.Since = now;
  s.Ramp.Started = now;
  s.Ramp.LastEval = now;
  s.ParamsVersion = p.Version;
  s.JitterS = jitterS;
  return s;
}

OrderedJson toJson(const agRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["ts"] = timeJson(r.TS);
  j["phase"] = r.Phase;
  j["action"] = r.Action;
  j["from"] = r.From;
  j["to"] = r.To;
  j["reason"] = r.Reason;
  j["pct"] = r.Pct;
  j["strong_pct"] = r.Strong;
  j["msgs"] = r.Msgs;
  j["kept_h"] = r.KeptH;
  putIfNotEmpty(j, "guard", r.Guard);
  return j;
}

OrderedJson toJson(const agPending& p) {
  OrderedJson j = OrderedJson::object();
  j["from"] = p.From;
  j["to"] = p.To;
  j["requested"] = timeJson(p.Requested);
  j["attempts"] = p.Attempts;
  return j;
}

OrderedJson toJson(const agState& s) {
  OrderedJson j = OrderedJson::object();
  j["v"] = s.V;
  j["dongle_key"] = s.DongleKey;
  j["mode"] = s.Mode;
  j["gain"] = s.Gain;
  j["idx"] = s.Idx;
  j["since"] = timeJson(s.Since);
  OrderedJson ramp = OrderedJson::object();
  ramp["started"] = timeJson(s.Ramp.Started);
  ramp["changes"] = s.Ramp.Changes;
  ramp["inband"] = s.Ramp.Inband;
  putIfNotEmpty(ramp, "last_dir", s.Ramp.LastDir);
  ramp["paused_s"] = s.Ramp.PausedS;
  ramp["paused_until"] = timeJson(s.Ramp.PausedUntil);
  ramp["last_eval"] = timeJson(s.Ramp.LastEval);
  ramp["eval_msgs"] = s.Ramp.EvalMsgs;
  ramp["eval_kept_s"] = s.Ramp.EvalKeptS;
  j["ramp"] = std::move(ramp);
  OrderedJson acc = OrderedJson::object();
  acc["msgs"] = s.Acc.Msgs;
  acc["clip"] = s.Acc.Clip;
  acc["strong181"] = s.Acc.Strong;
  acc["kept_s"] = s.Acc.KeptS;
  acc["day_s"] = s.Acc.DayS;
  acc["windows"] = s.Acc.Windows;
  acc["icao_sum"] = s.Acc.IcaoSum;
  acc["hist16"] = s.Acc.Hist16;
  j["acc"] = std::move(acc);
  OrderedJson hist = OrderedJson::array();
  for (const auto& r : s.History) hist.push_back(toJson(r));
  j["history"] = std::move(hist);
  if (s.Last) j["last_decision"] = toJson(*s.Last);
  OrderedJson per = OrderedJson::object();
  for (const auto& [g, r] : s.PerGain) {
    OrderedJson o = OrderedJson::object();
    o["msgs"] = r.Msgs;
    o["clip"] = r.Clip;
    o["kept_s"] = r.KeptS;
    o["windows"] = r.Windows;
    o["icao_sum"] = r.IcaoSum;
    o["updated"] = timeJson(r.Updated);
    per[g] = std::move(o);
  }
  j["per_gain"] = std::move(per);
  // An unset pin is written as null, which the reader skips because it is not a string.
  j["pin_until"] = s.PinUntil ? OrderedJson(formatRFC3339Nano(*s.PinUntil)) : OrderedJson(nullptr);
  j["params_version"] = s.ParamsVersion;
  j["jitter_s"] = s.JitterS;
  j["last_nightly"] = timeJson(s.LastNightly);
  j["last_emergency"] = timeJson(s.LastEmergency);
  j["suspect_since"] = timeJson(s.SuspectSince);
  // Pending is written only while a change awaits verification.
  if (s.Pending) j["pending"] = toJson(*s.Pending);
  return j;
}

agState agStateFromJson(const Json& j) {
  agState s;
  readInt(j, "v", s.V);
  readStr(j, "dongle_key", s.DongleKey);
  readStr(j, "mode", s.Mode);
  // An unknown or missing mode falls back to ramp.
  if (s.Mode != "ramp" && s.Mode != "steady" && s.Mode != "pinned") s.Mode = "ramp";
  readNum(j, "gain", s.Gain);
  // Idx is recomputed from the stored gain and the gain is snapped to that step, so any stored idx
  // is ignored; a missing gain of 0 becomes index 0.
  s.Idx = nearestGainIndex(s.Gain);
  s.Gain = kGainTable[static_cast<size_t>(s.Idx)];
  s.Since = getTime(j, "since");
  if (const Json* r = jsonField(j, "ramp"); r && r->is_object()) {
    s.Ramp.Started = getTime(*r, "started");
    readInt(*r, "changes", s.Ramp.Changes);
    readInt(*r, "inband", s.Ramp.Inband);
    readStr(*r, "last_dir", s.Ramp.LastDir);
    readNum(*r, "paused_s", s.Ramp.PausedS);
    s.Ramp.PausedUntil = getTime(*r, "paused_until");
    s.Ramp.LastEval = getTime(*r, "last_eval");
    readInt(*r, "eval_msgs", s.Ramp.EvalMsgs);
    readNum(*r, "eval_kept_s", s.Ramp.EvalKeptS);
  }
  if (const Json* a = jsonField(j, "acc"); a && a->is_object()) {
    readInt(*a, "msgs", s.Acc.Msgs);
    readNum(*a, "clip", s.Acc.Clip);
    readInt(*a, "strong181", s.Acc.Strong);
    readNum(*a, "kept_s", s.Acc.KeptS);
    readNum(*a, "day_s", s.Acc.DayS);
    readInt(*a, "windows", s.Acc.Windows);
    readInt(*a, "icao_sum", s.Acc.IcaoSum);
    // hist16 is read only when it has exactly 16 entries, and a non-integer entry keeps 0.
    if (const Json* h = jsonField(*a, "hist16"); h && h->is_array() && h->size() == s.Acc.Hist16.size()) {
      for (size_t i = 0; i < s.Acc.Hist16.size(); ++i) {
        if (auto v = jsonInt<std::int64_t>((*h)[i])) s.Acc.Hist16[i] = *v;
      }
    }
  }
  if (const Json* h = jsonField(j, "history"); h && h->is_array()) {
    for (const Json& r : *h) {
      // Non-object entries are skipped.
      if (r.is_object()) s.History.push_back(recordFromJson(r));
    }
  }
  if (const Json* l = jsonField(j, "last_decision"); l && l->is_object()) s.Last = recordFromJson(*l);
  if (const Json* per = jsonField(j, "per_gain"); per && per->is_object()) {
    // Keys are kept as stored, without reformatting into agGainArg's form.
    for (const auto& [g, o] : per->items()) {
      if (!o.is_object()) continue;
      agGainRec r;
      readInt(o, "msgs", r.Msgs);
      readNum(o, "clip", r.Clip);
      readNum(o, "kept_s", r.KeptS);
      readInt(o, "windows", r.Windows);
      readInt(o, "icao_sum", r.IcaoSum);
      r.Updated = getTime(o, "updated");
      s.PerGain[g] = r;
    }
  }
  if (auto pin = getString(j, "pin_until")) {
    // A zero time counts as unset and leaves PinUntil empty.
    if (auto t = parseRFC3339(*pin); t && !isZero(*t)) s.PinUntil = *t;
  }
  readStr(j, "params_version", s.ParamsVersion);
  readInt(j, "jitter_s", s.JitterS);
  s.LastNightly = getTime(j, "last_nightly");
  s.LastEmergency = getTime(j, "last_emergency");
  s.SuspectSince = getTime(j, "suspect_since");
  if (const Json* p = jsonField(j, "pending"); p && p->is_object()) {
    agPending pend;
    readNum(*p, "from", pend.From);
    readNum(*p, "to", pend.To);
    pend.Requested = getTime(*p, "requested");
    // A pending object without attempts keeps the default of 1.
    readInt(*p, "attempts", pend.Attempts);
    s.Pending = pend;
  }
  return s;
}

}  // namespace orvane
