#pragma once
// What the heartbeat tells support about decoders: per receiver, how many USB sample blocks the
// decoder processed, dropped, or never got at all; and, once per new receiver problem, the last
// lines of that decoder's output with secrets removed. Also the registry of live decoder outputs by
// issue source, from which those lines come.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/issue_table.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

class DecoderOutput;

// dump1090 reads the receiver in blocks of 131072 samples at 2 Msps.
inline constexpr double kBlocksPerSecond = 2'000'000.0 / 131072.0;
inline constexpr std::int64_t kSamplesPerBlock = 131072;

// USB sample-block counters per liveness key (receiver id, or the decoder's issue source).
class UsbDropCounters {
 public:
  // A new decoder run: its first window is not measured against the previous run's.
  void usbRunStarted(const std::string& key);
  // dump1090's statistics block: blocks processed and dropped since the last block.
  void recordUSBWindow(const std::string& key, std::int64_t processed, std::int64_t dropped, MonoTime now);
  // readsb's statistics file: differences of samples processed, dropped and lost.
  void recordUSBReadsb(const std::string& key, std::int64_t processed, std::int64_t dropped, std::int64_t lost,
                       MonoTime now);

  struct Telemetry {
    std::optional<std::int64_t> drops30s;
    std::int64_t dropsTotal = 0;
    std::optional<std::int64_t> missing30s;
    OrderedJson byReceiver = OrderedJson::object();
  };
  Telemetry telemetry(MonoTime now) const;
  // (drops in the last window or none, total drops) for the local status file.
  std::pair<std::optional<std::int64_t>, std::int64_t> local(MonoTime now) const;

 private:
  struct Counter {
    std::optional<MonoTime> lastAt;
    std::int64_t processed = 0, dropped = 0, missing = 0, total = 0, missingTotal = 0, windows = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Counter> counters_;
};

// The process-wide counters (never destroyed), and their figures for the heartbeat and the local
// status file.
UsbDropCounters& usbDrops();
UsbDropCounters::Telemetry usbDropTelemetry(MonoTime now);
std::pair<std::optional<std::int64_t>, std::int64_t> usbDropsLocal(MonoTime now);

// The outputs of the decoders running now, by issue source.
void registerDecoderOutput(const std::shared_ptr<DecoderOutput>& out);
void unregisterDecoderOutput(const std::shared_ptr<DecoderOutput>& out);
// The last n lines of the output registered under the source; empty when none is.
std::vector<std::string> decoderRingTail(const std::string& source, size_t n);

// Lines fit to leave the PC: the device token, values after words such as password or token, and
// long token-like runs become "[redacted]"; then the longest run of last lines within maxBytes
// (each line counting 4 more).
std::vector<std::string> sanitizeTail(const std::vector<std::string>& lines, std::string_view token,
                                      size_t maxBytes);

// Sends each receiver problem's log excerpt once.
class TailReporter {
 public:
  using TailFn = std::function<std::vector<std::string>(const std::string& source, size_t n)>;
  // (key, payload): the key to mark after a successful send, and the excerpt when there is one.
  std::pair<std::string, std::optional<OrderedJson>> pending(const std::optional<DecoderIssue>& issue,
                                                             const TailFn& tail, std::string_view token);
  void sent(const std::string& key);

 private:
  std::mutex mu_;
  std::string last_;
};

TailReporter& tailReporter();

}  // namespace orvane
