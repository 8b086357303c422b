// The process service: one thread, created once and never ended, forks every child of the agent,
// watches them through pidfds and reaps them. Only this thread forks because the parent-death
// signal that kills a child when the agent dies is tied to the thread that forked it. It sleeps
// until a child of the agent changes state: its own children's pidfds, and the child signal for
// orphans handed to the agent, wake it; it never looks through the process table on a timer.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/captured_run.h"
#include "platform/linux/cgroup.h"
#include "platform/process.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"

extern char** environ;

namespace orvane {
namespace {

// Straight to the system: the C library's own declarations of these lack C linkage in C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

constexpr size_t kReadChunk = 64 * 1024;

std::atomic<bool> gUseCgroups{true};

// The child signal tells the service that some child of the agent has changed state (an orphan
// handed to the agent as a subreaper has no pidfd of ours). The handler only wakes the service,
// then passes the signal on to whatever handler was there before.
std::atomic<int> gChildSignalFd{-1};
struct sigaction gPreviousChildAction {};

void onChildSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const int fd = gChildSignalFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  if ((gPreviousChildAction.sa_flags & SA_SIGINFO) != 0) {
    if (gPreviousChildAction.sa_sigaction != nullptr) gPreviousChildAction.sa_sigaction(sig, info, context);
  } else if (gPreviousChildAction.sa_handler != SIG_DFL && gPreviousChildAction.sa_handler != SIG_IGN) {
    gPreviousChildAction.sa_handler(sig);
  }
  errno = savedErrno;
}

// Restartable, so that no blocking call of another thread fails with EINTR because a child ended.
void installChildSignal(int fd) {
  gChildSignalFd.store(fd, std::memory_order_relaxed);
  struct sigaction sa {};
  sa.sa_sigaction = onChildSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, &gPreviousChildAction);
}

// Texts of signals in lower case, the way the agent's messages print them ("killed"), as
// errnoText does for system errors.
std::string lowerFirst(const char* s) {
  std::string out = s != nullptr ? s : "";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}
std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  return d != nullptr ? lowerFirst(d) : fmt::format("signal {}", sig);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Error startError(const std::string& path, int err) {
  auto d = std::make_shared<ExecFailure>();
  d->errnum = err;
  d->path = path;
  d->executable = isExecutableFile(path);
  return Error::make(fmt::format("fork/exec {}: {}", path, errnoText(err)), Error{}, std::move(d));
}

// Reads /proc/<pid>/stat into an entry; false when the process is gone or the line is odd.
bool readStat(int pid, ProcessEntry& e) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so look for the last ')'.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return false;
  char state = '?';
  int ppid = 0, pgid = 0;
  if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgid) != 3) return false;
  e.pid = pid;
  e.ppid = ppid;
  e.pgid = pgid;
  e.state = state;
  return true;
}

// ---------------------------------------------------------------------------------------------

