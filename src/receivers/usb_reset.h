#pragma once
// A software replug of the receivers: every RTL2832U receiver on USB (vendor 0bda, product 2838
// or 2832) gets a USB port reset through its usbfs node, so the device re-enumerates as if it had
// been unplugged and plugged in again. Used after an EEPROM serial change (the new serial shows
// only after re-enumeration) and by the reset-usb diagnostic. Needs write access to the nodes
// under /dev/bus/usb, which normally means root.

#include <filesystem>

#include "util/error.h"
#include "util/time.h"

namespace orvane {

// How long the receivers get to come back after the reset.
inline constexpr Duration kUsbResetSettle = 3s;

// Resets every receiver and then waits kUsbResetSettle (cut short when the agent stops). Each
// device's outcome is logged; the first failure is returned (none: success, also when no receiver
// is present).
Error resetRtlDevices();

// The reset itself, without the wait, for the device tree under `root` ("/" on a station):
// receivers are found under root/sys/bus/usb/devices and reset through
// root/dev/bus/usb/BBB/DDD.
Error resetRtlDevicesUnder(const std::filesystem::path& root);

}  // namespace orvane
