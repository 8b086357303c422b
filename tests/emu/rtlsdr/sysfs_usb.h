#pragma once
// The emulated USB tree as both emulated libraries see it: every call reads the tree afresh, so a
// device plugged or unplugged by the world shows up on the next enumeration.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane_emu {

struct UsbDevice {
  std::string name;  // sysfs name: "1-3", "2-1.2", or "usb1" for a root hub
  int bus = 0;
  int devnum = 0;
  std::vector<uint8_t> ports;  // port path from the root hub; empty for a root hub
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t bcdDevice = 0;
  uint16_t bcdUSB = 0x0200;
  int speedMbps = 480;
  uint8_t deviceClass = 0;
  std::string manufacturer;
  std::string productName;
  std::optional<std::string> serial;  // absent file = no serial descriptor
  std::optional<std::string> driver;  // bound kernel driver, if any
  bool rootHub = false;
};

// Root of the sysfs tree: "/sys" unless ORVANE_EMU_SYSFS says otherwise (unit tests only).
std::string sysfsRoot();
// Shared state of the world: "/run/orvane-emu" unless ORVANE_EMU_STATE says otherwise.
std::string stateRoot();

// The device's usbfs node, /dev/bus/usb/BBB/DDD.
std::string usbfsNode(const UsbDevice& d);

// All USB devices (root hubs included), ordered by bus then device number.
std::vector<UsbDevice> listUsbDevices();
// One device by sysfs name; nullopt when it is not present.
std::optional<UsbDevice> readUsbDevice(const std::string& name);

// Parses "<bus>-<port>[.<port>...]" or "usb<bus>"; false for interfaces ("1-3:1.0") and others.
bool parseSysfsName(const std::string& name, int& bus, std::vector<uint8_t>& ports, bool& rootHub);

}  // namespace orvane_emu