class ProcessImpl final : public Process {
 public:
  ProcessImpl(int pid, int pidfd, int stdinFd, int stdoutFd, std::string group)
      : pid_(pid),
        pidfd_(pidfd),
        group_(std::move(group)),
        piped_(stdinFd >= 0),
        stdinFd_(stdinFd),
        outPiped_(stdoutFd >= 0),
        stdoutFd_(stdoutFd) {
    if (piped_) stdinWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (outPiped_) stdoutWake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ProcessImpl() override {
    closeFd(pidfd_);
    closeFd(stdinFd_);
    closeFd(stdinWake_);
    closeFd(stdoutFd_);
    closeFd(stdoutWake_);
  }

  int pid() const override { return pid_; }
  std::string jobGroup() const override { return group_; }
  Signal done() const override { return done_; }
  Error exitError() const override {
    std::lock_guard lk(mu_);
    return exitErr_;
  }
  int exitCode() const override {
    std::lock_guard lk(mu_);
    return exitCode_;
  }

  Error kill() override {
    {
      std::lock_guard lk(mu_);
      if (reaped_) return errProcessFinished();
    }
    // The pidfd names this child and no other, even if it has exited and its ID been reused.
    if (pidfdKill(pidfd_) == 0) return {};
    int e = errno;
    if (e == ESRCH) return errProcessFinished();
    return Error::make(errnoText(e));
  }

  Error writeStdin(std::string_view bytes) override {
    std::lock_guard wl(writeMu_);
    if (stdinFd_ < 0 || stdinClosing_.load()) return Error::make("write |1: file already closed");
    while (!bytes.empty()) {
      ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Full pipe: wait until it drains or closeStdin wants the pipe back.
        pollfd p[2] = {{stdinFd_, POLLOUT, 0}, {stdinWake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return Error::make(fmt::format("write |1: {}", errnoText(errno)));
        if (p[1].revents != 0 || stdinClosing_.load()) return Error::make("write |1: file already closed");
        continue;
      }
      return Error::make(fmt::format("write |1: {}", errnoText(n < 0 ? errno : EIO)));
    }
    return {};
  }

  void closeStdin() override {
    if (!piped_ || stdinClosing_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(stdinWake_, &one, sizeof one);
    std::lock_guard wl(writeMu_);  // a writer still inside returns before the descriptor goes
    closeFd(stdinFd_);
  }

  Result<size_t> readStdout(char* buf, size_t size) override {
    std::lock_guard rl(readMu_);
    if (stdoutFd_ < 0 || stdoutClosing_.load()) return Error::make("read |0: file already closed");
    for (;;) {
      ssize_t n = ::read(stdoutFd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Error::make(fmt::format("read |0: {}", errnoText(errno)));
      pollfd p[2] = {{stdoutFd_, POLLIN, 0}, {stdoutWake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Error::make(fmt::format("read |0: {}", errnoText(errno)));
      if (p[1].revents != 0 || stdoutClosing_.load()) return Error::make("read |0: file already closed");
    }
  }

  void closeStdout() override {
    if (!outPiped_ || stdoutClosing_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(stdoutWake_, &one, sizeof one);
    std::lock_guard rl(readMu_);  // a reader still inside returns before the descriptor goes
    closeFd(stdoutFd_);
  }

  // Service side.
  int pidfd() const { return pidfd_; }
  void setExited(const siginfo_t& si) {
    std::lock_guard lk(mu_);
    reaped_ = true;
    if (si.si_code == CLD_EXITED) {
      exitCode_ = si.si_status;
      if (si.si_status != 0) exitErr_ = Error::make(fmt::format("exit status {}", si.si_status));
    } else {
      std::string text = "signal: " + signalText(si.si_status);
      if (si.si_code == CLD_DUMPED) text += " (core dumped)";
      exitErr_ = Error::make(std::move(text));
    }
  }
  void fireDone() const { done_.fire(); }

 private:
  const int pid_;
  int pidfd_;
  const std::string group_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  Error exitErr_;
  int exitCode_ = -1;
  Signal done_;

  const bool piped_;
  std::mutex writeMu_;
  std::atomic<bool> stdinClosing_{false};
  int stdinFd_ = -1;  // non-blocking write end of the child's standard input
  int stdinWake_ = -1;

  const bool outPiped_;
  std::mutex readMu_;
  std::atomic<bool> stdoutClosing_{false};
  int stdoutFd_ = -1;  // non-blocking read end of the child's standard output
  int stdoutWake_ = -1;
};

// ---------------------------------------------------------------------------------------------

// The children's output pipes, all read by one thread: a quiet decoder's pipe costs no thread of
// its own. Each ready pipe gets one read of up to a chunk per round, so a child that floods its
// output cannot starve the others. A pipe that ends (or fails) is closed and handed to `ended`.
class ChildOutputReader {
 public:
  explicit ChildOutputReader(std::function<void(int pid)> ended) : ended_(std::move(ended)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ChildOutputReader(const ChildOutputReader&) = delete;
  ChildOutputReader& operator=(const ChildOutputReader&) = delete;

  // Takes over `fd` (the read end of a child's pipe); `output` gets every chunk read from it.
  void add(int fd, int pid, std::function<void(std::string_view)> output) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    {
      std::lock_guard lk(mu_);
      added_.push_back(Pipe{fd, pid, std::move(output)});
      if (!thread_.joinable()) {
        thread_ = Thread("proc-output", Context::background(), [this](const Context&) { loop(); });
      }
    }
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

 private:
  struct Pipe {
    int fd = -1;
    int pid = 0;
    std::function<void(std::string_view)> output;
  };

  void loop() {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    std::vector<Pipe> pipes;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        for (Pipe& p : added_) pipes.push_back(std::move(p));
        added_.clear();
      }
      fds.clear();
      fds.push_back({wakeFd_, POLLIN, 0});
      for (const Pipe& p : pipes) fds.push_back({p.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) {
          logf("internal: process output: poll: {}", errnoText(errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        continue;
      }
      if (fds[0].revents != 0) {
        uint64_t v;
        (void)!::read(wakeFd_, &v, sizeof v);
      }
      size_t kept = 0;
      for (size_t i = 0; i < pipes.size(); ++i) {
        if (fds[i + 1].revents == 0 || readOnce(pipes[i], buf.get())) {
          if (kept != i) pipes[kept] = std::move(pipes[i]);
          ++kept;
          continue;
        }
        ::close(pipes[i].fd);
        ended_(pipes[i].pid);
      }
      pipes.resize(kept);
    }
  }

  // One read from a ready pipe; false once it has ended.
  static bool readOnce(Pipe& p, char* buf) {
    for (;;) {
      const ssize_t n = ::read(p.fd, buf, kReadChunk);
      if (n > 0) {
        try {
          p.output(std::string_view(buf, static_cast<size_t>(n)));
        } catch (const std::exception& e) {
          // Keep draining: the child must not block on a full pipe, and done must still fire.
          logf("internal: output of process {}: {}", p.pid, e.what());
        }
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  }

  const std::function<void(int)> ended_;
  int wakeFd_ = -1;
  std::mutex mu_;  // added_, thread_
  std::vector<Pipe> added_;
  Thread thread_;  // started with the first pipe; never ends (the service lives as long as the process)
};

class ProcessService {
 public:
  ProcessService() {
    // Orphaned grandchildren come to the agent instead of init, so they stay reachable.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    childFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    installChildSignal(childFd_);
    selfPid_ = ::getpid();
    std::promise<std::thread::id> started;
    auto idFuture = started.get_future();
    thread_ = Thread("proc-service", Context::background(), [this, &started](const Context&) {
      started.set_value(std::this_thread::get_id());
      loop();
    });
    threadId_ = idFuture.get();
  }

  int tracked() const { return tracked_.load(); }

  Result<std::shared_ptr<Process>> start(const ProcessSpec& spec) {
    if (spec.argv.empty() || spec.argv[0].empty()) return Error::make("fork/exec: no program given");
    if (std::this_thread::get_id() == threadId_) return doStart(spec);  // asked from a done listener
    auto req = std::make_shared<Request>();
    req->spec = &spec;
    auto fut = req->result.get_future();
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    wake();
    return fut.get();
  }

 private:
  struct Request {
    const ProcessSpec* spec = nullptr;
    std::promise<Result<std::shared_ptr<Process>>> result;
  };
  struct Child {
    std::shared_ptr<ProcessImpl> proc;
    bool reaped = false;
    bool eof = false;
    int readersLeft = 0;
  };

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<int> pids;
      fds.push_back({wakeFd_, POLLIN, 0});
      fds.push_back({childFd_, POLLIN, 0});
      for (auto& [pid, c] : children_) {
        if (c.reaped) continue;
        fds.push_back({c.proc->pidfd(), POLLIN, 0});
        pids.push_back(pid);
      }
      const size_t groupsAt = fds.size();
      std::vector<std::string> groupDirs;
      for (auto& [dir, fd] : leftGroups_) {
        if (fd < 0) continue;
        fds.push_back({fd, POLLPRI, 0});
        groupDirs.push_back(dir);
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno != EINTR) {
        logf("internal: process service: poll: {}", errnoText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (fds[0].revents != 0) drain(wakeFd_);
      bool childChanged = false;
      if (fds[1].revents != 0) {
        drain(childFd_);
        childChanged = true;
      }
      std::vector<std::string> groupsChanged;
      for (size_t i = groupsAt; i < fds.size(); i++) {
        if (fds[i].revents != 0) groupsChanged.push_back(groupDirs[i - groupsAt]);
      }
      for (size_t i = 2; i < groupsAt; i++) {
        if (fds[i].revents != 0) {
          reap(pids[i - 2]);
          childChanged = true;
        }
      }
      takeRequests();
      takeFinishedReaders();
      if (childChanged) {
        reapOrphans();
        reapJobOrphans();
      }
      for (const auto& dir : groupsChanged) retryGroup(dir);
      if (childChanged) retryUnwatchedGroups();
    }
  }

  static void drain(int fd) {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }

  void takeRequests() {
    std::vector<std::shared_ptr<Request>> reqs;
    {
      std::lock_guard lk(mu_);
      reqs.swap(requests_);
    }
    for (auto& r : reqs) r->result.set_value(doStart(*r->spec));
  }

  void takeFinishedReaders() {
    std::vector<int> pids;
    {
      std::lock_guard lk(mu_);
      pids.swap(finishedReaders_);
    }
    for (int pid : pids) {
      auto it = children_.find(pid);
      if (it == children_.end()) continue;
      if (--it->second.readersLeft > 0) continue;
      it->second.eof = true;
      finishIfDone(it);
    }
  }

  void reap(int pid) {
    auto it = children_.find(pid);
    if (it == children_.end()) return;
    siginfo_t si{};
    int r;
    do {
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(it->second.proc->pidfd()), &si, WEXITED | WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // Not ours to wait for any more (someone else reaped it): report it as killed.
      logf("internal: process service: wait for {}: {}", pid, errnoText(errno));
      si.si_code = CLD_KILLED;
      si.si_status = SIGKILL;
    } else if (si.si_pid == 0) {
      return;  // not exited after all
    }
    markReaped(it, si);
  }

  void markReaped(std::map<int, Child>::iterator it, const siginfo_t& si) {
    it->second.proc->setExited(si);
    it->second.reaped = true;
    retireGroup(it->second.proc->jobGroup());
    finishIfDone(it);
  }

  // A reaped child's cgroup goes at once when it is empty; otherwise what the child started lives
  // on in it, and the group is watched (its cgroup.events changes when the last member leaves)
  // until it can go.
  void retireGroup(const std::string& dir) {
    if (dir.empty()) return;
    int fd = ::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    const int openErr = errno;
    if (cgroup::remove(dir)) {
      closeFd(fd);
      return;
    }
    // Without the events file the group is tried again whenever a child of the agent changes.
    if (fd < 0) logf("internal: process service: watch job group {}: {}", dir, errnoText(openErr));
    leftGroups_[dir] = fd;
  }

  void retryGroup(const std::string& dir) {
    auto it = leftGroups_.find(dir);
    if (it == leftGroups_.end()) return;
    if (it->second >= 0) {
      // Reading the file re-arms the notice before the removal is tried, so a member leaving in
      // between is not missed.
      char buf[256];
      ::lseek(it->second, 0, SEEK_SET);
      (void)!::read(it->second, buf, sizeof buf);
    }
    if (!cgroup::remove(dir)) return;
    closeFd(it->second);
    leftGroups_.erase(it);
  }

  void retryUnwatchedGroups() {
    std::vector<std::string> dirs;
    for (const auto& [dir, fd] : leftGroups_) {
      if (fd < 0) dirs.push_back(dir);
    }
    for (const auto& dir : dirs) retryGroup(dir);
  }

  // Orphans that left their child's process group (they made a session of their own, then their
  // parent ended) are found by their cgroup: an exited child of the agent whose group is one of
  // this agent's job groups is reaped. Children that other code of this program starts stay in
  // the agent's own group and keep their exit status for their owners.
  void reapJobOrphans() {
    if (cgroupPlace_ == nullptr) return;
    const std::string prefix = "0::" + cgroup::ownJobPrefix(*cgroupPlace_);
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return;
    std::vector<int> candidates;
    while (dirent* ent = ::readdir(tasks)) {
      if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
      auto list = readFileLimited(fmt::format("/proc/self/task/{}/children", ent->d_name), 1 << 20);
      if (!list) continue;
      const char* p = list->c_str();
      char* end = nullptr;
      for (long pid = std::strtol(p, &end, 10); end != p; p = end, pid = std::strtol(p, &end, 10)) {
        if (pid > 0 && children_.count(static_cast<int>(pid)) == 0) candidates.push_back(static_cast<int>(pid));
      }
    }
    ::closedir(tasks);
    for (int pid : candidates) {
      ProcessEntry e;
      if (!readStat(pid, e) || e.state != 'Z') continue;
      auto groups = readFileLimited(fmt::format("/proc/{}/cgroup", pid));
      if (!groups || (!groups->starts_with(prefix) && groups->find("\n" + prefix) == std::string::npos)) continue;
      siginfo_t si{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG) < 0 && errno == EINTR) {
      }
    }
  }

  void finishIfDone(std::map<int, Child>::iterator it) {
    if (!it->second.reaped || !it->second.eof) return;
    auto proc = std::move(it->second.proc);
    children_.erase(it);
    tracked_.fetch_sub(1);
    proc->fireDone();
  }

  // Reaps the exited members of the agent's children's process groups: orphans that were handed to
  // the agent (it is a subreaper), and a child whose pidfd has not been looked at yet. Children
  // that other code of this program forked (and waits for itself) are in other groups and keep
  // their exit status for their owners. Asks the system about the groups only: no process table.
  void reapOrphans() {
    for (int group : groups_) {
      for (;;) {
        siginfo_t si{};
        if (::waitid(P_PGID, static_cast<id_t>(group), &si, WEXITED | WNOHANG) < 0) {
          if (errno == EINTR) continue;
          break;  // no child of ours left in the group
        }
        if (si.si_pid == 0) break;  // members left, none exited
        auto it = children_.find(si.si_pid);
        if (it != children_.end() && !it->second.reaped) markReaped(it, si);
      }
    }
    // Forget groups that have no member left at all.
    for (auto g = groups_.begin(); g != groups_.end();) {
      if (children_.count(*g) == 0 && ::kill(-*g, 0) < 0 && errno == ESRCH) {
        g = groups_.erase(g);
      } else {
        ++g;
      }
    }
  }

  Result<std::shared_ptr<Process>> doStart(const ProcessSpec& spec) {
    const std::string& path = spec.argv[0];
    std::vector<char*> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Descriptors: what becomes the child's 0, 1 and 2, and what the agent keeps.
    int inChild = -1, inParent = -1, outChild = -1, outParent = -1, errPipe[2] = {-1, -1};
    int stderrChild = -1, stderrParent = -1;
    auto cleanup = [&] {
      closeFd(inChild);
      closeFd(inParent);
      closeFd(outChild);
      closeFd(outParent);
      closeFd(stderrChild);
      closeFd(stderrParent);
      closeFd(errPipe[0]);
      closeFd(errPipe[1]);
    };
    auto fail = [&](int err) -> Error {
      cleanup();
      return startError(path, err);
    };
    if (spec.pipeStdin) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return fail(errno);
      inChild = p[0];
      inParent = p[1];
      ::fcntl(inParent, F_SETFL, O_NONBLOCK);
    } else if ((inChild = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
      return fail(errno);
    }
    if (spec.output || spec.pipeStdout) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return fail(errno);
      outParent = p[0];
      outChild = p[1];
      if (spec.pipeStdout) ::fcntl(outParent, F_SETFL, O_NONBLOCK);
    } else if ((outChild = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
      return fail(errno);
    }
    if (spec.errorOutput) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) < 0) return fail(errno);
      stderrParent = p[0];
      stderrChild = p[1];
    }
    if (::pipe2(errPipe, O_CLOEXEC) < 0) return fail(errno);

    // The child's own cgroup, made here and joined by the child itself before exec. Nothing about
    // it fails a start: without one the child is held by its process group alone.
    std::string group;
    int groupProcs = -1;
    if (gUseCgroups.load()) {
      if (cgroupPlace_ == nullptr) cgroupPlace_ = cgroup::place();
      if (cgroupPlace_ != nullptr) {
        auto made = cgroup::create(*cgroupPlace_);
        if (!made) {
          logf("start {}: no job group: {}", path, made.error());
        } else if ((groupProcs = ::open((*made + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC)) < 0) {
          logf("start {}: no job group: open {}/cgroup.procs: {}", path, *made, errnoText(errno));
          (void)cgroup::remove(*made);
        } else {
          group = std::move(*made);
        }
      }
    }

    const pid_t parent = selfPid_;
    const int nice = spec.nice;
    const int in = inChild, out = outChild, errOut = stderrChild >= 0 ? stderrChild : outChild, errW = errPipe[1];
    pid_t pid = ::fork();
    if (pid < 0) {
      const int e = errno;
      if (groupProcs >= 0) ::close(groupProcs);
      if (!group.empty()) (void)cgroup::remove(group);
      return fail(e);
    }
    if (pid == 0) {
      // The child: only async-signal-safe calls from here to exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      // The agent may have died before the line above took effect: then nobody would kill us.
      if (::getppid() != parent) ::_exit(127);
      // Into the job group ("0" is the writer itself); the outcome goes to the agent first, before
      // any exec error.
      int joinErr = 0;
      if (groupProcs >= 0 && ::write(groupProcs, "0", 1) != 1) joinErr = errno != 0 ? errno : EIO;
      (void)!::write(errW, &joinErr, sizeof joinErr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; s++) ::sigaction(s, &dfl, nullptr);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setpriority(PRIO_PROCESS, 0, nice);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(errOut, 2);
      // Nothing else crosses exec, whoever opened it and however.
      if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
        if (errW > 3) ::close_range(3, static_cast<unsigned>(errW - 1), 0);
        ::close_range(static_cast<unsigned>(errW + 1), ~0U, 0);
      }
      ::execve(argv[0], argv.data(), environ);
      int e = errno;
      (void)!::write(errW, &e, sizeof e);
      ::_exit(127);
    }

    // Also from this side, so the group exists before anyone could signal it.
    ::setpgid(pid, pid);
    int pidfd = pidfdOpen(pid);
    int pidfdErr = errno;
    closeFd(inChild);
    closeFd(outChild);
    closeFd(stderrChild);
    closeFd(errPipe[1]);
    if (groupProcs >= 0) ::close(groupProcs);
    // The child reports whether it joined its group, then, only when exec failed, why; the pipe
    // closes on a successful exec.
    int report[2] = {0, 0};
    size_t got = 0;
    while (got < sizeof report) {
      ssize_t n = ::read(errPipe[0], reinterpret_cast<char*>(report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    closeFd(errPipe[0]);
    const bool execFailed = got == sizeof report;
    if (!group.empty() && (got < sizeof report[0] || report[0] != 0)) {
      if (got >= sizeof report[0]) logf("start {}: cannot join job group {}: {}", path, group, errnoText(report[0]));
      (void)cgroup::remove(group);
      group.clear();
    }
    if (execFailed || pidfd < 0) {
      // Exec failed (or the child cannot be watched): collect the child here and now.
      int execErr = report[1];
      if (pidfd < 0 && !execFailed) {
        ::kill(pid, SIGKILL);
        execErr = pidfdErr;
      }
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (pidfd >= 0) ::close(pidfd);
      if (!group.empty()) (void)cgroup::remove(group);
      return fail(execErr);
    }

    const int ownedStdout = spec.pipeStdout ? std::exchange(outParent, -1) : -1;
    auto proc = std::make_shared<ProcessImpl>(pid, pidfd, inParent, ownedStdout, std::move(group));
    inParent = -1;  // the process owns it now
    groups_.insert(pid);
    Child& c = children_[pid];
    tracked_.fetch_add(1);
    c.proc = proc;
    auto addReader = [&](int& parentEnd, const std::function<void(std::string_view)>& output) {
      if (parentEnd < 0) return;
      ++c.readersLeft;
      outputs_.add(std::exchange(parentEnd, -1), pid, output);
    };
    addReader(outParent, spec.output);
    addReader(stderrParent, spec.errorOutput);
    if (c.readersLeft == 0) c.eof = true;
    return std::shared_ptr<Process>(proc);
  }

  void readerEnded(int pid) {
    {
      std::lock_guard lk(mu_);
      finishedReaders_.push_back(pid);
    }
    wake();
  }

  pid_t selfPid_ = 0;
  int wakeFd_ = -1;
  int childFd_ = -1;  // written by the child signal's handler
  std::mutex mu_;  // requests_ and finishedReaders_
  std::vector<std::shared_ptr<Request>> requests_;
  std::vector<int> finishedReaders_;
  // Service thread only:
  std::map<int, Child> children_;
  std::atomic<int> tracked_{0};  // children_.size(), readable from any thread
  std::set<int> groups_;  // process groups of children, kept while any member may be left
  const cgroup::Place* cgroupPlace_ = nullptr;  // set by the first start that may use cgroups
  std::map<std::string, int> leftGroups_;  // job groups of reaped children, with their cgroup.events
  std::thread::id threadId_;
  ChildOutputReader outputs_{[this](int pid) { readerEnded(pid); }};
  Thread thread_;
};

ProcessService& service() {
  // Never destroyed: its thread must outlive every child.
  static ProcessService* s = new ProcessService();
  return *s;
}

}  // namespace

Error errProcessFinished() {
  return Error::make("os: process already finished", Error{}, std::make_shared<ProcessFinished>());
}
bool isProcessFinished(const Error& err) { return err.find<ProcessFinished>() != nullptr; }
bool isRunTimedOut(const Error& err) { return err.find<RunTimedOut>() != nullptr; }

Result<std::shared_ptr<Process>> startProcess(const ProcessSpec& spec) { return service().start(spec); }

int trackedChildren() { return service().tracked(); }

void useChildCgroups(bool use) { gUseCgroups.store(use); }

int selfPID() { return static_cast<int>(::getpid()); }

std::vector<ProcessEntry> processSnapshot() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    ProcessEntry e;
    if (readStat(static_cast<int>(pid), e)) out.push_back(e);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

Error killOwnDescendant(int pid) {
  if (pid <= 0) return errorf("process {} is not ours", pid);
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    int e = errno;
    if (e == ESRCH) return errProcessFinished();
    return Error::make(fmt::format("open process {}: {}", pid, errnoText(e)));
  }
  // The process is pinned by fd now; whatever /proc says about `pid` from here on is either it or,
  // if it has already gone, a newcomer that the signal below cannot reach anyway.
  const int self = selfPID();
  bool ours = false;
  int cur = pid;
  for (int depth = 0; depth < 4096; depth++) {
    ProcessEntry e;
    if (!readStat(cur, e) || e.ppid <= 0) break;
    if (e.ppid == self) {
      ours = true;
      break;
    }
    if (e.ppid == 1) break;
    cur = e.ppid;
  }
  Error err;
  if (!ours) {
    err = errorf("process {} is not ours", pid);
  } else if (pidfdKill(fd) < 0) {
    err = errno == ESRCH ? errProcessFinished() : Error::make(fmt::format("kill {}: {}", pid, errnoText(errno)));
  }
  ::close(fd);
  return err;
}

void killCapturedRun(Process& proc) {
  (void)proc.kill();
  if (const std::string group = proc.jobGroup(); !group.empty()) (void)cgroup::killAll(group);
  for (const auto& e : processSnapshot()) {
    if (e.pgid == proc.pid() && e.pid != proc.pid()) (void)killOwnDescendant(e.pid);
  }
}

}  // namespace orvane
