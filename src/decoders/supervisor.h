#pragma once
// Decoder supervision: one supervisor per receiver owns that receiver's decoder process for as
// long as the decoder manager wants it. It takes the receiver's USB lease, finds the receiver's
// current index, builds the command line, starts the decoder with its output captured, waits for
// it to exit, reports what went wrong and starts it again after a back-off (2, 4, 8, 16, 30, 30...
// seconds; 2 s again after a run of more than a minute).
//
// Ending the supervisor's context kills the running decoder's process tree; the receiver's lease
// is released when the exit has been seen, or 10 s after the kill in any case, so a decoder that
// cannot be killed never keeps the receiver from the next user.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "decoders/decoder1090.h"
#include "platform/process.h"
#include "receivers/dongles.h"
#include "receivers/usbgate.h"
#include "util/context.h"
#include "util/error.h"
#include "util/registration.h"
#include "util/time.h"

namespace orvane {

// The waits of the supervision loop.
inline constexpr Duration kRestartDelayFirst = 2s;  // also after a run longer than kLongRun
inline constexpr Duration kRestartDelayMax = 30s;
inline constexpr Duration kLongRun = 60s;           // resets the delay; clears the issue after it
inline constexpr Duration kNoCommandRetry = 30s;
inline constexpr Duration kNotFoundRetry = 2s;
inline constexpr Duration kPortGuardHold = 15s;
inline constexpr Duration kLongPause = 30min;       // execution policy blocks, bands the tuner can't reach
inline constexpr Duration kKillGrace = 10s;         // after a kill, before the lease goes anyway
inline constexpr size_t kExitTailLines = 5;

// What a supervisor works with. The configuration is required; the rest defaults to the agent's
// process-wide instances.
struct DecoderSupervisorEnv {
  DeviceConfig* cfg = nullptr;
  // The USB gate (null: usbGateSet()).
  UsbGateSet* gate = nullptr;
  // Lists the receivers present (empty: enumerateDongles over the decoders folder).
  std::function<std::vector<Dongle>(const std::string& folder)> enumerate;
  // The 1090 MHz decoder selector (null: decoder1090Selector()).
  Decoder1090Selector* selector = nullptr;
};

// The receiver's lease, and the receiver as it is enumerated now (its current index).
struct LeasedReceiver {
  DongleLease lease;
  Dongle current;
};
// Takes the lease on `receiver` for `who` and finds the receiver again in the enumeration of the
// configured decoders folder (`enumerate`; empty: enumerateDongles). When it is not there, the
// lease goes back and it tries again after `notFoundWait`. nullopt once ctx has ended.
std::optional<LeasedReceiver> leaseCurrentReceiver(
    const Context& ctx, UsbGateSet& gate, const std::function<std::vector<Dongle>(const std::string& folder)>& enumerate,
    const DeviceConfig& cfg, const Dongle& receiver, const std::string& who, Duration notFoundWait);

// A decoder command line.
struct DecoderCmd {
  std::string path;               // the program
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> argv() const;
};

// The command for `role` on `receiver` (whose Index is current): "adsb" runs the chosen 1090 MHz
// decoder, "vdl2" dumpvdl2. Errors: "<program> not found in <folder>", "unknown role <quoted>".
Result<DecoderCmd> buildDecoderCmd(const DecoderSupervisorEnv& env, const std::string& role, int beastPort,
                                   int sbsPort, int vdl2Port, const Dongle& receiver);

// The stop behaviour of a running decoder (also of the role probes' runs): when ctx ends, the
// receiver's lease is marked stopping and the process tree is killed; should the exit not be seen
// within kKillGrace, the lease is released anyway. Arm it right after the start and call exited()
// once the process has been reaped: that releases the lease and drops the hook and the grace timer,
// waiting for a kill in progress. Destruction does the same when exited() was not called.
// gaveUp() tells the owner that the grace passed, so a stop need not wait for the exit for ever.
class DecoderStopOnCancel {
 public:
  DecoderStopOnCancel(const Context& ctx, std::shared_ptr<Process> proc, DongleLease lease);
  ~DecoderStopOnCancel();
  DecoderStopOnCancel(const DecoderStopOnCancel&) = delete;
  DecoderStopOnCancel& operator=(const DecoderStopOnCancel&) = delete;

  void exited();
  // Fires when the grace after the kill passed without the exit being seen.
  Signal gaveUp() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  DongleLease lease_;
  Registration onCancel_;
};

// The supervision loop for one receiver (`rid`: its receiver id); returns when ctx ends, after the
// decoder has been stopped. Every wait runs on ctx's clock.
void superviseDecoder(const Context& ctx, const DecoderSupervisorEnv& env, const std::string& role, int beastPort,
                      int sbsPort, int vdl2Port, const Dongle& receiver, const std::string& rid);

}  // namespace orvane
