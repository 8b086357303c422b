/*
 * Runs as root to install a package the agent has staged. readInstallRequest reads and checks the
 * small JSON request in the agent's folder. takeStagedUpdate copies the named package and its .sig
 * file into a fresh folder of root's and checks the copy's SHA-256 and signature.
 * checkPackageFields asks dpkg-deb for the copy's Package and Version fields, and
 * stagedInstallMain runs these steps in that order before it runs dpkg -i on the copy. Files in
 * the agent's folder are opened through a descriptor of that folder without following links. Each
 * refusal or result goes to both the install log and stderr.
 */
#include "update/staged_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>

#include "config/version.h"
#include "platform/process.h"
#include "update/autoupdate.h"
#include "update/update_policy.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace orvane {

namespace {

// Subfolder of the work folder that holds root's copies; freshCopyFolder deletes and recreates it
// on each run.
constexpr const char* kCopyFolder = "staged";
// Upper bound on the dpkg install run.
constexpr Duration kDpkgLimit = std::chrono::minutes(30);
// Upper bound on the dpkg-deb field query.
constexpr Duration kQueryLimit = std::chrono::seconds(60);

// A descriptor closed when it goes out of scope.
struct StagedFd {
  // -1 means there is nothing to close; copying is deleted so that one descriptor is never closed
  // twice.
  int fd = -1;
  explicit StagedFd(int f) : fd(f) {}
  ~StagedFd() {
    if (fd >= 0) ::close(fd);
  }
  StagedFd(const StagedFd&) = delete;
  StagedFd& operator=(const StagedFd&) = delete;
};

// Pairs the action with the strerror text of an errno value the caller saved right after the
// failing call.
Error stagedSysError(std::string_view what, int err) { return errorf("{}: {}", what, std::strerror(err)); }

// Opens a file of the staged folder for reading: never through a link, never anything but a
// regular file of at most `limit` bytes (a FIFO put there does not hang the open).
Result<int> openStagedFile(int dir, const std::string& name, size_t limit) {
  // The name is resolved relative to the open folder descriptor. O_NOFOLLOW makes a final symlink
  // fail with ELOOP, and O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return errorf("no {} in the update folder", name);
    if (errno == ELOOP) return errorf("{} is a link, not a file", name);
    return stagedSysError("open " + name, errno);
  }
  struct stat st {};
  // fstat on the descriptor checks the very object that was opened, so renaming something over the
  // name afterwards cannot change the answer.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("{} is not a regular file", name);
  }
  // A size above limit is refused here; copyLimited still counts bytes, because the file can grow
  // after this check.
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return errorf("{} is larger than {} bytes", name, limit);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Copies at most `limit` bytes from `from` into a new file `to` (mode 0600).
Error copyLimited(int from, const std::filesystem::path& to, size_t limit) {
  // O_EXCL with O_NOFOLLOW fails if anything, a link included, already has this name, so the copy
  // is always a new file created here with mode 0600.
  StagedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return stagedSysError("create " + to.string(), errno);
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return stagedSysError("read the staged file", errno);
    if (n == 0) break;
    total += static_cast<size_t>(n);
    // The file may grow after its size was checked.
    if (total > limit) return errorf("the staged file grew beyond {} bytes", limit);
    // Loops because write may store fewer bytes than asked; a zero return counts as an error so
    // the loop cannot spin.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return stagedSysError("write " + to.string(), errno);
      off += w;
    }
  }
  // Flushes the copy to storage before success is reported; a failed fsync counts as a failed
  // write.
  if (::fsync(out.fd) != 0) return stagedSysError("write " + to.string(), errno);
  return {};
}

