// Listening sockets from /proc: the socket tables' text, crafted process trees under a root of
// their own, and this process's real sockets as the kernel shows them.

#include "platform/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "emu/emu_dirs.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A row of /proc/net/tcp or udp as the kernel writes it.
std::string row(int sl, const std::string& local, const std::string& state, unsigned long long inode) {
  return fmt::format("{:4}: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     sl, local, state, inode);
}

TEST(SocketTable, ReadsEachRowAndSkipsWhatDoesNotFit) {
  const std::string v4 = std::string(kTcpHeader) + row(0, "0100007F:7535", "0A", 1001) +  // 127.0.0.1:30005
                         row(1, "00000000:7533", "0A", 1002) +                             // 0.0.0.0:30003
                         row(2, "0101A8C0:0050", "01", 1003) +                             // 192.168.1.1:80
                         "   3: 0100007F:7535 00000000:0000 0A\n" +                        // cut short
                         row(4, "0100007G:7535", "0A", 1004) +                             // not hex
                         row(5, "00007F:7535", "0A", 1005) +                               // address too short
                         row(6, "0100007F:1FFFF", "0A", 1006) +                            // port out of range
                         row(7, "0100007F:7535", "0A", 0) + "garbage\n\n";
  const std::vector<SocketRow> rows = parseSocketTable(v4, false);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].addr, "127.0.0.1");
  EXPECT_EQ(rows[0].port, 30005);
  EXPECT_EQ(rows[0].inode, 1001u);
  EXPECT_EQ(rows[0].state, 0x0A);
  EXPECT_EQ(rows[1].addr, "0.0.0.0");
  EXPECT_EQ(rows[1].port, 30003);
  EXPECT_EQ(rows[2].addr, "192.168.1.1");
  EXPECT_EQ(rows[2].state, 1);
  EXPECT_EQ(rows[3].inode, 0u);

  const std::string v6 = std::string(kTcpHeader) +
                         row(0, "00000000000000000000000000000000:7535", "0A", 2001) +  // ::
                         row(1, "0000000000000000FFFF00000100007F:7535", "0A", 2002) +  // ::ffff:127.0.0.1
                         row(2, "00000000000000000000000001000000:7535", "0A", 2003) +  // ::1
                         row(3, "0100007F:7535", "0A", 2004);                            // an IPv4 form
  const std::vector<SocketRow> rows6 = parseSocketTable(v6, true);
  ASSERT_EQ(rows6.size(), 3u);
  EXPECT_EQ(rows6[0].addr, "::");
  EXPECT_EQ(rows6[1].addr, "::ffff:127.0.0.1");
  EXPECT_EQ(rows6[2].addr, "::1");

  EXPECT_TRUE(parseSocketTable("", false).empty());
  EXPECT_TRUE(parseSocketTable(std::string(5000, ':'), false).empty());
}

// A /proc of our own: the socket tables, and processes with their open sockets and names.
class FakeProc {
 public:
  FakeProc() { fs::create_directories(root() / "proc/net"); }
  fs::path root() const { return dir_.path(); }
  void table(const std::string& name, const std::string& rows) {
    emu::writeText(root() / "proc/net" / name, std::string(kTcpHeader) + rows);
  }
  void process(int pid, const std::string& comm, const std::vector<unsigned long long>& sockets) {
    const fs::path p = root() / "proc" / std::to_string(pid);
    fs::create_directories(p / "fd");
    emu::writeText(p / "comm", comm + "\n");
    int fd = 3;
    fs::create_symlink("/dev/null", p / "fd/0");
    fs::create_symlink("pipe:[77]", p / "fd/1");
    for (unsigned long long inode : sockets) fs::create_symlink(fmt::format("socket:[{}]", inode), p / "fd" / std::to_string(fd++));
  }

 private:
  emu::TempDir dir_{"orvane-listeners"};
};

