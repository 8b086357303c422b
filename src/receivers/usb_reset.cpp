#include "receivers/usb_reset.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/context.h"
#include "util/log.h"
#include "util/json.h"
#include "util/strings.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kRealtekVendor = 0x0BDA;

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::optional<unsigned long> readNumber(const fs::path& p, int base) {
  auto text = readFileLimited(p, 4096);
  if (!text) return std::nullopt;
  std::string line(trimSpace(std::string_view(*text).substr(0, text->find('\n'))));
  if (line.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(line.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

struct Receiver {
  std::string name;  // the sysfs name, which is also the port path ("1-4.2")
  fs::path dir;
};

// A reset asks the kernel to reset the port and re-enumerate the device; the node's descriptor
// goes stale with it, so it is closed right away.
Error resetOne(const fs::path& root, const Receiver& r) {
  const auto bus = readNumber(r.dir / "busnum", 10);
  const auto dev = readNumber(r.dir / "devnum", 10);
  if (!bus || !dev) return errorf("{}: no bus or device number (unplugged?)", r.name);
  const fs::path node = root / "dev/bus/usb" / fmt::format("{:03d}", *bus) / fmt::format("{:03d}", *dev);
  const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Error::make(fmt::format("{}: open {}: {}{}", r.name, node.string(), errnoText(e),
                                   e == EACCES || e == EPERM ? " (needs elevation)" : ""));
  }
  const int rc = ::ioctl(fd, USBDEVFS_RESET, 0);
  const int e = errno;
  ::close(fd);
  if (rc < 0) return errorf("{}: reset {}: {}", r.name, node.string(), errnoText(e));
  logf("resetRtlDevices: reset {} ({})", r.name, node.string());
  return {};
}

}  // namespace

Error resetRtlDevicesUnder(const fs::path& root) {
  const fs::path devices = root / "sys/bus/usb/devices";
  std::vector<Receiver> receivers;
  std::error_code ec;
  fs::directory_iterator it(devices, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Interfaces ("1-3:1.0") belong to a device; only devices are reset.
    if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos) continue;
    const auto vendor = readNumber(it->path() / "idVendor", 16);
    const auto product = readNumber(it->path() / "idProduct", 16);
    if (vendor != kRealtekVendor || (product != 0x2838u && product != 0x2832u)) continue;
    receivers.push_back({name, it->path()});
  }
  if (ec) {
    Error err = errorf("read {}: {}", devices.string(), errnoText(ec.value()));
    logf("resetRtlDevices: {}", err);
    return err;
  }
  if (receivers.empty()) {
    logLine("resetRtlDevices: no RTL2832U receiver on USB");
    return {};
  }
  std::sort(receivers.begin(), receivers.end(), [](const Receiver& a, const Receiver& b) { return a.name < b.name; });

  Error first;
  for (const Receiver& r : receivers) {
    if (Error err = resetOne(root, r)) {
      logf("resetRtlDevices: {}", err);
      if (!first) first = err;
    }
  }
  return first;
}

Error resetRtlDevices() {
  Error err = resetRtlDevicesUnder("/");
  // Re-enumeration takes a moment, whether or not every reset went through.
  (void)sleepCtx(rootContext(), kUsbResetSettle);
  return err;
}

}  // namespace orvane
