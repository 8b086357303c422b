#pragma once
// What an antenna-check result looks like on a terminal: a progress bar, the sweep as a compact
// spectrum (peak and average power per column, 960 to 1216 MHz) and the gain ladder as bars of
// decoded messages per gain.

#include <string>

#include "util/json.h"

namespace orvane::console {

// "[##########..........]  50%" for a fraction 0..1 (clamped) and a width in characters.
std::string progressBar(double fraction, int width = 30);

// The sweep ("sweep" of a result): `rows` lines of `columns` characters ('#' under the average,
// ':' between the average and the peak), a frequency axis and the floor. Empty without points.
std::string sweepPlot(const Json& sweep, int columns = 64, int rows = 8);

// The ladder ("ladder" of a result): one line per gain with a bar of its messages.
std::string ladderPlot(const Json& ladder, int width = 32);

// The verdict ("verdict" of a result): the headline, its text, then each finding and its advice.
std::string verdictText(const Json& verdict);

}  // namespace orvane::console
