// The USB reset of the receivers through libusb, here the emulated libusb over a device tree of
// the test's own: which devices it picks, and how a device that cannot be opened is reported.
// That a reset brings a receiver back with its new strings is shown in the emulated world
// (tests/unit/decoders/decoder_cli_test.cpp).

#include "receivers/usb_reset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emu/emu_dirs.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

struct UsbDevice {
  std::string name;
  std::string vendor, product;
  int bus, dev;
};

// A sysfs tree the emulated libusb reads instead of /sys while the object lives. Its devices sit
// on bus 9, whose usbfs nodes no machine running the tests has.
class FakeUsbTree {
 public:
  FakeUsbTree() {
    setenv("ORVANE_EMU_SYSFS", (root_.path() / "sys").c_str(), 1);
    setenv("ORVANE_EMU_STATE", (root_.path() / "state").c_str(), 1);
    fs::create_directories(root_.path() / "sys/bus/usb/devices");
  }
  ~FakeUsbTree() {
    unsetenv("ORVANE_EMU_SYSFS");
    unsetenv("ORVANE_EMU_STATE");
  }
  void add(const UsbDevice& d) {
    const fs::path dir = root_.path() / "sys/bus/usb/devices" / d.name;
    fs::create_directories(dir);
    emu::writeText(dir / "idVendor", d.vendor + "\n");
    emu::writeText(dir / "idProduct", d.product + "\n");
    emu::writeText(dir / "busnum", std::to_string(d.bus) + "\n");
    emu::writeText(dir / "devnum", std::to_string(d.dev) + "\n");
  }

 private:
  emu::TempDir root_{"usb-reset"};
};

std::vector<std::string> resetLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.lines())
    if (l.starts_with("resetRtlDevices: ")) out.push_back(l);
  return out;
}

TEST(UsbResetTest, ResetsTheCommonModelOnlyAndReportsEachFailure) {
  FakeUsbTree tree;
  for (const UsbDevice& d : std::vector<UsbDevice>{
           {"usb9", "1d6b", "0002", 9, 1},   // root hub
           {"9-3", "0bda", "2838", 9, 95},   // receiver
           {"9-4.2", "0bda", "2832", 9, 96}, // the other model: never reset
           {"9-6", "0bda", "2838", 9, 98},   // a second receiver
           {"9-5", "0bda", "8153", 9, 97},   // another Realtek device (a network adapter)
       }) {
    tree.add(d);
  }
  LogCapture log;
  const Error err = resetRtlDevicesNow(ORVANE_EMU_LIB_DIR);
  EXPECT_EQ(resetLines(log), (std::vector<std::string>{
                                 "resetRtlDevices: 9-3: libusb_open: LIBUSB_ERROR_NO_DEVICE",
                                 "resetRtlDevices: 9-6: libusb_open: LIBUSB_ERROR_NO_DEVICE",
                             }));
  EXPECT_EQ(err.message(), "9-3: libusb_open: LIBUSB_ERROR_NO_DEVICE") << "a failed reset is not reported as done";
}

TEST(UsbResetTest, NoReceiverIsNotAnError) {
  FakeUsbTree tree;
  tree.add({"9-5", "0bda", "8153", 9, 97});
  LogCapture log;
  EXPECT_FALSE(resetRtlDevicesNow(ORVANE_EMU_LIB_DIR));
  EXPECT_EQ(resetLines(log), (std::vector<std::string>{"resetRtlDevices: no RTL2832U receiver on USB"}));
}

}  // namespace
}  // namespace orvane
