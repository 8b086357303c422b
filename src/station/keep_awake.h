#pragma once
// Keep-awake: while the agent feeds on mains power, the machine must not go to sleep. The agent
// holds a sleep lock of the power manager (logind) as long as four things hold: the server's
// switch "keepawake", the owner's choice "keepAwakeOnAC" in the app's "feeder-options.json", the
// decoder manager feeding with at least one receiver, and mains power. A loop checks them every
// 30 s, at once when the switch changes, and takes the lock again after a resume.

#include <filesystem>
#include <functional>

#include "util/context.h"
#include "util/error.h"
#include "util/signal.h"

namespace orvane {

inline constexpr Duration kKeepAwakeEvery = 30s;
inline constexpr const char* kKeepAwakeWho = "orvane-feed-agent";
inline constexpr const char* kKeepAwakeReason =
    "Orvane Feeder is feeding aircraft data (keep feeding while plugged in)";
inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";

// The token of the keep-awake poke queue: the system has resumed.
struct KeepAwakePoke {};
using KeepAwakePokeQueue = SlotQueue<KeepAwakePoke>;

// Runs until `stop` ends: the checks above every 30 s (on the context's clock), on a change of the
// switch and on a poke; the lock is given back when it ends. `active` tells whether the decoder
// manager feeds with a receiver. `powerSupplies` is the power-supply class folder.
void keepAwakeLoop(const Context& stop, const std::filesystem::path& optionsPath, std::function<bool()> active,
                   const KeepAwakePokeQueue& poke,
                   const std::filesystem::path& powerSupplies = kPowerSupplyRoot);

// The owner's choice in "feeder-options.json": on unless "keepAwakeOnAC" is false.
bool keepAwakeEnabled(const std::filesystem::path& optionsPath);

// Takes (on) or gives back (off) the process's sleep lock. Taking it when held does nothing.
Error setKeepAwake(bool on);
// While the lock is held, takes a new one and then gives back the old one, so there is no moment
// without a lock; on failure the old lock stays.
Error reassertKeepAwake();
// Whether the lock is held.
bool keepAwakeHeld();

// On mains power: a supply of type "Mains" that is online, or no battery at all (batteries of
// peripherals, scope "Device", do not count). A folder that
// cannot be read counts as not on mains power, as does a supply whose type cannot be read when
// nothing else says mains.
bool onACPower(const std::filesystem::path& powerSupplies = kPowerSupplyRoot);

}  // namespace orvane
