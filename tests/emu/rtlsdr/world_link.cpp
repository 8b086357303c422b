#include "world_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysfs_usb.h"

namespace orvane_emu {
namespace {

// A reset replugs the device and may wait for a busy holder to be restarted; claims are quick.
constexpr int kAnswerWaitMs = 10000;

// Connects to the world; -1 with errno set when there is none.
int connectWorld() {
  const std::string path = worldSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Sends one request line and reads the answer line; false when the world did not answer.
bool ask(int fd, const std::string& request, std::string& answer) {
  const std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  answer.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kAnswerWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    answer.push_back(c);
  }
}

}  // namespace

std::string worldSocketPath() { return stateRoot() + "/world.sock"; }

InterfaceClaim::Result InterfaceClaim::claim(const std::string& device) {
  release();
  const int fd = connectWorld();
  if (fd < 0) return errno == ENOENT || errno == ECONNREFUSED ? Result::NoWorld : Result::Failed;
  std::string answer;
  if (!ask(fd, "claim " + device, answer) || answer != "ok") {
    ::close(fd);
    if (answer == "error busy") return Result::Busy;
    if (answer == "error no device") return Result::NoDevice;
    return Result::Failed;
  }
  fd_ = fd;
  device_ = device;
  return Result::Claimed;
}

void InterfaceClaim::release() {
  if (fd_ < 0) return;
  std::string answer;
  (void)ask(fd_, "release " + device_, answer);  // closing alone would end it too, only later
  ::close(fd_);
  fd_ = -1;
}

bool resetDevice(const std::string& device, std::string& error) {
  const int fd = connectWorld();
  if (fd < 0) {
    error = std::string("no world to reset it: ") + std::strerror(errno);
    return false;
  }
  std::string answer;
  const bool answered = ask(fd, "reset " + device, answer);
  ::close(fd);
  if (!answered) {
    error = "the world did not answer";
    return false;
  }
  if (answer != "ok") {
    error = answer;
    return false;
  }
  return true;
}

}  // namespace orvane_emu
