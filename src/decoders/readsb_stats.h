#pragma once
// readsb's statistics file ("stats.json", rewritten every 10 s in each receiver's statistics
// folder): read at every heartbeat, turned into the per-receiver figures, the strong-signal share
// and USB drop windows, and merged with what the agent's own signal meter and autogain report for
// the receivers that dump1090 decodes. Also the one place that says which 1090 MHz gain is in force.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "diagnostics/decoder_report.h"
#include "gain/autogain.h"
#include "gain/signal_meter.h"
#include "receivers/receiver_inventory.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace orvane {

// The most of a stats.json that is read: readsb writes a few kilobytes.
inline constexpr size_t kMaxReadsbStatsBytes = 1 << 20;

struct readsbLocal {
  std::int64_t samplesProcessed = 0, samplesDropped = 0, samplesLost = 0, modes = 0;
  std::vector<std::int64_t> accepted;
  std::optional<double> signal, noise, peakSignal;
  std::int64_t strongSignals = 0;

  std::int64_t acceptedSum() const;
};

struct readsbStatsDoc {
  double Now = 0;
  std::optional<double> GainDB, EstimatedPPM;
  std::optional<std::int64_t> WithPos, WithoutPos;
  struct {
    double start = 0, end = 0;
    std::int64_t messages = 0, messagesValid = 0, positionCountTotal = 0;
    std::optional<readsbLocal> local;
  } Last1Min;
  struct {
    double start = 0;
    std::optional<readsbLocal> local;
  } Total;
};

Result<readsbStatsDoc> parseReadsbStats(std::string_view bytes);
// The file when it is fresh: written within 180 s, at least 60 s into the run, and its minute
// begun in this run. None (and no error) otherwise.
Result<std::optional<readsbStatsDoc>> readsbStatsFresh(const std::filesystem::path& path, SysTime launchStarted,
                                                       SysTime now);
// The value rounded to one decimal; none for absent, NaN or infinite values.
std::optional<double> round1(std::optional<double> v);
// strong * 100 / accepted with two decimals; none without "local" or accepted messages.
std::optional<double> readsbStrongPct(const readsbStatsDoc& d);

// The latest accepted document per receiver id.
class ReadsbStatsStore {
 public:
  explicit ReadsbStatsStore(agLaunchRegistry& launches = launchRegistry(), UsbDropCounters& drops = usbDrops())
      : launches_(launches), drops_(drops) {}
  ReadsbStatsStore(const ReadsbStatsStore&) = delete;
  ReadsbStatsStore& operator=(const ReadsbStatsStore&) = delete;

  void collectReadsbStats(const DeviceConfig& cfg, const std::vector<ReceiverInventory>& inventory, Clock& clock);
  std::optional<readsbStatsDoc> readsbStatsFor(const std::string& rid) const;
  // The heartbeat's "readsb" document; null when nothing is stored.
  OrderedJson readsbTelemetry() const;
  // Whether an ADS-B receiver runs readsb, with its reported gain.
  std::pair<bool, std::optional<double>> anyReadsbRunning(const std::vector<ReceiverInventory>& inventory) const;
  // The meter's figures with readsb's in place of the receivers that readsb decodes.
  signalTelemetryResult strongTelemetry(const std::vector<ReceiverInventory>& inventory,
                                        signalMeterRegistry& meters = meterRegistry()) const;

 private:
  bool runsReadsb(const ReceiverInventory& r) const;

  agLaunchRegistry& launches_;
  UsbDropCounters& drops_;
  mutable std::mutex mu_;
  std::map<std::string, readsbStatsDoc> docs_;
};

ReadsbStatsStore& readsbStats();

// The 1090 MHz gain label and mode, the same for the heartbeat, the status file and the antenna
// check. `readsbInEffect`: the receivers are decoded by readsb (which then runs its own gain
// control unless a fixed gain is set), with the gain it reports; otherwise autogain's label and
// mode describe dump1090's gain.
std::pair<std::string, std::string> gain1090Pair(const std::string& gain1090, bool readsbInEffect,
                                                 std::optional<double> readsbGainDB,
                                                 const std::pair<std::string, std::string>& autogainPair);
// The pair for the configuration and inventory now: readsb is in effect when an ADS-B receiver runs
// it, or, while no ADS-B decoder runs, when it is the decoder chosen.
std::pair<std::string, std::string> gain1090LabelFor(const DeviceConfig& cfg,
                                                     const std::vector<ReceiverInventory>& inventory,
                                                     const ReadsbStatsStore& store = readsbStats(),
                                                     autogainManager& ag = autogain());

}  // namespace orvane
