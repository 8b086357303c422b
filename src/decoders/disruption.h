#pragma once
// When the agent itself last disrupted its decoders (a recycle, a receiver repair, a configuration
// change, a resume). Updates hold back while the station recovers from one.

#include "util/time.h"

namespace orvane {

// Records now (wall clock) as the last disruption.
void noteDisruption();
// The last disruption; kZeroTime when there was none in this process.
SysTime lastDisruption();

// When this process started (recorded at program start).
SysTime agentStartTime();

}  // namespace orvane
