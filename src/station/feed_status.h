#pragma once
// The local status file "feed-status.json": how the companion app learns what the agent is doing
// without asking the control plane. Rewritten every 10 s by the status loop of the current run mode,
// and once more when the station is deleted.
//
// The heartbeat publishes the figures it computed last (the strong-signal share, the 1090 MHz gain
// label and mode) through control/local_figures.h, so the file shows the same values the server got.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control/local_figures.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/doc_sections.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

class DeviceConfig;
class Stats;

// The run modes the file reports.
inline constexpr std::string_view kStatusFeeding = "feeding";
inline constexpr std::string_view kStatusOffline = "offline";
inline constexpr std::string_view kStatusDeleted = "deleted";

inline constexpr Duration kFeedStatusEvery = 10s;

inline constexpr const char* kDeletedNote = "This station was deleted at your request. Orvane Feeder is not feeding.";

// Writes "feed-status.json" beside the configuration file (nothing without a configuration path;
// write errors are ignored). `state` is one of the modes above; once the station-deleted flag is set
// the file says "deleted" and not connected whatever the caller passed. `clock` stamps the times.
void writeFeedStatus(const DeviceConfig& cfg, std::string_view state, bool connected,
                     Clock& clock = systemClock());

// Parts above the status file add their keys through sections that app/ installs; they run at
// every write before the time stamp. Keys come out sorted whatever the order.
DocSections<Json>& statusSections();

// Writes the status at once and every 10 s (on the context's clock) until `stop` ends. Connected is
// the statistics' flag, false without statistics.
void feedStatusLoop(const Context& stop, const DeviceConfig& cfg, std::string_view state, const Stats* stats);

// The pair to show: the published one while it fits the configuration's gain setting, else one
// derived from the configuration alone. Takes the configuration lock (shared).
std::pair<std::string, std::string> localGain(const DeviceConfig& cfg);

}  // namespace orvane
