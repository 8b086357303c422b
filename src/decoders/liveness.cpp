/*
 * Holds the watchdog's evidence in two process-wide stores and turns it into verdicts.
 * RoleMessages keeps one atomic time per role and receiver. LivenessReports keeps, per key, the
 * run start, the newest report and the newest report with sample progress; these are fed by
 * noteReport or by polling readsb's statistics file. silenceAction combines that liveness with a
 * role's silence into a restart verdict, and watchdogState::allow rate-limits the restarts it asks
 * for.
 */
#include "decoders/liveness.h"

#include <algorithm>
#include <system_error>

#include "config/switches.h"
#include "decoders/readsb_stats.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

constexpr Duration kStallDefault = 90s;
constexpr Duration kBackstopDefault = 1h;
constexpr Duration kCooldownFirst = 10min;
constexpr Duration kCooldownMax = 1h;

std::string roleKey(const std::string& role, const std::string& rid) { return role + ":" + rid; }

// Times are stored as raw tick counts so they fit an atomic int64; monoOf undoes ticksOf exactly.
std::int64_t ticksOf(MonoTime t) { return t.time_since_epoch().count(); }
MonoTime monoOf(std::int64_t ticks) { return MonoTime(MonoTime::duration(ticks)); }

// Keeps the newer of the two times, so a report arriving out of order never moves a time
// backwards.
void raise(std::optional<MonoTime>& slot, MonoTime t) {
  if (!slot || t > *slot) slot = t;
}

}  // namespace

// --- Role messages ---

void RoleMessages::note(const std::string& role, const std::string& rid, MonoTime t) {
  const std::string k = roleKey(role, rid);
  {
    // Fast path: for an existing key the shared lock is enough, because only the atomic changes,
    // not the map.
    std::shared_lock lk(mu_);
    if (auto it = times_.find(k); it != times_.end()) {
      it->second->store(ticksOf(t), std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock lk(mu_);
  // Another writer may have inserted the key between the two locks, so the slot is created only
  // while it is still empty.
  auto& slot = times_[k];
  if (!slot) slot = std::make_unique<std::atomic<std::int64_t>>();
  slot->store(ticksOf(t), std::memory_order_relaxed);
}

std::optional<MonoTime> RoleMessages::last(const std::string& role, const std::string& rid) const {
  std::shared_lock lk(mu_);
  auto it = times_.find(roleKey(role, rid));
  if (it == times_.end()) return std::nullopt;
  return monoOf(it->second->load(std::memory_order_relaxed));
}

RoleMessages& roleMessages() {
  // Never deleted, so it stays valid for callers still running while static objects are destroyed
  // at exit.
  static auto* store = new RoleMessages;
  return *store;
}

void noteRoleMessage(const std::string& role, const std::string& rid, MonoTime t) { roleMessages().note(role, rid, t); }

std::optional<MonoTime> lastRoleMessage(const std::string& role, const std::string& rid) {
  return roleMessages().last(role, rid);
}

// --- Liveness reports ---

void LivenessReports::runStarted(const std::string& key, MonoTime t) {
  std::lock_guard lk(mu_);
  livenessEntry e;
  e.runStart = t;
  // Each run gets a new generation, so a poll that read the file under an older one can see its
  // entry was replaced.
  e.generation = nextGeneration_++;
  // Replacing the whole entry clears the earlier run's reports, readsb counters and bad-file flag.
  entries_[key] = e;
}

void LivenessReports::noteReport(const std::string& key, MonoTime t, bool alive) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  // A report for a key without runStarted begins a run at the report's own time.
  if (it == entries_.end()) {
    livenessEntry e;
    e.runStart = t;
    e.generation = nextGeneration_++;
    it = entries_.emplace(key, e).first;
  }
  raise(it->second.lastReport, t);
  if (alive) raise(it->second.lastAlive, t);
}

void LivenessReports::pollReadsb(const std::string& key, const fs::path& statsJson) {
  if (statsJson.empty()) return;
  std::error_code ec;
  const auto mtime = fs::last_write_time(statsJson, ec);
  if (ec) return;
  // The file's time on the monotonic line of the entries.
  const SysTime modifiedWall = std::chrono::time_point_cast<Duration>(std::chrono::file_clock::to_sys(mtime));
  // The file's age on the wall clock is subtracted from monotonic now: a file written 12 s ago
  // lands 12 s before monoNow.
  const MonoTime modified = clock_.monoNow() - (clock_.now() - modifiedWall);

  std::uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    // A file from before this run says nothing about it.
    if (it == entries_.end() || modified < it->second.runStart) return;
    generation = it->second.generation;
  }

  // The file is read and parsed without the lock, so noteReport and liveness are not held up by
  // file I/O.
  auto bytes = readFileLimited(statsJson, kMaxReadsbStatsBytes);
  if (!bytes.ok()) return;
  auto doc = parseReadsbStats(*bytes);
  if (!doc.ok() || !doc->Total.local) {
    // readsb rewrites the file every 10 s; a bad one is reported once per run and the next is tried.
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.generation == generation && !it->second.badStatsLogged) {
      it->second.badStatsLogged = true;
      logf("watchdog: {}: {}", statsJson.string(),
           doc.ok() ? fmt::format("no {}", quote("total.local")) : doc.error().message());
    }
    return;
  }
  const std::int64_t p = doc->Total.local->samplesProcessed;
  const std::int64_t d = doc->Total.local->samplesDropped;
  const std::int64_t l = doc->Total.local->samplesLost;

  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.generation != generation) return;  // a new run began meanwhile
  livenessEntry& e = it->second;
  // A document whose "now" was already used is not counted again, so a file readsb stopped
  // rewriting adds no report.
  if (doc->Now == e.rsNow) return;
  const bool first = e.rsNow == 0;
  bool alive = false;
  if (first) {
    // The first document of a run has no earlier count to compare with, so any processed sample
    // counts as progress.
    alive = p > 0;
  } else {
    const std::int64_t progress = p - e.rsProc;
    // New processed samples must be at least the new drops plus losses. For example, processed
    // going 1000 to 1500 with drops+losses going 0 to 300 is alive; with drops+losses reaching 600
    // it is not.
    alive = progress > 0 && progress >= (d + l) - (e.rsDrop + e.rsLost);
  }
  e.rsNow = doc->Now;
  e.rsProc = p;
  e.rsDrop = d;
  e.rsLost = l;
  // Both times use the file's modification time, not the poll time, so an old document ages as it
  // should.
  raise(e.lastReport, modified);
  if (alive) raise(e.lastAlive, modified);
}

