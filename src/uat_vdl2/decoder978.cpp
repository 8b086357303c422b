/*
 * Chooses the 978 MHz UAT decoder chain and keeps its per-receiver figures. decoder978Selector
 * runs dump978-fa unless the configuration asks for dump978, the FA programs cannot be found, its
 * --version check fails, or noteExit has counted too many silent exits. In those cases it falls
 * back to the dump978 chain with a reason that its telemetry reports. decoder978Sel gives the
 * process-wide selector. The lower half keeps a window of counts per receiver: noteUATLine fills
 * it, uatTelemetry reports and restarts it, and uatRunStopped removes it.
 */
#include "uat_vdl2/decoder978.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "decoders/decoder_programs.h"
#include "diagnostics/decoder_output.h"
#include "receivers/receiver_issues.h"
#include "platform/process.h"
#include "uat_vdl2/uat_lines.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {

using namespace decoders;

namespace {

// Caps RSSI samples per window. Later samples are dropped until uatTelemetry starts a new window.
constexpr size_t kRSSIKept = 4096;

// Exits the receiver caused, or the system's execution policy, say nothing about dump978-fa.
bool notTheDecoder(const std::string& problem) {
  // Exits with one of these problems never count toward the fallback in noteExit.
  return problem == kIssueInUse || problem == kIssueUSBLost || problem == kIssueOpenFailed ||
         problem == kIssueWrongDriver || problem == kIssueBlockedByPolicy;
}

// Halves go away from zero: round(1.25, 1) is 1.3, and round(-1.25, 1) is -1.3.
double round(double x, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(x * f) / f;  // half away from zero
}

}  // namespace

std::string configuredDecoder978(const DeviceConfig& cfg) {
  std::shared_lock lock(cfg.mu());
  // Any value other than kChainDump978, including an empty one, selects dump978-fa.
  return cfg.Decoder978 == kChainDump978 ? kChainDump978 : kChainDump978FA;
}

Result<std::string> dump978FAVersionLine(std::string_view output) {
  std::string_view first = trimSpace(output);
  // Only the first line after trimming is checked, with a case-insensitive prefix test.
  first = trimSpace(first.substr(0, first.find('\n')));
  if (!toLowerASCII(first).starts_with(kDump978FA)) return errorf("--version printed {}", quote(first));
  return std::string(first);
}

Result<std::string> probeDump978FAVersion(const std::string& path) {
  const CapturedRun run = runCaptured(rootContext(), {path, kVersionFlag}, kDump978FAVersionLimit);
  // A run error is accepted when the exit code equals kDump978FAVersionExitCode; the output is
  // still checked for the version line.
  if (run.err && !(run.exitCode == kDump978FAVersionExitCode)) {
    if (isRunTimedOut(run.err)) return Error::make("--version timed out");
    return errorf("--version: {}", run.err);
  }
  return dump978FAVersionLine(run.output);
}

std::vector<std::string> chainPrograms(std::string_view decoder) {
  if (decoder == kChainDump978) return {kRtlSdr, kDump978, kUat2Esnt};
  return {kRtlSdr, kDump978FA};
}

namespace {

// All or nothing: one missing program gives an empty list. Paths follow chain order, so the last
// one is the decoder itself.
std::vector<std::string> resolveChain(const std::string& dir, std::string_view decoder, const DecoderFinder& find) {
  std::vector<std::string> paths;
  for (const std::string& p : chainPrograms(decoder)) {
    auto found = find(dir, p);
    if (!found) return {};
    paths.push_back(*found);
  }
  return paths;
}

}  // namespace

// UAT counts as available when either chain is complete.
bool uatAvailable(const std::string& dir) {
  return !resolveChain(dir, kChainDump978FA, findDecoderProgram).empty() ||
         !resolveChain(dir, kChainDump978, findDecoderProgram).empty();
}

decoder978Selector::decoder978Selector(Dump978FAVersionProbe probe) : probe_(std::move(probe)) {
  if (!probe_) probe_ = probeDump978FAVersion;
}

