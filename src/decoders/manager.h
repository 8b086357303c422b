#pragma once
// The decoder manager: owns the decoders and local feed links of the receivers plugged in. Its
// loop re-enumerates the receivers every few seconds (at once when the USB gate nudges it),
// decides each receiver's role, starts one supervised decoder per receiver whose role is not "off"
// and one forwarder per ADS-B or VDL2 receiver, stops what no longer belongs, restarts silent
// decoders and publishes the receiver inventory. The role decision lives in roles.cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/switches.h"
#include "decoders/manager_hooks.h"
#include "decoders/manager_iface.h"
#include "feed/forward.h"
#include "feed/stats.h"
#include "receivers/dongles.h"
#include "receivers/receiver_inventory.h"
#include "receivers/role_memory.h"
#include "receivers/usbgate.h"
#include "util/context.h"
#include "util/signal.h"
#include "util/time.h"

namespace orvane {

class agLaunchRegistry;

class signalMeterRegistry;

// One receiver and its final role, in enumeration order.
struct roleAssignment {
  Dongle dongle;
  std::string Role;
  bool operator==(const roleAssignment&) const = default;
};

// The reconcile cadence.
inline constexpr Duration kReconcileTick = 3s;
inline constexpr Duration kReconcileEvery = 10s;       // steady state: one pass every 4th tick
inline constexpr Duration kFastPollAfterRecycle = 60s;  // a pass on every tick after a recycle
inline constexpr Duration kForwardDialTimeout = 10s;
inline constexpr Duration kForwardRetryDelay = 5s;

// What the manager works with besides the configuration and the statistics. Empty members default
// to the agent's own parts; tests replace them.
struct DecoderManagerEnv {
  UsbGateSet* gate = nullptr;  // null: usbGateSet()
  // The receivers present: an empty list when there are none, an error when the list is not known
  // (see listDongles).
  std::function<Result<std::vector<Dongle>>(const std::string& folder)> enumerate;
  std::function<TopologyFingerprint()> fingerprint;
  // One receiver's decoder supervision until ctx ends (default: superviseDecoder).
  std::function<void(const Context& ctx, const std::string& role, int beastPort, int sbsPort, int vdl2Port,
                     const Dongle& receiver, const std::string& rid)>
      supervise;
  // One ADS-B forwarder until ctx ends (default: runForward with the decoder's 8 id bytes and the
  // receiver's signal meter).
  std::function<void(const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                     const ReceiverID& rid, const std::string& key)>
      forwardADSB;
  // The signal meters the default ADS-B forwarder feeds (null: meterRegistry()).
  signalMeterRegistry* meters = nullptr;
  // The 1090 MHz launches, which tell the receivers that run readsb (null: launchRegistry()).
  agLaunchRegistry* launches = nullptr;
};

class DecoderManager : public DecoderManagerIface {
 public:
  DecoderManager(DeviceConfig& cfg, std::shared_ptr<Stats> stats, bool offline = false, DecoderManagerEnv env = {});
  ~DecoderManager() override;
  DecoderManager(const DecoderManager&) = delete;
  DecoderManager& operator=(const DecoderManager&) = delete;

  void setEnabled(bool on) override;
  bool isEnabled() const override;
  void requestRecycle(std::string reason) override;
  DecoderStatus status() const override;
  std::vector<ReceiverInventory> inventory() const override;

  void setActive(std::vector<std::string> list);
  void setInventory(std::vector<ReceiverInventory> list);

  // The loop; returns after ctx ends and every decoder has been stopped.
  void run(const Context& ctx);

  // The role decision for the receivers present (roles.cpp). May block while a probe runs.
  std::vector<roleAssignment> assignRoles(const Context& ctx, const std::vector<Dongle>& receivers);
  // The probe of a receiver's role: `probe` when set, else probeRole.
  std::string runProbe(const Context& ctx, const Dongle& receiver);
  // Logs a tune-failure reroute (or its end) once per change.
  void noteTunerReroute(const Dongle& receiver, const std::string& wanted, const std::string& used);
  // Gives receivers that share a serial new unique serials (EEPROM write, then a USB reset) and
  // returns the receivers as enumerated afterwards (the input when nothing changed).
  std::vector<Dongle> dedupeSerials(const std::vector<Dongle>& receivers);

  // Replaces probeRole (tests).
  std::function<std::string(const Context& ctx, const Dongle& receiver)> probe;

  bool offline() const { return offline_; }
  DeviceConfig& config() { return cfg_; }

 private:
  struct RunState;
  void reconcile(const Context& ctx, RunState& rs);
  // Logs `line` when it differs from the last one noted; "" says nothing and lets the next line be
  // logged again.
  void noteIdle(const std::string& line);

  DeviceConfig& cfg_;
  std::shared_ptr<Stats> stats_;
  const bool offline_;
  DecoderManagerEnv env_;
  std::shared_ptr<const ManagerHooks> hooks_;

  mutable std::mutex mu_;
  bool enabled_ = false;
  std::vector<std::string> active_;
  std::vector<ReceiverInventory> receivers_;
  std::map<std::string, std::string> tunerReroute_;

  SlotQueue<std::string> recycle_;
  // Role decision state, touched by the manager's task only.
  std::optional<RoleMemory> roleMemory_;
  SwitchEdge swEdges_;
  // The last enumeration failure logged (empty after a success), so a lasting one is said once.
  std::string lastEnumError_;
  // Why the last pass started nothing ("" when it went on to the roles), and the receivers it
  // found held with the reasons said, so each is logged once per change.
  std::string idleSaid_;
  std::map<std::string, std::string> heldSaid_;
};

// The receiver keys, sorted ascending and joined by ",".
std::string donglesSignature(const std::vector<Dongle>& receivers);
// "ORVANE%03d" for the first n = 1..99999 not in `taken`; "ORVANE000" when all are.
std::string uniqueSerial(const std::set<std::string>& taken);

}  // namespace orvane
