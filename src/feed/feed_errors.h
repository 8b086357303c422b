#pragma once
// The last feed errors, kept for the local status file: what went wrong on the feed path most
// recently (and when), and, separately, on the VDL2 relay.

#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

struct LastFeedErrors {
  std::string feedError;         // empty when none
  SysTime feedErrorAt = kZeroTime;  // UTC; kZeroTime when none
  std::string vdl2Error;         // empty when none
};

// Records err under its source label: "vdl2" replaces only the VDL2 text; any other label replaces
// the feed error text and its time (now on `clock`). An empty err changes nothing.
void noteFeedError(std::string_view label, const Error& err, Clock& clock = systemClock());

// A copy of the current values.
LastFeedErrors lastFeedErrors();

// The mutex that guards the values, for a writer that gathers them together with other state
// under one lock; lastFeedErrorsLocked() must be called with it held.
std::mutex& lastFeedErrorsMutex();
LastFeedErrors lastFeedErrorsLocked();

}  // namespace orvane
