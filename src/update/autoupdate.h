#pragma once
// The self-updater. A few times a day it asks the control plane for the update manifest; when the
// manifest offers a newer release whose URL, SHA-256 and signature all check out, and the owner,
// the server and the station's recent history allow it, it installs the signed package and records
// the outcome in "state.json" of the update folder. An install normally stops and replaces this
// agent; the next agent resolves the pending record at start.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "update/installer.h"
#include "update/update_policy.h"
#include "update/update_state.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/signal.h"
#include "util/thread.h"

namespace orvane {

inline constexpr int kMaxUpdateFailures = 3;
inline constexpr Duration kUpdateRetryAfter = std::chrono::hours(6);
inline constexpr size_t kManifestLimit = 16384;
inline constexpr size_t kInstallerLimit = 209715200;
inline constexpr Duration kManifestTimeout = std::chrono::seconds(30);
inline constexpr Duration kDownloadTimeout = std::chrono::minutes(30);
inline constexpr Duration kPendingLimit = std::chrono::minutes(45);
inline constexpr const char* kUpdateFolder = "update";

// The manifest endpoint answered 404: no release is published. Not a failure of the check.
struct NoUpdatePublished final : ErrorDetail {};
bool isNoUpdatePublished(const Error& err);
// The downloaded package's hash is not the manifest's.
struct HashMismatch final : ErrorDetail {};

// GET of the manifest (30 s, at most 16 384 bytes, no redirects).
Result<std::optional<updateOffer>> doFetchUpdateManifest(const Context& ctx, const std::string& deviceID,
                                                         const std::string& installed, const std::string& host);
// The same behind the control-plane back-off "autoupdate_manifest".
Result<std::optional<updateOffer>> fetchUpdateManifest(const Context& ctx, const std::string& deviceID,
                                                       const std::string& installed, const std::string& host);

// Downloads the package to `path` (created new, mode 0600, at most 200 MiB) and its detached
// signature to `path` + ".sig"; nothing is left behind on an error.
Error downloadInstaller(const Context& ctx, const updateOffer& offer, const std::filesystem::path& path,
                        const std::string& host);

// Opens the package held, checks its SHA-256 and then the signature in `path` + ".sig"; returns the
// still-open package.
Result<std::unique_ptr<lockedInstaller>> verifyInstaller(const std::filesystem::path& path, const std::string& sha256,
                                                         const std::filesystem::path& publicKey = kUpdatePublicKeyPath);

// The diagnostics: exit codes 0/4 and 0/2/10 (or the verification's).
int verifyUpdateFileCommand(const std::filesystem::path& path, const std::string& sha256, std::FILE* out = stdout,
                            const std::filesystem::path& publicKey = kUpdatePublicKeyPath);
int autoUpdateDryRun(const Context& ctx, const std::string& deviceID, bool download, std::FILE* out = stdout,
                     const std::filesystem::path& publicKey = kUpdatePublicKeyPath);

struct AutoUpdaterOptions {
  std::filesystem::path dir;          // the update folder
  std::filesystem::path optionsPath;  // the companion app's "feeder-options.json"
  std::function<std::string()> deviceID;
  std::string host;                   // empty: the control-plane host of the build
  std::filesystem::path publicKey = kUpdatePublicKeyPath;
  // The operating-system side; empty means the real one.
  std::function<Result<std::string>(const Context&)> installedVersion;
  std::function<Error(const Context&, const installRequest&)> runInstall;
  // The install unit's log.
  std::filesystem::path installLog = kInstallLogPath;
  // The station's history: empty means this process's start and its disruption record.
  std::optional<SysTime> started;
  std::function<SysTime()> lastDisruption;
  // A uniformly random duration in [0, d]; empty means a real random source.
  std::function<Duration(Duration)> random;
  // Manifest fetch after a hash mismatch, without the back-off; empty means the real fetch.
  std::function<Result<std::optional<updateOffer>>(const Context&)> refetchFn;
};

class autoUpdater {
 public:
  autoUpdater(Clock& clock, AutoUpdaterOptions opts);

  // The scheduling loop, until the context ends.
  void run(const Context& ctx);
  // Loads the state and resolves a pending install (run does this first).
  void start(const Context& ctx);
  // One check; returns the delay until the next one.
  Duration tick(const Context& ctx);
  Error checkAndInstall(const Context& ctx);
  // Takes the server's hold reason; true when a hold was just lifted.
  bool noteRemote();
  // Asks the loop for an early check.
  void wake() { wake_.trySend(true); }

  OrderedJson telemetry(const Context& ctx);
  OrderedJson localState();
  updateState state();
  bool pending();

 private:
  Error install(const Context& ctx, const updateOffer& offer, const std::string& installed, bool retried);
  Error installVerified(const Context& ctx, lockedInstaller& file, const updateOffer& offer,
                        const std::string& installed, const std::filesystem::path& pkg);
  // With mu_ held. True when a pending record was resolved (its package is then removed by the
  // caller, outside the lock).
  bool resolvePendingLocked(const std::string& installed);
  void recordLocked(updateResult r);
  // Looks the installed version up and resolves a pending install; true while one is still pending.
  bool refreshPending(const Context& ctx);
  Result<std::string> lookupInstalled(const Context& ctx);
  Duration random(Duration d);
  SysTime started() const;
  SysTime lastDisruption() const;
  std::filesystem::path statePath() const { return opts_.dir / kUpdateStateFile; }

  Clock& clock_;
  AutoUpdaterOptions opts_;
  SlotQueue<bool> wake_;

  std::mutex mu_;
  updateState state_;
  bool enabled_ = false;
  SysTime lastCheck_ = kZeroTime;
  std::string lastOffer_, lastError_, installed_, remoteOff_;
  SysTime waitingSince_ = kZeroTime;
  MonoTime installedProbe_{};
  bool probed_ = false;
  std::filesystem::path resolvedPackage_;
};

// The device ID when the configuration holds a non-blank token, else empty.
std::string registeredDeviceID(const DeviceConfig& cfg);

// The process-wide updater: created and started once (a consent file is needed); the heartbeat and
// the status file read it. Returns the loop's thread, which the caller owns.
Thread startAutoUpdate(const Context& ctx, const std::filesystem::path& configPath,
                       const std::filesystem::path& optionsPath, std::function<std::string()> deviceID);
std::shared_ptr<autoUpdater> currentAutoUpdater();

}  // namespace orvane
