#include "receivers/usb_power.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "config/config.h"
#include "platform/usb_topology.h"
#include "util/json.h"
#include "util/log.h"
#include "util/state_file.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// One apply or restore at a time in this process: each reads, changes and writes the backup file.
std::mutex& policyMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

fs::path devicesDir(const fs::path& root) { return root / "sys/bus/usb/devices"; }

bool isReceiverFolder(const fs::path& dir) {
  const auto vendor = readAttributeLine(dir / "idVendor");
  const auto product = readAttributeLine(dir / "idProduct");
  return vendor && product && *vendor == "0bda" && (*product == "2838" || *product == "2832");
}

// Whether a value already keeps the device powered.
bool alreadyOff(std::string_view name, const std::string& value) {
  if (name == kUsbPowerControl) return value == "on";
  return !value.empty() && value.front() == '-';
}

std::string_view offValue(std::string_view name) { return name == kUsbPowerControl ? "on" : "-1"; }

// Whether this process may write the value: sysfs gives root alone the right, and a service user
// that is refused would only fail again at every change of the receivers.
bool deniedToUs(const fs::path& file) { return ::access(file.c_str(), W_OK) != 0 && errno == EACCES; }

// Whether a backed-up path names one of the values Apply writes: <root>/sys/bus/usb/devices/<device>/
// power/<value>, nothing else (the backup file lives in the service's folder, whose user must not
// be able to steer a root restore to any other file).
bool isUsbPowerValue(const fs::path& root, const fs::path& file) {
  if (!file.is_absolute() || file != file.lexically_normal()) return false;
  const fs::path rel = file.lexically_relative(devicesDir(root));
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  if (parts.size() != 3 || parts[1] != "power") return false;
  if (parts[0].empty() || parts[0] == "." || parts[0] == "..") return false;
  return parts[2] == kUsbPowerControl || parts[2] == kUsbPowerDelay;
}

// Writes a value to an existing attribute file (never creates one).
Error writeAttribute(const fs::path& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errorf("write {}: {}", path.string(), std::strerror(errno));
  std::string text(value);
  text += '\n';
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int werr = errno;
  ::close(fd);
  if (n < 0) return errorf("write {}: {}", path.string(), std::strerror(werr));
  if (static_cast<size_t>(n) != text.size()) return errorf("write {}: short write", path.string());
  return {};
}

UsbPowerBackup loadBackup(const fs::path& path) {
  UsbPowerBackup backup;
  const auto text = readStateFile(path);
  if (!text) return backup;
  auto doc = parseJson(*text);
  if (!doc.ok() || !doc->is_object()) {
    logf("usb power: ignoring {}: not a JSON object", path.string());
    return backup;
  }
  for (const auto& [file, entry] : doc->items()) {
    if (!entry.is_object()) continue;
    UsbPowerPrior p;
    p.existed = getBool(entry, "existed").value_or(false);
    p.value = getString(entry, "value").value_or("");
    backup[file] = std::move(p);
  }
  return backup;
}

Error saveBackup(const fs::path& path, const UsbPowerBackup& backup) {
  Json doc = Json::object();
  for (const auto& [file, p] : backup) {
    Json entry = Json::object();
    entry["existed"] = p.existed;
    if (!p.value.empty()) entry["value"] = p.value;
    doc[file] = std::move(entry);
  }
  return writeJsonStateFile(path, doc);
}

}  // namespace

fs::path usbPowerBackupPath() { return defaultDataDir() / "usb-power-backup.json"; }

