#pragma once
// The automatic gain control of the 1090 MHz receivers that dump1090 decodes: every 30 s it drains
// each receiver's signal meter into that receiver's state, lets the decisions run, has the decoder
// restarted with the new "--gain", checks that the new decoder really runs with it, and keeps the
// states in "autogain.json". Also the launch registry (which dump1090 runs with which arguments),
// which the decoder supervisor feeds through its links.
//
// Locking: the manager's mutex is taken for the whole of tick, effectiveGain, gainLabel, mode and
// telemetry; the meter registry's, a meter's and the launch registry's mutexes are taken briefly,
// one at a time, while it is held, and never the other way round.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "gain/autogain_decide.h"
#include "gain/autogain_params.h"
#include "gain/autogain_state.h"
#include "gain/signal_meter.h"
#include "receivers/dongles.h"
#include "receivers/receiver_inventory.h"
#include "util/clock.h"
#include "util/json.h"

namespace orvane {

// The latest 1090 MHz decoder launch of a receiver.
struct agLaunch {
  int PID = 0;
  std::string Gain;  // the argument after the first "--gain"; "max" without one
  std::vector<std::string> Args;
  SysTime Started = kZeroTime;
  MonoTime StartedMono{};  // the same instant on the monotonic clock, for ages
  bool Running = false;

  // readsb runs its own gain control; autogain leaves its receivers alone.
  bool isReadsb() const;
};

class agLaunchRegistry {
 public:
  explicit agLaunchRegistry(Clock& clock = systemClock()) : clock_(clock) {}
  agLaunchRegistry(const agLaunchRegistry&) = delete;
  agLaunchRegistry& operator=(const agLaunchRegistry&) = delete;

  // After a start (args set, started true) and after the exit of that process (started false).
  void noteDump1090Launch(const std::string& receiverKey, int pid, const std::optional<std::vector<std::string>>& args,
                          bool started);
  std::optional<agLaunch> dump1090Launch(const std::string& receiverKey) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, agLaunch> launches_;
};

// The process-wide launch registry (never destroyed).
agLaunchRegistry& launchRegistry();

// "product|key|serial": what names a receiver's state across replugs and restarts.
std::string agStateKey(std::string_view product, std::string_view key, std::string_view serial);

class autogainManager {
 public:
  explicit autogainManager(Clock& clock = systemClock(), agLaunchRegistry& launches = launchRegistry(),
                           signalMeterRegistry& meters = meterRegistry());
  autogainManager(const autogainManager&) = delete;
  autogainManager& operator=(const autogainManager&) = delete;

  // Remembers the path and takes the states in it. Once, before the first tick: later calls do
  // nothing. A state the launcher created before the load gives way to the stored one.
  void load(const std::filesystem::path& path);

  // One pass over the inventory; `recycle` (which must not block) restarts decoders with a reason.
  void tick(const DeviceConfig& cfg, const std::vector<ReceiverInventory>& inventory,
            const std::function<void(std::string)>& recycle);

  // The "--gain" value dump1090 must use on the receiver.
  std::string effectiveGain(const std::string& gain1090, const Dongle& receiver);

  std::string gainLabel(const std::string& gain1090, const std::vector<ReceiverInventory>& inventory);
  std::string mode(const std::string& gain1090, const std::vector<ReceiverInventory>& inventory);
  // The heartbeat's "autogain" document; null when autogain is off and no receiver has a state.
  OrderedJson telemetry(const std::string& gain1090, const std::vector<ReceiverInventory>& inventory);

  // A copy of a receiver's state (tests, the bench).
  std::optional<agState> stateOf(const std::string& stateKey) const;

 private:
  agState& stateForLocked(const std::string& stateKey, std::string_view product);
  const std::pair<std::string, const agState*> firstStateLocked(const std::vector<ReceiverInventory>& inventory) const;
  std::string modeLabelLocked(const std::string& gain1090, const agState* s) const;
  OrderedJson stateDocLocked(const std::string& gain1090, const agState& s) const;
  void saveLocked();
  // One receiver's part of a tick; true when its state changed. Sets *recycleReason to ask for a
  // restart.
  bool tickReceiverLocked(const ReceiverInventory& r, bool on, std::string* recycleReason);

  Clock& clock_;
  agLaunchRegistry& launches_;
  signalMeterRegistry& meters_;
  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::map<std::string, agState> states_;
  agParams params_;
  std::map<std::string, std::string> ridToKey_;
  SysTime lastMismatch_ = kZeroTime;
  bool dirty_ = false;
  bool loaded_ = false;  // a state created outside a tick, saved by the next one
};

// The process-wide manager (never destroyed).
autogainManager& autogain();

}  // namespace orvane
