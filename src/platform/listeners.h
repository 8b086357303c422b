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

// What a caller wants to know. Finding the process behind a socket means reading the open files
// of processes, which on a machine with thousands of them costs far more than the tables: so only
// the sockets on `ports` are looked for (empty: every port), first among the open files of the
// processes in `firstLook` (the agent and its decoders, which hold most of them), and the other
// processes are read, in ascending order, only for sockets none of those holds, and only until
// each of them has a holder.
struct ListenerQuery {
  std::vector<int> ports;
  std::vector<int> firstLook;
};

// Listening TCP sockets, IPv4 then IPv6. An unreadable IPv4 table fails the call; an unreadable
// IPv6 table only leaves the IPv6 rows out. A socket held by several processes is given to one of
// `firstLook` when one of them holds it, else to the lowest process id.
Result<std::vector<LocalListener>> tcpListeners(const std::filesystem::path& root, const ListenerQuery& query = {});
// Bound UDP sockets, IPv4 then IPv6, with the same rules.
Result<std::vector<LocalListener>> udpListeners(const std::filesystem::path& root, const ListenerQuery& query = {});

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
