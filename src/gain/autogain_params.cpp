/*
 * Builds the autogain tunables from the server's overrides, keeping a value only when its key is
 * known and the value lies in range. It can also lift the gain bounds to a decoder floor. Both
 * functions extend Version so that the result records what shaped it.
 */
#include "gain/autogain_params.h"

#include <cmath>

#include "util/format.h"

namespace orvane {

namespace {

// NaN and infinities fail isfinite and are never accepted; both bounds are inclusive.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

agParams agParamsFrom(const std::map<std::string, double>& overrides) {
  agParams p;
  const agParams d;
  for (const auto& [key, v] : overrides) {
    if (key == "clip_byte" && within(v, 128, 255)) {
      p.ClipByte = static_cast<int>(v);
    } else if (key == "low_pct" && within(v, 0, 50)) {
      p.LowPct = v;
    } else if (key == "high_pct" && within(v, 0, 50)) {
      p.HighPct = v;
    } else if (key == "min_gain" && within(v, 0, 49.6)) {
      p.MinGain = v;
    } else if (key == "max_gain" && within(v, 0, 49.6)) {
      p.MaxGain = v;
    } else if (key == "start_gain" && within(v, 0, 49.6)) {
      p.StartGain = v;
    } else if (key == "start_gain_lna" && within(v, 0, 49.6)) {
      p.StartGainLNA = v;
    } else if (key == "ramp_min_msgs" && within(v, 100, 10'000'000)) {
      p.RampMinMsgs = static_cast<std::int64_t>(v);
    } else if (key == "steady_min_msgs" && within(v, 1000, 1'000'000'000)) {
      p.SteadyMinMsgs = static_cast<std::int64_t>(v);
    }
    // This also runs for unknown and rejected keys. The map iterates in key order, so equal maps
    // give the same suffix.
    p.Version += "+" + key + "=" + formatG(v);
  }
  // Checked only after every key is read, so either key of a pair may come first. For example,
  // low_pct=10 against the default high of 7 resets both to 0.5 and 7.0.
  if (p.LowPct >= p.HighPct) {
    p.LowPct = d.LowPct;
    p.HighPct = d.HighPct;
  }
  if (p.MinGain > p.MaxGain) {
    p.MinGain = d.MinGain;
    p.MaxGain = d.MaxGain;
  }
  return p;
}

agParams agParamsWithFloor(agParams p, std::optional<double> floorDB) {
  // A missing floor, one at or below MinGain, or NaN (the negated comparison is then true) returns
  // p with its version untouched.
  if (!floorDB || !(*floorDB > p.MinGain)) return p;
  p.MinGain = *floorDB;
  if (p.MaxGain < *floorDB) p.MaxGain = *floorDB;
  p.Version += "+floor=" + formatG(*floorDB);
  return p;
}

}  // namespace orvane
