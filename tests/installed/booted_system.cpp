/*
 * Boots and drives a systemd-nspawn container for tests, and runs host programs with captured
 * output. The constructor mounts an overlay of the tree at root and calls boot, which moves the
 * test into fresh cgroups, forks nspawn, finds the container's systemd as leader_ and waits until
 * the system is running. enter runs commands in leader_'s namespaces through nsenter and
 * runProgram; run and sh wrap them in systemd-run. powerOff ends nspawn in escalating steps, then
 * endCgroup moves the test back to home_ and deletes this boot's groups.
 */
#include "installed/booted_system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "emu/emu_dirs.h"
#include "emu/wait.h"

namespace orvane::installed {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The process's exit as a code: its exit status, or 128 + the signal that ended it.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives
  // -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for a child's exit for at most `limit`; its code, or nothing.
std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> code;
  emu::eventually(
      [&] {
        int status = 0;
        // Polls without blocking every 20 ms; ECHILD (no such child to wait for) also ends the
        // wait but leaves code empty.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) code = exitCodeOf(status);
        return r == pid || (r < 0 && errno == ECHILD);
      },
      limit, 20ms);
  return code;
}

[[noreturn]] void execOrDie(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Only returns on failure; 127 then tells the parent the program could not be started.
  execvp(args[0], args.data());
  _exit(127);
}

// The cgroup folders of this process, one per hierarchy that groups processes (the unified one
// and, on a hybrid host, systemd's named one), as paths under /sys/fs/cgroup.
std::vector<fs::path> ownCgroups() {
  std::vector<fs::path> out;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  const bool pureUnified = fs::exists("/sys/fs/cgroup/cgroup.procs");
  while (std::getline(in, line)) {
    // Each line is ID:controllers:path, and the path may itself contain colons, so only the first
    // two colons split the line.
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    fs::path mount;
    // An empty controller list is the unified hierarchy, mounted at /sys/fs/cgroup on a pure
    // cgroup v2 host and under unified/ on a hybrid one.
    if (controllers.empty()) {
      mount = pureUnified ? fs::path("/sys/fs/cgroup") : fs::path("/sys/fs/cgroup/unified");
    } else if (controllers == "name=systemd") {
      mount = "/sys/fs/cgroup/systemd";
    } else {
      continue;
    }
    // A hierarchy not mounted where expected is skipped. Example: 0::/user.slice/x on a pure v2
    // host gives /sys/fs/cgroup/user.slice/x.
    if (fs::exists(mount / "cgroup.procs")) out.push_back(mount / fs::path(path).relative_path());
  }
  return out;
}

void moveSelfTo(const fs::path& group) {
  // Writing a PID into cgroup.procs moves that process; a rejected write only shows in the stream
  // state after close flushes it.
  std::ofstream procs(group / "cgroup.procs");
  procs << getpid() << "\n";
  procs.close();
  if (!procs) throw std::runtime_error("cannot move the test into " + group.string());
}

void removeGroupTree(const fs::path& group) {
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (const auto& e : fs::recursive_directory_iterator(group, ec))
    if (e.is_directory(ec)) dirs.push_back(e.path());
  // Deepest folders first, since rmdir fails on a cgroup that still has child groups; errors are
  // ignored.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) rmdir(it->c_str());
  rmdir(group.c_str());
}

}  // namespace

Outcome runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; dup2 onto 0-2 clears the flag on the
  // copies it needs.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(sysError("pipe"));
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error(sysError("pipe"));
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(sysError("fork"));
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execOrDie(argv);
  }
  // The parent closes its write ends so that reads see end of file once the child and its
  // descendants close theirs.
  close(out[1]);
  close(err[1]);
  Outcome r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Waits at most a second per round so the deadline is rechecked; EINTR just starts another
    // round.
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  // Reaps the child even after SIGKILL, retrying on signals, so no zombie is left.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = killed ? -1 : exitCodeOf(status);
  if (killed) r.err += "\n(killed after " + std::to_string(limit.count()) + " ms)";
  return r;
}

BootedSystem::BootedSystem(Options opts) : opts_(std::move(opts)) {
  if (geteuid() != 0) throw std::runtime_error("booting a system needs root");
  // The overlay's upper and work folders sit beside root; upper keeps the changes for a later boot
  // of the same root.
  const fs::path upper = opts_.root.string() + ".upper", work = opts_.root.string() + ".work";
  for (const fs::path& d : {opts_.root, upper, work}) fs::create_directories(d);
  const std::string data = "lowerdir=" + opts_.tree.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
  if (mount("overlay", opts_.root.c_str(), "overlay", 0, data.c_str()) != 0)
    throw std::runtime_error(sysError("overlay on " + opts_.root.string()));
  mounted_ = true;
  boot();
}

BootedSystem::~BootedSystem() {
  if (running()) powerOff();
  if (mounted_) umount2(opts_.root.c_str(), MNT_DETACH);
}

