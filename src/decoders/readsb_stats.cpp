/*
 * Reads readsb's statistics JSON for each ADS-B receiver that runs readsb, keeps the latest
 * document per receiver ID, and turns it into telemetry, strong-signal figures and the 1090 gain
 * label. collectReadsbStats walks the inventory and reads each file through readsbStatsFresh,
 * which checks the file's age against the launch and then parses it with parseReadsbStats. Between
 * two writes of the same run it passes the sample counter deltas to drops_, and it discards
 * documents of receivers no longer seen. The readers (readsbStatsFor, readsbTelemetry,
 * anyReadsbRunning, strongTelemetry) take the same mutex mu_ as the collector.
 */
#include "decoders/readsb_stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <system_error>

#include "decoders/decoder1090.h"
#include "decoders/decoder_programs.h"
#include "gain/gain_table.h"
#include "util/format.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// A statistics file is small; anything larger is not readsb's.
constexpr Duration kStaleAfter = 180s;
// Together with the launch time this skips files last written less than a minute after the decoder
// was launched.
constexpr Duration kFirstMinute = 60s;

// Empty when "local" is missing or not an object. Missing counters become 0, but signal, noise and
// peak_signal stay empty, so telemetry can show null rather than a false zero; a non-integer
// accepted entry counts as 0.
std::optional<readsbLocal> localFrom(const Json& obj) {
  const Json* l = jsonField(obj, "local");
  if (l == nullptr || !l->is_object()) return std::nullopt;
  readsbLocal r;
  r.samplesProcessed = getInt<std::int64_t>(*l, "samples_processed").value_or(0);
  r.samplesDropped = getInt<std::int64_t>(*l, "samples_dropped").value_or(0);
  r.samplesLost = getInt<std::int64_t>(*l, "samples_lost").value_or(0);
  r.modes = getInt<std::int64_t>(*l, "modes").value_or(0);
  if (const Json* a = jsonField(*l, "accepted"); a && a->is_array()) {
    for (const Json& v : *a) r.accepted.push_back(jsonInt<std::int64_t>(v).value_or(0));
  }
  r.signal = getNumber(*l, "signal");
  r.noise = getNumber(*l, "noise");
  r.peakSignal = getNumber(*l, "peak_signal");
  r.strongSignals = getInt<std::int64_t>(*l, "strong_signals").value_or(0);
  return r;
}

// Fractional seconds since the epoch, the unit in which the document's minute start is compared.
double unixSeconds(SysTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Percentage to two decimals: strong 37 of accepted 1200 gives 370000/1200 = 308.33, rounded to
// 308, then 3.08. Empty when accepted is 0 or negative, so nothing divides by zero.
std::optional<double> strongOf(std::int64_t strong, std::int64_t accepted) {
  if (accepted <= 0) return std::nullopt;
  return std::round(static_cast<double>(strong) * 10000 / static_cast<double>(accepted)) / 100;
}

}  // namespace

// The int64 initial value makes the sum accumulate in 64 bits.
std::int64_t readsbLocal::acceptedSum() const { return std::accumulate(accepted.begin(), accepted.end(), std::int64_t{0}); }

Result<readsbStatsDoc> parseReadsbStats(std::string_view bytes) {
  auto parsed = parseJson(bytes);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  readsbStatsDoc d;
  d.Now = getNumber(j, "now").value_or(0);
  // A missing, zero or non-finite "now" rejects the whole document; collectReadsbStats relies on
  // "now" to tell a new write from a re-read of the same one. Absent last1min or total sections
  // stay at their defaults.
  if (d.Now == 0 || !std::isfinite(d.Now)) return errorf("{} has no {}", decoders::kReadsbStatsFile, quote("now"));
  d.GainDB = getNumber(j, "gain_db");
  d.EstimatedPPM = getNumber(j, "estimated_ppm");
  d.WithPos = getInt<std::int64_t>(j, "aircraft_with_pos");
  d.WithoutPos = getInt<std::int64_t>(j, "aircraft_without_pos");
  if (const Json* m = jsonField(j, "last1min"); m && m->is_object()) {
    d.Last1Min.start = getNumber(*m, "start").value_or(0);
    d.Last1Min.end = getNumber(*m, "end").value_or(0);
    d.Last1Min.messages = getInt<std::int64_t>(*m, "messages").value_or(0);
    d.Last1Min.messagesValid = getInt<std::int64_t>(*m, "messages_valid").value_or(0);
    d.Last1Min.positionCountTotal = getInt<std::int64_t>(*m, "position_count_total").value_or(0);
    d.Last1Min.local = localFrom(*m);
  }
  if (const Json* t = jsonField(j, "total"); t && t->is_object()) {
    d.Total.start = getNumber(*t, "start").value_or(0);
    d.Total.local = localFrom(*t);
  }
  return d;
}

