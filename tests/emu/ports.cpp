/*
 * Finds loopback ports for tests by letting the kernel pick one and closing it again, and connects
 * to a loopback server with retries until a deadline. freePort only reports a port that was free
 * when it asked, so another process may take it before the test binds it. connectLoopback covers a
 * server that has not started listening yet.
 */
#include "emu/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

namespace orvane::emu {

std::uint16_t freePort(int type) {
  // SOCK_CLOEXEC keeps the probe socket out of any child process a test starts meanwhile.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still zero, so bind makes the kernel assign an unused port; getsockname then
  // reads back which one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    // Zero signals failure, whether from socket, bind or getsockname; a real port is never zero.
    return 0;
  }
  ::close(fd);
  // The socket is already closed, so the port is free again; ntohs turns network order back into
  // host order.
  return ntohs(sa.sin_port);
}

int connectLoopback(std::uint16_t port, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A new socket on every try; a failed one is closed before the pause.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect while the server is still starting falls through to the retry.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    if (fd >= 0) ::close(fd);
    // The deadline is checked only after an attempt, so even a zero limit makes one try.
    if (std::chrono::steady_clock::now() >= end) return -1;
    // With a limit of one second this gives roughly fifty attempts.
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace orvane::emu
