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

}  // namespace

Result<std::vector<LocalListener>> tcpListeners(const std::filesystem::path&, const ListenerQuery& query) {
  std::vector<LocalListener> out;
  auto v4 = fetchTable(
      [](void* b, DWORD* n) { return ::GetExtendedTcpTable(b, n, TRUE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0); },
      "read the TCP table");
  if (!v4) return v4.error();
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const auto& r = t4->table[i];
    const int port = ntohs(static_cast<u_short>(r.dwLocalPort));
    if (!wanted(query, port)) continue;
    in_addr a{};
    a.s_addr = r.dwLocalAddr;
    out.push_back({addrText(AF_INET, &a), port, static_cast<int>(r.dwOwningPid)});
  }
  auto v6 = fetchTable(
      [](void* b, DWORD* n) { return ::GetExtendedTcpTable(b, n, TRUE, AF_INET6, TCP_TABLE_OWNER_PID_LISTENER, 0); },
      "read the TCP table");
  if (v6) {
    const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
      const auto& r = t6->table[i];
      const int port = ntohs(static_cast<u_short>(r.dwLocalPort));
      if (!wanted(query, port)) continue;
      out.push_back({addrText(AF_INET6, r.ucLocalAddr), port, static_cast<int>(r.dwOwningPid)});
    }
  }
  return out;
}

Result<std::vector<LocalListener>> udpListeners(const std::filesystem::path&, const ListenerQuery& query) {
  std::vector<LocalListener> out;
  auto v4 = fetchTable([](void* b, DWORD* n) { return ::GetExtendedUdpTable(b, n, TRUE, AF_INET, UDP_TABLE_OWNER_PID, 0); },
                       "read the UDP table");
  if (!v4) return v4.error();
  const auto* t4 = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const auto& r = t4->table[i];
    const int port = ntohs(static_cast<u_short>(r.dwLocalPort));
    if (!wanted(query, port)) continue;
    in_addr a{};
    a.s_addr = r.dwLocalAddr;
    out.push_back({addrText(AF_INET, &a), port, static_cast<int>(r.dwOwningPid)});
  }
  auto v6 = fetchTable([](void* b, DWORD* n) { return ::GetExtendedUdpTable(b, n, TRUE, AF_INET6, UDP_TABLE_OWNER_PID, 0); },
                       "read the UDP table");
  if (v6) {
    const auto* t6 = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
      const auto& r = t6->table[i];
      const int port = ntohs(static_cast<u_short>(r.dwLocalPort));
      if (!wanted(query, port)) continue;
      out.push_back({addrText(AF_INET6, r.ucLocalAddr), port, static_cast<int>(r.dwOwningPid)});
    }
  }
  return out;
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
