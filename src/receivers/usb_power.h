#pragma once
// USB power saving of the RTL2832U receivers. The kernel may suspend an idle USB device after its
// autosuspend delay; a receiver that is suspended between reads drops off or loses samples. Its
// sysfs folder holds the two values that govern this: power/control ("auto" lets the kernel suspend
// it, "on" keeps it powered) and power/autosuspend_delay_ms (a negative delay never suspends).
//
// Apply switches both off and keeps the earlier values in a backup file, by file path, so that
// Restore can put them back; a later Apply keeps the oldest values. Show prints what is set now.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "receivers/dongles.h"
#include "util/error.h"

namespace orvane {

// The value files handled, in this order, and what Apply writes to them.
inline constexpr std::string_view kUsbPowerControl = "control";
inline constexpr std::string_view kUsbPowerDelay = "autosuspend_delay_ms";

// A value before the agent changed it.
struct UsbPowerPrior {
  bool existed = false;
  std::string value;
};
using UsbPowerBackup = std::map<std::string, UsbPowerPrior>;  // by value file path

// The backup file: usb-power-backup.json in the default data folder.
std::filesystem::path usbPowerBackupPath();

// The power folders (<device folder>/power) of every RTL2832U (0bda:2838 or 0bda:2832) present
// under `root` (the system root: "/" for the agent), sorted by device name.
std::vector<std::filesystem::path> receiverPowerFolders(const std::filesystem::path& root);
// The power folders of the receivers given (by port path; those without one are skipped).
std::vector<std::filesystem::path> receiverPowerFolders(const std::filesystem::path& root,
                                                        const std::vector<Dongle>& receivers);

struct UsbPowerResult {
  int count = 0;  // values changed or restored
  Error err;      // the first failure
  // Values still on that this user may not write ("<file>=<value>"): left alone, not tried. The
  // installed station's udev rule switches them off as a receiver appears.
  std::vector<std::string> notWritable;
};

// Switches power saving off in every folder; the prior values go to the backup file when anything
// was changed. A value that is already off is neither changed nor recorded; one that this user has
// no right to write is reported in notWritable and left as it is.
UsbPowerResult applyUSBPowerPolicy(const std::vector<std::filesystem::path>& powerFolders,
                                   const std::filesystem::path& backupPath);
// Puts the backed-up values back. Values that could not be written stay in the backup file (it is
// removed once it is empty), so that a later restore can still put them back. Only the values
// Apply writes are restored (<root>/sys/bus/usb/devices/<device>/power/control or
// autosuspend_delay_ms): any other path in the backup is refused, logged, and kept in it.
UsbPowerResult restoreUSBPowerPolicy(const std::filesystem::path& backupPath, const std::filesystem::path& root);

// The usb-power command: "apply", "restore" or "show"; the exit code (2 for any other word).
int usbPowerCommand(std::string_view word, const std::filesystem::path& root, const std::filesystem::path& backupPath);

}  // namespace orvane
