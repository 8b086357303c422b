/*
 * Decides which 1090 MHz decoder program runs and builds its command line. choose reads the
 * configured decoder and the decoder folder, then, under the selector lock, picks dump1090 when it
 * is asked for, when a fallback has stuck, when readsb is missing, or when its version probe
 * failed, and readsb otherwise. noteReadsbExit counts exits without data inside a window until the
 * fallback sticks, and reset clears the count and the fallback. The last choice is kept for
 * telemetry and effective, and the selector is a leaked process-wide singleton.
 */
#include "decoders/decoder1090.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "decoders/decoder_programs.h"
#include "platform/process.h"
#include "util/context.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {

using namespace decoders;

namespace {

// Issues that the receiver caused, not readsb: such exits say nothing about readsb.
bool receiverFault(const std::string& issue) {
  // Any other issue text, the empty one included, counts against readsb.
  return issue == "in_use" || issue == "usb_lost" || issue == "open_failed" || issue == "wrong_driver";
}

bool containsFold(std::string_view hay, std::string_view needle) {
  // Both sides are lower-cased, so "READSB" matches "readsb".
  return toLowerASCII(hay).find(toLowerASCII(needle)) != std::string::npos;
}

}  // namespace

std::string configuredDecoder1090(const DeviceConfig& cfg) {
  std::shared_lock lock(cfg.mu());
  return cfg.Decoder1090 == kDump1090 ? kDump1090 : kReadsb;
}

std::optional<std::string> normalizeDecoder1090(std::string_view text) {
  std::string v = toLowerASCII(trimSpace(text));
  // Trimmed and lower-cased first, so " Dump1090 " is accepted as "dump1090"; empty and "default"
  // both become the empty agent's choice.
  if (v == kReadsb || v == kDump1090) return v;
  if (v.empty() || v == "default") return std::string();
  return std::nullopt;
}

std::optional<std::string> findDecoderProgram(const std::string& dir, const std::string& name) {
  auto found = exePath(dir, name);
  // A program that is not found yields nullopt, which choose treats as missing.
  if (!found.found) return std::nullopt;
  return found.path;
}

Result<std::string> readsbVersionLine(std::string_view output) {
  std::string_view rest = trimSpace(output);
  // Only the first line counts: output "readsb v1\nusage" yields "readsb v1". With no newline,
  // find returns npos and the whole rest is kept.
  std::string_view first = rest.substr(0, rest.find('\n'));
  first = trimSpace(first);
  if (!containsFold(first, kReadsb)) return errorf("--version printed {}", quote(first));
  return std::string(first);
}

Result<std::string> probeReadsbVersion(const std::string& path) { return probeReadsbVersion(rootContext(), path); }

Result<std::string> probeReadsbVersion(const Context& ctx, const std::string& path) {
  // A timeout gets its own message; any other run failure carries the run's error.
  const CapturedRun run = runCaptured(ctx, {path, kVersionFlag}, kReadsbVersionLimit);
  if (run.err) {
    if (isRunTimedOut(run.err)) return Error::make("--version timed out");
    return errorf("--version: {}", run.err);
  }
  return readsbVersionLine(run.output);
}

// ---- the selector ----

Decoder1090Selector::Decoder1090Selector(ReadsbVersionProbe probe) : probe_(std::move(probe)) {
  // An empty probe is replaced by the real one.
  if (!probe_) probe_ = [](const std::string& path) { return probeReadsbVersion(path); };
}

Decoder1090Choice Decoder1090Selector::choose(const DeviceConfig& cfg, const DecoderFinder& find) {
  std::string dir;
  {
    // Both configuration reads finish before the selector lock is taken, so the selector never
    // waits on the configuration lock while holding its own.
    std::shared_lock lock(cfg.mu());
    dir = cfg.DecoderDir;
  }
  const std::string configured = configuredDecoder1090(cfg);

  std::lock_guard lk(mu_);
  // dump1090's path is looked up in every case, so each fallback choice carries it, empty when the
  // program is absent.
  const std::string dump1090 = find(dir, kDump1090).value_or("");
  Decoder1090Choice c;
  // Order matters: an explicit dump1090 choice reports no reason, and a sticky fallback wins
  // before readsb is even searched for.
  if (configured == kDump1090) {
    c = {kDump1090, dump1090, ""};
  } else if (!fallback_.empty()) {
    c = {kDump1090, dump1090, fallback_};
  } else if (auto readsb = find(dir, kReadsb); !readsb) {
    c = {kDump1090, dump1090, kReadsbMissing};
  } else {
    // The probe runs only when the found path differs from the last one probed. Its result, good
    // or bad, is cached, and reset does not clear it, so a failed check holds until the path
    // changes.
    if (*readsb != checkedPath_) {
      checkedPath_ = *readsb;
      auto v = probe_(*readsb);
      if (v.ok()) {
        version_ = *v;
        versionErr_ = Error();
        logf("readsb: {}", version_);
      } else {
        version_.clear();
        versionErr_ = v.error();
        logf("readsb: {} unusable ({}); running dump1090", *readsb, versionErr_);
      }
    }
    if (versionErr_) {
      c = {kDump1090, dump1090, kReadsbVersionFailed};
    } else {
      c = {kReadsb, *readsb, ""};
    }
  }
  // Recorded for telemetry and effective, which report the last choice.
  effective_ = c.name;
  reason_ = c.reason;
  return c;
}

void Decoder1090Selector::reset() {
  std::lock_guard lk(mu_);
  // checkedPath_ and the cached version result stay, so a readsb already judged unusable is not
  // probed again.
  exits_.clear();
  fallback_.clear();
}