Decoder978Choice decoder978Selector::choose(const DeviceConfig& cfg, const DecoderFinder& find) {
  std::string dir;
  {
    std::shared_lock lock(cfg.mu());
    dir = cfg.DecoderDir;
  }
  const std::string configured = configuredDecoder978(cfg);

  std::lock_guard lk(mu_);
  // The first call only records the setting. Later changes clear the exit history and any
  // fallback.
  if (configured != configured_) {
    // The setting changed (the server's configuration): the configured chain gets a new chance.
    if (!configured_.empty()) {
      exits_.clear();
      fallback_.clear();
    }
    configured_ = configured;
  }
  Decoder978Choice c;
  auto fallBack = [&](std::string reason) {
    c = {kChainDump978, resolveChain(dir, kChainDump978, find), std::move(reason)};
  };
  // Order of choice: configured dump978, then an exit fallback, then missing FA programs, then the
  // version check.
  if (configured == kChainDump978) {
    fallBack("");
  } else if (!fallback_.empty()) {
    fallBack(fallback_);
  } else if (auto fa = resolveChain(dir, kChainDump978FA, find); fa.empty()) {
    fallBack(kReasonDump978FAMissing);
  } else {
    const std::string& path = fa.back();
    // The probe runs only when the FA path differs from the last one checked; its result, good or
    // bad, is reused for that path.
    if (path != checkedPath_) {
      checkedPath_ = path;
      auto v = probe_(path);
      if (v.ok()) {
        version_ = *v;
        versionErr_ = Error();
        logf("dump978-fa: {}", version_);
      } else {
        version_.clear();
        versionErr_ = v.error();
        logf("dump978-fa: {} unusable ({}); running dump978", path, versionErr_);
      }
    }
    // A cached probe error keeps the fallback on every call until the path changes.
    if (versionErr_) {
      fallBack(kReasonDump978FAVersionFailed);
    } else {
      c = {kChainDump978FA, std::move(fa), ""};
    }
  }
  effective_ = c.name;
  reason_ = c.reason;
  const std::string logged = effective_ + "/" + reason_;
  // Logs only when the effective chain or the reason changes.
  if (logged != lastLogged_) {
    lastLogged_ = logged;
    if (!reason_.empty()) {
      logf("decoder_978={} configured; running {} instead ({})", configured, effective_, reason_);
    } else {
      logf("uat decoder: {}", effective_);
    }
  }
  return c;
}

bool decoder978Selector::noteExit(MonoTime now, std::int64_t lines, const std::string& problem, bool stalled) {
  // Runs that printed lines or stalled, and exits blamed on the receiver or policy, are ignored.
  // Once a fallback is set, nothing more is counted.
  if (lines > 0 || stalled || notTheDecoder(problem)) return false;
  std::lock_guard lk(mu_);
  if (!fallback_.empty()) return false;
  // Sliding window: exits older than kDump978FAExitWindow are dropped. The exit that brings the
  // count up to kDump978FAExitLimit sets the fallback, and only that call returns true.
  std::erase_if(exits_, [&](MonoTime e) { return now - e > kDump978FAExitWindow; });
  exits_.push_back(now);
  if (exits_.size() >= static_cast<size_t>(kDump978FAExitLimit)) {
    fallback_ = kReasonDump978FAExits;
    return true;
  }
  return false;
}

// After this the next choose tries dump978-fa again, unless another rule in choose rules it out.
void decoder978Selector::reset() {
  std::lock_guard lk(mu_);
  exits_.clear();
  fallback_.clear();
}

OrderedJson decoder978Selector::telemetry(const DeviceConfig& cfg) const {
  const std::string configured = configuredDecoder978(cfg);
  std::lock_guard lk(mu_);
  OrderedJson t = OrderedJson::object();
  t["decoder_978"] = configured;
  // Before the first choose, effective_ is empty, so the configured chain is reported.
  t["decoder_978_effective"] = effective_.empty() ? configured : effective_;
  t["decoder_978_fallback_reason"] = reason_;
  t["decoder_978_version"] = version_;
  return t;
}

std::string decoder978Selector::effective(const DeviceConfig& cfg) const {
  const std::string configured = configuredDecoder978(cfg);
  std::lock_guard lk(mu_);
  return effective_.empty() ? configured : effective_;
}

decoder978Selector& decoder978Sel() {
  static auto* s = new decoder978Selector();  // process-wide, never destroyed
  return *s;
}

std::string decoder978Effective(const DeviceConfig& cfg) { return decoder978Sel().effective(cfg); }

// ---- UAT figures ----

