#include "receivers/usb_reset.h"

#include <cstdint>
#include <string>

#include "receivers/rtlsdr_lib.h"
#include "util/context.h"
#include "util/log.h"

namespace orvane {
namespace {

constexpr int kLibusbErrorAccess = -3;
constexpr int kLibusbErrorNotFound = -5;

struct ResetProcs {
  int (*open)(void* dev, void** handle) = nullptr;
  void (*close)(void* handle) = nullptr;
  int (*reset)(void* handle) = nullptr;
  const char* (*errorName)(int code) = nullptr;
};

template <class F>
bool bind(const LibusbSession& usb, const char* name, F& fn) {
  fn = reinterpret_cast<F>(usb.symbol(name));
  return fn != nullptr;
}

std::string usbError(const ResetProcs& p, int rc) {
  const char* name = p.errorName != nullptr ? p.errorName(rc) : nullptr;
  return name != nullptr ? std::string(name) : "libusb error " + std::to_string(rc);
}

Error resetOne(const ResetProcs& p, const LibusbSession::Receiver& r) {
  void* handle = nullptr;
  const int rc = p.open(r.device, &handle);
  if (rc != 0) {
    return errorf("{}: libusb_open: {}{}", r.port, usbError(p, rc), rc == kLibusbErrorAccess ? " (needs elevation)" : "");
  }
  const int reset = p.reset(handle);
  p.close(handle);
  // "Not found" after a reset is the device enumerating anew (its descriptors changed), which is
  // what the reset is for: the old handle is stale, the device is back under a new number.
  if (reset != 0 && reset != kLibusbErrorNotFound) return errorf("{}: libusb_reset_device: {}", r.port, usbError(p, reset));
  logf("resetRtlDevices: reset {}", r.port);
  return {};
}


// Binds the functions the reset needs; false when libusb or the device list is not there.
bool bindReset(const LibusbSession& usb, ResetProcs& p) {
  if (!usb.receivers() || !bind(usb, "libusb_open", p.open) || !bind(usb, "libusb_close", p.close) ||
      !bind(usb, "libusb_reset_device", p.reset)) {
    return false;
  }
  (void)bind(usb, "libusb_error_name", p.errorName);
  return true;
}

constexpr unsigned kResetProduct = 0x2838;

Error errNoLibusb() { return Error::make("libusb not available, or the USB devices cannot be listed"); }

}  // namespace

Error resetRtlDevicesNow(const std::string& folder) {
  LibusbSession usb(folder);
  ResetProcs p;
  if (!bindReset(usb, p)) {
    Error err = errNoLibusb();
    logf("resetRtlDevices: {}", err);
    return err;
  }
  if (usb.receivers()->empty()) {
    logLine("resetRtlDevices: no RTL2832U receiver on USB");
    return {};
  }
  Error first;
  for (const LibusbSession::Receiver& r : *usb.receivers()) {
    // The software replug is for the common model only; an RTL2832 (product 2832) is left alone.
    if (r.product != kResetProduct) continue;
    if (Error err = resetOne(p, r)) {
      logf("resetRtlDevices: {}", err);
      if (!first) first = err;
    }
  }
  return first;
}

Error resetRtlDevice(const std::string& folder, const std::string& port) {
  LibusbSession usb(folder);
  ResetProcs p;
  if (!bindReset(usb, p)) return errNoLibusb();
  for (const LibusbSession::Receiver& r : *usb.receivers()) {
    if (r.port == port) return resetOne(p, r);
  }
  return errorf("no RTL2832U receiver in USB port {}", port);
}

Error resetRtlDevices(const std::string& folder) {
  Error err = resetRtlDevicesNow(folder);
  // Re-enumeration takes a moment, whether or not every reset went through.
  (void)sleepCtx(rootContext(), kUsbResetSettle);
  return err;
}

}  // namespace orvane
