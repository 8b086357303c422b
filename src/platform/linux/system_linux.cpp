#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system.h"

namespace orvane {

Error systemRandomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::make(std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

std::filesystem::path executablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe;
}

Error restrictFileToAdmins(const std::filesystem::path& path) {
  const std::string name = path.string();
  // Through a descriptor that refuses links: a link put in the file's place meanwhile must not give
  // its target to root.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errorf("{} (chmod 0600)", std::strerror(errno));
  // The owner stays: a root command saving the service's configuration must leave it readable to
  // the service (the state file writer gives it to the folder's owner).
  Error err;
  if (::fchmod(fd, 0600) != 0) err = errorf("{} (chmod 0600)", std::strerror(errno));
  ::close(fd);
  return err;
}

}  // namespace orvane
