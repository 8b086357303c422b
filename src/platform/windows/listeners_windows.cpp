// Who listens on which local port, on Windows: the system's TCP and UDP tables with the owning
// process of each row (GetExtendedTcpTable, GetExtendedUdpTable). The tables name the holder
// themselves, so the query's port list only filters and `root` has no meaning here.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "platform/listeners.h"
#include "platform/windows/win_common.h"

namespace orvane {

namespace {

std::string addrText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, addr, buf, sizeof buf) == nullptr) return "?";
  return buf;
}

bool wanted(const ListenerQuery& q, int port) {
  return q.ports.empty() || std::find(q.ports.begin(), q.ports.end(), port) != q.ports.end();
}

// A table of the system's, grown until it fits.
template <class Fetch>
Result<std::vector<unsigned char>> fetchTable(Fetch fetch, const char* what) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = fetch(buf.data(), &size);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return errorf("{}: {}", what, win::errorText(rc));
    buf.resize(size + 4096);
  }
  return errorf("{}: the table keeps growing", what);
}

// The rows of one table on the asked ports. addrOf gives a row's address bytes.
template <class Table, class AddrOf>
void takeRows(const std::vector<unsigned char>& buf, int family, AddrOf addrOf, const ListenerQuery& q,
              std::vector<LocalListener>& out) {
  const auto* t = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& r = t->table[i];
    const int port = ntohs(static_cast<u_short>(r.dwLocalPort));
    if (wanted(q, port)) out.push_back({addrText(family, addrOf(r)), port, static_cast<int>(r.dwOwningPid)});
  }
}

// IPv4 then IPv6: an unreadable IPv4 table fails the call, an unreadable IPv6 one only leaves its
// rows out.
template <class Table4, class Table6, class Fetch>
Result<std::vector<LocalListener>> readListeners(Fetch fetch, const char* what, const ListenerQuery& q) {
  std::vector<LocalListener> out;
  auto v4 = fetchTable([&](void* b, DWORD* n) { return fetch(b, n, AF_INET); }, what);
  if (!v4) return v4.error();
  takeRows<Table4>(*v4, AF_INET, [](const auto& r) { return &r.dwLocalAddr; }, q, out);
  auto v6 = fetchTable([&](void* b, DWORD* n) { return fetch(b, n, AF_INET6); }, what);
  if (v6) takeRows<Table6>(*v6, AF_INET6, [](const auto& r) { return r.ucLocalAddr; }, q, out);
  return out;
}

}  // namespace

Result<std::vector<LocalListener>> tcpListeners(const std::filesystem::path&, const ListenerQuery& query) {
  return readListeners<MIB_TCPTABLE_OWNER_PID, MIB_TCP6TABLE_OWNER_PID>(
      [](void* b, DWORD* n, ULONG family) { return ::GetExtendedTcpTable(b, n, TRUE, family, TCP_TABLE_OWNER_PID_LISTENER, 0); },
      "read the TCP table", query);
}

Result<std::vector<LocalListener>> udpListeners(const std::filesystem::path&, const ListenerQuery& query) {
  return readListeners<MIB_UDPTABLE_OWNER_PID, MIB_UDP6TABLE_OWNER_PID>(
      [](void* b, DWORD* n, ULONG family) { return ::GetExtendedUdpTable(b, n, TRUE, family, UDP_TABLE_OWNER_PID, 0); },
      "read the UDP table", query);
}

std::string processName(int pid, const std::filesystem::path&) {
  if (pid <= 0) return {};
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return {};
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (static_cast<int>(e.th32ProcessID) == pid) return win::narrow(e.szExeFile);
  }
  return {};
}

}  // namespace orvane
