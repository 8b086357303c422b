#pragma once
// The tunables of the automatic gain control: defaults, the server's "autogain_params" overrides
// with their accepted ranges, and the floor that a decoder automatic gain form adds.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/time.h"

namespace orvane {

struct agParams {
  int ClipByte = 245;
  double LowPct = 0.5;
  double HighPct = 7.0;
  double MinGain = 20.7;
  double MaxGain = 49.6;
  double StartGain = 43.9;
  double StartGainLNA = 40.2;
  Duration Discard = 60s;
  Duration RampEval = 5min;
  Duration RampExtend = 30min;
  Duration RampRetry = 1h;
  Duration RampMaxTime = 2h;
  int RampMaxChanges = 12;
  std::int64_t RampMinMsgs = 3000;
  Duration RampMinData = 3min;
  Duration SteadyAt = 2h + 30min;  // after local midnight
  Duration SteadyJitter = 30min;
  Duration SteadyWindow = 2h;
  std::int64_t SteadyMinMsgs = 50000;
  Duration SteadyMinKept = 12h;
  Duration SteadyMinDay = 4h;
  int DayFrom = 7;
  int DayTo = 21;
  Duration OscWindow = 336h;
  Duration OscPin = 336h;
  double OverloadRateFrac = 0.25;
  double OverloadPctMult = 4.0;
  Duration EmergencyAfter = 30min;
  Duration EmergencyMinGap = 6h;
  std::int64_t EmergencyMinMsgs = 1000;
  Duration RecentRefMaxAge = 2h;
  Duration VerifyTimeout = 90s;
  std::string Version = "ag1-2026-10-05";
};

// Defaults overridden by the keys of `overrides` that are known and within range; a pair that
// contradicts itself (low not below high, min above max) returns to its defaults. Every key given
// is written into the version, accepted or not, so the version tells what the server asked for.
agParams agParamsFrom(const std::map<std::string, double>& overrides);

// Applies the floor of a decoder automatic form: a floor above MinGain becomes MinGain (and MaxGain
// when it is above that too).
agParams agParamsWithFloor(agParams p, std::optional<double> floorDB);

}  // namespace orvane