std::vector<fs::path> receiverPowerFolders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(devicesDir(root), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Devices only: not root hubs ("usb1") nor interfaces ("1-3:1.0").
    if (name.find(':') != std::string::npos || name.rfind("usb", 0) == 0) continue;
    if (isReceiverFolder(it->path())) out.push_back(it->path() / "power");
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> receiverPowerFolders(const fs::path& root, const std::vector<Dongle>& receivers) {
  std::vector<fs::path> out;
  for (const Dongle& d : receivers) {
    // A port path is a sysfs device name; anything else is not looked up there.
    if (d.Port.empty() || d.Port.find('/') != std::string::npos || d.Port.find("..") != std::string::npos) continue;
    out.push_back(devicesDir(root) / d.Port / "power");
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

UsbPowerResult applyUSBPowerPolicy(const std::vector<fs::path>& powerFolders, const fs::path& backupPath) {
  std::lock_guard lk(policyMu());
  UsbPowerResult r;
  UsbPowerBackup backup = loadBackup(backupPath);
  const auto fail = [&](Error err) {
    if (!r.err) r.err = std::move(err);
  };
  for (const fs::path& dir : powerFolders) {
    for (std::string_view name : {kUsbPowerControl, kUsbPowerDelay}) {
      const fs::path file = dir / name;
      const auto value = readAttributeLine(file);
      // A device without the value (an older kernel, a device gone meanwhile) has nothing to switch.
      if (!value) continue;
      if (alreadyOff(name, *value)) continue;
      if (deniedToUs(file)) {
        r.notWritable.push_back(file.string() + "=" + *value);
        continue;
      }
      if (Error err = writeAttribute(file, offValue(name))) {
        fail(std::move(err));
        continue;
      }
      // The oldest prior value is kept: a second apply must not back up the agent's own value.
      backup.try_emplace(file.string(), UsbPowerPrior{true, *value});
      ++r.count;
    }
  }
  if (r.count > 0) {
    if (Error err = saveBackup(backupPath, backup)) fail(std::move(err));
  }
  return r;
}

UsbPowerResult restoreUSBPowerPolicy(const fs::path& backupPath, const fs::path& root) {
  std::lock_guard lk(policyMu());
  UsbPowerResult r;
  UsbPowerBackup left;
  for (const auto& [file, prior] : loadBackup(backupPath)) {
    if (!isUsbPowerValue(root, file)) {
      // Kept in the backup, written nowhere.
      Error err = errorf("refusing {}: not a USB power value below {}/*/power/", file, devicesDir(root).string());
      logf("usb-power restore: {}", err);
      if (!r.err) r.err = std::move(err);
      left.emplace(file, prior);
      continue;
    }
    // A value that did not exist cannot be removed from sysfs: there is nothing to put back.
    if (!prior.existed) {
      ++r.count;
      continue;
    }
    if (Error err = writeAttribute(file, prior.value)) {
      if (!r.err) r.err = std::move(err);
      left.emplace(file, prior);
      continue;
    }
    ++r.count;
  }
  if (!left.empty()) {
    if (Error err = saveBackup(backupPath, left); err && !r.err) r.err = std::move(err);
    return r;
  }
  std::error_code ec;
  if (!fs::remove(backupPath, ec) && ec && ec != std::errc::no_such_file_or_directory && !r.err) {
    r.err = errorf("remove {}: {}", backupPath.string(), ec.message());
  }
  return r;
}

int usbPowerCommand(std::string_view word, const fs::path& root, const fs::path& backupPath) {
  if (word == "apply") {
    const UsbPowerResult r = applyUSBPowerPolicy(receiverPowerFolders(root), backupPath);
    for (const std::string& v : r.notWritable) logf("usb-power apply: {} not writable by this user; left as it is", v);
    logf("usb-power apply: {} value(s) set to 0 (err={})", r.count, r.err);
    return 0;
  }
  if (word == "restore") {
    const UsbPowerResult r = restoreUSBPowerPolicy(backupPath, root);
    logf("usb-power restore: {} value(s) restored (err={})", r.count, r.err);
    return 0;
  }
  if (word == "show") {
    for (const fs::path& dir : receiverPowerFolders(root)) {
      for (std::string_view name : {kUsbPowerControl, kUsbPowerDelay}) {
        const fs::path file = dir / name;
        if (const auto value = readAttributeLine(file)) {
          logf("{} = {}", file.string(), *value);
        } else {
          logf("{} (not set)", file.string());
        }
      }
    }
    return 0;
  }
  logLine("usb-power: expected apply, restore or show");
  return 2;
}

}  // namespace orvane