// Too old or too early is an empty result, not an error. Example: launch at t, file written at
// t+40 s is skipped, at t+65 s it is read; a file older than 180 s is also skipped. Errors come
// only from the mtime lookup, the read or the parse.
Result<std::optional<readsbStatsDoc>> readsbStatsFresh(const fs::path& path, SysTime launchStarted, SysTime now) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return errorf("{}: {}", path.string(), ec.message());
  const SysTime modified = std::chrono::time_point_cast<Duration>(std::chrono::file_clock::to_sys(mtime));
  if (modified < now - kStaleAfter || modified < launchStarted + kFirstMinute) return std::optional<readsbStatsDoc>{};
  auto bytes = readFileLimited(path, kMaxReadsbStatsBytes);
  if (!bytes.ok()) return bytes.error();
  auto doc = parseReadsbStats(*bytes);
  if (!doc.ok()) return doc.error();
  // A minute that began before this run counts the previous process's messages.
  if (doc->Last1Min.start != 0 && doc->Last1Min.start < std::floor(unixSeconds(launchStarted))) {
    return std::optional<readsbStatsDoc>{};
  }
  return std::optional<readsbStatsDoc>{std::move(*doc)};
}

// 2.347 becomes 23.47, rounds to 23, then 2.3; missing or non-finite values give empty.
std::optional<double> round1(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return std::round(*v * 10) / 10;
}

std::optional<double> readsbStrongPct(const readsbStatsDoc& d) {
  if (!d.Last1Min.local) return std::nullopt;
  return strongOf(d.Last1Min.local->strongSignals, d.Last1Min.local->acceptedSum());
}

bool ReadsbStatsStore::runsReadsb(const ReceiverInventory& r) const {
  const auto l = launches_.dump1090Launch(r.Key);
  return l && l->Running && l->isReadsb();
}

