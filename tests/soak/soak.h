#pragma once
// The soak: the simulated station (two emulated receivers of Mode S samples on Debian's dump1090,
// the unchanged agent binary, the local control plane and feed server) under a seeded random
// schedule of faults, one after another: feed links reset (mid-frame too) or accepted and closed;
// the control plane throttling (503, 429 with Retry-After), failing (500), hanging past the
// client's limit, or answering with a deeply nested or oversized body; a decoder killed, stopped
// for a while, or silent until the agent acts; receivers unplugged and replugged, twice within a
// second too; the data folder full (a small tmpfs of the soak's own); the agent's wall clock
// stepped forward and back (libfaketime, for the agent alone; the monotonic clock runs on); the
// agent stopped with SIGTERM and started again as the service manager does.
//
// What it measures: a tap on each decoder's Beast port records every frame the decoder wrote; the
// feed server records every byte of every link. A frame written while a link was up must reach the
// feed server once, whole and in order; what a link carried is matched against what its decoder
// wrote, so a gap inside one link is a loss and a frame seen twice is a duplicate, while frames the
// decoder wrote between two links (in flight when one dropped, or while none was up) are counted
// apart. At the end: how long the station took to feed again after the last fault, and the agent's
// descriptors, threads and resident memory against their values after start-up.
//
// Needs root and a process already in private network and mount namespaces (see station_world.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace orvane::soak {

struct Options {
  // How long faults are drawn for; the start-up before and the recovery after come on top.
  std::chrono::seconds faultPhase{150};
  std::uint64_t seed = 34;
  // Fault kinds to draw from (names of faultKinds()); empty: all of them.
  std::vector<std::string> faults;
  // Fault windows (control-plane trouble, a full disk, a stepped clock, stops) are this fraction of
  // their full length; a short run uses less than 1 so that it sees more kinds.
  double windowScale = 1.0;
  // The resident-memory baseline is taken at the first quiet moment after this much of the fault
  // phase (and again after a restart of the agent, which is drawn only before then when this is
  // above 0).
  std::chrono::seconds rssBaselineAfter{0};
  // Progress lines ("[  12.3 s] ..."); null: none.
  std::ostream* log = nullptr;
  // Where the agent's log (every instance) goes at the end; empty: nowhere.
  std::filesystem::path agentLog;
};

struct Figures {
  long long messagesDecoded = 0;            // frames the decoders wrote (taps)
  long long messagesFed = 0;                // of those, reached the feed server
  long long lostOutsideDroppedLinks = 0;    // missing inside a link that carried the frames around them
  long long inDroppedLinks = 0;             // written between two links (in flight or while none was up)
  long long duplicated = 0;                 // reached the feed server more than once
  long long outOfOrder = 0;                 // reached it before a frame written earlier
  long long unmatched = 0;                  // fed frames no decoder wrote (or not whole)
  long long strayBytes = 0;                 // bytes fed outside any frame
  long long wrongReceiverLinks = 0;         // links whose identifier is not their messages' receiver's
  long long cutFrames = 0;                  // links that ended inside a frame
  long long feedLinks = 0;                  // feed connections
  long long tlsFeedLinks = 0;               // of those, to the TLS fallback
  long long decoderRuns = 0;                // decoder outputs tapped (starts of dump1090)
  long long controlRequests = 0;            // heartbeats and registrations
  int controlRequestsPerMinMax = 0;         // the most in any 60 s
  int backoffViolations = 0;                // requests sooner than a throttled reply allowed
  long fdGrowth = 0, threadGrowth = 0, rssGrowthKb = 0;
  double rssWindowMin = 0;                  // minutes between the memory baseline and the end
  double feedingAfterLastFaultS = -1;       // -1: not feeding again within the limit
  int agentExitCode = -1;                   // of the last agent's SIGTERM stop
  double wallS = 0;
  std::map<std::string, int> faults;        // kind -> times injected
  std::vector<std::string> harnessErrors;   // the soak itself could not do something
};

// Every fault kind, by name.
const std::vector<std::string>& faultKinds();

Figures runSoak(const Options& opts);

// The figures as "name: value" lines.
void printFigures(std::ostream& out, const Figures& f);

// What the figures fail (empty: they pass). The memory limit applies from a 30-minute window on.
std::vector<std::string> verdict(const Figures& f);

}  // namespace orvane::soak
