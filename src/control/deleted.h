#pragma once
// A station that its owner deleted: the record "station-deleted.json", the process-wide flag that
// stops every guarded control-plane request, and the deleted-station mode.
//
// The deletion outlives restarts and reinstalls: the record stays until the owner asks the app to
// start fresh, or the uninstaller forgets it. While it exists the agent registers nothing and sends
// nothing under the old identity.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

class DeviceConfig;

// Set once the control plane has told us the station is gone; while it is set no guarded request
// leaves the process.
inline std::atomic<bool> stationDeletedFlag{false};

inline constexpr const char* kDeletedStateFile = "station-deleted.json";
inline constexpr const char* kStationStateFile = "station-state.json";

// The record as read back.
struct DeletedState {
  SysTime deletedAt = kZeroTime;  // when the deletion was first noticed; kZeroTime when unknown
  std::string deviceID;           // the deleted device ID; empty when unknown
  bool exists = false;            // the file could be read (even when its content did not decode)
};

// "station-deleted.json" beside the configuration file; empty without a configuration path.
std::filesystem::path deletedStatePath(const DeviceConfig& cfg);
DeletedState loadDeletedState(const DeviceConfig& cfg);

// Sets the flag, writes the record (an earlier record's device ID and time win), then forgets the
// identity.
[[nodiscard]] Error markStationDeleted(DeviceConfig& cfg, SysTime now);
// Empties and saves the identity when there is one, then writes the deleted public device file.
[[nodiscard]] Error clearIdentityForDeleted(DeviceConfig& cfg, SysTime deletedAt, const std::string& deviceID);
// The deleted variant of "device-public.json"; errors are ignored. `now` stamps "updated_at".
void writeDeletedPublicDevice(const DeviceConfig& cfg, SysTime deletedAt, const std::string& deviceID,
                              SysTime now);

// The local status file reports on the whole agent and sits above this part: app/ installs how the
// deleted state reaches it. Without links nothing is written there.
struct DeletedStatusLinks {
  // Writes the status once, saying "deleted".
  std::function<void(const DeviceConfig& cfg, Clock& clock)> write;
  // Writes it at once and again every few seconds (on the context's clock) until `stop` ends.
  std::function<void(const Context& stop, const DeviceConfig& cfg)> loop;
};
void installDeletedStatusLinks(DeletedStatusLinks links);

// The reaction to a 410 answer to re-registration: record the deletion, say so in the status file
// and restart into the deleted mode.
void onStationDeleted(DeviceConfig& cfg, Clock& clock = systemClock());

// True when the app's start-fresh file asks for a fresh start later than the deletion.
bool startFreshRequested(const std::filesystem::path& requestPath, SysTime deletedAt);
// Checks at once, then every `poll`, until requested (true) or the context ends (false).
bool waitStartFresh(const Context& stop, const std::filesystem::path& requestPath, SysTime deletedAt,
                    Duration poll);

// Forgets the identity and the files that tie the agent to the deleted station, then the record and
// the flag.
[[nodiscard]] Error clearDeletedState(DeviceConfig& cfg);

// The uninstaller's command: returns the process exit code.
int forgetDeletedStation(DeviceConfig& cfg);

// The deleted-station mode: quiet until the owner asks for a fresh start (then restarts the agent)
// or the agent is stopped (then returns). `stop` is the mode's stop context (derived from the root
// context by the caller); `poll` is how often the start-fresh file is looked at.
void runDeleted(const Context& stop, DeviceConfig& cfg, const std::filesystem::path& consentPath,
                Duration poll = 5s);

}  // namespace orvane
