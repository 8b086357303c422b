// Black-box tests of the real orvane-feed-agent binary's command line: it runs as a child process
// and only its exit code and standard error are looked at.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orvane {

// Defined in flags_test.cpp: every flag's name and documented help text.
std::vector<std::pair<std::string, std::string>> documentedFlagHelp();

namespace {

struct RunResult {
  bool timedOut = false;
  int exitCode = -1;  // -1 when it did not exit normally
  std::string err;
};

// Runs the agent with `args`, stdin and stdout on /dev/null, collecting stderr, killing it after
// `limit`. A usage path must never start the agent for real, so the limit is short.
RunResult runAgent(const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  RunResult result;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);

  std::vector<std::string> argvStore;
  argvStore.emplace_back(ORVANE_AGENT_BIN);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, ORVANE_AGENT_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    ADD_FAILURE() << "posix_spawn " << ORVANE_AGENT_BIN << ": " << rc;
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the deadline check above ends the loop
    ssize_t got = read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of stream: the child closed stderr (normally by exiting)
    result.err.append(buf, static_cast<size_t>(got));
  }
  close(pipefd[0]);

  int status = 0;
  if (result.timedOut) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;
  }
  // Stderr is closed; the exit itself follows within the same limit.
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << errno;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    usleep(10'000);
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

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
    RunResult r = runAgent({arg});
    ASSERT_FALSE(r.timedOut) << r.err;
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
    RunResult r = runAgent({arg});
    ASSERT_FALSE(r.timedOut) << r.err;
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
