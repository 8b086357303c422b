// The feed-test diagnostic as the agent binary runs it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "emu/agent_process.h"
#include "emu/feed_server.h"
#include "emu/tls_test_server.h"
#include "platform/net.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using emu::TestStreamServer;

bool hasLine(const emu::AgentRun& run, std::string_view needle) {
  for (const auto& l : run.lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(FeedTestCommand, ListeningPortLinksUpWithoutSendingData) {
  TestStreamServer server({TestStreamServer::Behaviour::kEcho, std::nullopt});
  auto run = emu::runAgent({"--feed-test", "2s", "--feed-test-addr", server.addr()});
  ASSERT_TRUE(run.exitCode.has_value()) << run.err;
  EXPECT_EQ(*run.exitCode, 0) << run.err;
  EXPECT_TRUE(hasLine(run, "feed-test: link up over tcp30004")) << run.err;
  EXPECT_TRUE(hasLine(run, "feed-test: connected " + server.addr() + " (tcp30004)")) << run.err;
  EXPECT_TRUE(hasLine(run, "feed-test: done, transport=tcp30004 since ")) << run.err;
  EXPECT_TRUE(hasLine(run, ", connected=true")) << run.err;
  EXPECT_GE(server.accepted(), 1);
  EXPECT_EQ(server.bytesReceived(), 0u);
}

// A server that accepts and then closes or resets at once used to be reported as a working feed.
TEST(FeedTestCommand, AServerThatAcceptsThenEndsTheLinkFails) {
  TestStreamServer closes({TestStreamServer::Behaviour::kClose, std::nullopt});
  emu::FeedServer resets;
  resets.resetAfter(0);
  const struct {
    const char* name;
    std::string addr;
  } cases[] = {{"closes", closes.addr()}, {"resets", resets.address()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = emu::runAgent({"--feed-test", "2s", "--feed-test-addr", c.addr});
    ASSERT_TRUE(run.exitCode.has_value()) << run.err;
    EXPECT_EQ(*run.exitCode, 1) << run.err;
    // A reset can reach a slow dialler before its connect has completed: then the dial itself
    // fails, which is as much a failure as a link ended at once.
    const bool dialReset = c.name == std::string("resets") && hasLine(run, "connect: Connection reset by peer");
    if (!dialReset) {
      EXPECT_TRUE(hasLine(run, "feed-test: link up over tcp30004")) << run.err;
      EXPECT_TRUE(hasLine(run, "feed-test: the server ended the tcp30004 link after ")) << run.err;
    }
    EXPECT_TRUE(hasLine(run, ", connected=false")) << run.err;
  }
}

TEST(FeedTestCommand, ClosedPortWithoutFallbackFailsAfterTheDuration) {
  std::string addr;
  {
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr = (*l)->addr();
  }
  auto start = std::chrono::steady_clock::now();
  auto run = emu::runAgent({"--feed-test", "4s", "--feed-test-addr", addr});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.exitCode.has_value()) << run.err;
  EXPECT_EQ(*run.exitCode, 1) << run.err;
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(hasLine(run, "feed-test: dial " + addr + " (tcp30004) failed: ")) << run.err;
  EXPECT_TRUE(hasLine(run, "(retry 3s)")) << run.err;
  EXPECT_TRUE(hasLine(run, "feed-test: done, transport=tcp30004 since ")) << run.err;
  EXPECT_TRUE(hasLine(run, ", connected=false")) << run.err;
  EXPECT_FALSE(hasLine(run, "link up")) << run.err;
}

}  // namespace
}  // namespace orvane
