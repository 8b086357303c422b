/*
 * Reads the USB device tree from a sysfs-style directory rooted at an environment-overridable
 * path, so tests can point it at a fake tree. listUsbDevices scans the devices directory, and
 * readUsbDevice validates each entry name with parseSysfsName before reading its attribute files
 * one by one. Missing or unparsable attributes fall back to defaults, except idVendor and
 * idProduct, whose absence drops the device. Nothing is cached: every call rereads the files.
 */
#include "sysfs_usb.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace orvane_emu {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An unset variable or one set to an empty string yields the fallback.
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

std::optional<std::string> readLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // Strips trailing CR and spaces; an empty file gives "" rather than nullopt.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

long parseNumber(const std::optional<std::string>& text, int base, long fallback) {
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  long v = std::strtol(text->c_str(), &end, base);
  // Only input with no leading number gives the fallback; trailing text is ignored, so "0bda" in
  // base 16 parses whole.
  return end == text->c_str() ? fallback : v;
}

bool parseUint(const std::string& s, size_t& pos, unsigned& out) {
  size_t start = pos;
  unsigned v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<unsigned>(s[pos] - '0');
    // Caps the value so a long digit string fails instead of overflowing.
    if (v > 100000) return false;
    ++pos;
  }
  out = v;
  return pos > start;
}

std::string devicesDir() { return sysfsRoot() + "/bus/usb/devices"; }

}  // namespace

std::string sysfsRoot() { return envOr("ORVANE_EMU_SYSFS", "/sys"); }
std::string stateRoot() { return envOr("ORVANE_EMU_STATE", "/run/orvane-emu"); }

std::string usbfsNode(const UsbDevice& d) {
  char node[64];
  // Zero-padded to three digits: bus 1, devnum 5 gives /dev/bus/usb/001/005.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", d.bus, d.devnum);
  return node;
}

bool parseSysfsName(const std::string& name, int& bus, std::vector<uint8_t>& ports, bool& rootHub) {
  ports.clear();
  size_t pos = 0;
  unsigned v = 0;
  // "usb2" gives bus 2, a root hub with no ports; "usb" alone or "usb2x" fails.
  if (name.rfind("usb", 0) == 0) {
    pos = 3;
    if (!parseUint(name, pos, v) || pos != name.size()) return false;
    bus = static_cast<int>(v);
    rootHub = true;
    return true;
  }
  rootHub = false;
  // "2-1.2" gives bus 2 with ports {1, 2}; a name without '-' after the bus fails.
  if (!parseUint(name, pos, v) || pos >= name.size() || name[pos] != '-') return false;
  bus = static_cast<int>(v);
  ++pos;
  while (true) {
    // Ports above 255 are rejected because they are stored as uint8_t.
    if (!parseUint(name, pos, v) || v > 255) return false;
    ports.push_back(static_cast<uint8_t>(v));
    if (pos == name.size()) return true;
    if (name[pos] != '.') return false;  // ':' marks an interface, not a device
    ++pos;
  }
}

std::optional<UsbDevice> readUsbDevice(const std::string& name) {
  UsbDevice d;
  d.name = name;
  if (!parseSysfsName(name, d.bus, d.ports, d.rootHub)) return std::nullopt;
  const std::string dir = devicesDir() + "/" + name;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto vendor = readLine(dir + "/idVendor");
  auto product = readLine(dir + "/idProduct");
  if (!vendor || !product) return std::nullopt;  // half-written or vanished
  d.vendor = static_cast<uint16_t>(parseNumber(vendor, 16, 0));
  d.product = static_cast<uint16_t>(parseNumber(product, 16, 0));
  d.bcdDevice = static_cast<uint16_t>(parseNumber(readLine(dir + "/bcdDevice"), 16, 0x0100));
  // The busnum file overrides the bus taken from the name; devnum defaults to 1 for a root hub,
  // and deviceClass defaults to 9 for a root hub.
  d.bus = static_cast<int>(parseNumber(readLine(dir + "/busnum"), 10, d.bus));
  d.devnum = static_cast<int>(parseNumber(readLine(dir + "/devnum"), 10, d.rootHub ? 1 : 0));
  d.deviceClass = static_cast<uint8_t>(parseNumber(readLine(dir + "/bDeviceClass"), 16, d.rootHub ? 9 : 0));
  if (auto ver = readLine(dir + "/version")) {
    // "2.00" -> 0x0200
    double v = std::strtod(ver->c_str(), nullptr);
    if (v > 0) {
      int major = static_cast<int>(v);
      // The +0.5 absorbs floating error: "1.10" gives 1.1, minor 10, bcdUSB 0x0110.
      int minor = static_cast<int>((v - major) * 100 + 0.5);
      d.bcdUSB = static_cast<uint16_t>((major << 8) | ((minor / 10) << 4) | (minor % 10));
    }
  }
  if (auto speed = readLine(dir + "/speed")) {
    // Any other value is read as an integer, falling back to 480 when it is unparsable.
    d.speedMbps = *speed == "1.5" ? 1 : static_cast<int>(parseNumber(speed, 10, 480));
  }
  d.manufacturer = readLine(dir + "/manufacturer").value_or("");
  d.productName = readLine(dir + "/product").value_or("");
  d.serial = readLine(dir + "/serial");
  char target[512];
  // readlink does not NUL-terminate, so one byte is kept free; only the link's last path component
  // becomes the driver name.
  ssize_t n = readlink((dir + "/driver").c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    std::string t(target);
    size_t slash = t.find_last_of('/');
    d.driver = slash == std::string::npos ? t : t.substr(slash + 1);
  }
  return d;
}

std::vector<UsbDevice> listUsbDevices() {
  std::vector<UsbDevice> out;
  DIR* dir = opendir(devicesDir().c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // Skips ".", ".." and hidden entries; other non-device names fail in readUsbDevice.
    if (name.empty() || name[0] == '.') continue;
    if (auto d = readUsbDevice(name)) out.push_back(std::move(*d));
  }
  closedir(dir);
  // Sorts by bus, then device number, with the name breaking ties.
  std::sort(out.begin(), out.end(), [](const UsbDevice& a, const UsbDevice& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    if (a.devnum != b.devnum) return a.devnum < b.devnum;
    return a.name < b.name;
  });
  return out;
}

}  // namespace orvane_emu
