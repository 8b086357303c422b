#pragma once
// Child processes. One long-lived process service starts, watches and reaps every child of the
// agent, so that the children's lifetime is tied to the agent's and never to the thread that
// happened to ask for one:
// - every child leads a process group of its own (its group ID is its process ID) and is killed by
//   the system when the agent dies, however it dies;
// - where the agent may create cgroups (platform/linux/cgroup.h), every child also joins a cgroup
//   of its own before it runs its program, so that all it ever starts, even what detaches into a
//   session of its own, stays in that group and is killed with it (Process::jobGroup); the group
//   is removed once it is empty after the child was reaped. Where there are none, or joining one
//   fails, the child runs all the same with the process group alone;
// - it starts with an empty signal mask and default signal dispositions, at the priority asked
//   for, with standard input on the null device unless the caller pipes into it, standard output
//   and standard error together on one pipe read by the service, and no other inherited handle;
// - it is named by its program path: argv[0] is executed as it stands (no shell, no search path;
//   find programs with exePath first);
// - exec failures come back from startProcess as errors, never as a child that exits at once;
// - orphaned grandchildren that the system hands to the agent are reaped, while children that
//   other code of the same program starts (and waits for) itself are left alone.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/signal.h"
#include "util/time.h"

namespace orvane {

// The below-normal priority of decoders, the UAT chain and version runs.
inline constexpr int kBelowNormalNice = 10;

struct ProcessSpec {
  // argv[0] is the program path, executed as it stands.
  std::vector<std::string> argv;
  // Receives standard output and standard error (one pipe, so in the order the child wrote them),
  // from the child's reader thread, in chunks of at most 64 KiB; the view is valid only during the
  // call. Keep it short: the child blocks on a full pipe while it runs. Empty: the output goes to
  // the null device.
  std::function<void(std::string_view bytes)> output;
  // True: standard input is a pipe fed by writeStdin and closed by closeStdin. False: the null
  // device (the child reads end of file at once).
  bool pipeStdin = false;
  // Receives standard error alone, on a pipe and reader of its own; `output` (or the owner's
  // reads, with pipeStdout) then get standard output alone. Empty: standard error goes where
  // standard output goes.
  std::function<void(std::string_view bytes)> errorOutput;
  // True: standard output is a pipe that the owner reads with readStdout (for streams too large or
  // too binary for `output`, which is then not called). `done` does not wait for this pipe.
  bool pipeStdout = false;
  // Nice value of the child (an absolute value; raising priority above the agent's may be refused
  // and is then ignored).
  int nice = kBelowNormalNice;
};

// A started child. Shared and thread-safe; keeping or dropping the handle does not affect the child.
class Process {
 public:
  virtual ~Process() = default;

  // Process ID (also the ID of the child's process group), for logs and the process-tree functions.
  virtual int pid() const = 0;

  // The directory of the child's own cgroup, which holds it and everything it started; empty when
  // it runs without one.
  virtual std::string jobGroup() const = 0;

  // Fires once the child has exited and been reaped AND its output pipe reached end of file, so
  // every byte it wrote has been handed to `output` before. (A grandchild that keeps the output
  // pipe open delays it; the process-tree kill ends those too.)
  virtual Signal done() const = 0;

  // After done: empty for exit status 0, else "exit status N" or "signal: <name>" (for example
  // "signal: killed", "signal: terminated"), with " (core dumped)" when it did. Empty before done.
  virtual Error exitError() const = 0;
  // After done: the exit status, or -1 when a signal ended the child (and before done).
  virtual int exitCode() const = 0;

  // Sends SIGKILL to the child itself (not its descendants). Once the child has been reaped, the
  // error "os: process already finished" with a ProcessFinished detail.
  virtual Error kill() = 0;

  // With pipeStdin: writes all of `bytes` (blocking while the pipe is full); an error once the
  // child has stopped reading or closeStdin was called. Without it: an error.
  virtual Error writeStdin(std::string_view bytes) = 0;
  // With pipeStdin: closes the pipe (the child reads end of file); a blocked writeStdin returns an
  // error. Later calls, and calls without pipeStdin, do nothing.
  virtual void closeStdin() = 0;

