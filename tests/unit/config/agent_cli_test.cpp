// Black-box tests of the real orvane-feed-agent binary's command line: it runs as a child process
// and only its exit code and standard error are looked at.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "emu/agent_process.h"

namespace orvane {

// Defined in flags_test.cpp: every flag's name and documented help text.
std::vector<std::pair<std::string, std::string>> documentedFlagHelp();

namespace {

using emu::runAgent;

void expectFullUsage(const std::string& err) {
  ASSERT_NE(err.find("Usage of "), std::string::npos) << err;
  const auto flags = documentedFlagHelp();
  ASSERT_EQ(flags.size(), 29u);
  for (const auto& [name, help] : flags) {
    SCOPED_TRACE(name);
    EXPECT_NE(err.find("  -" + name), std::string::npos) << err;
    EXPECT_NE(err.find(help), std::string::npos) << err;
  }
}

TEST(AgentCommandLine, HelpPrintsUsageAndExitsZero) {
  for (const char* arg : {"-h", "--help"}) {
    SCOPED_TRACE(arg);
    emu::AgentRun r = runAgent({arg});
    ASSERT_TRUE(r.exitCode.has_value()) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expectFullUsage(r.err);
  }
}

TEST(AgentCommandLine, UsageErrorsPrintTheErrorThenUsageAndExitTwo) {
  const std::pair<const char*, const char*> cases[] = {
      {"--no-such-flag", "flag provided but not defined: -no-such-flag"},
      {"--feed-test=abc", "invalid value \"abc\" for flag -feed-test: parse error"},
  };
  for (const auto& [arg, message] : cases) {
    SCOPED_TRACE(arg);
    emu::AgentRun r = runAgent({arg});
    ASSERT_TRUE(r.exitCode.has_value()) << r.err;
    EXPECT_EQ(r.exitCode, 2) << r.err;
    size_t at = r.err.find(message);
    EXPECT_NE(at, std::string::npos) << r.err;
    // The error line comes first, then the usage text.
    EXPECT_LT(at, r.err.find("Usage of ")) << r.err;
    expectFullUsage(r.err);
  }
}

}  // namespace
}  // namespace orvane
