/*
 * Scans a sysfs tree under a configurable root for USB devices with the repairable vendor/product
 * pair. For each one it reads the interface driver and checks the usbfs node, and
 * receiverDriverState turns those findings into a fault state. The modprobe blacklist is read at
 * most once per scan, and only when some receiver is bound to a driver other than usbfs.
 * DriverRepairPacer keeps one attempt record per port: observe takes each round's faults, due
 * checks the schedule against the attempt count, and count and uncount are called around an actual
 * repair.
 */
#include "driver_repair/driver_faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "platform/usb_topology.h"
#include "util/json.h"
#include "util/strings.h"

namespace orvane {
namespace fs = std::filesystem;

std::string sysfsAttribute(const fs::path& p) {
  // At most 4096 bytes are read, and only the text before the first newline counts, so "0BDA\n"
  // gives "0bda".
  auto text = readFileLimited(p, 4096);
  if (!text) return {};
  std::string_view line = *text;
  return toLowerASCII(trimSpace(line.substr(0, line.find('\n'))));
}

namespace {

bool repairableIds(const std::string& vendor, const std::string& product) {
  // Compared with lower-case text, because sysfsAttribute lowers what it reads.
  return vendor == "0bda" && (product == "2832" || product == "2838");
}

bool validPortName(std::string_view name) {
  // Only device entries such as "1-3" or "2-1.4" pass; "usb1" root hubs and "1-3:1.0" interfaces
  // fail.
  static const std::regex re("^[0-9]+-[0-9]+(\\.[0-9]+)*$");
  return std::regex_match(name.begin(), name.end(), re);
}

// Whether this process can open the node for what a decoder does with it.
bool openable(const fs::path& node) {
  // Opened read-write and non-blocking with close-on-exec, so the probe cannot block and the
  // descriptor is not inherited; it is closed at once.
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::string receiverDriverState(std::string_view driver, bool blacklisted, bool nodeExists, bool nodeOpenable) {
  const std::string d = toLowerASCII(trimSpace(driver));
  // A bound driver other than usbfs outranks any node problem: restart when that driver is
  // blacklisted, wrong otherwise. With no driver or usbfs, only a node that exists but won't open
  // is a fault; a missing node is not.
  if (!d.empty() && d != "usbfs") return std::string(blacklisted ? kDriverRestart : kDriverWrong);
  if (nodeExists && !nodeOpenable) return std::string(kDriverMissing);
  return {};
}

bool validInterfaceName(std::string_view name) {
  static const std::regex re("^[0-9]+-[0-9]+(\\.[0-9]+)*:1\\.0$");
  return std::regex_match(name.begin(), name.end(), re);
}

bool validModuleName(std::string_view name) {
  static const std::regex re("^[a-z0-9_]{1,64}$");
  return std::regex_match(name.begin(), name.end(), re);
}

std::set<std::string> blacklistedModules(const fs::path& etc) {
  std::set<std::string> out;
  std::error_code ec;
  // An absent or unreadable modprobe.d gives an empty set, and a failed iteration step ends the
  // loop without an error.
  for (fs::directory_iterator it(etc / "modprobe.d", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".conf") continue;
    auto text = readFileLimited(it->path(), 1 << 20);
    if (!text) continue;
    // merge adds only the names not already present, so a module blacklisted in several files
    // appears once.
    out.merge(blacklistedModulesIn(*text));
  }
  return out;
}

std::set<std::string> blacklistedModulesIn(std::string_view text) {
  std::set<std::string> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string verb, name;
    // Only the first two words count, so "blacklist foo extra" still yields foo; a name that fails
    // validModuleName is dropped.
    words >> verb >> name;
    if (verb == "blacklist" && validModuleName(name)) out.insert(name);
  }
  return out;
}

std::vector<ReceiverDriverFault> receiverDriverFaults(const DriverFaultPaths& paths) {
  std::vector<ReceiverDriverFault> faults;
  std::error_code ec;
  const fs::path devices = paths.root / "sys/bus/usb/devices";
  std::vector<std::string> ports;
  for (fs::directory_iterator it(devices, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!validPortName(name)) continue;  // root hubs, interfaces
    if (!repairableIds(sysfsAttribute(it->path() / "idVendor"), sysfsAttribute(it->path() / "idProduct"))) continue;
    ports.push_back(name);
  }
  // A listing error anywhere returns no faults at all rather than a partial list.
  if (ec) return {};
  std::sort(ports.begin(), ports.end());
  std::set<std::string> blacklist;
  bool blacklistRead = false;
  for (const std::string& port : ports) {
    const std::string driver = usbInterfaceDriver(port, paths.root);
    if (!driver.empty() && driver != "usbfs" && !blacklistRead) {
      blacklist = blacklistedModules(paths.etc);
      blacklistRead = true;
    }
    const auto node = usbDeviceNodePath(port, paths.root);
    // exists is false when no node path is known or the node is absent; openable is tried only on
    // an existing node.
    const bool exists = node && fs::exists(*node, ec);
    const std::string state = receiverDriverState(driver, blacklist.count(driver) != 0, exists, exists && openable(*node));
    if (state.empty()) continue;
    // Chain drops the bus number: "1-3" gives "3" and "2-1.2" gives "1.2".
    faults.push_back({port, driver, state, port.substr(port.find('-') + 1)});
  }
  return faults;
}

// The driver is lowered so that a change of case alone does not look like a new fault.
std::string driverFaultSignature(const ReceiverDriverFault& f) { return f.State + "|" + toLowerASCII(f.Service); }

void DriverRepairPacer::observe(const std::map<std::string, std::string>& current, MonoTime now) {
  // A port missing this round starts its fault-free time once. A port seen again clears that time,
  // unless its signature changed or it had been fault-free for longer than
  // kDriverRepairForgetAfter; then the record is erased and due treats the port as new.
  for (auto it = records_.begin(); it != records_.end();) {
    DriverRepairAttempt& r = it->second;
    const auto seen = current.find(it->first);
    if (seen == current.end()) {
      if (r.okSince == MonoTime{}) r.okSince = now;
      ++it;
      continue;
    }
    const bool forget = seen->second != r.signature ||
                        (r.okSince != MonoTime{} && now - r.okSince > kDriverRepairForgetAfter);
    if (forget) {
      it = records_.erase(it);
      continue;
    }
    r.okSince = MonoTime{};
    ++it;
  }
}

bool DriverRepairPacer::due(const std::string& id, MonoTime now) const {
  const auto it = records_.find(id);
  if (it == records_.end()) return true;
  constexpr int kLast = static_cast<int>(std::size(kDriverRepairSchedule)) - 1;
  // n counts the attempts made: after one attempt, n=1 selects 2min, and from n=4 on the last
  // entry, 2h, repeats. A port with no record is due at once.
  return now - it->second.last >= kDriverRepairSchedule[std::clamp(it->second.n, 0, kLast)];
}

void DriverRepairPacer::count(const std::string& id, const std::string& signature, MonoTime now) {
  DriverRepairAttempt& r = records_[id];
  ++r.n;
  r.last = now;
  r.signature = signature;
  // A new attempt clears okSince, so fault-free time is measured from after it.
  r.okSince = MonoTime{};
}

void DriverRepairPacer::uncount(const std::string& id) {
  const auto it = records_.find(id);
  // Never goes below zero; last and signature are kept, so only the schedule step moves back.
  if (it != records_.end() && it->second.n > 0) --it->second.n;
}

}  // namespace orvane
