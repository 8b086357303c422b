#pragma once
// The heartbeat: while the agent feeds, it posts one telemetry document to the control plane every
// interval and soon after the feed state changes, and takes the reply (the enabled flag, the server
// configuration, remote switches and commands). Commands are acknowledged in the next heartbeat; a
// restart command is acknowledged at once, and only carried out once the acknowledgement is
// delivered. Three refused tokens in a row lead to a re-registration.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "control/device.h"
#include "control/reauth.h"
#include "decoders/manager_iface.h"
#include "feed/stats.h"
#include "util/context.h"
#include "util/doc_sections.h"
#include "util/json.h"
#include "util/signal.h"
#include "util/time.h"

namespace orvane {

// The token of the heartbeat's poke queue (a resume from sleep): the next beat is drawn again.
struct BeatPoke {};
using BeatPokeQueue = SlotQueue<BeatPoke>;

// How long a feed-state change waits before its beat, so that a burst of changes makes one beat.
inline constexpr Duration kChangeDebounce = 75ms;

// Fires at the first reply of the control plane in this process.
Signal firstControlReply();

// The timing of the heartbeat, until `stop` ends: a first beat at a random moment within the first
// interval; then one beat per interval, later while the "telemetry" endpoint backs off; an extra
// beat 75 ms after a token on `changed` (unless backing off); a poke draws a new random moment for
// the timer. `interval` is read each time it is needed. Runs on the stop context's clock.
void runBeatLoop(const Context& stop, const std::function<Duration()>& interval, const SlotQueue<FeedChange>& changed,
                 const BeatPokeQueue& poke, const std::function<void()>& beat);

// The heartbeat's memory between beats and one beat.
class Heartbeat {
 public:
  // `tracker` counts refused tokens (the process-wide one unless a test gives its own).
  Heartbeat(DeviceConfig& cfg, Stats& stats, DecoderManagerIface& mgr, ReauthTracker& tracker = reauthTracker());
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Sends one telemetry document and acts on the reply. Requests run under `ctx`.
  void beat(const Context& ctx);

  // Command IDs waiting to be acknowledged.
  const std::vector<std::int64_t>& pendingAcks() const { return acked_; }

 private:
  OrderedJson statsDocument(const std::vector<ReceiverInventory>& inventory, const DecoderStatus& decoders,
                            const std::string& gainLabel, const Json& strongPct, const OrderedJson& strongByReceiver,
                            SysTime now, MonoTime mono);
  // The acknowledgement heartbeat sent before a restart.
  Error sendAcks(const Context& ctx);
  // The fields every heartbeat carries, from a feed snapshot and the pending acknowledgements.
  telemetryReq baseRequest(const std::string& deviceID, const FeedSnapshot& snap) const;

  DeviceConfig& cfg_;
  Stats& stats_;
  DecoderManagerIface& mgr_;
  ReauthTracker& tracker_;
  std::int64_t prevBytes_ = 0;
  SysTime prevTime_ = kZeroTime;
  std::vector<std::int64_t> acked_;
};

// The heartbeat of the feeding mode, in the foreground until `stop` ends. The interval comes from
// the configuration, the change signal from the statistics.
// Parts above the heartbeat (the other bands, antenna checks, the updater...) add their keys to the
// telemetry document through sections that app/ installs; they run at every beat, after the
// heartbeat's own keys, in the order installed.
DocSections<OrderedJson>& telemetrySections();
// Run after a beat the server accepted, with the telemetry document it got.
DocSections<const OrderedJson>& telemetryDeliveredSections();

void phoneHome(const Context& stop, DeviceConfig& cfg, Stats& stats, DecoderManagerIface& mgr,
               const BeatPokeQueue& poke);

}  // namespace orvane