bool Decoder1090Selector::noteReadsbExit(MonoTime t, bool dataCame, const std::string& issue) {
  // These filters run before the lock. Once a fallback has stuck, further exits are ignored and
  // never return true again.
  if (dataCame || receiverFault(issue)) return false;
  std::lock_guard lk(mu_);
  if (!fallback_.empty()) return false;
  // Exits at least one window older than t are dropped. With a 10 min window, exits at 0, 4 and 9
  // min make the third stick, while exits at 0, 4 and 11 min leave only two counted.
  std::erase_if(exits_, [&](MonoTime e) { return t - e >= kReadsbExitWindow; });
  exits_.push_back(t);
  if (exits_.size() >= static_cast<size_t>(kReadsbExitLimit)) {
    fallback_ = kReadsbExitsWithoutData;
    return true;
  }
  return false;
}

OrderedJson Decoder1090Selector::telemetry(const DeviceConfig& cfg) const {
  const std::string configured = configuredDecoder1090(cfg);
  std::lock_guard lk(mu_);
  OrderedJson t = OrderedJson::object();
  t["decoder_1090"] = configured;
  // Before any choice, the configured decoder stands in for the effective one.
  t["decoder_1090_effective"] = effective_.empty() ? configured : effective_;
  t["decoder_1090_fallback_reason"] = reason_;
  t["decoder_1090_version"] = version_;
  return t;
}

std::string Decoder1090Selector::effective(const DeviceConfig& cfg) const {
  const std::string configured = configuredDecoder1090(cfg);
  std::lock_guard lk(mu_);
  return effective_.empty() ? configured : effective_;
}

Decoder1090Selector& decoder1090Selector() {
  static auto* s = new Decoder1090Selector();
  return *s;
}

std::string decoder1090Effective(const DeviceConfig& cfg) { return decoder1090Selector().effective(cfg); }

// ---- command lines ----

std::vector<std::string> dump1090Args(int index, int beastPort, int sbsPort, const std::string& gain) {
  std::vector<std::string> a = {"--device-index",
                                std::to_string(index),
                                "--net",
                                "--net-bind-address",
                                "127.0.0.1",
                                "--net-http-port",
                                "0",
                                "--net-ri-port",
                                "0",
                                "--net-ro-port",
                                "0",
                                "--net-bi-port",
                                "0",
                                "--net-beast",
                                "--net-bo-port",
                                std::to_string(beastPort),
                                "--net-sbs-port",
                                std::to_string(sbsPort),
                                "--quiet",
                                kStatsEveryArg,
                                kStatsEverySeconds};
  if (!gain.empty()) {
    a.emplace_back("--gain");
    // The gain text is passed through unchanged.
    a.push_back(gain);
  }
  return a;
}

std::string readsbGain(const std::string& gain1090) {
  // "max" maps to 49.6, and empty, "default", "autogain" and any invalid value map to readsb's
  // "auto", so a bad stored value still lets readsb start.
  if (gain1090 == "max") return "49.6";
  if (gain1090.empty() || gain1090 == "default" || gain1090 == "autogain") return "auto";
  if (validGain1090(gain1090)) return gain1090;
  return "auto";
}

std::vector<std::string> readsbArgs(int index, int beastPort, int sbsPort, const std::string& gain1090,
                                    const std::string& statsDir) {
  std::vector<std::string> a = {"--device-type",
                                "rtlsdr",
                                "--device",
                                std::to_string(index),
                                "--net",
                                "--net-bind-address",
                                "127.0.0.1",
                                "--net-bo-port",
                                std::to_string(beastPort),
                                "--net-sbs-port",
                                std::to_string(sbsPort),
                                "--quiet",
                                "--gain",
                                readsbGain(gain1090)};
  if (!statsDir.empty()) {
    // The statistics folder is passed with a JSON write interval of 10.
    a.insert(a.end(), {"--write-json", statsDir, "--write-json-every", "10"});
  }
  return a;
}

std::filesystem::path readsbJSONDir(const DeviceConfig& cfg, const std::string& rid) {
  std::filesystem::path base;
  {
    std::shared_lock lock(cfg.mu());
    base = cfg.path().empty() ? defaultDataDir() : cfg.path().parent_path();
  }
  // A configuration path without a folder part sits in the working folder.
  if (base.empty()) base = ".";
  // rid is cut to its first 12 characters, shorter ids are kept whole, and an empty one becomes
  // "unknown".
  const std::string id = rid.empty() ? std::string("unknown") : rid.substr(0, 12);
  return base / "readsb" / id;
}

void noteDump1090AutoForm(const std::string& gain1090) {
  // Both statics are leaked and shared by every caller; the mutex guards only the last logged
  // text.
  static auto* mu = new std::mutex;
  static auto* last = new std::string;
  const auto form = parseReadsbAutoGain(gain1090);
  if (!form) return;
  // Thresholds follow the floor: a second comma means at least one was given.
  const bool thresholds = std::count(gain1090.begin(), gain1090.end(), ',') >= 2;
  if (!form->verbose && !thresholds) return;
  {
    std::lock_guard lk(*mu);
    // Only the last logged text is remembered, so alternating between two forms logs each switch.
    if (*last == gain1090) return;
    *last = gain1090;
  }
  std::vector<std::string> ignored;
  if (form->verbose) ignored.emplace_back("-verbose");
  if (thresholds) ignored.emplace_back("noise/loud thresholds");
  std::string parts;
  for (const auto& p : ignored) {
    if (!parts.empty()) parts += " and ";
    parts += p;
  }
  logf("gain_1090 {} under dump1090: agent autogain ladder (floor {} dB); {} are readsb-only and ignored",
       quote(gain1090), formatG(form->floorDB.value_or(0)), parts);
}

}  // namespace orvane
