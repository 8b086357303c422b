#pragma once
// The verdict of an antenna check: the sweep and the gain ladder turned into one headline with
// advice, the findings behind it, a suggested gain and the metrics for the server. A check may
// compare itself with a recent run taken with the antenna unplugged (the baseline) to tell noise
// that comes through USB from noise the antenna picks up.

#include <optional>
#include <string>
#include <vector>

#include "antenna/antenna_dsp.h"
#include "util/json.h"

namespace orvane {

inline constexpr int kVerdictRulesVersion = 2;

struct verdictFinding {
  std::string Code, Level, Title, Advice;
};

struct antennaVerdict {
  std::string Code, Title, Text;
  std::vector<verdictFinding> Findings;
  std::optional<double> SuggestedGain;
  std::string CurrentGain;
  std::optional<double> CurrentStep;
  OrderedJson Metrics = OrderedJson::object();
  int RulesVersion = kVerdictRulesVersion;
  std::string BaselineUsedAt;
};
OrderedJson toJson(const antennaVerdict& v);

struct pulsedPeak {
  double ExcessDB = 0;
  double AtMHz = 0;
  int Bins = 0;
};

struct SweepFindings {
  std::vector<double> spurs;
  double pulsedExcess = 0;
  double pulsedAt = 0;
  double excess1090 = 0;
};
SweepFindings sweepFindings(const sweepResult* sweep);
std::vector<pulsedPeak> pulsedPeaks(const sweepResult* sweep);
std::optional<double> suggestGain(const std::vector<ladderStep>& ladder);
// dB of a gain label: 49.6 for "", "max" and "default"; "autogain:" stripped; the leading number;
// none without one or for a negative one.
std::optional<double> currentGainDB(const std::string& label);

// A baseline run: its finish time, sweep and ladder.
struct verdictBaseline {
  std::string finishedAt;
  std::optional<sweepResult> sweep;
  std::vector<ladderStep> ladder;
};

// `controlHost` names the control plane in the gain advice.
antennaVerdict computeVerdict(const sweepResult* sweep, const std::vector<ladderStep>& ladder,
                              const std::string& gainLabel, const verdictBaseline* baseline,
                              const std::string& controlHost);

}  // namespace orvane
