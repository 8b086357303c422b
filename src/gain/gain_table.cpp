#include "gain/gain_table.h"

#include <cmath>

#include "config/config.h"
#include "util/format.h"

namespace orvane {

std::string agGainArg(double gain) { return fmt::format("{:.1f}", gain); }

int nearestGainIndex(double g) {
  // Table values are decimals that doubles cannot hold exactly: distances that differ by less than
  // this are a tie, which the lower index wins.
  constexpr double kTie = 1e-9;
  int best = 0;
  double bestD = std::abs(kGainTable[0] - g);
  for (int i = 1; i < kGainSteps; ++i) {
    const double d = std::abs(kGainTable[static_cast<size_t>(i)] - g);
    if (d < bestD - kTie) {
      best = i;
      bestD = d;
    }
  }
  return best;
}

int floorGainIndex(double minGain) {
  for (int i = 0; i < kGainSteps; ++i) {
    if (kGainTable[i] >= minGain - 0.05) return i;
  }
  return kGainSteps - 1;
}

int ceilingGainIndex(double maxGain) {
  for (int i = kGainSteps - 1; i >= 0; --i) {
    if (kGainTable[i] <= maxGain + 0.05) return i;
  }
  return 0;
}

int clampGainIndex(int idx, double minGain, double maxGain) {
  idx = std::max(idx, floorGainIndex(minGain));
  return std::min(idx, ceilingGainIndex(maxGain));
}

bool autogainForm(std::string_view gain1090) {
  return gain1090 == "autogain" || parseReadsbAutoGain(gain1090).has_value();
}

std::string gain1090Label(std::string_view form) {
  if (form.empty()) return "max";
  if (autogainForm(form)) return "autogain";
  return std::string(form);
}

}  // namespace orvane
