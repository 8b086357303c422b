// The listener table on Windows: the system's own tables, with the process behind each socket.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/listeners.h"
#include "platform/net.h"
#include "platform/process.h"

namespace orvane {
namespace {

// Wine (8.0) fills the tables from the host's but leaves every owner at 0; Windows names it.
bool ownersKnown() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

TEST(WindowsListeners, OurSocketsAreFoundWithOurProcessAndOnlyTheAskedPorts) {
  auto tcp = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();
  auto other = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto udp = listenUDP("127.0.0.1:0");
  ASSERT_TRUE(udp.ok()) << udp.error().message();
  const int port = (*tcp)->port();
  const int owner = ownersKnown() ? selfPID() : 0;
  const int udpPort = (*udp)->localPort();

  struct Case {
    const char* name;
    Result<std::vector<LocalListener>> (*read)(const std::filesystem::path&, const ListenerQuery&);
    int port;
  };
  for (const Case& c : {Case{"tcp", tcpListeners, port}, Case{"udp", udpListeners, udpPort}}) {
    SCOPED_TRACE(c.name);
    auto rows = c.read({}, ListenerQuery{{c.port}, {}});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(*rows, (std::vector<LocalListener>{{"127.0.0.1", c.port, owner}}));
  }

  // Without ports: every socket, ours among them.
  auto all = tcpListeners({}, {});
  ASSERT_TRUE(all.ok()) << all.error().message();
  for (int p : {port, static_cast<int>((*other)->port())}) {
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [&](const LocalListener& l) { return l.Port == p && l.PID == owner; }))
        << p;
  }
  (*tcp)->close();
  auto gone = tcpListeners({}, ListenerQuery{{port}, {}});
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());

  EXPECT_EQ(processName(selfPID(), {}), "unit_platform.exe");
  EXPECT_EQ(processName(0, {}), "");
}

}  // namespace
}  // namespace orvane