// The folder of the copies: root's alone, emptied of an earlier run's files.
Result<std::filesystem::path> freshCopyFolder(const std::filesystem::path& work) {
  const std::filesystem::path dir = work / kCopyFolder;
  std::error_code ec;
  // Removes an earlier run's copies first; a folder that does not exist is not an error here.
  std::filesystem::remove_all(dir, ec);
  if (ec) return errorf("cannot clear {}: {}", dir.string(), ec.message());
  // mkdir fails if the name has reappeared since the removal, so on success the folder was created
  // by this call with mode 0700.
  if (::mkdir(dir.c_str(), 0700) != 0) return stagedSysError("mkdir " + dir.string(), errno);
  struct stat st {};
  // lstat confirms a real directory, not a link, owned by the effective user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return errorf("{} is not a folder of this user", dir.string());
  }
  return dir;
}

// Only digits and dots that parseVersion also accepts, so "1.2.3" passes while "v1.2.3" or "
// 1.2.3" fail, and the version can go into a plain file name.
bool plainVersion(std::string_view v) {
  return !v.empty() && v.find_first_not_of("0123456789.") == std::string_view::npos && parseVersion(v).has_value();
}

// Exactly 64 hex digits in either case.
bool hexDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// One line of the install log and of the unit's journal.
void noteInstallLine(std::FILE* log, std::string_view line) {
  // The line goes to the log when one is open and always to stderr. Each is flushed so the line is
  // kept even if the process ends right after.
  if (log != nullptr) {
    fmt::print(log, "{}\n", line);
    std::fflush(log);
  }
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

}  // namespace

