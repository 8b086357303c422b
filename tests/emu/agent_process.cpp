/*
 * Starts a program with posix_spawn, with standard input and output on /dev/null and standard
 * error on a pipe. A reader thread appends each chunk from the pipe to a buffer under a mutex and
 * wakes waiters after each read and at end of file. waitForOutput waits on that buffer; waitExit
 * polls waitpid and joins the reader once the process is reaped. The destructor kills and reaps a
 * process not yet reaped, and runAgent runs the built agent to its end and returns its exit code
 * and collected output.
 */
#include "emu/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace orvane::emu {

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args, std::vector<std::string> env) {
  int pipefd[2];
  // Both ends close on exec, so the child keeps only the copy that dup2 puts on descriptor 2.
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // The test runner may block signals in its threads; the child starts with none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // The child's environment is the test's own, with the `env` entries placed after it.
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or read would never return 0 and the reader thread would
  // never end.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    throw std::runtime_error("posix_spawn " + program + ": " + strerror(rc));
  }
  errFd_ = pipefd[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lk(mu_);
      // A read error other than EINTR ends collection the same way end of file does.
      if (n <= 0) {
        eof_ = true;
        grew_.notify_all();
        return;
      }
      err_.append(buf, static_cast<size_t>(n));
      grew_.notify_all();
    }
  });
}

ChildProcess::~ChildProcess() {
  // An empty exitCode_ means the child has not been reaped yet, so it is killed and reaped here.
  if (!exitCode_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  close(errFd_);
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

bool ChildProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Stopping at end of file returns false early for a child that finished without the text; the
  // second find tells a match from that case.
  return grew_.wait_for(lk, limit, [&] { return err_.find(needle) != std::string::npos || eof_; }) &&
         err_.find(needle) != std::string::npos;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  if (exitCode_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The pipe closes when the process (and any child holding it) is gone.
      if (reader_.joinable()) reader_.join();
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::output() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::vector<std::string> ChildProcess::lines() const {
  std::vector<std::string> out;
  std::string all = output();
  size_t start = 0;
  // A trailing newline adds no empty last line: "a\nb\n" gives {"a","b"}, while "a\n\nb" gives
  // {"a","","b"}.
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

AgentRun runAgent(const std::vector<std::string>& args, std::chrono::milliseconds limit, std::vector<std::string> env) {
  ChildProcess p(ORVANE_AGENT_BIN, args, std::move(env));
  AgentRun run;
  // When the limit passes, exitCode stays empty and p's destructor kills the child on return,
  // after its output has been copied.
  run.exitCode = p.waitExit(limit);
  run.err = p.output();
  run.lines = p.lines();
  return run;
}

bool isLogLine(std::string_view line) {
  // The line must be a date and a time, then a message whose first character is not a space.
  static const std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*$)");
  return std::regex_match(line.begin(), line.end(), form);
}

}  // namespace orvane::emu
