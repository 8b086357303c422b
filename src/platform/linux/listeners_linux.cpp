// Listening sockets as /proc shows them: the kernel's socket tables (/proc/net/tcp, tcp6, udp,
// udp6) give the local address, port and socket inode of each socket; the open files of every
// process (/proc/<pid>/fd, links of the form "socket:[inode]") tell which process holds it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "platform/listeners.h"
#include "util/json.h"
#include "util/strings.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The socket tables of a busy machine run to a few megabytes.
constexpr size_t kMaxTableBytes = 64u << 20;
constexpr int kTCPListen = 0x0A;

bool parseHex(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The kernel prints each 32-bit word of an address as a number in the machine's own byte order,
// so the words go back into memory as numbers.
std::string addressText(std::string_view hex, bool v6) {
  if (hex.size() != (v6 ? 32u : 8u)) return "";
  std::uint32_t words[4] = {};
  for (size_t i = 0; i < hex.size() / 8; ++i) {
    std::uint64_t w = 0;
    if (!parseHex(hex.substr(i * 8, 8), w)) return "";
    words[i] = static_cast<std::uint32_t>(w);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    in6_addr a{};
    std::memcpy(&a, words, sizeof a);
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return "";
  } else {
    in_addr a{};
    std::memcpy(&a, words, sizeof a);
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return "";
  }
  return text;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Which of `wanted` the open files of process `pid` hold, found ones moved from `wanted` to
// `holders`. False when the process cannot be read (gone, or not ours to read).
bool readHolder(const fs::path& procDir, int pid, std::set<unsigned long long>& wanted,
                std::map<unsigned long long, int>& holders) {
  std::error_code err;
  fs::directory_iterator fds(procDir / std::to_string(pid) / "fd", err);
  if (err) return false;
  for (; fds != fs::directory_iterator() && !wanted.empty(); fds.increment(err)) {
    if (err) break;
    char target[128];
    const ssize_t n = readlink(fds->path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view t(target, static_cast<size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    const std::string_view digits = t.substr(8, t.size() - 9);
    unsigned long long inode = 0;
    const auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (perr != std::errc() || end != digits.data() + digits.size()) continue;
    if (wanted.erase(inode) != 0) holders[inode] = pid;
  }
  return true;
}

// Socket inode -> the process that holds it, for the inodes asked about: the processes of
// `firstLook` first, then the others in ascending order until every inode has its holder.
std::map<unsigned long long, int> socketHolders(const fs::path& root, std::set<unsigned long long> wanted,
                                                const std::vector<int>& firstLook) {
  std::map<unsigned long long, int> holders;
  const fs::path procDir = root / "proc";
  const std::set<int> first(firstLook.begin(), firstLook.end());
  for (int pid : first) {
    if (wanted.empty()) return holders;
    if (pid > 0) (void)readHolder(procDir, pid, wanted, holders);
  }
  if (wanted.empty()) return holders;
  std::vector<int> pids;
  std::error_code ec;
  fs::directory_iterator entries(procDir, ec);
  if (ec) return holders;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::string name = entries->path().filename().string();
    if (!allDigits(name) || name.size() > 9) continue;
    const int pid = std::stoi(name);
    if (first.count(pid) == 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  for (int pid : pids) {
    if (wanted.empty()) break;
    (void)readHolder(procDir, pid, wanted, holders);
  }
  return holders;
}

// The rows of the IPv4 table `file` and of its IPv6 twin (`file` + "6").
Result<std::vector<LocalListener>> listeners(const fs::path& root, const std::string& file, bool tcp,
                                             const ListenerQuery& query) {
  std::vector<SocketRow> rows;
  auto text4 = readFileLimited(root / "proc/net" / file, kMaxTableBytes);
  if (!text4.ok()) return text4.error();
  rows = parseSocketTable(*text4, false);
  if (auto text6 = readFileLimited(root / "proc/net" / (file + "6"), kMaxTableBytes); text6.ok()) {
    for (SocketRow& r : parseSocketTable(*text6, true)) rows.push_back(std::move(r));
  }
  if (tcp) std::erase_if(rows, [](const SocketRow& r) { return r.state != kTCPListen; });
  std::erase_if(rows, [](const SocketRow& r) { return r.port == 0; });
  if (!query.ports.empty()) {
    const std::set<int> ports(query.ports.begin(), query.ports.end());
    std::erase_if(rows, [&](const SocketRow& r) { return ports.count(r.port) == 0; });
  }

  std::set<unsigned long long> inodes;
  for (const SocketRow& r : rows) {
    if (r.inode != 0) inodes.insert(r.inode);
  }
  const auto holders = socketHolders(root, std::move(inodes), query.firstLook);
  std::vector<LocalListener> out;
  out.reserve(rows.size());
  for (const SocketRow& r : rows) {
    // A socket inherited by a child is held by both; the lowest process id is the one that
    // opened it as a rule (the parent).
    int pid = 0;
    if (auto it = holders.find(r.inode); it != holders.end()) pid = it->second;
    out.push_back(LocalListener{r.addr, r.port, pid});
  }
  return out;
}

}  // namespace

std::vector<SocketRow> parseSocketTable(std::string_view text, bool v6) {
  std::vector<SocketRow> rows;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 10 || !f[0].ends_with(":")) continue;
    const size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    std::uint64_t port = 0, state = 0;
    if (!parseHex(f[1].substr(colon + 1), port) || port > 65535) continue;
    if (!parseHex(f[3], state) || state > 0xFF) continue;
    unsigned long long inode = 0;
    const auto [end, ec] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (ec != std::errc() || end != f[9].data() + f[9].size()) continue;
    std::string addr = addressText(f[1].substr(0, colon), v6);
    if (addr.empty()) continue;
    rows.push_back(SocketRow{std::move(addr), static_cast<int>(port), inode, static_cast<int>(state)});
  }
  return rows;
}

Result<std::vector<LocalListener>> tcpListeners(const fs::path& root, const ListenerQuery& query) {
  return listeners(root, "tcp", true, query);
}

Result<std::vector<LocalListener>> udpListeners(const fs::path& root, const ListenerQuery& query) {
  return listeners(root, "udp", false, query);
}

std::string processName(int pid, const fs::path& root) {
  if (pid <= 0) return "";
  auto text = readFileLimited(root / "proc" / std::to_string(pid) / "comm", 4096);
  if (!text.ok()) return "";
  std::string_view name = *text;
  name = name.substr(0, name.find('\n'));
  return std::string(trimSpace(name));
}

}  // namespace orvane