Result<installRequest> readInstallRequest(const std::filesystem::path& staged) {
  // Opens the folder itself without following a link; the request is then read through this
  // descriptor.
  StagedFd dir(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return errorf("update folder {}: {}", staged.string(), std::strerror(errno));
  auto fd = openStagedFile(dir.fd, kInstallRequestFile, kMaxInstallRequestBytes);
  if (!fd) return fd.error();
  StagedFd file(*fd);
  // One byte more than the limit: filling the buffer completely shows that the file outgrew the
  // limit after its size was checked.
  std::string text(kMaxInstallRequestBytes + 1, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return stagedSysError(std::string("read ") + kInstallRequestFile, errno);
    // Stops at end of file or when the buffer is full; a full buffer (limit + 1 bytes) trips the
    // size check below.
    if (n == 0 || (got += static_cast<size_t>(n)) == text.size()) break;
  }
  if (got > kMaxInstallRequestBytes) return errorf("{} is larger than {} bytes", kInstallRequestFile, kMaxInstallRequestBytes);
  text.resize(got);
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return errorf("{} is not a JSON object", kInstallRequestFile);
  installRequest req;
  // Missing or non-string fields become empty and are then refused by the checks that follow.
  req.id = getString(*doc, "request").value_or("");
  req.version = getString(*doc, "version").value_or("");
  req.sha256 = getString(*doc, "sha256").value_or("");
  const std::string name = getString(*doc, "package").value_or("");
  // The ID must be 1 to 64 lower-case hex digits; it is later put into the log mark.
  if (req.id.empty() || req.id.size() > 64 || req.id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return errorf("the request ID is not 1 to 64 lower-case hex digits");
  }
  if (!plainVersion(req.version)) return errorf("version {} is not X.Y.Z", quote(req.version));
  if (!hexDigest(req.sha256)) return errorf("sha256 is not 64 hex digits");
  // Only the file the version's package must be called: no other name, no path.
  if (name != installerFileName(req.version)) {
    return errorf("package {} is not {}", quote(name), quote(installerFileName(req.version)));
  }
  // name equals installerFileName of a checked version, so this path lies directly inside the
  // staged folder.
  req.package = staged / name;
  return req;
}

Result<takenUpdate> takeStagedUpdate(const stagedInstallPaths& paths, const installRequest& req) {
  const std::string name = req.package.filename().string();
  // Repeats the name and folder check, so this function holds it for any request it is given.
  if (req.package.parent_path() != paths.staged || name != installerFileName(req.version)) {
    return errorf("package {} is not a file of the update folder", req.package.string());
  }
  StagedFd dir(::open(paths.staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return errorf("update folder {}: {}", paths.staged.string(), std::strerror(errno));
  // The copy folder is cleared and made anew before anything is copied.
  auto copies = freshCopyFolder(paths.work);
  if (!copies) return copies.error();
  const std::filesystem::path pkg = *copies / name;
  const std::filesystem::path sig = *copies / (name + ".sig");

  // Gathers every check in one lambda, so that any failure leads to a single cleanup of the copy
  // folder below.
  auto check = [&]() -> Error {
    // Copies the package, then its signature from name + ".sig", each under its own size limit.
    for (const auto& [from, to, limit] : {std::tuple{name, pkg, kInstallerLimit},
                                          std::tuple{name + ".sig", sig, kMaxSignatureBytes}}) {
      auto fd = openStagedFile(dir.fd, from, limit);
      if (!fd) return fd.error();
      StagedFd in(*fd);
      if (Error err = copyLimited(in.fd, to, limit)) return err;
    }
    // From here on only the copies count: the agent's files may change as they like.
    auto held = openInstallerLocked(pkg);
    if (!held) return held.error();
    auto heldSig = openInstallerLocked(sig);
    if (!heldSig) return heldSig.error();
    auto digest = hashInstaller(**held);
    if (!digest) return digest.error();
    // The digest must match the request's sha256 before the signature is checked against the key
    // at paths.publicKey.
    if (!digestsEqual(*digest, req.sha256)) return errorf("sha256 mismatch (got {}, requested {})", *digest, req.sha256);
    return verifyPackageSignature(**held, **heldSig, paths.publicKey);
  };
  // On any refusal the whole copy folder is removed so no unchecked copy stays behind; an error
  // from the removal is ignored.
  if (Error err = check()) {
    std::error_code ec;
    std::filesystem::remove_all(*copies, ec);
    return err;
  }
  return takenUpdate{.package = pkg, .request = req};
}

Error checkPackageFields(const Context& ctx, const std::filesystem::path& deb, const std::string& version,
                         const std::string& installed) {
  // Asks dpkg-deb for two control fields of the copy; a failed run means the file is not a package
  // it can read.
  CapturedRun run = runCaptured(ctx, {"/usr/bin/dpkg-deb", "-f", deb.string(), "Package", "Version"}, kQueryLimit);
  if (run.err) return errorf("not a package dpkg can read ({})", trimSpace(run.output));
  std::string package, found;
  // Walks the output line by line; when no newline is left, the rest is the last line and rest
  // becomes empty.
  for (std::string_view rest = run.output; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Both prefixes are 9 characters long, hence substr(9). A field missing from the output stays
    // empty and fails the comparisons below.
    if (line.starts_with("Package: ")) package = std::string(trimSpace(line.substr(9)));
    if (line.starts_with("Version: ")) found = std::string(trimSpace(line.substr(9)));
  }
  if (package != kPackageName) return errorf("the package is {}, not {}", quote(package), kPackageName);
  if (found != version) return errorf("the package's version is {}, not the requested {}", quote(found), version);
  // An empty installed version skips this test. Otherwise 1.4.0 against 1.3.9 passes and 1.3.9
  // against 1.3.9 is refused.
  if (!installed.empty() && !versionNewer(version, installed)) {
    return errorf("version {} is not newer than the installed {}", version, installed);
  }
  return {};
}

int stagedInstallMain(const std::vector<std::string>& args) {
  stagedInstallPaths paths;
  for (size_t i = 0; i < args.size(); ++i) {
    // A flag is taken only when a value follows it; a flag without a value, or any other word,
    // prints usage and exits 2.
    const bool value = i + 1 < args.size();
    if (args[i] == "--staged" && value) {
      paths.staged = args[++i];
    } else if (args[i] == "--work" && value) {
      paths.work = args[++i];
    } else if (args[i] == "--public-key" && value) {
      paths.publicKey = args[++i];
    } else {
      fmt::print(stderr, "usage: orvane-feed-agent-update --staged DIR --work DIR [--public-key PEM]\n");
      return 2;
    }
  }
  // Both folders are required and must be absolute; the public key keeps its default unless one is
  // given.
  if (paths.staged.empty() || paths.work.empty() || !paths.staged.is_absolute() || !paths.work.is_absolute()) {
    fmt::print(stderr, "usage: orvane-feed-agent-update --staged DIR --work DIR [--public-key PEM]\n");
    return 2;
  }
  // Normalized before use, e.g. /srv/./up becomes /srv/up, so the package path built from it
  // passes takeStagedUpdate's parent check.
  paths.staged = paths.staged.lexically_normal();

  // The log keeps only the file name of kInstallLogPath and is placed in the work folder.
  const std::filesystem::path logPath = paths.work / std::filesystem::path(kInstallLogPath).filename();
  // The log is root's, in root's folder; the agent reads it.
  std::FILE* log = nullptr;
  // O_TRUNC starts a fresh log for each run; fchmod sets 0644 even when the umask narrowed the
  // create mode or the file already existed.
  if (int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644); fd >= 0) {
    ::fchmod(fd, 0644);
    // If fdopen fails, the descriptor is closed here; without a log, lines still go to stderr.
    log = ::fdopen(fd, "w");
    if (log == nullptr) ::close(fd);
  }
  if (log == nullptr) fmt::print(stderr, "cannot write {}: {}\n", logPath.string(), std::strerror(errno));
  // Closes the log on every return path; it holds a reference to the pointer, so it sees the value
  // assigned above.
  struct Closer {
    std::FILE*& f;
    ~Closer() {
      if (f != nullptr) std::fclose(f);
    }
  } closer{log};

  auto req = readInstallRequest(paths.staged);
  if (!req) {
    noteInstallLine(log, fmt::format("update refused: {}", req.error()));
    return 1;
  }
  // Marks where this request's part of the log starts, before any check that follows the read.
  noteInstallLine(log, installLogMark(req->id));
  const Context ctx = Context::background();
  auto taken = takeStagedUpdate(paths, *req);
  // refusal stays empty only when taking succeeded; only then are the package fields checked,
  // against an empty installed version if none is known.
  Error refusal = taken ? Error() : taken.error();
  if (!refusal) {
    auto installed = installedFeederVersion(ctx);
    refusal = checkPackageFields(ctx, taken->package, req->version, installed.valueOr(""));
  }
  if (refusal) {
    // The copy folder is removed here only when taking succeeded, because takeStagedUpdate cleans
    // up after its own refusals.
    if (taken) {
      std::error_code ec;
      std::filesystem::remove_all(taken->package.parent_path(), ec);
    }
    noteInstallLine(log, fmt::format("update refused: {}", refusal));
    return 1;
  }
  noteInstallLine(log, fmt::format("installing {} {} (sha256 {}, signature of the pinned key checked on root's copy)",
                        kPackageName, req->version, req->sha256));
  // Keeping the owner's edited configuration files is the only answer nobody is there to give.
  CapturedRun run = runCaptured(
      ctx, {"/usr/bin/dpkg", "--force-confdef", "--force-confold", "-i", taken->package.string()}, kDpkgLimit);
  int status = 0;
  // An error whose message reads "exit status N" with N from 0 to 255 gives dpkg's own status. Any
  // other error counts as 1, and its message is added to the output.
  if (run.err) {
    const std::string text = run.err.message();
    long long code = 1;
    if (text.starts_with("exit status ") && parseInt(text.substr(12), code) && code >= 0 && code <= 255) {
      status = static_cast<int>(code);
    } else {
      status = 1;
      run.output += "\n" + text;
    }
  }
  // dpkg's output goes only to the log file, with a newline added when it lacks one.
  if (log != nullptr) {
    std::fwrite(run.output.data(), 1, run.output.size(), log);
    if (!run.output.empty() && run.output.back() != '\n') std::fputc('\n', log);
  }
  noteInstallLine(log, fmt::format("dpkg exit status: {}", status));
  std::error_code ec;
  // The copy folder is removed whatever dpkg returned.
  std::filesystem::remove_all(taken->package.parent_path(), ec);
  // Any nonzero dpkg status maps to exit code 3.
  return status == 0 ? 0 : 3;
}

}  // namespace orvane
