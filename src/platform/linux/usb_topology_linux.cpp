// The USB bus as sysfs shows it, and who holds a device open as /proc shows it.

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <system_error>

#include "platform/usb_topology.h"
#include "util/json.h"
#include "util/strings.h"

namespace orvane {

// Reads at most 64 KiB, keeps only the text before the first newline and trims spaces, so a sysfs
// value "0bda\n" comes back as "0bda"; nullopt when the read yields nothing.
std::optional<std::string> readAttributeLine(const std::filesystem::path& p) {
  auto text = readFileLimited(p, 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  return std::string(trimSpace(line));
}

namespace {

namespace fs = std::filesystem;

// The whole trimmed line must be a number in `base`: with base 16, "0bda" gives 3034, while an
// empty line or trailing text such as "0bda x" gives nullopt.
std::optional<unsigned long> readNumber(const fs::path& p, int base) {
  auto text = readAttributeLine(p);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text->c_str(), &end, base);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return v;
}

fs::path devicesDir(const fs::path& root) { return root / "sys/bus/usb/devices"; }

// False for the empty string; picks the numeric process entries out of the proc directory.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A file as stat() sees it, enough to tell whether two paths name the same node.
struct NodeId {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  bool charDevice = false;
  // Equal device and inode always match; a character device also matches another character node
  // with the same device number, such as the same USB device reached through a different path.
  bool same(const struct stat& st) const {
    if (st.st_dev == dev && st.st_ino == ino) return true;
    return charDevice && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
  }
};

// busnum 1 and devnum 5 give <root>/dev/bus/usb/001/005; nullopt when either attribute is missing
// or not a number.
std::optional<fs::path> nodePath(const fs::path& root, const std::string& port) {
  const fs::path dir = devicesDir(root) / port;
  auto bus = readNumber(dir / "busnum", 10);
  auto dev = readNumber(dir / "devnum", 10);
  if (!bus || !dev) return std::nullopt;
  return root / "dev/bus/usb" / fmt::format("{:03d}", *bus) / fmt::format("{:03d}", *dev);
}

std::optional<NodeId> usbNode(const fs::path& root, const std::string& port) {
  const auto path = nodePath(root, port);
  if (!path) return std::nullopt;
  const fs::path& node = *path;
  struct stat st {};
  // stat follows links, so the identity is that of the node itself.
  if (stat(node.c_str(), &st) != 0) return std::nullopt;
  return NodeId{st.st_dev, st.st_ino, st.st_rdev, S_ISCHR(st.st_mode)};
}

// Parent process ids, read lazily from <root>/proc/<pid>/stat.
class ProcessTree {
 public:
  explicit ProcessTree(fs::path proc) : proc_(std::move(proc)) {}

  // This process or one of its descendants.
  bool ours(long pid) {
    // Walks up at most 256 parents and stops at pid 0, which parent() returns for an unreadable or
    // malformed stat file, so a vanished process ends the walk with false.
    const long self = static_cast<long>(getpid());
    for (int depth = 0; depth < 256 && pid > 0; ++depth) {
      if (pid == self) return true;
      pid = parent(pid);
    }
    return false;
  }

 private:
  // Each pid's parent is read once and cached, a 0 included, so repeated checks of the same
  // process cost no further reads.
  long parent(long pid) {
    auto it = parents_.find(pid);
    if (it != parents_.end()) return it->second;
    long ppid = 0;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so parse after the
    // last closing parenthesis.
    const std::string stat = readFileLimited(proc_ / std::to_string(pid) / "stat", 64 * 1024).valueOr("");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 4 < stat.size()) {
      // close + 4 skips ")", a space, the one-letter state and a space: in "12 (a) b) S 1 ..." the
      // last ')' is the one before " S", and parsing starts at "1".
      ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    }
    parents_[pid] = ppid;
    return ppid;
  }

  fs::path proc_;
  std::map<long, long> parents_;
};

}  // namespace

fs::path systemRoot() { return "/"; }

// nullopt when the devices directory cannot be listed or iterated; vendor 0x0bda, product 0x8153
// with no serial on port "2-1" gives "USB\VID_0BDA&PID_8153\2-1".
std::optional<std::vector<std::string>> usbInstanceIds(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(devicesDir(root), ec);
  if (ec) return std::nullopt;
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    // Interfaces ("1-3:1.0") are parts of a device, not devices.
    if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos) continue;
    auto vendor = readNumber(it->path() / "idVendor", 16);
    auto product = readNumber(it->path() / "idProduct", 16);
    if (!vendor || !product) continue;  // vanishing while we look
    std::string tail = readAttributeLine(it->path() / "serial").value_or("");
    if (tail.empty()) tail = name;
    ids.push_back(fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", *vendor & 0xFFFFu, *product & 0xFFFFu, tail));
  }
  return ids;
}

std::string usbInterfaceDriver(const std::string& port, const fs::path& root) {
  // A name with a slash or a leading dot is refused, so the lookup stays a single entry under the
  // devices directory.
  if (port.empty() || port.find('/') != std::string::npos || port[0] == '.') return "";
  char target[512];
  // Reads the driver of interface 1.0 and returns only the last component of the link's target, ""
  // when there is no such link.
  const fs::path link = devicesDir(root) / (port + ":1.0") / "driver";
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  const std::string_view t(target, static_cast<size_t>(n));
  const size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

std::optional<fs::path> usbDeviceNodePath(const std::string& port, const fs::path& root) {
  if (port.empty() || port.find('/') != std::string::npos || port[0] == '.') return std::nullopt;
  return nodePath(root, port);
}

// Returns "comm (process pid)" for each process outside this one and its descendants that has the
// node open, at most once per process, ordered by pid through the map.
std::vector<std::string> usbNodeHolders(const std::string& port, const fs::path& root) {
  std::vector<std::string> holders;
  if (port.empty() || port.find('/') != std::string::npos || port[0] == '.') return holders;
  const auto node = usbNode(root, port);
  if (!node) return holders;

  const fs::path proc = root / "proc";
  ProcessTree tree(proc);
  std::map<long, std::string> found;  // in process order
  std::error_code ec;
  fs::directory_iterator pids(proc, ec);
  if (ec) return holders;
  for (; pids != fs::directory_iterator(); pids.increment(ec)) {
    // An iteration error keeps the holders found so far rather than discarding them.
    if (ec) break;
    const std::string name = pids->path().filename().string();
    if (!allDigits(name)) continue;
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    std::error_code fdErr;
    fs::directory_iterator fds(pids->path() / "fd", fdErr);  // unreadable or gone: skip it
    if (fdErr) continue;
    for (; fds != fs::directory_iterator(); fds.increment(fdErr)) {
      if (fdErr) break;
      // Sockets, pipes and the like link to "type:[inode]"; only paths can be device nodes.
      char target[512];
      const ssize_t n = readlink(fds->path().c_str(), target, sizeof target - 1);
      if (n <= 0 || target[0] != '/') continue;
      struct stat st {};
      // stat on the fd link reaches the opened file itself; the first matching descriptor is
      // enough, hence the break below.
      if (stat(fds->path().c_str(), &st) != 0 || !node->same(st) || tree.ours(pid)) continue;
      const std::string comm = readAttributeLine(pids->path() / "comm").value_or("");
      found[pid] = fmt::format("{} (process {})", comm.empty() ? "?" : comm, pid);
      break;
    }
  }
  for (auto& [pid, text] : found) holders.push_back(std::move(text));
  return holders;
}

}  // namespace orvane
