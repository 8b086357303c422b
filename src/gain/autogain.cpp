/*
 * Tracks each receiver's decoder launches and autogain state, and turns autogain decisions into
 * decoder restarts. The supervisor reports starts and exits to agLaunchRegistry. On each tick, the
 * manager drains every ADS-B receiver's meter windows into its agState, checks any pending gain
 * change against the latest launch, enforces the gain floor, and runs agDecide while the decoder
 * runs with the state's gain. States are keyed by agStateKey and created on demand by tick or
 * effectiveGain. They are read once by load and written back by saveLocked whenever a tick changed
 * something. gainLabel, mode and telemetry report only on receivers whose ids a tick has mapped in
 * ridToKey_.
 */
#include "gain/autogain.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "gain/gain_table.h"
#include "util/format.h"
#include "util/log.h"
#include "util/state_file.h"

namespace orvane {

namespace {

bool hasArg(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

}  // namespace

// Counts as readsb only when "--device-type" appears as a separate argument; hasArg compares whole
// elements.
bool agLaunch::isReadsb() const { return hasArg(Args, "--device-type"); }

void agLaunchRegistry::noteDump1090Launch(const std::string& receiverKey, int pid,
                                          const std::optional<std::vector<std::string>>& args, bool started) {
  std::lock_guard lk(mu_);
  if (started) {
    agLaunch l;
    l.PID = pid;
    // A start without arguments stores an empty list, which gives Gain "max" and isReadsb false.
    l.Args = args.value_or(std::vector<std::string>{});
    auto it = std::find(l.Args.begin(), l.Args.end(), "--gain");
    // Gain is the element after the first "--gain"; a trailing "--gain" with nothing after it also
    // gives "max". For example, {"--net", "--gain", "42.1"} gives "42.1".
    l.Gain = (it == l.Args.end() || std::next(it) == l.Args.end()) ? "max" : *std::next(it);
    l.Started = clock_.now();
    l.StartedMono = clock_.monoNow();
    l.Running = true;
    // Each start replaces the receiver's previous record outright.
    launches_[receiverKey] = std::move(l);
    return;
  }
  // An exit clears Running only when its PID matches the recorded one, so the late exit of a
  // replaced process cannot mark the newer launch as stopped.
  if (auto it = launches_.find(receiverKey); it != launches_.end() && it->second.PID == pid) it->second.Running = false;
}

std::optional<agLaunch> agLaunchRegistry::dump1090Launch(const std::string& receiverKey) const {
  std::lock_guard lk(mu_);
  // Returns a copy, so callers read it after this registry's lock is released.
  if (auto it = launches_.find(receiverKey); it != launches_.end()) return it->second;
  return std::nullopt;
}

agLaunchRegistry& launchRegistry() {
  static auto* r = new agLaunchRegistry;  // process-wide, never destroyed
  return *r;
}

std::string agStateKey(std::string_view product, std::string_view key, std::string_view serial) {
  // The parts are joined with "|" and are not escaped; product "p", key "k" and serial "s" give
  // "p|k|s".
  return fmt::format("{}|{}|{}", product, key, serial);
}

autogainManager::autogainManager(Clock& clock, agLaunchRegistry& launches, signalMeterRegistry& meters)
    : clock_(clock), launches_(launches), meters_(meters) {}

void autogainManager::load(const std::filesystem::path& path) {
  std::lock_guard lk(mu_);
  // loaded_ flips on the first call whatever the outcome, so an empty-path or failed load is never
  // retried.
  if (std::exchange(loaded_, true)) return;
  path_ = path;
  // With an empty path nothing is read, and saveLocked later writes nothing either.
  if (path.empty()) return;
  // Reads at most 64 << 20 bytes, that is 64 MiB.
  auto text = readFileLimited(path, 64 << 20);
  if (!text.ok()) return;  // missing or unreadable: no state
  auto doc = parseJson(*text);
  const Json* dongles = doc.ok() ? jsonField(*doc, "dongles") : nullptr;
  if (dongles == nullptr || !dongles->is_object()) {
    logf("autogain: ignoring unreadable state file {}", path.string());
    return;
  }
  for (const auto& [key, st] : dongles->items()) {
    // One damaged receiver does not cost the others theirs.
    if (!st.is_object()) continue;
    // Assignment overwrites any state already created under the same key by effectiveGain or a
    // tick.
    states_[key] = agStateFromJson(st);
  }
}

void autogainManager::saveLocked() {
  if (path_.empty()) return;
  // The written layout is {"v":1,"dongles":{key: state}}, which load reads back; dongles come out
  // in the map's key order.
  OrderedJson doc = OrderedJson::object();
  doc["v"] = 1;
  OrderedJson dongles = OrderedJson::object();
  for (const auto& [key, st] : states_) dongles[key] = toJson(st);
  doc["dongles"] = std::move(dongles);
  // A failed write is only logged. The states stay in memory, and the next tick that changes
  // something writes them again.
  if (Error err = writeJsonStateFile(path_, doc)) logf("autogain: save: {}", err);
}

agState& autogainManager::stateForLocked(const std::string& stateKey, std::string_view product) {
  auto it = states_.find(stateKey);
  if (it != states_.end()) return it->second;
  // A state created here outside a tick has nothing else to trigger a save, so dirty_ asks the
  // next tick to write it.
  dirty_ = true;
  return states_.emplace(stateKey, newAgState(stateKey, product, clock_.now(), params_, randomJitterS(params_)))
      .first->second;
}

std::optional<agState> autogainManager::stateOf(const std::string& stateKey) const {
  std::lock_guard lk(mu_);
  if (auto it = states_.find(stateKey); it != states_.end()) return it->second;
  return std::nullopt;
}

void autogainManager::tick(const DeviceConfig& cfg, const std::vector<ReceiverInventory>& inventory,
                           const std::function<void(std::string)>& recycle) {
  std::string gain1090;
  std::map<std::string, double> overrides;
  {
    // The config is copied under its shared lock, and that lock is released before mu_ is taken,
    // so the two are never held together.
    std::shared_lock lock(cfg.mu());
    gain1090 = cfg.Gain1090;
    overrides = cfg.AutogainParams;
  }
  std::lock_guard lk(mu_);
  std::optional<double> floor;
  if (auto form = parseReadsbAutoGain(gain1090)) floor = form->floorDB;
  // params_ are rebuilt on every tick from the config overrides. The floor comes from gain1090
  // only when it parses as a readsb-style auto gain setting; otherwise no floor is passed.
  params_ = agParamsWithFloor(agParamsFrom(overrides), floor);
  const bool on = autogainForm(gain1090);

  // changed starts true when a state was created since the last tick, so that state is saved even
  // if no receiver reports a change.
  bool changed = std::exchange(dirty_, false);
  std::string reason;
  for (const auto& r : inventory) {
    if (r.Role != "adsb" || r.ReceiverID.empty()) continue;
    // Each receiver may overwrite reason, so when several ask for a restart in one tick only the
    // last reason reaches recycle.
    changed |= tickReceiverLocked(r, on, &reason);
  }
  if (changed) saveLocked();
  // recycle runs at most once per tick and still under mu_.
  if (!reason.empty() && recycle) recycle(reason);
}

bool autogainManager::tickReceiverLocked(const ReceiverInventory& r, bool on, std::string* recycleReason) {
  const SysTime now = clock_.now();
  const std::string key = agStateKey(r.Product, r.Key, r.Serial);
  // The receiver-id-to-key mapping used by firstStateLocked and telemetry is refreshed for every
  // ADS-B receiver, including readsb ones and those seen while autogain is off.
  ridToKey_[r.ReceiverID] = key;

  std::vector<signalWindowResult> windows;
  // Windows are drained before the readsb and state checks, so windows of receivers skipped below
  // are discarded, not kept for later.
  if (signalMeter* m = meters_.find(r.ReceiverID)) windows = m->drainWindows();
  const std::optional<agLaunch> launch = launches_.dump1090Launch(r.Key);
  if (launch && launch->isReadsb()) return false;

  bool changed = false;
  auto it = states_.find(key);
  if (it == states_.end()) {
    // With autogain off no new state is created; an existing state still accumulates windows
    // below.
    if (!on) return false;
    stateForLocked(key, r.Product);
    // This tick saves the new state through changed, so the dirty_ flag set by stateForLocked is
    // cleared to avoid a second save.
    dirty_ = false;
    it = states_.find(key);
    changed = true;
  }
  agState& s = it->second;
  const std::string gainText = agGainArg(s.Gain);

  for (const auto& w : windows) {
    if (w.Stalled || w.Disrupted || w.Msgs == 0) continue;
    if (!launch || launch->Gain != gainText || !launch->Running) continue;
    // Windows that began within Discard of the decoder start (monotonic clock) are dropped as
    // settling time. No window is added while a change awaits verification.
    if (w.StartedMono < launch->StartedMono + params_.Discard || s.Pending) continue;
    s.addWindow(agWindow::from(w), params_);
    changed = true;
  }
  // When autogain is off, data keeps accumulating, but no verification, floor or decision runs.
  if (!on) return changed;

  if (s.Pending) {
    agPending& pend = *s.Pending;
    // Only a launch started after the request can confirm it; an older launch that happens to have
    // the target gain proves nothing.
    const bool fresh = launch && launch->Started > pend.Requested;
    if (fresh && launch->Gain == agGainArg(pend.To)) {
      logf("autogain: verified dump1090 pid {} runs --gain {} ({})", launch->PID, launch->Gain, r.Key);
      s.resetAfterChange(now);
      return true;
    }
    const bool otherGain = fresh && launch->Gain != agGainArg(pend.To);
    // A fresh launch with another gain fails the attempt at once; otherwise the attempt waits up
    // to VerifyTimeout after the request.
    if (!otherGain && sinceTime(now, pend.Requested) <= params_.VerifyTimeout) return changed;
    const std::string detail =
        otherGain ? fmt::format("dump1090 pid {} has --gain {}", launch->PID, launch->Gain) : "no new dump1090";
    const std::string from = agGainArg(pend.From), to = agGainArg(pend.To);
    // The first failure restarts the wait and asks for one more restart; setting Attempts to 2
    // marks the retry as spent.
    if (pend.Attempts < 2) {
      logf("autogain: apply {}->{} dB not verified ({}); retrying once", from, to, detail);
      pend.Attempts = 2;
      pend.Requested = now;
      *recycleReason = "autogain retry " + to + " dB";
      return true;
    }
    // The second failure records an apply_failed hold, returns Gain to From and its nearest table
    // index, and restarts the decoder with that gain.
    logf("autogain: apply_failed {}->{} dB ({})", from, to, detail);
    agRecord rec;
    rec.TS = now;
    rec.Phase = s.Mode;
    rec.Action = "hold";
    rec.Reason = "apply_failed";
    rec.From = pend.From;
    rec.To = pend.To;
    rec.Guard = detail;
    rec.Pct = roundTo(agClipPct(s.Acc), 2);
    // Strong share as a percentage; for example, Strong 30 of Msgs 1200 gives 2.5.
    rec.Strong = s.Acc.Msgs > 0 ? roundTo(static_cast<double>(s.Acc.Strong) * 100 / static_cast<double>(s.Acc.Msgs), 1) : 0;
    rec.Msgs = s.Acc.Msgs;
    rec.KeptH = roundTo(s.Acc.KeptS / 3600, 2);
    s.Last = rec;
    s.History.push_back(rec);
    s.Gain = pend.From;
    s.Idx = nearestGainIndex(pend.From);
    s.resetAfterChange(now);
    *recycleReason = "autogain revert " + from + " dB";
    return true;
  }

  // A state below the floor's table index jumps straight to the floor gain, without a Pending
  // verification. A restart is requested only when a running decoder has a different gain.
  const int floorIdx = floorGainIndex(params_.MinGain);
  if (s.Idx < floorIdx) {
    const std::string old = gainText;
    s.Idx = floorIdx;
    s.Gain = kGainTable[static_cast<size_t>(floorIdx)];
    const std::string now_ = agGainArg(s.Gain);
    logf("autogain: floor {} dB raises {}->{} dB ({})", agGainArg(params_.MinGain), old, now_, r.Key);
    if (launch && launch->Running && launch->Gain != now_) *recycleReason = "autogain floor " + now_ + " dB";
    return true;
  }

  // Decisions need the decoder running with the state's gain for at least Discard of wall-clock
  // time.
  const bool allowed = launch && launch->Running && launch->Gain == gainText && now - launch->Started >= params_.Discard;
  if (!allowed) {
    // A decoder running with another gain for more than twice VerifyTimeout is restarted.
    // lastMismatch_ is a single timestamp for the whole manager, so these restarts happen at most
    // once per 30 minutes across all receivers.
    if (launch && launch->Running && launch->Gain != gainText && now - launch->Started > 2 * params_.VerifyTimeout &&
        sinceTime(now, lastMismatch_) > 30min) {
      lastMismatch_ = now;
      *recycleReason = "autogain gain mismatch " + launch->Gain + " vs " + gainText;
    }
    return changed;
  }
  // Raising LastEval to the launch start makes the ramp's evaluation interval count from the
  // newest decoder.
  if (s.Ramp.LastEval < launch->Started) s.Ramp.LastEval = launch->Started;
  const std::optional<agRecord> d = agDecide(s, now, params_);
  if (!d) return changed;
  logf("autogain: {} {}->{} dB (clip {:.2f}% strong {:.1f}% msgs {}, {}) dongle {}", d->Action, agGainArg(d->From),
       agGainArg(d->To), d->Pct, d->Strong, d->Msgs, d->Guard.empty() ? d->Reason : d->Reason + ": " + d->Guard,
       r.Key);
  // Only up and down are applied. Holds and skips still return true, because the decision changed
  // the state's bookkeeping.
  if (d->Action == "up" || d->Action == "down") {
    s.beginApply(now, d->From, d->To);
    *recycleReason = "autogain " + agGainArg(d->From) + "->" + agGainArg(d->To) + " dB";
  }
  return true;
}

std::string autogainManager::effectiveGain(const std::string& gain1090, const Dongle& receiver) {
  // A setting that is not an autogain form is returned unchanged and creates no state.
  if (!autogainForm(gain1090)) return gain1090;
  std::lock_guard lk(mu_);
  const agState& s = stateForLocked(agStateKey(receiver.Product, receiver.key(), receiver.Serial), receiver.Product);
  if (auto form = parseReadsbAutoGain(gain1090); form && form->floorDB && *form->floorDB > 0) {
    const double floorGain = kGainTable[static_cast<size_t>(floorGainIndex(*form->floorDB))];
    // The floor wins when the state's gain is more than 0.05 below the floor's table gain; the
    // slack absorbs floating-point error. The state itself keeps its own gain here.
    if (s.Gain < floorGain - 0.05) return agGainArg(floorGain);
  }
  return agGainArg(s.Gain);
}

std::string autogainManager::modeLabelLocked(const std::string& gain1090, const agState* s) const {
  const bool on = autogainForm(gain1090);
  if (on && s != nullptr) return s->Mode;
  // With autogain on and no state yet, the mode reads "ramp".
  if (on) return "ramp";
  return gain1090.empty() ? "off" : "manual";
}

const std::pair<std::string, const agState*> autogainManager::firstStateLocked(
    const std::vector<ReceiverInventory>& inventory) const {
  std::vector<std::string> rids;
  for (const auto& r : inventory) {
    if (r.Role == "adsb" && !r.ReceiverID.empty()) rids.push_back(r.ReceiverID);
  }
  // Sorting by receiver id makes the first receiver independent of inventory order. Ids that no
  // tick has mapped yet are skipped.
  std::sort(rids.begin(), rids.end());
  for (const auto& rid : rids) {
    auto k = ridToKey_.find(rid);
    if (k == ridToKey_.end()) continue;
    if (auto it = states_.find(k->second); it != states_.end()) return {rid, &it->second};
  }
  return {"", nullptr};
}

std::string autogainManager::gainLabel(const std::string& gain1090, const std::vector<ReceiverInventory>& inventory) {
  if (!autogainForm(gain1090)) return gain1090Label(gain1090);
  std::lock_guard lk(mu_);
  const auto [rid, s] = firstStateLocked(inventory);
  return s != nullptr ? "autogain:" + agGainArg(s->Gain) : "autogain";
}

std::string autogainManager::mode(const std::string& gain1090, const std::vector<ReceiverInventory>& inventory) {
  std::lock_guard lk(mu_);
  return modeLabelLocked(gain1090, firstStateLocked(inventory).second);
}

OrderedJson autogainManager::stateDocLocked(const std::string& gain1090, const agState& s) const {
  OrderedJson j = OrderedJson::object();
  j["mode"] = modeLabelLocked(gain1090, &s);
  j["gain"] = s.Gain;
  j["idx"] = s.Idx;
  j["clip_pct"] = roundTo(agClipPct(s.Acc), 2);
  j["strong_pct"] =
      s.Acc.Msgs > 0 ? roundTo(static_cast<double>(s.Acc.Strong) * 100 / static_cast<double>(s.Acc.Msgs), 1) : 0.0;
  j["msgs"] = s.Acc.Msgs;
  j["kept_h"] = roundTo(s.Acc.KeptS / 3600, 2);
  j["params_version"] = params_.Version;
  if (s.Last) j["decision"] = toJson(*s.Last);
  if (s.Pending) j["pending"] = toJson(*s.Pending);
  const SysTime now = clock_.now();
  int changes = 0;
  for (const auto& rec : s.History) {
    // Counts the up and down records in History from the last 24 hours.
    if ((rec.Action == "up" || rec.Action == "down") && sinceTime(now, rec.TS) <= 24h) ++changes;
  }
  j["changes_24h"] = changes;
  return j;
}

OrderedJson autogainManager::telemetry(const std::string& gain1090, const std::vector<ReceiverInventory>& inventory) {
  std::lock_guard lk(mu_);
  const auto [firstRid, first] = firstStateLocked(inventory);
  if (first == nullptr) {
    // No state and autogain off gives null; no state and autogain on gives only the mode.
    if (!autogainForm(gain1090)) return nullptr;
    return OrderedJson{{"mode", "ramp"}};
  }
  // The first receiver's document sits at the top level; every other mapped receiver appears under
  // by_receiver, keyed by receiver id. States are still reported when autogain is off, with mode
  // "off" or "manual".
  OrderedJson doc = stateDocLocked(gain1090, *first);
  OrderedJson by = OrderedJson::object();
  for (const auto& r : inventory) {
    if (r.Role != "adsb" || r.ReceiverID.empty() || r.ReceiverID == firstRid) continue;
    auto k = ridToKey_.find(r.ReceiverID);
    if (k == ridToKey_.end()) continue;
    if (auto it = states_.find(k->second); it != states_.end()) by[r.ReceiverID] = stateDocLocked(gain1090, it->second);
  }
  if (!by.empty()) doc["by_receiver"] = std::move(by);
  return doc;
}

autogainManager& autogain() {
  static auto* m = new autogainManager;  // process-wide, never destroyed
  return *m;
}

}  // namespace orvane