  // With pipeStdout: reads what the child wrote, waiting until there is something; 0 at the end
  // of the stream (the child and whatever inherited the pipe closed it); an error once
  // closeStdout was called. Without pipeStdout: an error. One reader at a time.
  virtual Result<size_t> readStdout(char* buf, size_t size) = 0;
  // With pipeStdout: closes the read end (a blocked readStdout returns an error; a child that
  // writes on gets a broken pipe). Later calls, and calls without pipeStdout, do nothing.
  virtual void closeStdout() = 0;
};

// The detail of a failed start: the error number of the failing step (fork, pipe, exec...) and
// the program path. `executable` tells whether the path names a regular file with an execute
// permission bit, so a refusal by policy (EACCES or EPERM from a noexec mount or a security module
// on a file that is executable) can be told apart from a missing or non-executable file.
struct ExecFailure final : ErrorDetail {
  int errnum = 0;
  std::string path;
  bool executable = false;
};

// The detail of kill() on a child that has already been reaped (or a process that is gone).
struct ProcessFinished final : ErrorDetail {};
Error errProcessFinished();                   // "os: process already finished"
bool isProcessFinished(const Error& err);     // anywhere in the chain

// Starts a child through the process service (which is created on first use and lives as long as
// the process). Errors: "fork/exec <path>: <reason>" (for example "fork/exec /x: no such file or
// directory", "fork/exec /x: permission denied") with an ExecFailure detail; an empty argv is an
// error too.
Result<std::shared_ptr<Process>> startProcess(const ProcessSpec& spec);

// How many children the process service still tracks: started, and not yet both exited and read
// to the end of their output (whose reader threads are joined before the count drops). For a
// program or a test that must not end while a given-up child's output is still being read.
int trackedChildren();

// Whether children started from now on get a cgroup of their own (when the system offers a place
// for them at all; true at start). False holds them by process groups alone: for tests of that
// way, and for machines whose cgroup setup must be avoided, where setting ORVANE_NO_CGROUPS=1 in
// the agent's environment does the same for the whole run.
void useChildCgroups(bool use);

// A short run with its output collected (the version probes).
struct CapturedRun {
  std::string output;  // standard output and standard error together, as written
  // Empty when the program exited with status 0. Otherwise the start error, the exit error
  // ("exit status 64"), the context's error when ctx ended first, or "timed out" (with a
  // RunTimedOut detail) when `limit` passed first; in the last two cases the child and its
  // process group were killed and waited for (at most kCapturedKillWait).
  Error err;
  int exitCode = -1;  // as Process::exitCode()
};
struct RunTimedOut final : ErrorDetail {};
bool isRunTimedOut(const Error& err);
// How long runCaptured waits for a killed program's exit and output before it returns anyway.
inline constexpr Duration kCapturedKillWait = 10s;
// Runs argv at below-normal priority with standard input on the null device, for at most `limit`
// on ctx's clock (plus at most kCapturedKillWait after a kill).
CapturedRun runCaptured(const Context& ctx, const std::vector<std::string>& argv, Duration limit);

// --- The process table (what the process-tree functions work on) ---

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;  // parent process ID
  int pgid = 0;  // process group ID
  char state = '?';  // 'R', 'S', 'Z' (exited, not yet reaped)...
};
// Every process the system shows now, in ascending ID order. Empty when the table is unreadable.
std::vector<ProcessEntry> processSnapshot();

// This process's own ID.
int selfPID();

// Sends SIGKILL to `pid` only when it is a descendant of this process: the process is pinned
// first and then checked through its chain of parents, so an ID that was reused by an unrelated
// process is never signalled. Errors: errProcessFinished() when no such process exists; "process
// %d is not ours" when it is not a descendant; other failures as they come.
Error killOwnDescendant(int pid);

}  // namespace orvane
