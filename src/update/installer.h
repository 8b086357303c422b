#pragma once
// The station side of an update: holding the downloaded package open while it is checked,
// checking its signature against the project's public key, asking dpkg which version is installed,
// keeping the update folder private, and asking for the install. The agent never runs anything as
// root: it stages the checked package in its update folder with an install request and starts the
// package's fixed install unit, whose root-side program (update/staged_install.h) takes the
// package out of the agent's reach, checks it again and only then runs dpkg.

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
// The Debian package and the package's unit that installs a staged update as root.
inline constexpr const char* kPackageName = "orvane-feed-agent";
inline constexpr const char* kInstallUnit = "orvane-feed-agent-update.service";
// The request the agent leaves beside the staged package in its update folder.
inline constexpr const char* kInstallRequestFile = "install-request.json";
// The install unit's own folder (root's): its log, readable by all, and the copies it checks.
inline constexpr const char* kInstallRootDir = "/var/lib/orvane-feed-agent-update";
inline constexpr const char* kInstallLogPath = "/var/lib/orvane-feed-agent-update/install.log";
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

// What the agent asks the install unit to install: the staged package (its signature beside it as
// package + ".sig"), the SHA-256 the agent checked, the offered version, and an ID that marks this
// request's part of the unit's log.
struct installRequest {
  std::filesystem::path package;
  std::string sha256;
  std::string version;
  std::string id;
};
// Writes the request file into the package's folder.
Error writeInstallRequest(const installRequest& req);
// Writes the request and starts the install unit without waiting for it (systemctl start
// --no-block): the unit outlives this agent, which the install stops and replaces.
Error runInstallUnit(const Context& ctx, const installRequest& req);
// The line with which the install unit begins a request's part of its log.
std::string installLogMark(std::string_view id);
// The part of an install log that belongs to request `id` (empty when the unit has not begun it).
std::string_view installLogFor(std::string_view log, std::string_view id);
// The reason of an "update refused: ..." line of an install log (the unit refused the package).
std::optional<std::string> installLogRefusal(std::string_view log);
// The status of the last "dpkg exit status: N" line of an install log.
std::optional<int> installLogStatus(std::string_view log);

}  // namespace orvane
