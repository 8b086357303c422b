#pragma once
// The tuner's 29 gain steps and the texts under which a 1090 MHz gain is shown and passed on.

#include <array>
#include <string>
#include <string_view>

namespace orvane {

// The R820T tuner's gains in dB, ascending; autogain moves along this table by index.
inline constexpr std::array<double, 29> kGainTable = {
    0.0,  0.9,  1.4,  2.7,  3.7,  7.7,  8.7,  12.5, 14.4, 15.7, 16.6, 19.7, 20.7, 22.9, 25.4,
    28.0, 29.7, 32.8, 33.8, 36.4, 37.2, 38.6, 40.2, 42.1, 43.4, 43.9, 44.5, 48.0, 49.6};
inline constexpr int kGainSteps = static_cast<int>(kGainTable.size());

// A gain as text with exactly one decimal ("43.9", "0.0"): the "--gain" argument, the key of the
// per-gain records, and what tells whether a decoder runs with a gain.
std::string agGainArg(double gain);

// The index whose gain is closest to g; the lower one on a tie.
int nearestGainIndex(double g);
// The first index at or above minGain (with 0.05 dB slack); the last index when none is.
int floorGainIndex(double minGain);
// The last index at or below maxGain (with 0.05 dB slack); 0 when none is.
int ceilingGainIndex(double maxGain);
// Raised to the floor, then lowered to the ceiling: the ceiling wins when the two cross.
int clampGainIndex(int idx, double minGain, double maxGain);

// Whether a gain_1090 form hands the gain to the agent: "autogain" or a decoder automatic form.
bool autogainForm(std::string_view gain1090);

// The 1090 MHz gain as shown in telemetry, the status file and logs: "max" for the empty form,
// "autogain" for "autogain" and the decoder's automatic forms, any other form as it is.
std::string gain1090Label(std::string_view form);

}  // namespace orvane
