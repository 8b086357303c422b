#pragma once
// A software replug of the receivers: every RTL2832U receiver on USB (vendor 0bda, product 2838
// or 2832) is reset through libusb (libusb_reset_device, which on Linux is the usbfs port reset),
// so the device enumerates again as if it had been unplugged and plugged in. Used after an EEPROM
// serial change (the chip loads its USB strings at power-up, so the new serial shows only after
// re-enumeration) and by the reset-usb diagnostic. Needs write access to the nodes under
// /dev/bus/usb, which normally means root.

#include <string>

#include "util/error.h"
#include "util/time.h"

namespace orvane {

// How long the receivers get to come back after the reset.
inline constexpr Duration kUsbResetSettle = 3s;

// Resets every receiver through the libusb of `folder` (the decoders folder, else the system's)
// and then waits kUsbResetSettle (cut short when the agent stops). Each device's outcome is
// logged; the first failure is returned (none: success, also when no receiver is present).
Error resetRtlDevices(const std::string& folder);

// The reset itself, without the wait.
Error resetRtlDevicesNow(const std::string& folder);

// Resets only the receiver in USB port `port`, without the wait. An error when it is not there.
Error resetRtlDevice(const std::string& folder, const std::string& port);

}  // namespace orvane
