#pragma once
// The real agent binary (or any program) as a child process of a test: standard error is collected
// as it comes, so a test can wait for a log line, signal the process and read its exit code.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::emu {

class ChildProcess {
 public:
  // Starts `program` with `args` (without the program name); standard input and output on
  // /dev/null. `env` entries ("NAME=value") are added to the test's own environment.
  ChildProcess(std::string program, std::vector<std::string> args, std::vector<std::string> env = {});
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // Waits until standard error holds `needle`; false after `limit`.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the exit; the exit code (128 + signal for a signal), or nothing after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Everything written to standard error so far, and the same split into lines.
  std::string output() const;
  std::vector<std::string> lines() const;

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::optional<int> exitCode_;
  mutable std::mutex mu_;
  std::condition_variable grew_;
  std::string err_;
  bool eof_ = false;
  std::thread reader_;
};

// Runs the built agent with `args` to its end (killed after `limit`).
struct AgentRun {
  std::optional<int> exitCode;  // empty when it had to be killed
  std::string err;
  std::vector<std::string> lines;
};
AgentRun runAgent(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20),
                  std::vector<std::string> env = {});

// True when `line` has the log line form "YYYY/MM/DD HH:MM:SS message".
bool isLogLine(std::string_view line);

}  // namespace orvane::emu
