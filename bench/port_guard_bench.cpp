// What the port guard's periodic pass costs on a machine with many processes. Naming the process
// behind a listening socket means reading the open files of processes (/proc/<pid>/fd), and a
// station's computer may run thousands of them. The pass asks only about the decoder's ports and
// looks at the agent and its decoders first, so with no foreign listener on those ports it reads
// no other process at all; the whole walk is what it costs to find a foreign one.
//
// The bench starts 2000 idle processes of its own (forked, paused), a stand-in decoder that listens
// on two loopback ports, and, for the last figure, a stand-in foreign program that listens on a
// third. Times are the CPU time of the calling thread, averaged over the passes.
//
// Prints, after the details:
//   portguard_procs: <processes on the machine during the run>
//   portguard_pass_ms: <one periodic pass of the guard (PortGuard::checkAll), no foreign listener>
//   portguard_full_table_ms: <all listeners of the machine with their holders, the walk of every process>
//   portguard_foreign_ms: <a check that finds a foreign listener on a decoder's port>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "decoders/port_guard.h"
#include "platform/listeners.h"
#include "util/clock.h"

namespace {

constexpr int kIdleProcesses = 2000;

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void idle() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) pause();
}

// A listening loopback TCP socket and its port.
std::pair<int, int> listenLoopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return {fd, ntohs(a.sin_port)};
}

// A child that holds `fds` (and closes nothing else of ours it needs) and idles; its pid.
pid_t holder(const std::vector<int>& fds) {
  const pid_t pid = fork();
  if (pid == 0) idle();
  for (int fd : fds) close(fd);
  return pid;
}

template <class F>
double averageMs(int passes, F pass) {
  const double t0 = threadCpuMs();
  for (int i = 0; i < passes; ++i) pass();
  return (threadCpuMs() - t0) / passes;
}

}  // namespace

int main() {
  std::vector<pid_t> children;
  for (int i = 0; i < kIdleProcesses; ++i) {
    const pid_t pid = fork();
    if (pid == 0) idle();
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    children.push_back(pid);
  }
  const auto [beastFd, beast] = listenLoopback();
  const auto [sbsFd, sbs] = listenLoopback();
  const pid_t decoder = holder({beastFd, sbsFd});
  children.push_back(decoder);
  const auto [foreignFd, foreign] = listenLoopback();
  const pid_t other = holder({foreignFd});
  children.push_back(other);

  int procs = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) ++procs;
  }

  orvane::ManualClock clock;
  orvane::PortGuardEnv env = orvane::systemPortGuardEnv("/");
  env.clock = &clock;
  int nudges = 0;  // move requests: none is right, the decoder's ports are its own
  env.nudge = [&nudges] { ++nudges; };
  orvane::PortGuard guard(env);
  guard.decoderStarted("1-1", "adsb", decoder, {beast, sbs});
  clock.advance(std::chrono::seconds(5));
  guard.settle();
  const double pass = averageMs(20, [&] {
    clock.advance(std::chrono::seconds(30));
    guard.checkAll();
  });
  const double full = averageMs(5, [] { (void)orvane::tcpListeners("/"); });
  const double found = averageMs(5, [&] {
    orvane::ListenerQuery q;
    q.ports = {foreign};
    q.firstLook = {static_cast<int>(getpid()), decoder};
    auto l = orvane::tcpListeners("/", q);
    if (!l.ok() || l->empty() || l->front().PID != other) std::fprintf(stderr, "foreign listener not found\n");
  });
  const bool clash = nudges != 0;

  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);

  std::printf("%d processes; decoder pid %d on %d/%d, foreign pid %d on %d; a clash was %s\n", procs, decoder, beast,
              sbs, other, foreign, clash ? "found (wrong)" : "not found (right)");
  std::printf("portguard_procs: %d\n", procs);
  std::printf("portguard_pass_ms: %.3f\n", pass);
  std::printf("portguard_full_table_ms: %.2f\n", full);
  std::printf("portguard_foreign_ms: %.2f\n", found);
  return 0;
}
