// Another program on the station's ports: listens on the given local addresses under a process
// name of the caller's choosing, as other ADS-B software would, until it is ended.
//
//   orvane-emu-listen NAME tcp|udp ADDR:PORT [ADDR:PORT ...]
//
// ADDR is numeric ("127.0.0.1", "0.0.0.0", "::"; IPv6 may be bracketed). TCP connections are
// accepted and closed at once: the program speaks nothing the agent knows. "listening" on standard
// error once every socket is bound. Ends with its parent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "orvane-emu-listen: %s\n", what.c_str());
  std::exit(2);
}

int openSocket(const std::string& spec, bool udp) {
  const size_t colon = spec.rfind(':');
  if (colon == std::string::npos) die("no port in " + spec);
  std::string host = spec.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const int port = std::atoi(spec.c_str() + colon + 1);
  if (port <= 0 || port > 65535) die("bad port in " + spec);

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    die("bad address in " + spec);
  }
  const int fd = socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) die("bind " + spec + ": " + std::strerror(errno));
  if (!udp && listen(fd, 16) != 0) die("listen " + spec + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: orvane-emu-listen NAME tcp|udp ADDR:PORT [ADDR:PORT ...]");
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 0;
  if (prctl(PR_SET_NAME, argv[1]) != 0) die(std::string("prctl: ") + std::strerror(errno));
  const std::string kind = argv[2];
  if (kind != "tcp" && kind != "udp") die("tcp or udp, not " + kind);
  const bool udp = kind == "udp";
  std::vector<pollfd> fds;
  for (int i = 3; i < argc; ++i) fds.push_back(pollfd{openSocket(argv[i], udp), POLLIN, 0});
  std::fprintf(stderr, "listening\n");
  std::fflush(stderr);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die(std::string("poll: ") + std::strerror(errno));
    }
    for (pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      if (udp) {
        char buf[2048];
        (void)recv(p.fd, buf, sizeof buf, 0);
      } else if (const int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
        close(c);
      }
    }
  }
}