namespace {

struct uatWindow {
  std::string decoder;
  SysTime since;
  std::int64_t downlinks = 0;
  std::int64_t uplinks = 0;
  std::int64_t rsCorrected = 0;
  std::vector<double> rssi;
  // Distinct 24-bit addresses seen in downlinks this window.
  std::set<std::uint32_t> addrs;
};

struct UATState {
  std::mutex mu;
  std::map<std::string, uatWindow> windows;
  // Counts downlinks across all receivers. uatTelemetry does not reset it.
  vdlCounter local;
};
UATState& uatState() {
  static auto* s = new UATState;  // process-wide, never destroyed
  return *s;
}

// A new window starts at `now` on first sight. The decoder name is refreshed on every call.
uatWindow& windowOf(UATState& s, const std::string& rid, const std::string& decoder, SysTime now) {
  auto it = s.windows.find(rid);
  if (it == s.windows.end()) {
    uatWindow w;
    w.since = now;
    it = s.windows.emplace(rid, std::move(w)).first;
  }
  it->second.decoder = decoder;
  return it->second;
}

}  // namespace

Json percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return nullptr;
  // Nearest rank: with 10 samples, 0.9 gives ceil(9) - 1 = 8, the 9th smallest. A fraction of 0
  // gives -1, which the clamp turns into 0.
  long long idx = static_cast<long long>(std::ceil(fraction * static_cast<double>(sorted.size()))) - 1;
  idx = std::clamp<long long>(idx, 0, static_cast<long long>(sorted.size()) - 1);
  return round(sorted[static_cast<size_t>(idx)], 1);
}

void noteUATLine(const std::string& rid, const std::string& decoder, SysTime now, char kind,
                 const std::vector<std::uint8_t>& payload, long long rs, double rssi, bool hasRSSI) {
  UATState& s = uatState();
  std::lock_guard lk(s.mu);
  uatWindow& w = windowOf(s, rid, decoder, now);
  // Uplinks are only counted. Downlinks also feed the rate counter, RS count, RSSI and address.
  // Any other kind only creates the window.
  if (kind == '+') {
    ++w.uplinks;
  } else if (kind == '-') {
    ++w.downlinks;
    s.local.add(now);
    if (rs > 0) ++w.rsCorrected;
    if (hasRSSI && w.rssi.size() < kRSSIKept) w.rssi.push_back(rssi);
    if (payload.size() >= 4) {
      // Bytes 1 to 3, most significant first: 0xAB 0xCD 0xEF gives 0xABCDEF.
      w.addrs.insert(static_cast<std::uint32_t>(payload[1]) << 16 | static_cast<std::uint32_t>(payload[2]) << 8 |
                     payload[3]);
    }
  }
}

// Creates the window so telemetry lists the receiver before any line arrives.
void uatRunStarted(const std::string& rid, const std::string& decoder, SysTime now) {
  UATState& s = uatState();
  std::lock_guard lk(s.mu);
  (void)windowOf(s, rid, decoder, now);
}

void uatRunStopped(const std::string& rid) {
  UATState& s = uatState();
  std::lock_guard lk(s.mu);
  s.windows.erase(rid);
}

Json uatTelemetry(SysTime now) {
  UATState& s = uatState();
  std::lock_guard lk(s.mu);
  if (s.windows.empty()) return nullptr;
  Json doc = Json::object();
  // Each receiver is reported for the time since the previous call; its window then restarts at
  // `now` with the same decoder.
  for (auto& [rid, w] : s.windows) {
    const double secs = std::chrono::duration<double>(now - w.since).count();
    std::vector<double> sorted = w.rssi;
    std::sort(sorted.begin(), sorted.end());
    Json o = Json::object();
    o["decoder"] = w.decoder;
    o["downlinks"] = w.downlinks;
    o["uplinks"] = w.uplinks;
    o["window_s"] = static_cast<std::int64_t>(std::llround(secs));
    o["addresses"] = w.addrs.size();
    // Null when the window has no elapsed time.
    o["downlinks_per_s"] = secs > 0 ? Json(round(static_cast<double>(w.downlinks) / secs, 2)) : Json(nullptr);
    // For example, 200 downlinks with 15 corrected give 7.5.
    o["rs_corrected_pct"] = w.downlinks > 0
                                ? Json(round(100.0 * static_cast<double>(w.rsCorrected) / static_cast<double>(w.downlinks), 2))
                                : Json(nullptr);
    o["rssi_p50"] = percentile(sorted, 0.5);
    o["rssi_p90"] = percentile(sorted, 0.9);
    doc[rid] = std::move(o);
    uatWindow fresh;
    fresh.decoder = w.decoder;
    fresh.since = now;
    w = std::move(fresh);
  }
  return doc;
}

Json uatLocalRate(SysTime now) {
  UATState& s = uatState();
  std::lock_guard lk(s.mu);
  // Null while no run has a window; otherwise the shared downlink rate.
  if (s.windows.empty()) return nullptr;
  return s.local.rate(now);
}

}  // namespace orvane
