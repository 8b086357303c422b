#pragma once
// Automatic repair of receiver driver faults. Every 15 s the loop looks for receivers held by the
// kernel's DVB-T driver or unreachable for lack of a device rule, reports them as the "driver"
// issue and repairs them, paced per receiver: while a repair runs the receiver is held closed in the
// USB gate (its decoder stops), the repair helper `orvane-driver-repair` unbinds the wrong driver,
// blacklists it and installs the device rule, and the agent checks the result before it releases
// the receiver to its decoder. A receiver whose blacklisted driver is still bound is reset through
// libusb instead. The server's switches "driver_repair", "tv_driver_rebind" and "device_restart"
// decide what may be done; faults are reported either way.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver_repair/driver_faults.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

class DeviceConfig;

inline constexpr Duration kDriverRepairEvery = 15s;
inline constexpr Duration kDriverRepairFirstSwitchesWait = 60s;
inline constexpr Duration kDriverRepairPolicyPause = 30min;
inline constexpr Duration kDriverRepairHelperLimit = 10min;
inline constexpr Duration kDriverRepairReleaseWait = 30s;

// The helper program, installed beside the agent, and the one-shot unit through which an agent
// without root runs it.
inline constexpr const char* kDriverRepairProgram = "orvane-driver-repair";
inline constexpr const char* kDriverRepairUnit = "orvane-driver-repair.service";

// Issue messages.
inline constexpr const char* kDriverRestartMessage =
    "The receiver's driver change is waiting for a restart. Unplug the receiver and plug it back in, or restart the "
    "computer.";

// What the repair works on; the defaults are the real system's.
struct DriverRepairEnv {
  DriverFaultPaths paths;
  std::string decoderDir;              // the receiver library's folder
  std::filesystem::path reportPath;    // where the helper writes its report
  // The helper's command line (empty: the helper cannot run here, faults are only reported).
  std::vector<std::string> helperArgv;
};

// The environment of the agent with this configuration: the helper beside the agent's own program,
// run directly as root and through its one-shot unit otherwise; the report in the data folder.
DriverRepairEnv driverRepairEnv(const DeviceConfig& cfg);

// The long-running loop; returns when ctx ends. With `waitForSwitches` the first repair waits up to
// a minute for the first control-plane reply, so a server that turned repairs off is heard first.
void driverRepairLoop(const Context& ctx, const DeviceConfig& cfg, bool waitForSwitches);
void driverRepairLoop(const Context& ctx, const DriverRepairEnv& env, bool waitForSwitches);

// Sets or clears the "driver" issue for these faults.
void publishDriverFaults(const std::vector<ReceiverDriverFault>& faults);

// Whether a fault in `state` may be repaired under the current switches.
bool driverRepairPermitted(std::string_view state);

// Runs the helper (one run at a time in the process); at the limit its process tree is killed.
Error runDriverRepairChild(const Context& ctx, const std::vector<std::string>& argv, Duration limit);

// Holds the affected receivers, runs the helper, verifies, releases them. True when the execution
// policy blocked the helper.
bool repairReceivers(const Context& ctx, const DriverRepairEnv& env, const std::vector<ReceiverDriverFault>& faults,
                     DriverRepairPacer& pacer);

// True when none of these ids has a fault left after a repair (each one left is logged).
bool verifyRepaired(const DriverRepairEnv& env, const std::vector<ReceiverDriverFault>& faults);

// The repair report: what the helper did.
struct DriverRepairReport {
  std::vector<std::string> removed;  // "module", "module (where) result"
  bool reverted = false;             // an outcome "reverted-to-tv-driver"
  bool notReady = false;             // an outcome "driver-not-ready" with exit code -9
};
DriverRepairReport parseDriverRepairReport(std::string_view bytes);
// The report when it was written at or after since - 2 s.
std::optional<std::string> readDriverRepairReport(const std::filesystem::path& path, SysTime since);

// The first control-plane reply (the heartbeat's signal; noteControlReply fires it too), which the
// loop waits for.
void noteControlReply();
bool awaitFirstSwitches(const Context& ctx, Duration longest);

}  // namespace orvane
