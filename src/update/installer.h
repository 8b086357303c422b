#pragma once
// The station side of an update: holding the downloaded package open while it is checked and
// installed, checking its signature against the project's public key, asking dpkg which version
// is installed, keeping the update folder private, and running dpkg as root in a transient
// systemd unit of its own so that the install survives this agent being stopped and replaced.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace orvane {

// The project's update-signing public key (PEM), installed by the package itself.
inline constexpr const char* kUpdatePublicKeyPath = "/usr/share/orvane-feed-agent/update-signing-key.pem";
// Who signs the packages, for the owner-facing texts.
inline constexpr const char* kUpdatePublisher = "Talmery Services LLC";
// The Debian package and the transient unit that installs it.
inline constexpr const char* kPackageName = "orvane-feed-agent";
inline constexpr const char* kInstallUnit = "orvane-feed-agent-update";
// Largest signature file read.
inline constexpr size_t kMaxSignatureBytes = 4096;

// A file opened without following a symbolic link and held open. Everything after the open (hash,
// signature, the install itself) goes through the open file, never through the path again, so a
// file swapped in at the path afterwards is never read.
class lockedInstaller {
 public:
  lockedInstaller(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~lockedInstaller();
  lockedInstaller(const lockedInstaller&) = delete;
  lockedInstaller& operator=(const lockedInstaller&) = delete;

  void Close();
  const std::filesystem::path& Path() const { return path_; }
  // Reads up to n bytes at the current offset; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  Error Rewind();
  // The open file as another process reaches it ("/proc/<our pid>/fd/<n>").
  std::string heldPath() const;
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// Refuses a symbolic link, a folder or anything else that is not a regular file with
// "installer path is not a regular file".
Result<std::unique_ptr<lockedInstaller>> openInstallerLocked(const std::filesystem::path& path);

// SHA-256 of the whole file as lower-case hex, read from the start.
Result<std::string> hashInstaller(lockedInstaller& f);
// Constant-time comparison of two hex digests (case ignored).
bool digestsEqual(std::string_view a, std::string_view b);

// A package whose signature does not verify; its message is "no trusted package signature (why)".
struct trustError final : ErrorDetail {
  std::string Reason;
};
Error makeTrustError(std::string reason);
const trustError* asTrustError(const Error& err);

// Checks the detached Ed25519 signature (the 64 raw bytes of the signature file) over the whole
// held package against the public key file.
Error verifyPackageSignature(lockedInstaller& pkg, lockedInstaller& sig, const std::filesystem::path& publicKey);

// The installed package's version as a release version (epoch and Debian revision dropped), or the
// error "orvane-feed-agent package not found".
Result<std::string> installedFeederVersion(const Context& ctx);

// Creates the update folder (mode 0700) or checks the existing one: a folder, not a symbolic link,
// owned by this process's user; its mode is set to 0700.
Error secureUpdateDir(const std::filesystem::path& dir);

// The command that installs the held package: systemd-run starts a transient unit that runs dpkg on
// the held file and appends dpkg's output and a final "dpkg exit status: N" line to the log.
std::vector<std::string> installCommand(const lockedInstaller& pkg, const std::filesystem::path& log);
Error runInstallUnit(const Context& ctx, const lockedInstaller& pkg, const std::filesystem::path& log);
// Forgets a finished unit; the result is ignored. A unit that still runs is left alone: it may be
// the install that is restarting this agent.
void deleteInstallUnit(const Context& ctx);
// The status of the last "dpkg exit status: N" line of an install log.
std::optional<int> installLogStatus(std::string_view log);

}  // namespace orvane
