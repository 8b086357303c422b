#pragma once
// dump1090 prints a statistics block to its console at intervals (with --stats-every). The decoder
// output consumes those lines instead of keeping them: the sample-block counts measure USB drops
// and tell whether the decoder is alive.

#include <cstdint>
#include <string_view>

namespace orvane {

struct Dump1090Stat {
  bool isStat = false;      // a line of the statistics block
  std::string_view kind;    // "processed", "dropped" or empty (the other counters, the header)
  std::int64_t count = 0;   // the line's leading number
};

// Reads one trimmed line.
Dump1090Stat parseDump1090Stat(std::string_view line);

}  // namespace orvane
