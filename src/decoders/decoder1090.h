#pragma once
// The 1090 MHz decoder: which of the two programs runs (readsb by default, dump1090 on request or
// as the fallback), their command lines, the statistics folder readsb writes into, and how the
// "gain_1090" setting is handed to each of them.
//
// The choice is process-wide: every supervisor of an ADS-B receiver and the heartbeat share one
// selector. Once readsb has proved unusable (missing, a failed version check, or exits that never
// delivered data) the fallback sticks until the "decoder_1090" setting changes or the agent
// restarts, so a broken readsb is not retried on every restart of every receiver.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

// Fallback reasons, as reported in the heartbeat.
inline constexpr const char* kReadsbMissing = "readsb_missing";
inline constexpr const char* kReadsbVersionFailed = "readsb_version_failed";
inline constexpr const char* kReadsbExitsWithoutData = "readsb_exits_without_data";

// readsb exits without data that make the fallback stick, and the window they must fall into.
inline constexpr int kReadsbExitLimit = 3;
inline constexpr Duration kReadsbExitWindow = 10min;
// Time limit of the "--version" run.
inline constexpr Duration kReadsbVersionLimit = 5s;

// The decoder a configuration asks for: exactly "dump1090" means dump1090, anything else (empty
// included) readsb. Takes the configuration lock (shared).
std::string configuredDecoder1090(const DeviceConfig& cfg);

// The server's "decoder_1090" setting, trimmed and lower-cased: "readsb" and "dump1090" name
// themselves, "" and "default" leave the choice to the agent (""); anything else is refused.
std::optional<std::string> normalizeDecoder1090(std::string_view text);

// What choose() decided.
struct Decoder1090Choice {
  std::string name;    // "readsb" or "dump1090"
  std::string path;    // the program to run; empty when dump1090 was chosen but is not there
  std::string reason;  // the fallback reason, empty when none
  bool operator==(const Decoder1090Choice&) const = default;
};

// Finds a program by name in the decoders folder; empty when it is not there.
using DecoderFinder = std::function<std::optional<std::string>(const std::string& dir, const std::string& name)>;
// The finder over the decoders folder (exePath).
std::optional<std::string> findDecoderProgram(const std::string& dir, const std::string& name);

// Runs readsb with "--version": the version line, or why readsb cannot be used.
using ReadsbVersionProbe = std::function<Result<std::string>(const std::string& path)>;
// The real probe: below-normal priority, both output streams together, at most 5 s on ctx's clock
// (the root context's when none is given, so the agent's stop cuts it short).
Result<std::string> probeReadsbVersion(const Context& ctx, const std::string& path);
Result<std::string> probeReadsbVersion(const std::string& path);
// What the probe makes of the program's output: the first line of the trimmed output, trimmed,
// when it names readsb (any case); else an error quoting that line.
Result<std::string> readsbVersionLine(std::string_view output);

class Decoder1090Selector {
 public:
  // Empty probe: the real one.
  explicit Decoder1090Selector(ReadsbVersionProbe probe = {});
  Decoder1090Selector(const Decoder1090Selector&) = delete;
  Decoder1090Selector& operator=(const Decoder1090Selector&) = delete;

  // The decoder to run now. The version probe runs once per distinct readsb path for the life of
  // the selector, under its lock, so a concurrent choice waits for it.
  Decoder1090Choice choose(const DeviceConfig& cfg, const DecoderFinder& find = findDecoderProgram);

  // Back to readsb: forgets the counted exits and the sticky fallback (the setting changed).
  void reset();

  // A readsb run ended at t. Exits that delivered data, and exits the receiver caused ("in_use",
  // "usb_lost", "open_failed", "wrong_driver"), do not count. True when this exit made the
  // fallback stick.
  bool noteReadsbExit(MonoTime t, bool dataCame, const std::string& issue);

  // "decoder_1090", "decoder_1090_effective", "decoder_1090_fallback_reason",
  // "decoder_1090_version", in that order.
  OrderedJson telemetry(const DeviceConfig& cfg) const;
  // "readsb" or "dump1090": the last choice, or the configured decoder before any.
  std::string effective(const DeviceConfig& cfg) const;

 private:
  ReadsbVersionProbe probe_;
  mutable std::mutex mu_;
  std::string checkedPath_;
  std::string version_;
  Error versionErr_;
  std::vector<MonoTime> exits_;
  std::string fallback_;
  std::string effective_;
  std::string reason_;
};

// The process-wide selector (never destroyed).
Decoder1090Selector& decoder1090Selector();
// The process-wide selector's effective decoder (the local feed status shows it).
std::string decoder1090Effective(const DeviceConfig& cfg);

// dump1090's command line after the program name; the "--gain" pair only when gain is not empty.
std::vector<std::string> dump1090Args(int index, int beastPort, int sbsPort, const std::string& gain);
// readsb's command line after the program name; "--write-json" only with a statistics folder.
std::vector<std::string> readsbArgs(int index, int beastPort, int sbsPort, const std::string& gain1090,
                                    const std::string& statsDir);
// The "--gain" value readsb gets for a "gain_1090" value: "max" is readsb's top gain, the empty,
// "default" and "autogain" forms its own automatic gain, valid values as they are.
std::string readsbGain(const std::string& gain1090);

// The folder readsb writes its statistics into for a receiver: beside the configuration file (the
// data folder when the configuration has no path), "readsb/<first 12 characters of rid>".
std::filesystem::path readsbJSONDir(const DeviceConfig& cfg, const std::string& rid);

// dump1090 has no automatic gain of its own: the agent's autogain drives it, and the readsb-only
// parts of an automatic form (verbose output, noise and loud thresholds) are dropped. Says so
// once per distinct text.
void noteDump1090AutoForm(const std::string& gain1090);

}  // namespace orvane
