// CPU cost of the Beast relay against socat relaying the same stream over loopback.
//
// A local source plays a Beast stream to whoever connects and a local sink drains it; in between
// runs either our forwarder (with a meter hook that scans every byte, as the signal meter does) or
// `socat -u` with the same 32 KiB buffer. Our side is measured as the forwarder thread's CPU time,
// socat's as the child's user + system time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "feed/forward.h"
#include "util/context.h"
#include "util/log.h"
#include "util/thread.h"

extern char** environ;

namespace orvane {
namespace {

constexpr size_t kStreamBytes = size_t{256} << 20;
constexpr int kRounds = 3;

// A Beast-looking block: Mode S long frames with escaped bytes, repeated to fill the stream.
std::string beastBlock() {
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < (1 << 20)) {
    out += "\x1a\x33";
    for (int i = 0; i < 21; ++i) {
      char c = static_cast<char>(rng() & 0xff);
      out.push_back(c);
      if (c == '\x1a') out.push_back(c);
    }
  }
  return out;
}

int listenAny(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Accepts one client and sends it `total` bytes of the block, then closes.
void serveSource(int lfd, const std::string& block, size_t total) {
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(block.size(), total - sent);
    ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  ::close(fd);
}

// Accepts one client and reads until it closes or `want` bytes arrived; returns the count.
size_t drainSink(int lfd, size_t want) {
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

double threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Run {
  double cpu = 0, wall = 0;
  size_t bytes = 0;
};

Run runOurs(const std::string& block) {
  uint16_t srcPort = 0, sinkPort = 0;
  int src = listenAny(&srcPort), sink = listenAny(&sinkPort);
  std::thread source([&] { serveSource(src, block, kStreamBytes); });
  std::atomic<size_t> got{0};
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread drain([&, c = cancel] {
    got = drainSink(sink, kStreamBytes);
    c();
  });
  std::atomic<size_t> escapes{0};
  BeastSink meter{.disrupted = {}, .feed = [&](std::span<const std::uint8_t> s) {
                    escapes.fetch_add(static_cast<size_t>(std::count(s.begin(), s.end(), std::uint8_t{0x1a})),
                                      std::memory_order_relaxed);
                  }};
  double cpu = 0;
  const auto t0 = std::chrono::steady_clock::now();
  {
    Thread fwd("relay", ctx, [&](const Context& c) {
      const double c0 = threadCpu();
      (void)runForward(c, nullptr, "127.0.0.1:" + std::to_string(srcPort), "127.0.0.1:" + std::to_string(sinkPort), 10s,
                       1s, {}, meter, nullptr, ForwardOptions{.transport = newFeedTransport("")});
      cpu = threadCpu() - c0;
    });
    drain.join();
    fwd.join();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  source.join();
  ::close(src);
  ::close(sink);
  return {cpu, wall, got.load()};
}

Run runSocat(const std::string& block) {
  uint16_t srcPort = 0, sinkPort = 0;
  int src = listenAny(&srcPort), sink = listenAny(&sinkPort);
  std::thread source([&] { serveSource(src, block, kStreamBytes); });
  size_t got = 0;
  std::thread drain([&] { got = drainSink(sink, kStreamBytes); });
  const std::string from = "TCP:127.0.0.1:" + std::to_string(srcPort);
  const std::string to = "TCP:127.0.0.1:" + std::to_string(sinkPort);
  std::vector<std::string> args{"socat", "-u", "-b32768", from, to};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "relay_bench: socat not found (scripts/setup installs it)\n");
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  drain.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  source.join();
  ::close(src);
  ::close(sink);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return {cpu, wall, got};
}

}  // namespace
}  // namespace orvane

int main() {
  using namespace orvane;
  const std::string block = beastBlock();
  double ours = 0, socat = 0;
  for (int i = 0; i < kRounds; ++i) {
    const Run a = runOurs(block);
    const Run b = runSocat(block);
    if (a.bytes != kStreamBytes || b.bytes != kStreamBytes) {
      std::fprintf(stderr, "relay_bench: short relay (ours %zu, socat %zu of %zu bytes)\n", a.bytes, b.bytes,
                   kStreamBytes);
      return 1;
    }
    std::printf("round %d: ours %.3f s cpu / %.3f s wall, socat %.3f s cpu / %.3f s wall (%zu MiB)\n", i + 1, a.cpu,
                a.wall, b.cpu, b.wall, kStreamBytes >> 20);
    ours += a.cpu;
    socat += b.cpu;
  }
  std::printf("relay_cpu_seconds: %.3f\n", ours);
  std::printf("socat_cpu_seconds: %.3f\n", socat);
  std::printf("relay_cpu_ratio_vs_socat: %.3f\n", socat > 0 ? ours / socat : 0.0);
  return 0;
}
