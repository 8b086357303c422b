/*
 * Turns decoder output lines into tuner findings, keeps the remembered tune failures (receiver
 * key, then role, then the first time it was recorded) in a mutex-guarded map saved as JSON, and
 * watches each run for silence. noteTunerLocked sees each line with the output's lock held: a
 * definitive failure raises the issue and is recorded, while a bare PLL line only marks the run a
 * suspect. tunerTick, driven by the repeating job from watchTunerRun, raises a suspect's issue
 * after long silence, clears it once messages arrive, and forgets the failure. tunerAlternative
 * reads the store when roles are decided.
 */
#include "decoders/tuner_failures.h"

#include <cctype>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "decoders/decoder_programs.h"
#include "diagnostics/decoder_output.h"
#include "diagnostics/issue_table.h"
#include "receivers/role_memory.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/state_file.h"
#include "util/strings.h"
#include "util/work_queue.h"

namespace orvane {

namespace {

// Display names for the owner's message; an unknown role is shown as it is.
std::string bandName(const std::string& role) {
  if (role == decoders::kRoleADSB) return "ADS-B";
  if (role == decoders::kRoleUAT) return "UAT";
  if (role == decoders::kRoleVDL2) return "VDL2";
  return role;
}

// How a receiver is named in the store's log lines: its port path (or serial), and serial|product.
std::string receiverName(const Dongle& d) { return fmt::format("{} ({})", d.key(), d.identity()); }

}  // namespace

TunerLine classifyTunerLine(std::string_view line) {
  TunerLine r;
  // Tuner lines all have a space; most decoder lines (raw frames) have none.
  if (line.find(' ') == std::string_view::npos) return r;
  // Matching is done on a lowercased copy, so "[E4K] PLL Not Locked" matches too.
  const std::string low = toLowerASCII(line);
  const bool pll = low.find("pll not locked") != std::string::npos;
  // Only a PLL line that names the E4K tuner is definitive and may carry a frequency.
  if (pll && low.find("[e4k]") != std::string::npos) {
    r.matched = r.definitive = true;
    r.kind = "pll";
    // "[E4K] PLL not locked" optionally followed by "for <digits> Hz" (spaces free, any case).
    // Parsed by hand: a regex built on a decoder's output thread races with the locale's caches.
    const auto skipSpaces = [&low](size_t i) {
      while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
      return i;
    };
    // Returns the index just past `word` when it starts at i, else npos.
    const auto eat = [&low](size_t i, std::string_view word) {
      return low.compare(i, word.size(), word) == 0 ? i + word.size() : std::string::npos;
    };
    // The +5 skips the "[e4k]" tag. The frequency is parsed only when "pll not locked" follows the
    // tag, with nothing but spaces between. For example, "[E4K] PLL not locked for 1090000000 Hz"
    // gives hz 1090000000.
    size_t i = eat(skipSpaces(low.find("[e4k]") + 5), "pll not locked");
    if (i != std::string::npos) {
      i = skipSpaces(i);
      // "for" must be followed by whitespace, so a word such as "format" does not start a
      // frequency.
      const size_t afterFor = eat(i, "for");
      if (afterFor != std::string::npos && afterFor < low.size() &&
          std::isspace(static_cast<unsigned char>(low[afterFor]))) {
        const size_t start = skipSpaces(afterFor);
        size_t end = start;
        while (end < low.size() && std::isdigit(static_cast<unsigned char>(low[end]))) ++end;
        // More digits than any frequency has: not a frequency (and no overflow).
        if (end > start && end - start <= 12 && eat(skipSpaces(end), "hz") != std::string::npos) {
          r.hz = std::stoll(low.substr(start, end - start));
        }
      }
    }
    // Without a parsable frequency, hz stays 0 and the line is still definitive.
    return r;
  }
  // A PLL line without the E4K tag is matched but not definitive; noteTunerLocked only makes the
  // run a suspect.
  if (pll) {
    r.matched = true;
    r.kind = "pll";
    return r;
  }
  if (low.find("failed to set center freq") != std::string::npos) {
    r.matched = r.definitive = true;
    r.kind = "freq";
    return r;
  }
  // Both spellings count; this kind carries no frequency.
  if (low.find("no supported tuner found") != std::string::npos || low.find("no tuner found") != std::string::npos) {
    r.matched = r.definitive = true;
    r.kind = "notuner";
  }
  return r;
}

// hz 0 falls back to the role's frequency. The MHz figure is hz divided by 1e6. Any kind other
// than "freq" or "notuner" gets the PLL cause.
std::string tunerIssueMessage(const std::string& role, std::int64_t hz, const std::string& kind) {
  if (hz == 0) hz = decoders::roleFrequency(role);
  std::string cause = "its tuner reports PLL not locked";
  if (kind == "freq") {
    cause = "setting the frequency failed";
  } else if (kind == "notuner") {
    cause = "no supported tuner was found";
  }
  const std::string band = bandName(role);
  return fmt::format(
      "This USB receiver can't tune {} MHz ({}). Use a different receiver for {} (e.g. an RTL-SDR with an R820T/R828D "
      "tuner).",
      formatG(static_cast<double>(hz) / 1e6), cause, band);
}

// The port key is always set. The id key is set only for a serial that portableSerial accepts, and
// stays empty otherwise, so callers skip it.
TunerKeys tunerKeys(const Dongle& receiver) {
  TunerKeys k;
  k.port = "port:" + receiver.key() + "|" + receiver.identity();
  if (portableSerial(receiver.Serial)) k.id = "id:" + receiver.identity();
  return k;
}

// ---- the store ----

void TunerFailStore::use(const std::filesystem::path& path) {
  // Calling again with the same path does nothing. A new path drops the in-memory failures and
  // loads that file. An empty path keeps the store in memory only.
  std::lock_guard lk(mu_);
  if (loaded_ && path == path_) return;
  path_ = path;
  loaded_ = true;
  failures_.clear();
  if (path.empty()) return;
  const auto text = readStateFile(path, kTunerStoreMaxBytes);
  // Nothing readable means an empty store.
  if (!text) return;
  auto doc = parseJson(*text);
  if (!doc.ok() || !doc->is_object()) {
    logf("tuner: ignoring {}: not a JSON object", path.string());
    return;
  }
  for (const auto& [key, roles] : doc->items()) {
    // Entries that are not objects are skipped, and once kTunerStoreMaxKeys receivers are loaded
    // the rest are ignored. Role values that are not strings are dropped, and a key with no role
    // left is not kept.
    if (!roles.is_object() || failures_.size() >= kTunerStoreMaxKeys) continue;
    std::map<std::string, std::string> kept;
    for (const auto& [role, at] : roles.items()) {
      if (const auto t = jsonString(at)) kept[role] = *t;
    }
    if (!kept.empty()) failures_[key] = std::move(kept);
  }
}

// The failure is stored under both keys. A role already present keeps its first timestamp. A new
// key is not added once the map is full, though an existing key still takes the role. The store
// logs and saves only when something was added, so repeated failures do not rewrite the file.
void TunerFailStore::record(const Dongle& receiver, const std::string& role) {
  const TunerKeys keys = tunerKeys(receiver);
  std::lock_guard lk(mu_);
  bool stored = false;
  for (const std::string* key : {&keys.port, &keys.id}) {
    if (key->empty()) continue;
    auto it = failures_.find(*key);
    if (it == failures_.end() && failures_.size() >= kTunerStoreMaxKeys) continue;
    auto& roles = failures_[*key];
    if (roles.count(role) != 0) continue;
    roles[role] = formatRFC3339(clock_.now());
    stored = true;
  }
  if (!stored) return;
  logf("tuner: dongle {} can't tune {}; remembered", receiverName(receiver), role);
  saveLocked();
}

// Removes the role under both keys, drops a key that is left with no roles, and saves only when
// something was removed.
void TunerFailStore::forget(const Dongle& receiver, const std::string& role) {
  const TunerKeys keys = tunerKeys(receiver);
  std::lock_guard lk(mu_);
  bool removed = false;
  for (const std::string* key : {&keys.port, &keys.id}) {
    if (key->empty()) continue;
    auto it = failures_.find(*key);
    if (it == failures_.end() || it->second.erase(role) == 0) continue;
    if (it->second.empty()) failures_.erase(it);
    removed = true;
  }
  if (!removed) return;
  logf("tuner: dongle {} decoded {}; forgetting its tune failure", receiverName(receiver), role);
  saveLocked();
}

// The port key always counts. The identity key counts only when not ambiguous, since an identity
// shared by several sticks could point at the wrong one.
bool TunerFailStore::failed(const Dongle& receiver, bool ambiguous, const std::string& role) const {
  const TunerKeys keys = tunerKeys(receiver);
  std::lock_guard lk(mu_);
  const auto holds = [&](const std::string& key) {
    const auto it = failures_.find(key);
    return it != failures_.end() && it->second.count(role) != 0;
  };
  if (holds(keys.port)) return true;
  return !keys.id.empty() && !ambiguous && holds(keys.id);
}

TunerFailStore::Failures TunerFailStore::failures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

// Called with mu_ held. A file larger than kTunerStoreMaxBytes is not written, so use() can always
// read back what was saved; the in-memory map keeps the failures in that case.
void TunerFailStore::saveLocked() {
  if (path_.empty()) return;
  Json doc = Json::object();
  for (const auto& [key, roles] : failures_) {
    for (const auto& [role, at] : roles) doc[key][role] = at;
  }
  std::string text = dumpJson(doc);
  text += '\n';
  if (text.size() > kTunerStoreMaxBytes) return;
  // The memory keeps working without the file; a failed save is said once per cause.
  reportStateFileSave(path_, writeStateFile(path_, text, kPrivateFileMode));
}

TunerFailStore& tunerFailStore() {
  // The store is never destroyed, so it stays usable while statics are torn down at exit.
  static TunerFailStore* store = new TunerFailStore();
  return *store;
}

// ---- the watch ----

void noteTunerLocked(DecoderOutput& out, std::string_view line, TunerFailStore& store) {
  const auto& run = out.tunerRunLocked();
  // Nothing happens without a run's tuner data or for a line that does not match.
  if (!run) return;
  const TunerLine t = classifyTunerLine(line);
  if (!t.matched) return;
  DecoderOutput::TunerState& st = out.tunerLocked();

  // Only the first suspect line is logged. Raising the issue is left to tunerTick after
  // kTunerSuspectSilence.
  if (!t.definitive) {
    if (st.suspect) return;
    st.suspect = true;
    out.logLocked(fmt::format("decoder {}: {} (watching for {} of silence before reporting it)", out.source(), line,
                              formatDuration(kTunerSuspectSilence)));
    return;
  }

  // A definitive line naming a frequency more than 2 MHz from the run's is ignored. For example, a
  // run at 1090000000 and a line at 978000000 differ by 112 MHz. A zero on either side skips this
  // check.
  if (t.hz != 0 && run->hz != 0 && (t.hz > run->hz ? t.hz - run->hz : run->hz - t.hz) > kTunerFreqTolerance) {
    return;  // about another frequency than this run's band
  }
  st.message = tunerIssueMessage(run->role, t.hz, t.kind);
  st.definitive = true;
  std::string& issue = out.runIssueLocked();
  // The run's issue is replaced only by a higher-ranked one.
  if (issueRank(kIssueTunerCannotTune) > issueRank(issue)) issue = std::string(kIssueTunerCannotTune);
  // When firstInRunLocked returns false, the run keeps the issue, but nothing is logged, reported
  // or recorded again.
  if (!out.firstInRunLocked(std::string(kIssueTunerCannotTune))) return;
  out.logLocked(fmt::format("decoder {}: {}", out.source(), line));
  setDecoderIssueMessage(out.source(), std::string(kIssueTunerCannotTune), st.message);
  // store.record takes the store's mutex while the output's lock is held, which is the allowed
  // lock order.
  store.record(run->receiver, run->role);
}

void tunerTick(DecoderOutput& out, const std::string& source, MonoTime start, MonoTime now,
               std::optional<MonoTime> lastMessage, TunerFailStore& store) {
  // Only a message newer than this run's start counts as decoded, so messages from an earlier run
  // do not clear anything.
  const bool decoded = lastMessage && *lastMessage > start;
  enum class Act { none, raise, clear } act = Act::none;
  bool forgetIt = false;
  std::string role, message;
  Dongle receiver;
  {
    auto lk = out.lock();
    const auto& run = out.tunerRunLocked();
    if (!run) return;
    role = run->role;
    receiver = run->receiver;
    DecoderOutput::TunerState& st = out.tunerLocked();
    // Runs with a definitive failure are left alone here: their issue is not cleared and their
    // failure is not forgotten.
    if (!st.definitive) {
      // The issue is raised once, on the first tick at least kTunerSuspectSilence (10 min) after
      // start with no message. With 30 s ticks, that is the tick at 10 min.
      if (st.suspect && !st.suspectRaised && !decoded && now - start >= kTunerSuspectSilence) {
        st.suspectRaised = true;
        st.message = tunerIssueMessage(role, 0, "pll");
        std::string& issue = out.runIssueLocked();
        if (issueRank(kIssueTunerCannotTune) > issueRank(issue)) issue = std::string(kIssueTunerCannotTune);
        message = st.message;
        act = Act::raise;
      } else if (st.suspectRaised && decoded) {
        st.suspectRaised = false;
        if (out.runIssueLocked() == kIssueTunerCannotTune) out.runIssueLocked().clear();
        act = Act::clear;
      }
      // The forget runs on every decoding tick; store.forget does nothing when no failure is
      // stored.
      forgetIt = decoded;
    }
  }
  if (act == Act::raise) {
    logf("decoder {}: PLL not locked and no {} message for {}; reporting tuner_cannot_tune", source, role,
         formatDuration(std::chrono::round<std::chrono::seconds>(now - start)));
    setDecoderIssueMessage(source, std::string(kIssueTunerCannotTune), message);
  } else if (act == Act::clear) {
    clearDecoderIssue(source);
  }
  if (forgetIt) store.forget(receiver, role);
}

std::function<void()> watchTunerRun(std::shared_ptr<DecoderOutput> out, const std::string& source,
                                    const std::string& rid, MonoTime start, LastRoleMessage lastMessage,
                                    TunerFailStore& store) {
  // The role is read once. With no run it stays empty, so lastMessage is never asked and every
  // tick sees no message.
  std::string role;
  {
    auto lk = out->lock();
    if (out->tunerRunLocked()) role = out->tunerRunLocked()->role;
  }
  struct Watch {
    std::once_flag once;
    RepeatingJob ticks;
  };
  auto watch = std::make_shared<Watch>();
  // The job runs every kTunerWatchTick on the output's clock and holds `store` by reference, so
  // the store must outlive the watch.
  watch->ticks = RepeatingJob(Context::background(out->clock()), kTunerWatchTick, periodicWork(),
                              [out, source, rid, role, start, lastMessage = std::move(lastMessage),
                               &store](MonoTime tick) {
                                std::optional<MonoTime> last;
                                if (lastMessage && !role.empty()) last = lastMessage(role, rid);
                                tunerTick(*out, source, start, tick, last, store);
                              });
  // call_once makes stopping idempotent, and every copy of the returned function shares the same
  // Watch.
  return [watch] { std::call_once(watch->once, [&] { watch->ticks.stop(); }); };
}

// ---- the reroute ----

std::string tunerAlternative(const TunerFailStore& store, size_t pos, const std::vector<Dongle>& receivers,
                             const std::vector<std::string>& provisional, const std::string& role,
                             const std::map<std::string, bool>& available,
                             const std::map<std::string, bool>& ambiguous) {
  // Keyed by identity; a receiver missing from the map is not ambiguous.
  const auto isAmbiguous = [&](const Dongle& d) {
    const auto it = ambiguous.find(d.identity());
    return it != ambiguous.end() && it->second;
  };
  // Receivers past the end of `provisional` have no role.
  const auto roleOf = [&](size_t i) { return i < provisional.size() ? provisional[i] : std::string(); };
  if (pos >= receivers.size()) return {};

  // A reroute happens only when another receiver has `role` provisionally and has not failed it.
  bool covered = false;
  for (size_t i = 0; i < receivers.size() && !covered; ++i) {
    covered = i != pos && roleOf(i) == role && !store.failed(receivers[i], isAmbiguous(receivers[i]), role);
  }
  if (!covered) return {};

  const Dongle& self = receivers[pos];
  // A candidate must have its decoder available, and this receiver must not have failed it.
  const auto qualifies = [&](const std::string& cand) {
    const auto it = available.find(cand);
    return it != available.end() && it->second && !store.failed(self, isAmbiguous(self), cand);
  };
  const auto coveredByOther = [&](const std::string& cand) {
    for (size_t i = 0; i < receivers.size(); ++i) {
      if (i != pos && roleOf(i) == cand) return true;
    }
    return false;
  };
  // The first pass prefers a band no other receiver has; the second takes any qualifying band. For
  // example, for role adsb with other receivers on adsb and vdl2, uat is chosen when available.
  // Without uat, the first pass finds nothing, and the second returns vdl2.
  const std::string candidates[] = {decoders::kRoleUAT, decoders::kRoleVDL2, decoders::kRoleADSB};
  for (const std::string& cand : candidates) {
    if (cand != role && qualifies(cand) && !coveredByOther(cand)) return cand;
  }
  for (const std::string& cand : candidates) {
    if (cand != role && qualifies(cand)) return cand;
  }
  return {};
}

}  // namespace orvane
