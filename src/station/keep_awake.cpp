/*
 * Keeps the machine from sleeping while the agent feeds on AC power: keepAwakeLoop re-evaluates
 * the server switch, the local option, activity and power source on each tick, switch change or
 * poke, and takes or drops one process-wide sleep lock through setKeepAwake. A poke after resume
 * replaces a held lock with a new one. All lock access goes through gLockMu.
 */
#include "station/keep_awake.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>

#include "config/app_files.h"
#include "config/switches.h"
#include "platform/power.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/ticker.h"
#include "util/waiter.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// The process's one sleep lock. Only the keep-awake loop changes it; the lock keeps the calls
// apart anyway, and guards nothing else.
std::mutex gLockMu;
SleepLock gLock;

std::optional<std::string> readSmall(const fs::path& p) {
  auto text = readFileLimited(p, 4096);
  if (!text) return std::nullopt;
  return std::string(trimSpace(*text));
}

// Sets the lock as the loop wants it and logs the change; a failure keeps the state, so the next
// pass tries again.
void applyKeepAwake(bool want, bool switchOn) {
  // No change, no call and no log line.
  if (want == keepAwakeHeld()) return;
  if (Error err = setKeepAwake(want)) {
    logf("keep-awake: {}", err);
    return;
  }
  if (want) {
    logLine("keep-awake: on (AC power, feeding)");
  } else {
    logLine(switchOn ? "keep-awake: off" : "keep-awake: off (server switch keepawake=false)");
  }
}

}  // namespace

bool keepAwakeEnabled(const fs::path& optionsPath) { return appfiles::optionOn(optionsPath, "keepAwakeOnAC"); }

Error setKeepAwake(bool on) {
  std::lock_guard lk(gLockMu);
  if (!on) {
    gLock.release();
    return {};
  }
  // Taking it again while held is a no-op.
  if (gLock.held()) return {};
  auto lock = takeSleepLock(kKeepAwakeWho, kKeepAwakeReason);
  if (!lock) return lock.error();
  gLock = std::move(*lock);
  return {};
}

Error reassertKeepAwake() {
  std::lock_guard lk(gLockMu);
  // Nothing to re-assert when the lock is not held.
  if (!gLock.held()) return {};
  auto lock = takeSleepLock(kKeepAwakeWho, kKeepAwakeReason);
  if (!lock) return lock.error();
  gLock = std::move(*lock);  // the old descriptor closes here
  return {};
}

bool keepAwakeHeld() {
  std::lock_guard lk(gLockMu);
  return gLock.held();
}

bool onACPower(const fs::path& powerSupplies) {
  std::error_code ec;
  fs::directory_iterator it(powerSupplies, ec);
  if (ec) return false;
  bool maybeBattery = false;
  // A failed increment ends the loop at the end iterator with ec set, caught below.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dir = it->path();
    // Batteries of peripherals (a wireless mouse) say nothing about the machine's own power.
    if (readSmall(dir / "scope").value_or("") == "Device") continue;
    const auto type = readSmall(dir / "type");
    // A supply whose type cannot be read may be a battery.
    if (!type) {
      maybeBattery = true;
      continue;
    }
    if (*type == "Mains") {
      // The first online mains supply settles it.
      if (readSmall(dir / "online").value_or("") == "1") return true;
    } else if (*type == "Battery") {
      maybeBattery = true;
    }
  }
  if (ec) return false;
  // Example: an empty directory gives true; one battery and no online mains gives false.
  return !maybeBattery;
}

void keepAwakeLoop(const Context& stop, const fs::path& optionsPath, std::function<bool()> active,
                   const KeepAwakePokeQueue& poke, const fs::path& powerSupplies) {
  // Its own queue, so switch changes wake the loop apart from pokes and ticks.
  const KeepAwakePokeQueue switched;
  remoteSwitches().onChange([switched](const std::vector<std::string>& changed) {
    if (std::find(changed.begin(), changed.end(), "keepawake") != changed.end()) switched.trySend({});
  });
  Ticker ticker(stop, kKeepAwakeEvery);
  // Starts at the switch's default, so only a move away from it is logged.
  bool lastSwitch = std::get<bool>(findSwitch("keepawake")->def);
  bool switchOn = lastSwitch;
  for (;;) {
    switchOn = swBool("keepawake");
    if (switchOn != lastSwitch) {
      logf("keep-awake: server switch keepawake={}", switchOn);
      lastSwitch = switchOn;
    }
    const bool want = switchOn && keepAwakeEnabled(optionsPath) && active() && onACPower(powerSupplies);
    applyKeepAwake(want, switchOn);

    // Index 0 is the stop context, then the poke queue, the ticker and the switch queue in that
    // order.
    const size_t which = waitFirst(stop.clock(), std::nullopt, stop, poke, ticker, switched);
    if (which == 0) break;
    if (which == 1) {
      (void)poke.tryReceive();
      if (keepAwakeHeld()) {
        if (Error err = reassertKeepAwake()) {
          logf("keep-awake: re-assert after resume: {}", err);
        } else {
          logLine("keep-awake: re-asserted after resume");
        }
      }
    } else if (which == 2) {
      (void)ticker.tryTake();
    } else {
      (void)switched.tryReceive();
    }
  }
  // Drops the lock when the loop stops.
  applyKeepAwake(false, switchOn);
}

}  // namespace orvane
