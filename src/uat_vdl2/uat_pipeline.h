#pragma once
// The 978 MHz chain of a "uat" receiver: rtl_sdr reads the receiver and writes raw samples, which
// the agent copies into the demodulator (so it sees when samples stop); dump978-fa's lines are
// parsed here and its downlinks go to the feed in a Beast envelope, or dump978's lines go on to
// uat2esnt, whose AVR frames become Beast frames. Each receiver has its own feed connection,
// started with the receiver's id frame, and its own supervision loop with back-off.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "decoders/decoder1090.h"
#include "diagnostics/decoder_output.h"
#include "feed/feed_transport.h"
#include "feed/stats.h"
#include "receivers/dongles.h"
#include "receivers/usbgate.h"
#include "uat_vdl2/decoder978.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

inline constexpr size_t kSampleBuffer = 256 * 1024;
inline constexpr size_t kUATLineBuffer = 4096;
inline constexpr size_t kUATLongestLine = 65536;
inline constexpr Duration kStallAfter = 30s;
inline constexpr Duration kStallCheckEvery = 5s;
inline constexpr Duration kSampleReportEvery = 5s;
inline constexpr Duration kUATHealthyRun = 60s;
inline constexpr Duration kUATBackoffFirst = 2s;
inline constexpr Duration kUATBackoffMax = 30s;
inline constexpr Duration kUATLongPause = 30min;
inline constexpr Duration kUATNotFoundWait = 2s;
inline constexpr Duration kUATStopGrace = 3s;
inline constexpr Duration kUATKillWait = 10s;
inline constexpr Duration kUATFeedDialTimeout = 10s;
inline constexpr Duration kUATFeedRetry = 5s;
inline constexpr const char* kUATRunName = "uat pipeline";
inline constexpr const char* kUATFeedLabel = "orvane-uat";

// What a UAT supervisor works with. The configuration is required; the rest defaults to the
// agent's process-wide instances.
struct UATEnv {
  DeviceConfig* cfg = nullptr;
  std::shared_ptr<Stats> stats;  // may be empty
  bool offline = false;          // no feed connection, no live counter
  UsbGateSet* gate = nullptr;
  std::function<std::vector<Dongle>(const std::string& folder)> enumerate;  // empty: enumerateDongles
  decoder978Selector* selector = nullptr;                                   // null: decoder978Sel()
  std::shared_ptr<FeedTransport> transport;                                 // null: feedTransport()
  DecoderFinder find;                                                       // empty: findDecoderProgram
};

struct UATRunResult {
  std::string decoder;
  bool started = false;      // the programs were started
  bool outputEnded = false;  // the demodulator's output was read to its end ("dump978fa" only)
  std::int64_t lines = 0;    // accepted lines
  bool stalled = false;      // the stall watchdog ended the run
  Error err;
};

// One run of the chain on `receiver` (its current index) while `lease` is held. `stderrWriter`
// receives the programs' standard error.
UATRunResult runUATGated(const Context& ctx, const UATEnv& env, const std::function<void(std::string_view)>& stderrWriter,
                         const DongleLease& lease, const Dongle& receiver);

// The supervision loop of one "uat" receiver; returns when ctx ends.
void superviseUAT(const Context& ctx, const UATEnv& env, const std::shared_ptr<DecoderOutput>& out,
                  const std::string& source, const Dongle& receiver);

// The process-wide environment of the feeding mode (set once it has its statistics).
void setUATEnv(UATEnv env);
std::optional<UATEnv> currentUATEnv();

}  // namespace orvane