Liveness LivenessReports::liveness(const std::string& key, MonoTime now) const {
  const Duration stall = swDuration("watchdog_stall_s", 1s, kStallDefault);
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.lastReport) return Liveness::kNoEvidence;
  const livenessEntry& e = it->second;
  if (now - *e.lastReport > stall) return Liveness::kStalled;
  MonoTime ref = e.runStart;
  // Progress counts from this run's latest alive report, else from the run start. With a 90 s
  // window, a run started at 0 and reports at 30 and 60 showing no progress, the decoder is alive
  // at 80 and stalled at 91.
  if (e.lastAlive && *e.lastAlive >= e.runStart) ref = *e.lastAlive;
  return now - ref <= stall ? Liveness::kAlive : Liveness::kStalled;
}

std::optional<livenessEntry> LivenessReports::entry(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

LivenessReports& livenessReports() {
  static auto* reports = new LivenessReports(systemClock());
  return *reports;
}

void livenessRunStarted(const std::string& key, MonoTime t) { livenessReports().runStarted(key, t); }
void noteDecoderReport(const std::string& key, MonoTime t, bool alive) { livenessReports().noteReport(key, t, alive); }
void pollReadsbLiveness(const std::string& key, const fs::path& statsJson) { livenessReports().pollReadsb(key, statsJson); }
Liveness decoderLiveness(const std::string& key, MonoTime now) { return livenessReports().liveness(key, now); }

// --- Verdicts ---

bool silentTooLongFor(MonoTime now, MonoTime started, std::optional<MonoTime> last, Duration limit) {
  if (!last) return false;
  // Started at 0, last message at 100 s and a 180 s limit: silent too long only after 280 s.
  return now - std::max(started, *last) > limit;
}

SilenceVerdict silenceAction(Liveness liveness, MonoTime now, MonoTime started, Duration limit,
                               std::optional<MonoTime> last) {
  if (!silentTooLongFor(now, started, last, limit)) return {};
  switch (liveness) {
    case Liveness::kAlive:
      return {false, kQuietSky};
    case Liveness::kStalled:
      return {true, "decoder stalled (no sample progress)"};
    case Liveness::kNoEvidence:
      break;
  }
  // A decoder without evidence faces the same silence test again with the longer backstop.
  const Duration backstop = swDuration("watchdog_backstop_s", 1s, kBackstopDefault);
  if (silentTooLongFor(now, started, last, backstop)) {
    return {true, "no liveness signal; " + formatDuration(backstop) + " backstop"};
  }
  return {};
}

bool watchdogState::allow(MonoTime now, std::optional<MonoTime> last) {
  const bool heardSinceKick = last && (!lastKick || *last > *lastKick);
  // The cool-down starts at 10 minutes on first use and goes back to that once messages came after
  // the last restart.
  if (cooldown == Duration::zero() || (lastKick && heardSinceKick)) cooldown = kCooldownFirst;
  if (lastKick && now - *lastKick < cooldown) return false;
  // Each restart that followed one which brought no messages doubles the next wait, capped at an
  // hour: 10, 20, 40, then 60 minutes.
  if (lastKick && !heardSinceKick) cooldown = std::min<Duration>(2 * cooldown, kCooldownMax);
  lastKick = now;
  return true;
}

void addLivenessLinks(ManagerHooks& mh, DecoderHooks& dh) {
  mh.pollReadsbLiveness = [](const std::string& rid, const fs::path& statsJson) { pollReadsbLiveness(rid, statsJson); };
  mh.silenceAction = [](const std::string& rid, MonoTime now, MonoTime started, Duration limit,
                        std::optional<MonoTime> last) {
    // The receiver id is the liveness key here, the same key the readsb poll reports under.
    return silenceAction(decoderLiveness(rid, now), now, started, limit, last);
  };
  dh.lastRoleMessage = [](const std::string& role, const std::string& rid) { return lastRoleMessage(role, rid); };
  dh.livenessRunStarted = [](const std::string& key, MonoTime t) { livenessRunStarted(key, t); };
  dh.noteDecoderReport = [](const std::string& key, MonoTime t, bool alive) { noteDecoderReport(key, t, alive); };
}

}  // namespace orvane
