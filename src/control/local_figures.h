#pragma once
// The figures the last heartbeat computed (the strong-signal share, the 1090 MHz gain label and gain
// mode), kept so that the local status file shows the same values the server got.

#include <optional>
#include <string>
#include <utility>

namespace orvane {

// The strong-signal share of the last heartbeat; absent before the first.
void setLocalSignal(std::optional<double> value);
std::optional<double> localSignal();

// The 1090 MHz gain label and gain mode the last heartbeat computed; empty before the first.
void setLocalGain(std::string label, std::string mode);
std::pair<std::string, std::string> publishedLocalGain();

}  // namespace orvane