TEST(Listeners, TCPListenersAreMatchedToTheProcessesThatHoldThem) {
  FakeProc proc;
  proc.table("tcp", row(0, "0100007F:7535", "0A", 501) +  // held by 300 and its child 301
                        row(1, "00000000:7533", "0A", 502) +  // held by nobody we can see
                        row(2, "0100007F:9C40", "01", 503) +  // a connection, not a listener
                        row(3, "0100007F:0000", "0A", 504));  // no port
  proc.table("tcp6", row(0, "00000000000000000000000000000000:7535", "0A", 601));
  proc.process(301, "worker", {501});
  proc.process(300, "dump1090-fa", {501, 503});
  proc.process(42, "lighttpd", {601});
  fs::create_directories(proc.root() / "proc/self");  // not a process number: ignored

  auto tcp = tcpListeners(proc.root());
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();
  EXPECT_EQ(*tcp, (std::vector<LocalListener>{{"127.0.0.1", 30005, 300}, {"0.0.0.0", 30003, 0}, {"::", 30005, 42}}));
  EXPECT_EQ(processName(300, proc.root()), "dump1090-fa");
  EXPECT_EQ(processName(999, proc.root()), "");
  EXPECT_EQ(processName(0, proc.root()), "");

  // Without the IPv6 table the IPv4 rows still count; without the IPv4 table nothing does.
  fs::remove(proc.root() / "proc/net/tcp6");
  tcp = tcpListeners(proc.root());
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->size(), 2u);
  fs::remove(proc.root() / "proc/net/tcp");
  EXPECT_FALSE(tcpListeners(proc.root()).ok());
}

// A query reads only the sockets on its ports, finds their holders among its first processes when
// they hold them, and reads the other processes only for what is left, the lowest holder first.
TEST(Listeners, AQueryLooksForItsPortsAmongItsFirstProcessesFirst) {
  FakeProc proc;
  proc.table("tcp", row(0, "0100007F:7535", "0A", 501) +  // 30005: the decoder's, also held by 7
                        row(1, "0100007F:7533", "0A", 502) +  // 30003: another program's, held by 40 and 41
                        row(2, "00000000:0050", "0A", 503));  // 80: not asked about
  proc.process(7, "init-ish", {501});
  proc.process(41, "child", {502});
  proc.process(40, "dump1090-fa", {502});
  proc.process(300, "dump1090", {501});
  proc.process(90, "lighttpd", {503});
  struct Case {
    const char* name;
    ListenerQuery query;
    std::vector<LocalListener> want;
  };
  const std::vector<Case> cases = {
      {"every port, nobody first", {}, {{"127.0.0.1", 30005, 7}, {"127.0.0.1", 30003, 40}, {"0.0.0.0", 80, 90}}},
      {"the decoder's ports, the decoder first",
       {{30005, 30003}, {1, 300}},
       {{"127.0.0.1", 30005, 300}, {"127.0.0.1", 30003, 40}}},
      {"a port nobody listens on", {{30004}, {300}}, {}},
  };
  for (const Case& c : cases) {
    auto tcp = tcpListeners(proc.root(), c.query);
    ASSERT_TRUE(tcp.ok()) << c.name;
    EXPECT_EQ(*tcp, c.want) << c.name;
  }
}

TEST(Listeners, EveryBoundUDPSocketHoldsItsPort) {
  FakeProc proc;
  proc.table("udp", row(0, "0100007F:15B1", "07", 701) + row(1, "0100007F:15B2", "01", 702));
  proc.process(500, "acarsdec", {701, 702});
  auto udp = udpListeners(proc.root());
  ASSERT_TRUE(udp.ok());
  EXPECT_EQ(*udp, (std::vector<LocalListener>{{"127.0.0.1", 5553, 500}, {"127.0.0.1", 5554, 500}}));
}

// The kernel's own tables: a socket this process listens on is found with its address, port and
// this process as its holder.
TEST(Listeners, FindsThisProcessesRealListeners) {
  auto listenOn = [](int family, int type) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 4), 0);
    }
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const int port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return std::pair{fd, port};
  };
  const auto [tcp4, tcp4Port] = listenOn(AF_INET, SOCK_STREAM);
  const auto [tcp6, tcp6Port] = listenOn(AF_INET6, SOCK_STREAM);
  const auto [udp4, udp4Port] = listenOn(AF_INET, SOCK_DGRAM);
  const int self = static_cast<int>(getpid());

  auto tcp = tcpListeners("/");
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();
  auto has = [](const std::vector<LocalListener>& list, const LocalListener& want) {
    return std::find(list.begin(), list.end(), want) != list.end();
  };
  EXPECT_TRUE(has(*tcp, {"127.0.0.1", tcp4Port, self}));
  EXPECT_TRUE(has(*tcp, {"::", tcp6Port, self}));
  auto udp = udpListeners("/");
  ASSERT_TRUE(udp.ok());
  EXPECT_TRUE(has(*udp, {"127.0.0.1", udp4Port, self}));
  for (int fd : {tcp4, tcp6, udp4}) close(fd);
}

}  // namespace
}  // namespace orvane
