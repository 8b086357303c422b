// The USB reset of the receivers over a device tree of the test's own: which devices it picks and
// where their usbfs nodes are. Real nodes are character devices; here they are plain files, which
// refuse the reset request the way an emulated world's nodes do.

#include "receivers/usb_reset.h"

#include <gtest/gtest.h>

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
  bool node;  // its /dev/bus/usb node exists
};

void addDevice(const fs::path& root, const UsbDevice& d) {
  const fs::path dir = root / "sys/bus/usb/devices" / d.name;
  fs::create_directories(dir);
  emu::writeText(dir / "idVendor", d.vendor + "\n");
  emu::writeText(dir / "idProduct", d.product + "\n");
  emu::writeText(dir / "busnum", std::to_string(d.bus) + "\n");
  emu::writeText(dir / "devnum", std::to_string(d.dev) + "\n");
  if (d.node) {
    const fs::path node = root / "dev/bus/usb" / fmt::format("{:03d}", d.bus) / fmt::format("{:03d}", d.dev);
    fs::create_directories(node.parent_path());
    emu::writeText(node, "");
  }
}

std::vector<std::string> resetLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.lines())
    if (l.starts_with("resetRtlDevices: ")) out.push_back(l);
  return out;
}

TEST(UsbResetTest, ResetsBothReceiverModelsAndReportsEachFailure) {
  emu::TempDir root("usb-reset");
  const fs::path r = root.path();
  for (const UsbDevice& d : std::vector<UsbDevice>{
           {"usb1", "1d6b", "0002", 1, 1, true},    // root hub
           {"1-3", "0bda", "2838", 1, 5, true},     // receiver
           {"1-4.2", "0bda", "2832", 1, 12, false}, // receiver whose node is gone
           {"1-5", "0bda", "8153", 1, 7, true},     // another Realtek device (a network adapter)
           {"2-1", "0BDA", "2838", 2, 3, true},     // receiver, upper-case hex
       }) {
    addDevice(r, d);
  }
  // An interface directory of a receiver is not a device of its own.
  fs::create_directories(r / "sys/bus/usb/devices/1-3:1.0");

  LogCapture log;
  const Error err = resetRtlDevicesUnder(r);
  const std::string node = (r / "dev/bus/usb").string();
  EXPECT_EQ(resetLines(log),
            (std::vector<std::string>{
                "resetRtlDevices: 1-3: reset " + node + "/001/005: inappropriate ioctl for device",
                "resetRtlDevices: 1-4.2: open " + node + "/001/012: no such file or directory",
                "resetRtlDevices: 2-1: reset " + node + "/002/003: inappropriate ioctl for device",
            }));
  EXPECT_EQ(err.message(), "1-3: reset " + node + "/001/005: inappropriate ioctl for device")
      << "a failed reset is not reported as done";
}

TEST(UsbResetTest, NoReceiverIsNotAnError) {
  emu::TempDir root("usb-reset");
  addDevice(root.path(), {"1-5", "0bda", "8153", 1, 7, true});
  LogCapture log;
  EXPECT_FALSE(resetRtlDevicesUnder(root.path()));
  EXPECT_EQ(resetLines(log), (std::vector<std::string>{"resetRtlDevices: no RTL2832U receiver on USB"}));

  LogCapture unreadable;
  const Error err = resetRtlDevicesUnder(root.path() / "missing");
  EXPECT_TRUE(static_cast<bool>(err));
  EXPECT_EQ(resetLines(unreadable).size(), 1u);
}

}  // namespace
}  // namespace orvane
