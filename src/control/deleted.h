#pragma once
// A station that its owner deleted: the record "station-deleted.json", the process-wide flag that
// stops every guarded control-plane request, and the deleted-station mode.

#include <atomic>

namespace orvane {

// Set once the control plane has told us the station is gone; while it is set no guarded request
// leaves the process.
inline std::atomic<bool> stationDeletedFlag{false};

}  // namespace orvane
