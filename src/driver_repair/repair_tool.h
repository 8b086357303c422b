#pragma once
// The repair helper's work (`orvane-driver-repair --repair-receiver-drivers`, run as root): for
// every RTL2832U receiver whose interface 0 a kernel driver holds, unbind it through sysfs and
// blacklist that driver's module so it stays away after the next boot; install the device rule
// that gives the agent's group the receivers' usbfs nodes when no rule is there, and have udev
// apply it. What was done goes into a JSON report the agent reads.
//
// Only names read from sysfs that have the shape of a USB interface ("1-3:1.0") or a kernel module
// are ever written anywhere.

#include <filesystem>
#include <string>
#include <vector>

namespace orvane {

struct RepairToolOptions {
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
  // Where the package installs its rules; a rule there counts as installed.
  std::filesystem::path packageRules = "/lib/udev/rules.d";
  std::filesystem::path reportDir = "/var/lib/orvane";
  // The udevadm program; empty or missing: the rule applies from the next plug or restart.
  std::filesystem::path udevadm = "/usr/bin/udevadm";
};

// The blacklist file and the rule file the helper writes (names inside modprobe.d and
// udev/rules.d).
inline constexpr const char* kBlacklistFile = "orvane-rtl-sdr-blacklist.conf";
inline constexpr const char* kUdevRuleFile = "60-orvane-rtl-sdr.rules";

// Does the work; progress goes to `log` (one line each). Returns the exit code: 0 when every
// step that was needed worked.
int repairReceiverDrivers(const RepairToolOptions& opts, std::vector<std::string>& log);

// The helper's command line; returns the exit code (2 for a wrong command line).
int driverRepairMain(const std::vector<std::string>& args);

}  // namespace orvane
