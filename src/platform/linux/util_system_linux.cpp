// The system side of util/ on Linux (util/system.h).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/system.h"

namespace orvane::sys {

namespace {

std::string strerrorText(int err) { return std::strerror(err); }

Error utilSysError(std::string_view step, const std::string& name, int err) {
  return errorf("{} {}: {}", step, name, strerrorText(err));
}

std::atomic<std::uint64_t>& flushCount() {
  static auto* n = new std::atomic<std::uint64_t>(0);
  return *n;
}

int countedSync(int fd) {
  flushCount().fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

// Flushes a folder's entries (the rename) to disk. Filesystems that cannot sync a folder say EINVAL;
// there is nothing more to do on those.
Error syncFolder(const std::filesystem::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return utilSysError("open", name, errno);
  Error err;
  if (countedSync(fd) != 0 && errno != EINVAL) err = utilSysError("sync", name, errno);
  ::close(fd);
  return err;
}

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make(strerrorText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates `name` as a new file, never opening anything that is already there: a leftover temporary
// file or a link planted at its name is unlinked (the link itself, not its target) and the create is
// tried again. A folder in the way is left alone. The descriptor, or minus the errno.
int openFreshFile(const std::string& name, mode_t mode) {
  constexpr int kFlags = O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(name.c_str(), kFlags, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return -errno;  // EISDIR: a folder in the way
  }
  return -EEXIST;
}

}  // namespace

void nameThisThread(const std::string& name) {
  // The system keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool localTime(std::time_t t, std::tm& out, long& utcOffset) {
  if (localtime_r(&t, &out) == nullptr) return false;
  utcOffset = out.tm_gmtoff;
  return true;
}

void writeStandardError(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::string> readRegularFile(const std::filesystem::path& path, size_t maxBytes, bool refuseLinks) {
  const std::string name = path.string();
  // Non-blocking: a named pipe in place of the file must not hold us until a writer comes.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (refuseLinks ? O_NOFOLLOW : 0);
  int fd = ::open(name.c_str(), flags);
  if (fd < 0 && errno == ELOOP && refuseLinks) return errorf("read {}: a link, not a file", name);
  if (fd < 0) return errorf("open {}: {}", name, strerrorText(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return errorf("stat {}: {}", name, strerrorText(errno));
  if (S_ISDIR(st.st_mode)) return errorf("read {}: {}", name, strerrorText(EISDIR));
  // Devices (/dev/zero behind a link) and pipes never end or block; only regular files are read.
  if (!S_ISREG(st.st_mode)) return errorf("read {}: not a regular file", name);
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return errorf("read {}: file is larger than {} bytes", name, maxBytes);
  }

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("read {}: {}", name, strerrorText(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read, so the limit is checked on what was read, not on its size.
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      return errorf("read {}: file is larger than {} bytes", name, maxBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool nothingAt(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string fileIdentity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Error makeFolders(const std::filesystem::path& dir) {
  constexpr mode_t kMode = 0755;
  if (dir.empty()) return {};
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    const std::string name = prefix.string();
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return utilSysError("mkdir", dir.string(), ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return utilSysError("mkdir", name, errno);
    if (::mkdir(name.c_str(), kMode) != 0) {
      // Someone else may have made it in the meantime.
      if (errno == EEXIST && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return utilSysError("mkdir", name, errno);
    }
    // mkdir's mode is cut by the umask; the folder's permissions must not depend on it.
    if (::chmod(name.c_str(), kMode) != 0) return utilSysError("chmod", name, errno);
  }
  return {};
}

Error replaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode, Flush flush) {
  const std::filesystem::path parent = path.parent_path();
  const std::string name = path.string();
  const std::string tmp = name + ".tmp";
  const bool durable = flush == Flush::toDisk;
  // unlink, not remove: a directory in the way of the temporary file is not ours to delete.
  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };

  int fd = openFreshFile(tmp, static_cast<mode_t>(mode));
  if (fd < 0) {
    // Nothing of ours was made: whatever is in the way (a folder, a file we may not remove) stays.
    return utilSysError("open", tmp, -fd);
  }
  // open's mode is cut by the umask and ignored for a leftover file; set it exactly.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    ::close(fd);
    return fail(utilSysError("chmod", tmp, e));
  }
  // A root command (the owner's sudo) saves as the folder's owner would: the file belongs to the
  // owner of its folder, so the service that owns the data folder can always read what root wrote.
  if (::geteuid() == 0) {
    struct stat folder {};
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) == 0 && ::fchown(fd, folder.st_uid, folder.st_gid) != 0) {
      int e = errno;
      ::close(fd);
      return fail(utilSysError("chown", tmp, e));
    }
  }
  if (Error err = writeAll(fd, bytes)) {
    ::close(fd);
    return fail(errorf("write {}: {}", tmp, err));
  }
  if (durable && countedSync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(utilSysError("sync", tmp, e));
  }
  if (::close(fd) != 0) return fail(utilSysError("close", tmp, errno));
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    int e = errno;
    return fail(errorf("rename {} {}: {}", tmp, name, strerrorText(e)));
  }
  return durable ? syncFolder(parent) : Error{};
}

std::uint64_t diskFlushes() { return flushCount().load(std::memory_order_relaxed); }

}  // namespace orvane::sys
