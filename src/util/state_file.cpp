#include "util/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "util/log.h"

namespace orvane {

namespace {

Error sysError(std::string_view step, const std::string& name, int err) {
  return errorf("{} {}: {}", step, name, std::strerror(err));
}

std::atomic<std::uint64_t>& syncCount() {
  static auto* n = new std::atomic<std::uint64_t>(0);
  return *n;
}

int countedSync(int fd) {
  syncCount().fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd);
}

// Flushes a folder's entries (the rename) to disk. Filesystems that cannot sync a folder say EINVAL;
// there is nothing more to do on those.
Error syncFolder(const std::filesystem::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", name, errno);
  Error err;
  if (countedSync(fd) != 0 && errno != EINVAL) err = sysError("sync", name, errno);
  ::close(fd);
  return err;
}

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make(std::strerror(errno));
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

// Which (file, cause) pairs have been logged, so a failure that repeats with every save or read is
// told once. A success forgets the file's entries.
class ReportedOnce {
 public:
  bool first(const std::string& file, const std::string& cause) {
    std::lock_guard lk(mu_);
    return seen_[file].insert(cause).second;
  }
  void forget(const std::string& file) {
    std::lock_guard lk(mu_);
    seen_.erase(file);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> seen_;
};

// One lock per state file: two tasks saving the same file at once would share its temporary name,
// and one could rename the other's half-written file into place (and fail its own rename). Saves of
// one file in this process wait for each other; readers need no lock, the rename is atomic.
std::mutex& saveLockFor(const std::filesystem::path& path) {
  static auto* mu = new std::mutex();
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lk(*mu);
  auto& slot = (*locks)[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

ReportedOnce& savesReported() {
  static auto* r = new ReportedOnce();
  return *r;
}
ReportedOnce& readsReported() {
  static auto* r = new ReportedOnce();
  return *r;
}

}  // namespace

std::optional<std::string> readStateFile(const std::filesystem::path& path, size_t maxBytes) {
  const std::string name = path.string();
  auto text = readFileLimited(path, maxBytes, FileLinks::refuse);
  if (text.ok()) {
    readsReported().forget(name);
    return std::move(*text);
  }
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;  // no state
  const std::string why = text.error().message();
  if (readsReported().first(name, why)) logf("state file: ignoring {}: {}", name, why);
  return std::nullopt;
}

void reportStateFileSave(const std::filesystem::path& path, const Error& err) {
  const std::string name = path.string();
  if (!err) {
    savesReported().forget(name);
    return;
  }
  const std::string why = err.message();
  if (savesReported().first(name, why)) logf("state file: cannot save {}: {}", name, why);
}

Error ensureFolder(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    const std::string name = prefix.string();
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return sysError("mkdir", dir.string(), ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return sysError("mkdir", name, errno);
    if (::mkdir(name.c_str(), kFolderMode) != 0) {
      // Someone else may have made it in the meantime.
      if (errno == EEXIST && ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return sysError("mkdir", name, errno);
    }
    // mkdir's mode is cut by the umask; the folder's permissions must not depend on it.
    if (::chmod(name.c_str(), kFolderMode) != 0) return sysError("chmod", name, errno);
  }
  return {};
}

namespace {

Error replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool durable) {
  const std::filesystem::path parent = path.parent_path();
  if (Error err = ensureFolder(parent)) return err;

  const std::string name = path.string();
  const std::string tmp = name + ".tmp";
  std::lock_guard saving(saveLockFor(path));
  // unlink, not remove: a directory in the way of the temporary file is not ours to delete.
  auto fail = [&](Error err) {
    ::unlink(tmp.c_str());
    return err;
  };

  int fd = openFreshFile(tmp, mode);
  if (fd < 0) {
    // Nothing of ours was made: whatever is in the way (a folder, a file we may not remove) stays.
    return sysError("open", tmp, -fd);
  }
  // open's mode is cut by the umask and ignored for a leftover file; set it exactly.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("chmod", tmp, e));
  }
  // A root command (the owner's sudo) saves as the folder's owner would: the file belongs to the
  // owner of its folder, so the service that owns the data folder can always read what root wrote.
  if (::geteuid() == 0) {
    struct stat folder {};
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) == 0 && ::fchown(fd, folder.st_uid, folder.st_gid) != 0) {
      int e = errno;
      ::close(fd);
      return fail(sysError("chown", tmp, e));
    }
  }
  if (Error err = writeAll(fd, bytes)) {
    ::close(fd);
    return fail(errorf("write {}: {}", tmp, err));
  }
  if (durable && countedSync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysError("sync", tmp, e));
  }
  if (::close(fd) != 0) return fail(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    int e = errno;
    return fail(errorf("rename {} {}: {}", tmp, name, std::strerror(e)));
  }
  return durable ? syncFolder(parent) : Error{};
}

}  // namespace

Error writeStateFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return replaceFile(path, bytes, mode, true);
}

Error writeStatusFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return replaceFile(path, bytes, mode, false);
}

std::uint64_t stateFileSyncs() { return syncCount().load(std::memory_order_relaxed); }

Error writeJsonStateFile(const std::filesystem::path& path, const OrderedJson& doc, mode_t mode, int indent) {
  return writeStateFile(path, dumpJson(doc, indent) + "\n", mode);
}

Error writeJsonStateFile(const std::filesystem::path& path, const Json& doc, mode_t mode, int indent) {
  return writeStateFile(path, dumpJson(doc, indent) + "\n", mode);
}

}  // namespace orvane
