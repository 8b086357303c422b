#pragma once
// Who listens on which local port: the system's listening TCP sockets and bound UDP sockets with
// the process that holds each, and process names. `root` is the folder under which the system's
// trees are read: systemRoot() ("/") for the agent, a tree of their own for unit tests.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace orvane {

// One listening socket.
struct LocalListener {
  std::string Addr;  // textual IP address ("0.0.0.0", "127.0.0.1", "::", "::ffff:127.0.0.1", ...)
  int Port = 0;
  int PID = 0;  // the process that holds it; 0 when none can be found
  bool operator==(const LocalListener&) const = default;
};

// Listening TCP sockets, IPv4 then IPv6. An unreadable IPv4 table fails the call; an unreadable
// IPv6 table only leaves the IPv6 rows out.
Result<std::vector<LocalListener>> tcpListeners(const std::filesystem::path& root);
// Bound UDP sockets, IPv4 then IPv6, with the same rule.
Result<std::vector<LocalListener>> udpListeners(const std::filesystem::path& root);

// The name of process `pid` (its command name); empty when it cannot be found.
std::string processName(int pid, const std::filesystem::path& root);

// One row of a kernel socket table, as read from its text.
struct SocketRow {
  std::string addr;
  int port = 0;
  unsigned long long inode = 0;
  int state = 0;
};
// The rows of a socket table's text ("sl local_address rem_address st ... inode ..."), in order.
// Lines that do not fit (the header, cut or garbled lines, addresses of the wrong length) are
// skipped. `v6` says which address form the table holds.
std::vector<SocketRow> parseSocketTable(std::string_view text, bool v6);

}  // namespace orvane
