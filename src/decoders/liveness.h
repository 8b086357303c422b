#pragma once
// The liveness watchdog's evidence and verdicts. A decoder can stay alive while producing nothing:
// the receiver stopped delivering samples, USB wedged, or the sky is simply quiet. Two kinds of
// evidence tell these apart: when a role last produced a message on a receiver (role messages), and
// whether the decoder's own statistics show sample progress (liveness reports). Silence with sample
// progress is a quiet sky and is left alone; silence without progress is a stall; silence without
// any evidence is restarted only after a long backstop. Restarts of one receiver are rate-limited
// with a growing cool-down.

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "decoders/manager_hooks.h"
#include "diagnostics/decoder_hooks.h"
#include "util/clock.h"
#include "util/shared_mutex.h"
#include "util/time.h"

namespace orvane {

// --- Role messages ---

// When a role last produced a message on a receiver: one atomic word per (role, receiver id), so
// the writers (the SBS observer, the UAT chain, the VDL2 relay, at message rate) take no exclusive
// lock once their key exists.
class RoleMessages {
 public:
  void note(const std::string& role, const std::string& rid, MonoTime t);
  std::optional<MonoTime> last(const std::string& role, const std::string& rid) const;

 private:
  mutable SharedMutex mu_;  // guards the map's shape, not the times
  std::unordered_map<std::string, std::unique_ptr<std::atomic<std::int64_t>>> times_;
};

// The process-wide store.
RoleMessages& roleMessages();
void noteRoleMessage(const std::string& role, const std::string& rid, MonoTime t);
// Empty when the role never produced a message on the receiver since the agent started.
std::optional<MonoTime> lastRoleMessage(const std::string& role, const std::string& rid);

// --- Liveness reports ---

// What a decoder's statistics said, per liveness key (the receiver id, or the decoder's issue
// source when there is none).
struct livenessEntry {
  MonoTime runStart{};
  std::optional<MonoTime> lastReport;  // newest report of any kind
  std::optional<MonoTime> lastAlive;   // newest report that showed sample progress
  double rsNow = 0;                    // "now" of the last readsb statistics document used
  std::int64_t rsProc = 0, rsDrop = 0, rsLost = 0;
  std::uint64_t generation = 0;  // tells a replaced entry apart
  bool badStatsLogged = false;   // a bad statistics file was reported in this run
};

enum class Liveness { kNoEvidence = 0, kAlive = 1, kStalled = 2 };

class LivenessReports {
 public:
  explicit LivenessReports(Clock& clock = systemClock()) : clock_(clock) {}
  LivenessReports(const LivenessReports&) = delete;
  LivenessReports& operator=(const LivenessReports&) = delete;

  // A new run of the decoder behind `key` (replaces what the earlier run reported).
  void runStarted(const std::string& key, MonoTime t);
  // A statistics report at t; `alive` when it showed sample progress.
  void noteReport(const std::string& key, MonoTime t, bool alive);
  // Takes readsb's statistics file as a report, once per document, when it was written in the
  // current run. A missing, unreadable or partial file changes nothing.
  void pollReadsb(const std::string& key, const std::filesystem::path& statsJson);
  // No evidence (no run or no report yet), alive, or stalled (no report, or no progress, for
  // longer than the switch "watchdog_stall_s", 90 s by default).
  Liveness liveness(const std::string& key, MonoTime now) const;

  std::optional<livenessEntry> entry(const std::string& key) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, livenessEntry> entries_;
  std::uint64_t nextGeneration_ = 1;
};

// The process-wide reports, on the system clock.
LivenessReports& livenessReports();
void livenessRunStarted(const std::string& key, MonoTime t);
void noteDecoderReport(const std::string& key, MonoTime t, bool alive);
void pollReadsbLiveness(const std::string& key, const std::filesystem::path& statsJson);
Liveness decoderLiveness(const std::string& key, MonoTime now);

// --- Verdicts ---

inline constexpr const char* kQuietSky = "quiet sky";

// Whether the role has been silent for longer than `limit`, counted from the later of the start
// and the last message. Never for a role that has not produced a message since the agent started.
bool silentTooLongFor(MonoTime now, MonoTime started, std::optional<MonoTime> last, Duration limit);

// What to do with a decoder silent for `limit`: leave a live one alone ("quiet sky"), restart a
// stalled one, and one without evidence only once it is silent for the switch
// "watchdog_backstop_s" (1 hour by default).
SilenceVerdict silenceAction(Liveness liveness, MonoTime now, MonoTime started, Duration limit,
                               std::optional<MonoTime> last);

// The restart allowance of one receiver: 10 minutes between restarts, doubled (up to an hour) each
// time a restart did not bring messages back, and back to 10 minutes once messages came. The
// manager keeps one per receiver for the length of its run.
struct watchdogState {
  std::optional<MonoTime> lastKick;
  Duration cooldown{};

  bool allow(MonoTime now, std::optional<MonoTime> last);
};

// Fills the watchdog's links in a set of links: the manager's silence verdict, restart allowance
// and readsb poll; decoder supervision's role messages and liveness reports.
void addLivenessLinks(ManagerHooks& mh, DecoderHooks& dh);

}  // namespace orvane
