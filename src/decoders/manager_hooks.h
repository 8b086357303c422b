#pragma once
// Links from the decoder manager and the role decision to the parts of the agent that watch
// receivers and decoders from outside: the liveness watchdog, the port guard, the USB power policy,
// the UAT and VDL2 chains and the tuner-failure store. Each link is a replaceable function; an
// empty one reports nothing (no restart, no move, no change, not available, no failure), which is
// how the agent runs until the link's owner installs it. Install the set once at start, before the
// manager runs; a manager reads the set installed when it was created.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "receivers/dongles.h"
#include "receivers/receiver_inventory.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

class Stats;

// What the watchdog concludes about a silent decoder.
struct SilenceVerdict {
  bool restart = false;
  std::string reason;  // "quiet sky" means: alive, nothing to hear; never restarted
};

struct ManagerHooks {
  // Liveness watchdog. pollReadsbLiveness: reads readsb's statistics file for receiver `rid`.
  std::function<void(const std::string& rid, const std::filesystem::path& statsJson)> pollReadsbLiveness;
  // Judges a child of `role` on receiver `rid`, started at `started`, silent for at most `limit`;
  // `lastMessage` from the decoder hooks' lastRoleMessage. Empty: never restart.
  std::function<SilenceVerdict(const std::string& rid, MonoTime now, MonoTime started, Duration limit,
                               std::optional<MonoTime> lastMessage)>
      silenceAction;

  // Port guard. applyMoves: before the roles' ports are handed out; checkAll: after.
  std::function<void(ReceiverPorts& ports)> applyMoves;
  std::function<void()> checkAll;
  std::function<void(const std::string& key)> forgetPorts;
  // A forwarder's run of consecutive empty links (1, 2, 3...).
  std::function<void(const std::string& key, int emptyLinks)> emptyLinks;
  // Whether a VDL2 relay error means its UDP port could not be bound (then the relay waits longer).
  std::function<bool(const std::string& key, int port, const Error& err)> udpBindFailed;

  // USB power policy for the receivers present: values changed and an error.
  std::function<std::pair<int, Error>(const Context& ctx, const std::vector<Dongle>& receivers)> applyUSBPowerPolicy;

  // UAT: whether the 978 MHz decoders are installed in `folder`. Empty: not available.
  std::function<bool(const std::string& folder)> uatAvailable;
  // VDL2 relay from the local UDP address to the VDL2 feed; returns when ctx ends or on an error.
  std::function<Error(const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                      std::shared_ptr<Stats> stats, const std::string& rid)>
      runVDL2ForwardFor;
  // The SBS observer of an ADS-B receiver; runs until ctx ends.
  std::function<void(const Context& ctx, int sbsPort, const std::string& rid)> observeADSB;

  // Tuner-failure store. pointTunerFailures: the file the store keeps (empty path: none).
  std::function<void(const std::filesystem::path& file)> pointTunerFailures;
  // Whether `receiver` is known unable to tune `role`; `ambiguous` when its identity is shared.
  std::function<bool(const Dongle& receiver, const std::string& role, bool ambiguous)> tunerFailed;
  // Another role for receivers[pos], which cannot tune `role`, when another receiver covers it;
  // "" keeps the role. `available` maps "adsb", "uat", "vdl2" to whether their decoders exist.
  std::function<std::string(size_t pos, const std::vector<Dongle>& receivers,
                            const std::vector<std::string>& provisional, const std::string& role,
                            const std::map<std::string, bool>& available,
                            const std::map<std::string, bool>& ambiguous)>
      tunerAlternative;
};

// The installed set (never null; empty links until something is installed).
std::shared_ptr<const ManagerHooks> managerHooks();
// Replaces the set; returns the previous one (tests put it back).
std::shared_ptr<const ManagerHooks> installManagerHooks(std::shared_ptr<const ManagerHooks> hooks);

}  // namespace orvane