void BootedSystem::boot() {
  if (running()) throw std::runtime_error("the system is already running");
  ++boots_;
  // A cgroup of its own for this boot: nspawn (--keep-unit) makes its payload/ and supervisor/
  // groups below the caller's.
  home_ = ownCgroups();
  cgroups_.clear();
  // One group per hierarchy, named by machine and boot count, e.g. installed-m-2 for the second
  // boot; the test moves in so that nspawn, its child, starts there.
  for (const fs::path& h : home_) {
    const fs::path g = h / ("installed-" + opts_.machine + "-" + std::to_string(boots_));
    fs::create_directories(g);
    cgroups_.push_back(g);
    moveSelfTo(g);
  }

  std::vector<std::string> argv = {"systemd-nspawn", "--quiet", "-D", opts_.root.string(), "-b", "--register=no",
                                   "--keep-unit", "--machine=" + opts_.machine};
  for (const auto& [host, in] : opts_.binds) argv.push_back("--bind=" + host.string() + ":" + in.string());
  for (const auto& [host, in] : opts_.readOnlyBinds) argv.push_back("--bind-ro=" + host.string() + ":" + in.string());
  const fs::path consoleLog = opts_.root.string() + ".console-" + std::to_string(boots_);
  // Console output goes to one file per boot, which console() reads back by the same name.
  const int log = open(consoleLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error(sysError("open " + consoleLog.string()));
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(sysError("fork"));
  if (pid == 0) {
    // A test that dies takes its system down: SIGTERM asks nspawn for a poweroff.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    execOrDie(argv);
  }
  close(log);
  nspawn_ = pid;
  leader_ = -1;
  const bool started = emu::eventually(
      [&] {
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        // nspawn's first child is a helper that forks the system's process 1 and ends; the child
        // that counts has exec'd systemd.
        for (pid_t child = -1; children >> child;) {
          std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
          std::string name;
          if (std::getline(comm, name) && name == "systemd") leader_ = child;
        }
        int status = 0;
        // Stops early if nspawn itself has exited, which the check below turns into a failure
        // carrying the console text.
        return leader_ > 0 || waitpid(pid, &status, WNOHANG) == pid;
      },
      60s, 10ms);
  if (!started || leader_ <= 0) {
    const std::string text = console();
    powerOff();
    throw std::runtime_error("the system did not start:\n" + text);
  }
  waitUntilRunning();
}

void BootedSystem::waitUntilRunning() {
  std::string state;
  // The manager's bus comes up a moment after process 1: until then systemctl cannot ask at all.
  const bool up = emu::eventually(
      [&] {
        Outcome r = enter({"systemctl", "is-system-running", "--wait"}, 60s);
        state = r.out + r.err;
        // The --wait call blocks until the boot ends; running and degraded are final states, so
        // any other answer retries until 120 s have passed.
        return state.starts_with("running") || state.starts_with("degraded");
      },
      120s, 50ms);
  if (!up) throw std::runtime_error("the system did not finish booting: " + state + "\n" + console());
  if (state.starts_with("degraded"))
    throw std::runtime_error("the system booted degraded:\n" + enter({"systemctl", "--failed", "--no-pager"}).out);
}

bool BootedSystem::powerOff() {
  if (!running()) return true;
  bool clean = false;
  // Asks systemd for a clean poweroff first; with no leader it goes straight to waiting on nspawn.
  if (leader_ > 0) enter({"systemctl", "poweroff"}, 20s);
  if (reapWithin(nspawn_, 60s)) {
    clean = true;
  } else {
    kill(nspawn_, SIGTERM);
    if (!reapWithin(nspawn_, 20s)) {
      kill(nspawn_, SIGKILL);
      reapWithin(nspawn_, 20s);
    }
  }
  nspawn_ = -1;
  leader_ = -1;
  // Only after nspawn has ended, since its processes live in these groups.
  endCgroup();
  return clean;
}

void BootedSystem::endCgroup() {
  for (const fs::path& h : home_) {
    try {
      // A failed move back is ignored so that cleanup goes on for the other hierarchies.
      moveSelfTo(h);
    } catch (const std::exception&) {
    }
  }
  for (const fs::path& g : cgroups_) removeGroupTree(g);
  cgroups_.clear();
}

Outcome BootedSystem::enter(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (leader_ <= 0) return Outcome{-1, "", "the system is not running"};
  // -a enters all of leader_'s namespaces; -- stops nsenter from reading further options.
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(leader_), "-a", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return runProgram(full, limit);
}

Outcome BootedSystem::run(const std::vector<std::string>& argv, const As& as) {
  // --wait and --pipe run the transient unit to its end with its output on this command's pipes;
  // --collect unloads the unit even when it fails.
  std::vector<std::string> full = {"systemd-run", "--wait", "--pipe", "--quiet", "--collect", "--service-type=exec"};
  if (!as.user.empty()) full.push_back("--uid=" + as.user);
  for (const std::string& e : as.env) full.push_back("--setenv=" + e);
  full.push_back("--");
  full.insert(full.end(), argv.begin(), argv.end());
  return enter(full, as.limit);
}

Outcome BootedSystem::sh(const std::string& script, std::chrono::milliseconds limit) {
  return run({"/bin/sh", "-c", script}, As{.user = "", .env = {}, .limit = limit});
}

fs::path BootedSystem::hostPath(const fs::path& inSystem) const { return opts_.root / inSystem.relative_path(); }

std::string BootedSystem::journal(const std::string& unit) {
  return enter({"journalctl", "-u", unit, "-o", "cat", "--no-pager"}).out;
}

std::string BootedSystem::console() const {
  return emu::readText(opts_.root.string() + ".console-" + std::to_string(boots_));
}

}  // namespace orvane::installed