void ReadsbStatsStore::collectReadsbStats(const DeviceConfig& cfg, const std::vector<ReceiverInventory>& inventory,
                                          Clock& clock) {
  const SysTime now = clock.now();
  std::lock_guard lk(mu_);
  // A receiver goes into seen as soon as its launch runs readsb, before the file checks, so a
  // stale file keeps its previous document; documents of receivers not seen are erased below.
  std::map<std::string, bool> seen;
  for (const auto& r : inventory) {
    if (r.Role != "adsb" || r.ReceiverID.empty()) continue;
    const auto launch = launches_.dump1090Launch(r.Key);
    if (!launch || !launch->Running || !launch->isReadsb()) continue;
    seen[r.ReceiverID] = true;
    const fs::path dir = readsbJSONDir(cfg, r.ReceiverID);
    if (dir.empty()) continue;
    auto fresh = readsbStatsFresh(dir / decoders::kReadsbStatsFile, launch->Started, now);
    if (!fresh.ok() || !*fresh) continue;
    readsbStatsDoc doc = std::move(**fresh);
    auto prev = docs_.find(r.ReceiverID);
    // Deltas only between two distinct writes (Now differs) of the same run (same Total.start),
    // both with local totals; after a restart the start differs and no delta is recorded.
    if (prev != docs_.end() && prev->second.Now != doc.Now && prev->second.Total.start == doc.Total.start &&
        prev->second.Total.local && doc.Total.local) {
      const readsbLocal& a = *prev->second.Total.local;
      const readsbLocal& b = *doc.Total.local;
      drops_.recordUSBReadsb(r.ReceiverID, b.samplesProcessed - a.samplesProcessed,
                             b.samplesDropped - a.samplesDropped, b.samplesLost - a.samplesLost, clock.monoNow());
    }
    docs_[r.ReceiverID] = std::move(doc);
  }
  std::erase_if(docs_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

std::optional<readsbStatsDoc> ReadsbStatsStore::readsbStatsFor(const std::string& rid) const {
  std::lock_guard lk(mu_);
  if (auto it = docs_.find(rid); it != docs_.end()) return it->second;
  return std::nullopt;
}

OrderedJson ReadsbStatsStore::readsbTelemetry() const {
  std::lock_guard lk(mu_);
  // No documents yields JSON null rather than an empty object.
  if (docs_.empty()) return nullptr;
  auto opt = [](std::optional<double> v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson out = OrderedJson::object();
  for (const auto& [rid, d] : docs_) {
    OrderedJson m = OrderedJson::object();
    m["gain_db"] = opt(round1(d.GainDB));
    m["estimated_ppm"] = opt(round1(d.EstimatedPPM));
    m["strong_pct"] = opt(readsbStrongPct(d));
    m["messages_valid_1m"] = d.Last1Min.messagesValid;
    m["positions_1m"] = d.Last1Min.positionCountTotal;
    m["accepted_1m"] = d.Last1Min.local ? d.Last1Min.local->acceptedSum() : 0;
    // Aircraft counts appear only when readsb reported them.
    if (d.WithPos) m["aircraft_with_pos"] = *d.WithPos;
    if (d.WithoutPos) m["aircraft_without_pos"] = *d.WithoutPos;
    if (const auto& l = d.Last1Min.local) {
      m["signal"] = opt(round1(l->signal));
      m["noise"] = opt(round1(l->noise));
      m["peak_signal"] = opt(round1(l->peakSignal));
      m["strong_signals_1m"] = l->strongSignals;
      m["samples_processed_1m"] = l->samplesProcessed;
      m["samples_dropped_1m"] = l->samplesDropped;
      m["samples_lost_1m"] = l->samplesLost;
    }
    out[rid] = std::move(m);
  }
  return out;
}

// Stops at the first ADS-B receiver running readsb and returns its stored gain, or empty when no
// document exists yet; later receivers are not looked at.
std::pair<bool, std::optional<double>> ReadsbStatsStore::anyReadsbRunning(
    const std::vector<ReceiverInventory>& inventory) const {
  for (const auto& r : inventory) {
    if (r.Role != "adsb" || !runsReadsb(r)) continue;
    std::lock_guard lk(mu_);
    auto it = docs_.find(r.ReceiverID);
    return {true, it != docs_.end() ? it->second.GainDB : std::nullopt};
  }
  return {false, std::nullopt};
}

// For each ADS-B receiver a stored readsb document takes precedence over the signal meter's
// figures; a document without accepted messages contributes zeros. With no document at all the
// meter's result is returned as is. Otherwise the overall percentage is recomputed from the summed
// counts: readsb 30 of 1000 plus meter 10 of 500 gives strongOf(40, 1500) = 2.67.
signalTelemetryResult ReadsbStatsStore::strongTelemetry(const std::vector<ReceiverInventory>& inventory,
                                                        signalMeterRegistry& meters) const {
  signalTelemetryResult meter = signalTelemetry(inventory, meters);
  signalTelemetryResult merged;
  std::int64_t msgs = 0, strong = 0;
  bool readsb = false;
  std::lock_guard lk(mu_);
  for (const auto& r : inventory) {
    if (r.Role != "adsb" || r.ReceiverID.empty()) continue;
    if (auto it = docs_.find(r.ReceiverID); it != docs_.end()) {
      signalWindowResult w;
      if (const auto& l = it->second.Last1Min.local; l && l->acceptedSum() > 0) {
        w.Msgs = l->acceptedSum();
        w.Strong = l->strongSignals;
        w.StrongPct = strongOf(w.Strong, w.Msgs).value_or(0);
      }
      msgs += w.Msgs;
      strong += w.Strong;
      merged.byReceiver[r.ReceiverID] = w;
      readsb = true;
    } else if (auto m = meter.byReceiver.find(r.ReceiverID); m != meter.byReceiver.end()) {
      msgs += m->second.Msgs;
      strong += m->second.Strong;
      merged.byReceiver[r.ReceiverID] = m->second;
    }
  }
  if (!readsb) return meter;
  merged.strongPct = strongOf(strong, msgs);
  return merged;
}

ReadsbStatsStore& readsbStats() {
  static auto* s = new ReadsbStatsStore;  // process-wide, never destroyed
  return *s;
}

std::pair<std::string, std::string> gain1090Pair(const std::string& gain1090, bool readsbInEffect,
                                                 std::optional<double> readsbGainDB,
                                                 const std::pair<std::string, std::string>& autogainPair) {
  if (!readsbInEffect) return autogainPair;
  if (!gain1090.empty() && !autogainForm(gain1090)) return {gain1090Label(gain1090), "manual"};
  if (!readsbGainDB || !std::isfinite(*readsbGainDB)) return {"autogain", "readsb"};
  return {"autogain:" + formatG(std::round(*readsbGainDB * 10) / 10), "readsb"};
}

std::pair<std::string, std::string> gain1090LabelFor(const DeviceConfig& cfg,
                                                     const std::vector<ReceiverInventory>& inventory,
                                                     const ReadsbStatsStore& store, autogainManager& ag) {
  std::string form;
  {
    std::shared_lock lock(cfg.mu());
    form = cfg.Gain1090;
  }
  // Only a receiver that runs readsb now makes readsb the one that sets the gain: a station with
  // no ADS-B decoder (VDL2 or UAT only, or before its first start) shows autogain's own pair.
  const auto [readsb, gainDB] = store.anyReadsbRunning(inventory);
  return gain1090Pair(form, readsb, gainDB, {ag.gainLabel(form, inventory), ag.mode(form, inventory)});
}

}  // namespace orvane
