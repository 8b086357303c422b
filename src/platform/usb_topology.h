#pragma once
// The operating system's view of the USB bus, as the receiver enumeration needs it. `root` is the
// folder under which the system's device and process trees are read: "/" for the agent, a tree of
// their own for unit tests.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane {

// The folder the agent reads the system's trees under.
std::filesystem::path systemRoot();

// Instance ids of every USB device present, in the form "USB\VID_vvvv&PID_pppp\" (upper-case hex)
// followed by the device's serial, or by its port path ("1-4.2") when it has none. Nothing when the
// device tree cannot be read.
std::optional<std::vector<std::string>> usbInstanceIds(const std::filesystem::path& root);

// Of the given port paths, those whose device is open in a program other than this process and
// its descendants. Ports with no device present are never in use.
std::set<std::string> usbPortsInUseByOthers(const std::vector<std::string>& ports,
                                            const std::filesystem::path& root);

}  // namespace orvane
