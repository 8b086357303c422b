#pragma once
// Which 978 MHz chain runs, and the UAT figures for the heartbeat and the status file.
//
// The configured chain is preferred; dump978-fa must report its version once per program path,
// and the chain falls back to dump978 (for good, until the setting changes or the agent restarts)
// when dump978-fa is missing, fails its version check or keeps exiting without data.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "decoders/decoder1090.h"
#include "uat_vdl2/live.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

inline constexpr const char* kReasonDump978FAMissing = "dump978fa_missing";
inline constexpr const char* kReasonDump978FAVersionFailed = "dump978fa_version_failed";
inline constexpr const char* kReasonDump978FAExits = "dump978fa_exits_without_data";
inline constexpr int kDump978FAExitLimit = 3;
inline constexpr Duration kDump978FAExitWindow = 10min;
inline constexpr Duration kDump978FAVersionLimit = 5s;

// The configured chain: "dump978" when so configured, else "dump978fa".
std::string configuredDecoder978(const DeviceConfig& cfg);

// Runs dump978-fa with "--version": the version line, or why it cannot be used.
using Dump978FAVersionProbe = std::function<Result<std::string>(const std::string& path)>;
Result<std::string> probeDump978FAVersion(const std::string& path);
// What the probe makes of the output: the first line of the trimmed output, trimmed, when it
// starts with "dump978-fa" (any case); else "--version printed <quoted line>".
Result<std::string> dump978FAVersionLine(std::string_view output);

struct Decoder978Choice {
  std::string name;                 // "dump978fa" or "dump978"
  std::vector<std::string> paths;   // the chain's programs in order; empty when one is missing
  std::string reason;               // the fallback reason, "" when none
};

class decoder978Selector {
 public:
  explicit decoder978Selector(Dump978FAVersionProbe probe = {});
  decoder978Selector(const decoder978Selector&) = delete;
  decoder978Selector& operator=(const decoder978Selector&) = delete;

  Decoder978Choice choose(const DeviceConfig& cfg, const DecoderFinder& find = findDecoderProgram);
  // A run of dump978-fa that was started and whose output ended; true when this exit made the
  // selector fall back. Runs that parsed lines, stalled, or ended for a receiver fault do not count.
  bool noteExit(MonoTime now, std::int64_t lines, const std::string& problem, bool stalled);
  // Back to the configured chain: forgets the counted exits and the fallback. choose() does it by
  // itself when the configured chain changed since its last call.
  void reset();
  // "decoder_978", "decoder_978_effective", "decoder_978_fallback_reason", "decoder_978_version".
  OrderedJson telemetry(const DeviceConfig& cfg) const;
  std::string effective(const DeviceConfig& cfg) const;

 private:
  Dump978FAVersionProbe probe_;
  mutable std::mutex mu_;
  std::string configured_;  // the setting seen last; a change resets the fallback
  std::string checkedPath_;
  std::string version_;
  Error versionErr_;
  std::vector<MonoTime> exits_;
  std::string fallback_;
  std::string effective_;
  std::string reason_;
  std::string lastLogged_;
};

decoder978Selector& decoder978Sel();
std::string decoder978Effective(const DeviceConfig& cfg);

// The programs of a chain, in start order of the pipe (rtl_sdr first).
std::vector<std::string> chainPrograms(std::string_view decoder);
// Whether every program of at least one chain is in `dir`.
bool uatAvailable(const std::string& dir);

// ---- UAT figures ----

// The value at ceil(fraction * n) - 1 of sorted values, rounded to one decimal; null for none.
Json percentile(const std::vector<double>& sorted, double fraction);

void noteUATLine(const std::string& rid, const std::string& decoder, SysTime now, char kind,
                 const std::vector<std::uint8_t>& payload, long long rs, double rssi, bool hasRSSI);
void uatRunStarted(const std::string& rid, const std::string& decoder, SysTime now);
void uatRunStopped(const std::string& rid);
// The heartbeat's "uat" document (null when no UAT receiver runs); starts a new window for each.
Json uatTelemetry(SysTime now);
// All UAT receivers' downlinks per second over the last ten seconds; null when none runs.
Json uatLocalRate(SysTime now);

}  // namespace orvane
