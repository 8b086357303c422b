#pragma once
// The operating system's view of the USB bus, as the receiver enumeration needs it. `root` is the
// folder under which the system's device and process trees are read: "/" for the agent, a tree of
// their own for unit tests.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The first line of a small attribute file (sysfs), trimmed; nothing when it cannot be read.
std::optional<std::string> readAttributeLine(const std::filesystem::path& path);

// The folder the agent reads the system's trees under.
std::filesystem::path systemRoot();

// Instance ids of every USB device present, in the form "USB\VID_vvvv&PID_pppp\" (upper-case hex)
// followed by the device's serial, or by its port path ("1-4.2") when it has none. Nothing when the
// device tree cannot be read.
std::optional<std::vector<std::string>> usbInstanceIds(const std::filesystem::path& root);

// The driver bound to interface 0 of the device in `port` ("1-4.2"), as the link
// sys/bus/usb/devices/<port>:1.0/driver names it: "usbfs" while a program has claimed the
// interface through the usbfs node, a kernel driver's name (such as "dvb_usb_rtl28xxu"), or empty
// when nothing is bound or the device is not there. One link read; no process is looked at.
std::string usbInterfaceDriver(const std::string& port, const std::filesystem::path& root);

// The usbfs node of the device in `port` (root/dev/bus/usb/BBB/DDD from its bus and device
// numbers), whether or not it exists; nothing when the device is not there.
std::optional<std::filesystem::path> usbDeviceNodePath(const std::string& port, const std::filesystem::path& root);

// The programs, other than this process and its descendants, that hold the usbfs node of the
// device in `port` open, as "name (process N)", in process order. Searches every process's open
// files: for naming the holder of a receiver already known to be busy, not for finding out whether
// it is.
std::vector<std::string> usbNodeHolders(const std::string& port, const std::filesystem::path& root);

}  // namespace orvane
