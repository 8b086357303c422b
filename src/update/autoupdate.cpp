/*
 * Finds, fetches, checks and starts installs of newer agent packages. The manifest fetch goes
 * through a shared control back-off bucket, and the installer and its ".sig" file are streamed
 * into new 0600 files, then checked by hash and signature through a locked handle before an
 * install request goes to the root-side runner. autoUpdater keeps an updateState under mu_
 * (pending install, per-version failures and attempt times, last result) and saves it after every
 * change. run secures the folder, loads the state and waits out any pending install, then loops on
 * a jittered timer or a wake, calling tick, which leads to checkAndInstall, install and
 * installVerified. A pending record is settled from the installed version or from that request's
 * section of the install log.
 */
#include "update/autoupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "config/agent_version.h"
#include "config/switches.h"
#include "config/version.h"
#include "control/control_backoff.h"
#include "control/http_client.h"
#include "decoders/disruption.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/waiter.h"

namespace orvane {

namespace {

constexpr const char* kManifestBackoff = "autoupdate_manifest";
constexpr Duration kPendingPoll = std::chrono::seconds(30);
constexpr Duration kInstallPoll = std::chrono::seconds(10);
constexpr Duration kInstalledProbeEvery = std::chrono::minutes(1);

std::string userAgent() { return fmt::format("orvane-feed-agent/{}", agentVersion); }

const std::string& hostOr(const std::string& host) { return host.empty() ? controlPlaneHost() : host; }

// Draws uniformly from [0, d] in Duration ticks; the one static generator is shared, so every draw
// goes through the mutex.
Duration systemRandom(Duration d) {
  if (d <= Duration::zero()) return Duration::zero();
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return Duration(std::uniform_int_distribution<Duration::rep>(0, d.count())(gen));
}

// The removal error is dropped and the result is always empty; a missing file is not an error.
Error removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  return {};
}

// Example: "/dir/pkg" gives "/dir/pkg.sig".
std::filesystem::path signaturePath(const std::filesystem::path& pkg) { return pkg.string() + ".sig"; }

// The ID of one install request: 16 random hex digits.
std::string newInstallRequestID() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

void removePackage(const std::filesystem::path& pkg) {
  (void)removeQuietly(pkg);
  (void)removeQuietly(signaturePath(pkg));
}

// Writes `bytes` to a new file (it must not exist) with mode 0600.
Error writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL fails on an existing file and O_NOFOLLOW on a symlink at the path, so nothing already
  // there is overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("create {}: {}", path.string(), std::strerror(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    // An interrupted write is retried; a zero-byte write counts as an error, so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = errorf("write {}: {}", path.string(), std::strerror(errno));
      ::close(fd);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before close, so the file is on disk when verification opens it again.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return errorf("write {}: {}", path.string(), std::strerror(errno));
  return {};
}

// One GET of a file the updater downloads: status 200 only, at most `limit` bytes.
Result<std::string> getFile(const Context& ctx, const std::string& url, size_t limit, Duration timeout) {
  // Allowing limit+1 bytes lets a body of exactly limit pass while one more byte shows up as
  // truncated or oversized.
  HttpClient client(HttpClient::Options{.timeout = timeout, .maxReplyBytes = limit + 1});
  HttpRequest req{.method = "GET", .url = url, .headers = {{"User-Agent", userAgent()}}, .body = {}, .bodySink = {}};
  auto resp = client.send(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return errorf("download: HTTP {}", resp->status);
  long long declared = 0;
  // A declared length over the limit is refused early; a missing or unparsable header falls
  // through to the body check.
  if (std::string cl = resp->header("Content-Length"); !cl.empty() && parseInt(trimSpace(cl), declared) &&
                                                        declared > static_cast<long long>(limit)) {
    return errorf("update is too large");
  }
  if (resp->truncated || resp->body.size() > limit) return errorf("update is too large");
  return std::move(resp->body);
}

// Streams one GET into a new file (it must not exist) with mode 0600, so a package never sits whole
// in memory: nothing is created before the reply is a 200 whose declared length is within the limit,
// and the bytes are counted as they come. The partial file is removed on any error.
Error downloadToNewFile(const Context& ctx, const std::string& url, const std::filesystem::path& path, size_t limit,
                        Duration timeout) {
  // fd stays -1 until begin runs on the first body piece, so no file exists for a non-200 or
  // oversized reply.
  int fd = -1;
  size_t written = 0;
  auto begin = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers) -> Error {
    if (status != 200) return errorf("download: HTTP {}", status);
    HttpResponse head;
    head.headers = headers;
    long long declared = 0;
    if (std::string cl = head.header("Content-Length"); !cl.empty() && parseInt(trimSpace(cl), declared) &&
                                                          declared > static_cast<long long>(limit)) {
      return errorf("update is too large");
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errorf("create {}: {}", path.string(), std::strerror(errno));
    return {};
  };
  HttpRequest req{.method = "GET", .url = url, .headers = {{"User-Agent", userAgent()}}, .body = {}, .bodySink = {}};
  req.bodySink = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view piece) -> Error {
    if (fd < 0) {
      if (Error err = begin(status, headers)) return err;
    }
    // written never passes limit, so limit - written cannot wrap. Example: limit 100, written 90,
    // a 20-byte piece is refused.
    if (piece.size() > limit - written) return errorf("update is too large");
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errorf("write {}: {}", path.string(), std::strerror(errno));
      piece.remove_prefix(static_cast<size_t>(n));
      written += static_cast<size_t>(n);
    }
    return {};
  };
  HttpClient client(HttpClient::Options{.timeout = timeout, .maxReplyBytes = limit + 1});
  auto resp = client.send(ctx, req);
  Error err = resp ? Error{} : resp.error();
  // A reply with no body never reached the sink: begin still runs, so a 200 creates an empty file
  // and any other status gives the HTTP error.
  if (!err && fd < 0) err = begin(resp->status, resp->headers);  // a reply without a body
  if (fd >= 0) {
    if (!err && ::fsync(fd) != 0) err = errorf("write {}: {}", path.string(), std::strerror(errno));
    if (::close(fd) != 0 && !err) err = errorf("write {}: {}", path.string(), std::strerror(errno));
    // Any error after the file was created removes it, so no partial package stays behind.
    if (err) (void)removeQuietly(path);
  }
  return err;
}

}  // namespace

bool isNoUpdatePublished(const Error& err) { return err.find<NoUpdatePublished>() != nullptr; }

Result<std::optional<updateOffer>> doFetchUpdateManifest(const Context& ctx, const std::string& deviceID,
                                                         const std::string& installed, const std::string& host) {
  const std::string& h = hostOr(host);
  const std::string url = manifestURL(deviceID, h);
  HttpClient client(HttpClient::Options{.timeout = kManifestTimeout, .maxReplyBytes = kManifestLimit + 1});
  HttpRequest req{.method = "GET",
                  .url = url,
                  .headers = {{"User-Agent", userAgent()}, {"Cache-Control", "no-cache"}},
                  .body = {},
                  .bodySink = {}};
  auto resp = client.send(ctx, req);
  if (!resp) return resp.error();
  // 404 carries the NoUpdatePublished marker, which the back-off treats as success and tick does
  // not report.
  if (resp->status == 404) return Error::make("no update published", {}, std::make_shared<NoUpdatePublished>());
  if (resp->status != 200) {
    // Other statuses keep the trimmed body and any Retry-After, read against the wall clock.
    return makeHttpStatusError("manifest", resp->status, std::string(trimSpace(resp->body)),
                               parseRetryAfter(resp->header("Retry-After"), ctx.clock().now()));
  }
  if (resp->truncated || resp->body.size() > kManifestLimit) return errorf("manifest too large");
  return parseUpdateManifest(resp->body, installed, h);
}

Result<std::optional<updateOffer>> fetchUpdateManifest(const Context& ctx, const std::string& deviceID,
                                                       const std::string& installed, const std::string& host) {
  auto set = controlBackoff();
  ControlBackoff& bucket = set->get(kManifestBackoff);
  // While the bucket is backing off, the back-off error is returned with no request made.
  if (Duration left = bucket.remaining(); left > Duration::zero()) return makeBackoffError(left);
  auto res = doFetchUpdateManifest(ctx, deviceID, installed, host);
  Error err = res.error();
  // "No update published" is observed as success, so it never lengthens the back-off.
  bucket.observe(isNoUpdatePublished(err) ? Error{} : err);
  return res;
}

Error downloadInstaller(const Context& ctx, const updateOffer& offer, const std::filesystem::path& path,
                        const std::string& host) {
  const std::string& h = hostOr(host);
  const std::string sigURL = offer.URL + ".sig";
  // Both URLs are checked against this version and host before any request, and any mismatch
  // refuses the download.
  if (!allowedInstallerURL(offer.URL, offer.Version, h) || !allowedSignatureURL(sigURL, offer.Version, h)) {
    return errorf("unexpected download origin");
  }
  // Old files are removed first because both writes require the path not to exist.
  removePackage(path);
  if (Error err = downloadToNewFile(ctx, offer.URL, path, kInstallerLimit, kDownloadTimeout)) return err;
  auto sig = getFile(ctx, sigURL, kMaxSignatureBytes, kManifestTimeout);
  // A signature that fails to download or write removes the installer too, so the pair exists only
  // together.
  Error err = sig ? writeNewFile(signaturePath(path), *sig) : wrapf(sig.error(), "signature: {}", sig.error().message());
  if (err) removePackage(path);
  return err;
}

Result<std::unique_ptr<lockedInstaller>> verifyInstaller(const std::filesystem::path& path, const std::string& sha256,
                                                         const std::filesystem::path& publicKey) {
  // Hash and signature are read from the same locked handle, and Rewind leaves it at the start for
  // the caller.
  auto file = openInstallerLocked(path);
  if (!file) return file.error();
  auto actual = hashInstaller(**file);
  if (!actual) return actual.error();
  if (!digestsEqual(*actual, sha256)) {
    // The HashMismatch marker lets install refetch the manifest and maybe retry once.
    return Error::make(fmt::format("sha256 mismatch (got {})", *actual), {}, std::make_shared<HashMismatch>());
  }
  auto sig = openInstallerLocked(signaturePath(path));
  if (!sig) return makeTrustError(fmt::format("signature file: {}", sig.error().message()));
  if (Error err = verifyPackageSignature(**file, **sig, publicKey)) return err;
  if (Error err = (*file)->Rewind()) return err;
  return std::move(*file);
}

int verifyUpdateFileCommand(const std::filesystem::path& path, const std::string& sha256, std::FILE* out,
                            const std::filesystem::path& publicKey) {
  auto file = verifyInstaller(path, sha256, publicKey);
  if (!file) {
    fmt::print(out, "refused: {}\n", file.error().message());
    std::fflush(out);
    // Exit code 4 means refused; 0 means both checks passed.
    return 4;
  }
  fmt::print(out, "verified: sha256 and package signature of publisher {}\n", quote(kUpdatePublisher));
  std::fflush(out);
  return 0;
}

int autoUpdateDryRun(const Context& ctx, const std::string& deviceID, bool download, std::FILE* out,
                     const std::filesystem::path& publicKey) {
  auto installed = installedFeederVersion(ctx);
  fmt::print(out, "installed orvane-feed-agent: {} (err {})\n", quote(installed.valueOr("")),
             installed ? std::string("<nil>") : installed.error().message());
  const std::string& host = controlPlaneHost();
  fmt::print(out, "manifest: {}\n", manifestURL(deviceID, host));
  std::fflush(out);
  // With no package installed every published release counts as newer.
  auto offer = doFetchUpdateManifest(ctx, deviceID, installed.valueOr("0.0.0"), host);
  if (!offer) {
    fmt::print(out, "no offer: {}\n", offer.error().message());
    // Exit codes: 2 for errors, 0 for up to date, 10 for an offer found without a download.
    return 2;
  }
  if (!*offer) {
    fmt::print(out, "up to date (manifest version not newer)\n");
    return 0;
  }
  const updateOffer& o = **offer;
  fmt::print(out, "offer: {} {} sha256 {}\n", o.Version, o.URL, o.SHA256);
  std::fflush(out);
  if (!download) return 10;
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-update-dry.XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; the folder and everything in it are removed at the end
  // on every path.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fmt::print(out, "{}\n", std::strerror(errno));
    return 2;
  }
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path pkg = dir / installerFileName(o.Version);
  int rc = 0;
  // The download is cut off after kDownloadTimeout; ScopedCancel releases the timer at scope exit.
  auto [dctx, cancel] = withTimeout(ctx, kDownloadTimeout);
  ScopedCancel stop(cancel);
  if (Error err = downloadInstaller(dctx, o, pkg, host)) {
    fmt::print(out, "download failed: {}\n", err.message());
    rc = 2;
  } else {
    rc = verifyUpdateFileCommand(pkg, o.SHA256, out, publicKey);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(out);
  return rc;
}

// ---- the updater ----

autoUpdater::autoUpdater(Clock& clock, AutoUpdaterOptions opts) : clock_(clock), opts_(std::move(opts)) {
  // Empty options get the process defaults, so tests can inject their own host, version probe and
  // install runner.
  if (opts_.host.empty()) opts_.host = controlPlaneHost();
  if (!opts_.installedVersion) opts_.installedVersion = installedFeederVersion;
  if (!opts_.runInstall) opts_.runInstall = runInstallUnit;
}

Duration autoUpdater::random(Duration d) { return opts_.random ? opts_.random(d) : systemRandom(d); }
SysTime autoUpdater::started() const { return opts_.started.value_or(agentStartTime()); }
SysTime autoUpdater::lastDisruption() const {
  return opts_.lastDisruption ? opts_.lastDisruption() : orvane::lastDisruption();
}

// The probe runs outside mu_; installed_ changes only on success, so a failed probe keeps the last
// known version.
Result<std::string> autoUpdater::lookupInstalled(const Context& ctx) {
  auto v = opts_.installedVersion(ctx);
  std::lock_guard lk(mu_);
  installedProbe_ = clock_.monoNow();
  probed_ = true;
  if (v) installed_ = *v;
  return v;
}

bool autoUpdater::refreshPending(const Context& ctx) {
  auto installed = lookupInstalled(ctx);
  bool resolved = false, still = false;
  std::filesystem::path pkg;
  {
    std::lock_guard lk(mu_);
    // The package path is taken before resolving, because resolving clears Pending; it is removed
    // only if the record was settled.
    if (state_.Pending) pkg = state_.Pending->MSI;
    resolved = resolvePendingLocked(installed.valueOr(""));
    still = state_.Pending.has_value();
  }
  if (resolved && !pkg.empty()) removePackage(pkg);
  return still;
}

void autoUpdater::start(const Context& ctx) {
  const Allowed remote = autoUpdateRemote();
  const bool user = autoUpdateEnabled(opts_.optionsPath);
  {
    std::lock_guard lk(mu_);
    state_ = loadUpdateState(statePath());
    // Auto-update counts as enabled only when both the remote switch and the user's option allow
    // it.
    enabled_ = remote.ok && user;
  }
  refreshPending(ctx);
}

void autoUpdater::run(const Context& ctx) {
  if (Error err = secureUpdateDir(opts_.dir)) {
    logf("auto-update: disabled, cannot secure {}: {}", opts_.dir.string(), err);
    std::lock_guard lk(mu_);
    lastError_ = "update dir: " + err.message();
    return;
  }
  start(ctx);
  // While an install is pending, no checks run; the record is re-read every 30 seconds until it
  // settles.
  while (pending()) {
    if (!sleepCtx(ctx, kPendingPoll)) return;
    refreshPending(ctx);
  }
  // The first check comes 20 to 60 minutes after start.
  MonoTime next = clock_.monoNow() + std::chrono::minutes(20) + random(std::chrono::minutes(40));
  for (;;) {
    size_t which = waitFirst(clock_, next, ctx, wake_);
    if (ctx.done()) return;
    // A wake can only bring the next check earlier. Example: next due in 50 minutes, early draws
    // 12 minutes, so the check moves to 12 minutes.
    if (which == 1) {
      (void)wake_.tryReceive();
      MonoTime early = clock_.monoNow() + std::chrono::minutes(5) + random(std::chrono::minutes(55));
      if (early < next) next = early;
      logf("auto-update: next check in {}",
           formatDuration(std::chrono::duration_cast<std::chrono::seconds>(next - clock_.monoNow())));
      continue;
    }
    // A timer expiry runs one tick, and the tick's result sets the next delay.
    next = clock_.monoNow() + tick(ctx);
  }
}

Duration autoUpdater::tick(const Context& ctx) {
  // Up to an hour of jitter is added to the 2 h and 12 h delays below.
  const Duration jitter = random(std::chrono::hours(1));
  const Allowed remote = autoUpdateRemote();
  noteRemote();
  const bool user = autoUpdateEnabled(opts_.optionsPath);
  bool enabled = false;
  {
    std::lock_guard lk(mu_);
    enabled_ = enabled = remote.ok && user;
  }
  // An install still unresolved is checked again in 10 minutes, before enablement is considered.
  if (pending() && refreshPending(ctx)) return std::chrono::minutes(10);
  if (!enabled) return jitter + std::chrono::hours(12);

  const SysTime now = clock_.now();
  {
    std::lock_guard lk(mu_);
    // After more than 6 hours waiting, the quiet window needed shrinks from 10 to 2 minutes, so a
    // busy station still updates eventually.
    const Duration d = !isZero(waitingSince_) && now - waitingSince_ > std::chrono::hours(6)
                           ? std::chrono::minutes(2)
                           : std::chrono::minutes(10);
    Allowed quiet = quietFor(now, d, started(), lastDisruption());
    if (!quiet.ok) {
      if (isZero(waitingSince_)) waitingSince_ = now;
      logf("auto-update: waiting ({})", quiet.reason);
      return std::chrono::minutes(5);
    }
    // Clearing waitingSince_ makes the next wait start its 6-hour count afresh.
    waitingSince_ = kZeroTime;
  }
  Error err = checkAndInstall(ctx);
  std::lock_guard lk(mu_);
  lastCheck_ = clock_.now();
  // A NoUpdatePublished error counts as a clean check: the error is cleared and the next check is
  // 12 h plus jitter away.
  if (err && !isNoUpdatePublished(err)) {
    lastError_ = err.message();
    logf("auto-update: {}", err);
    return jitter + std::chrono::hours(2);
  }
  lastError_.clear();
  return jitter + std::chrono::hours(12);
}

Error autoUpdater::checkAndInstall(const Context& ctx) {
  auto installed = lookupInstalled(ctx);
  if (!installed) return wrapf(installed.error(), "installed version: {}", installed.error());
  const std::string deviceID = opts_.deviceID ? opts_.deviceID() : std::string();
  auto offer = fetchUpdateManifest(ctx, deviceID, *installed, opts_.host);
  if (!offer) return offer.error();
  if (!*offer) return {};
  const updateOffer& o = **offer;
  if (Allowed a = updateVersionAllowed(o.Version); !a.ok) return errorf("offer {} not installed: {}", o.Version, a.reason);
  {
    std::lock_guard lk(mu_);
    lastOffer_ = o.Version;
    // A version that reached kMaxUpdateFailures is never tried again; only a different offered
    // version gets through.
    if (auto it = state_.Failures.find(o.Version); it != state_.Failures.end() && it->second >= kMaxUpdateFailures) {
      return errorf("{} failed {} times; waiting for a newer release", o.Version, it->second);
    }
    const SysTime now = clock_.now();
    // A version tried less than kUpdateRetryAfter ago is skipped; the new attempt time is saved
    // before the download starts.
    if (auto it = state_.LastAttempt.find(o.Version);
        it != state_.LastAttempt.end() && now - it->second < kUpdateRetryAfter) {
      auto ago = std::chrono::duration_cast<std::chrono::minutes>(now - it->second);
      return errorf("{} attempted {} ago; retrying later", o.Version, formatDuration(ago));
    }
    state_.LastAttempt[o.Version] = now;
    (void)saveUpdateState(statePath(), state_);
  }
  return install(ctx, o, *installed, false);
}

Error autoUpdater::install(const Context& ctx, const updateOffer& offer, const std::string& installed, bool retried) {
  // The folder is secured again before each download, because it may have changed since run
  // started.
  if (Error err = secureUpdateDir(opts_.dir)) return err;
  const std::filesystem::path pkg = opts_.dir / installerFileName(offer.Version);
  {
    auto [dctx, cancel] = withTimeout(ctx, kDownloadTimeout);
    ScopedCancel stop(cancel);
    if (Error err = downloadInstaller(dctx, offer, pkg, opts_.host)) {
      return wrapf(err, "download {}: {}", offer.Version, err);
    }
  }
  auto file = verifyInstaller(pkg, offer.SHA256, opts_.publicKey);
  if (file) {
    // After a possibly long download the station must still have been quiet for 2 minutes;
    // otherwise the package is dropped without recording a failure.
    if (Allowed q = quietFor(clock_.now(), std::chrono::minutes(2), started(), lastDisruption()); !q.ok) {
      (*file)->Close();
      removePackage(pkg);
      return errorf("not installing now ({})", q.reason);
    }
    // The server switch is read again, so a hold set during the download stops the install.
    if (Allowed r = autoUpdateRemote(); !r.ok) {
      (*file)->Close();
      removePackage(pkg);
      return errorf("not installing {}: {}", offer.Version, r.reason);
    }
    Error err = installVerified(ctx, **file, offer, installed, pkg);
    (*file)->Close();
    return err;
  }

  // Any verification failure removes the package; a hash mismatch first gets a fresh look at the
  // manifest.
  Error verr = file.error();
  removePackage(pkg);
  bool transient = false;
  if (verr.find<HashMismatch>()) {
    // The manifest is fetched again directly, bypassing the back-off bucket, unless refetchFn
    // replaces it.
    auto refetched = opts_.refetchFn ? opts_.refetchFn(ctx) : doFetchUpdateManifest(ctx, opts_.deviceID ? opts_.deviceID() : "", installed, opts_.host);
    MismatchDecision d = hashMismatchDecision(offer, refetched.valueOr(std::nullopt), refetched.error());
    // At most one retry: the recursive call passes retried=true, so a second mismatch cannot
    // recurse again.
    if (d.retry && !retried) {
      logf("auto-update: {} sha256 mismatch; the manifest now names a different sha256, retrying once", offer.Version);
      return install(ctx, *d.retry, installed, true);
    }
    // Transient, and so not counted in Failures, when this was already the retry or when the
    // decision's same flag is false.
    transient = retried || !d.same;
  }
  {
    std::lock_guard lk(mu_);
    recordLocked({.Version = offer.Version,
                  .FromVersion = installed,
                  .Status = "refused",
                  .Detail = verr.message(),
                  .Transient = transient});
  }
  return wrapf(verr, "refused {}: {}", offer.Version, verr);
}

Error autoUpdater::installVerified(const Context& ctx, lockedInstaller& file, const updateOffer& offer,
                                   const std::string& installed, const std::filesystem::path& pkg) {
  // A fresh request ID marks this install's own section in the shared install log.
  const installRequest req{.package = pkg, .sha256 = toLowerASCII(offer.SHA256), .version = offer.Version,
                           .id = newInstallRequestID()};
  {
    std::lock_guard lk(mu_);
    // Pending is saved before the install starts, so an agent restarted by the install finds it
    // and settles it.
    state_.Pending = updatePending{.Version = offer.Version,
                                   .FromVersion = installed,
                                   .FromAgent = agentVersion,
                                   .StartedAt = clock_.now(),
                                   .MSI = pkg.string(),
                                   .Log = opts_.installLog.string(),
                                   .Request = req.id};
    (void)saveUpdateState(statePath(), state_);
  }
  logf("auto-update: installing orvane-feed-agent {} (installed {}); verified sha256 + publisher {}", offer.Version,
       installed, quote(kUpdatePublisher));
  // The root side reads the staged file again itself; the held one is not handed over.
  file.Close();
  // If the install cannot start, Pending is cleared and a transient failure is recorded, so the
  // version is not held against.
  if (Error err = opts_.runInstall(ctx, req)) {
    {
      std::lock_guard lk(mu_);
      state_.Pending.reset();
      recordLocked({.Version = offer.Version,
                    .FromVersion = installed,
                    .Status = "failed",
                    .Detail = "start: " + err.message(),
                    .Transient = true});
    }
    removePackage(pkg);
    return err;
  }
  // The install normally stops this agent before it ends; the next agent resolves the record.
  const MonoTime deadline = clock_.monoNow() + kPendingLimit;
  for (;;) {
    std::string text = readFileLimited(opts_.installLog, 8 << 20).valueOr("");
    const std::string_view part = installLogFor(text, req.id);
    if (installLogStatus(part) || installLogRefusal(part)) break;
    if (clock_.monoNow() >= deadline) return errorf("install did not finish in time");
    if (!sleepCtx(ctx, kInstallPoll)) return {};
  }
  // refreshPending settles Pending and writes LastResult, which is then checked against this
  // offer's version.
  refreshPending(ctx);
  std::lock_guard lk(mu_);
  if (state_.LastResult && state_.LastResult->Version == offer.Version && state_.LastResult->Status != "installed") {
    if (state_.LastResult->Status == "refused") return errorf("refused by the installer: {}", state_.LastResult->Detail);
    return errorf("dpkg status {}", state_.LastResult->Code);
  }
  return {};
}

bool autoUpdater::resolvePendingLocked(const std::string& installed) {
  if (!state_.Pending) return false;
  const updatePending p = *state_.Pending;
  // Example: pending 2.3.0 with 2.3.0 installed means 2.3.0 is not newer, so the install
  // succeeded.
  if (parseVersion(installed) && !versionNewer(p.Version, installed)) {
    state_.Pending.reset();
    recordLocked({.Version = p.Version,
                  .FromVersion = p.FromVersion,
                  .Status = "installed",
                  .Detail = fmt::format("agent {} -> {}", p.FromAgent, agentVersion)});
    return true;
  }
  const std::string whole = readFileLimited(p.Log, 8 << 20).valueOr("");
  // A record of an older agent has no request ID: its log is its own.
  const std::string_view logText = p.Request.empty() ? std::string_view(whole) : installLogFor(whole, p.Request);
  std::optional<int> status = installLogStatus(logText);
  std::optional<std::string> refusal = installLogRefusal(logText);
  // No status, no refusal and under kPendingLimit since start, so the record stays pending.
  if (!status && !refusal && clock_.now() - p.StartedAt < kPendingLimit) return false;
  state_.Pending.reset();
  updateResult r;
  r.Version = p.Version;
  r.FromVersion = p.FromVersion;
  r.Status = "failed";
  if (refusal) {
    // The root side found the staged package changed or untrusted: nothing was installed.
    r.Status = "refused";
    r.Detail = *refusal;
  } else if (status) {
    r.Code = *status;
    r.Detail = fmt::format("dpkg exit status {}", *status);
    // Another package manager held dpkg's lock: nothing wrong with the package.
    r.Transient = logText.find("is locked by another process") != std::string::npos;
  } else {
    r.Detail = "install log has no final status";
  }
  recordLocked(std::move(r));
  return true;
}

void autoUpdater::recordLocked(updateResult r) {
  r.At = clock_.now();
  // Only non-transient failures and refusals count toward the per-version limit.
  if ((r.Status == "failed" || r.Status == "refused") && !r.Transient) ++state_.Failures[r.Version];
  state_.LastResult = r;
  (void)saveUpdateState(statePath(), state_);
  logf("auto-update: {} {} (from {}) code={} {}{}", r.Status, r.Version, r.FromVersion, r.Code, r.Detail,
       r.Transient ? " (transient, not counted)" : "");
}

// Logs only changes of the hold; returns true only when a hold has just been lifted, which is the
// case that warrants a wake.
bool autoUpdater::noteRemote() {
  const Allowed r = autoUpdateRemote();
  std::lock_guard lk(mu_);
  const std::string old = remoteOff_;
  remoteOff_ = r.ok ? std::string() : r.reason;
  if (remoteOff_ != old) {
    if (!remoteOff_.empty()) {
      logf("auto-update: {}; no manifest checks or installs until the server lifts it", remoteOff_);
    } else {
      logf("auto-update: server hold lifted ({})", old);
    }
  }
  return r.ok && !old.empty();
}

bool autoUpdater::pending() {
  std::lock_guard lk(mu_);
  return state_.Pending.has_value();
}

updateState autoUpdater::state() {
  std::lock_guard lk(mu_);
  return state_;
}

OrderedJson autoUpdater::telemetry(const Context& ctx) {
  bool lookup = false;
  {
    std::lock_guard lk(mu_);
    // While the version is unknown, the probe runs at most once per kInstalledProbeEvery.
    lookup = installed_.empty() && (!probed_ || clock_.monoNow() - installedProbe_ >= kInstalledProbeEvery);
  }
  if (lookup) (void)lookupInstalled(ctx);
  std::lock_guard lk(mu_);
  OrderedJson j = OrderedJson::object();
  j["enabled"] = enabled_;
  j["installed"] = installed_;
  putIfNotEmpty(j, "held_by_server", remoteOff_);
  if (!isZero(lastCheck_)) j["last_check"] = formatRFC3339(lastCheck_);
  putIfNotEmpty(j, "offered", lastOffer_);
  putIfNotEmpty(j, "last_error", lastError_);
  if (state_.Pending) j["pending"] = state_.Pending->Version;
  if (state_.LastResult) j["last_result"] = resultJson(*state_.LastResult);
  return j;
}

OrderedJson autoUpdater::localState() {
  std::lock_guard lk(mu_);
  OrderedJson j = OrderedJson::object();
  j["max_failures"] = kMaxUpdateFailures;
  j["retry_after_s"] = std::chrono::duration_cast<std::chrono::seconds>(kUpdateRetryAfter).count();
  OrderedJson s = stateJson(state_);
  // Only these keys are copied from the full state JSON, and only when present.
  for (const char* k : {"failures", "last_attempt", "last_result"}) {
    if (s.contains(k)) j[k] = s[k];
  }
  if (state_.Pending) j["pending"] = state_.Pending->Version;
  return j;
}

// ---- the process-wide updater ----

std::string registeredDeviceID(const DeviceConfig& cfg) {
  // A device ID counts only with a non-blank token; otherwise the manifest is fetched with an
  // empty ID.
  auto [id, token] = cfg.identity();
  return trimSpace(token).empty() ? std::string() : id;
}

namespace {
std::mutex currentMu;
std::shared_ptr<autoUpdater>& currentSlot() {
  // The slot is allocated and never freed, so it is never destroyed during exit while other
  // threads may still read it.
  static auto* slot = new std::shared_ptr<autoUpdater>();
  return *slot;
}
}  // namespace

std::shared_ptr<autoUpdater> currentAutoUpdater() {
  std::lock_guard lk(currentMu);
  return currentSlot();
}

Thread startAutoUpdate(const Context& ctx, const std::filesystem::path& configPath,
                       const std::filesystem::path& optionsPath, std::function<std::string()> deviceID) {
  AutoUpdaterOptions opts;
  opts.dir = configPath.parent_path() / kUpdateFolder;
  opts.optionsPath = optionsPath;
  opts.deviceID = std::move(deviceID);
  auto updater = std::make_shared<autoUpdater>(ctx.clock(), std::move(opts));
  {
    std::lock_guard lk(currentMu);
    currentSlot() = updater;
  }
  std::weak_ptr<autoUpdater> weak = updater;
  // The callback holds a weak pointer so it does not keep the updater alive, and wakes it only
  // when a watched switch changed and a server hold was just lifted.
  remoteSwitches().onChange([weak](const std::vector<std::string>& changed) {
    static const char* kWatched[] = {"autoupdate_enabled", "autoupdate_paused", "autoupdate_min_version",
                                     "autoupdate_max_version", "update_manifest_url"};
    bool relevant = false;
    for (const auto& name : changed) {
      for (const char* w : kWatched) relevant = relevant || name == w;
    }
    auto u = weak.lock();
    if (relevant && u && u->noteRemote()) u->wake();
  });
  // The first call logs any hold already in force and sets remoteOff_ for telemetry.
  updater->noteRemote();
  // The lambda's shared_ptr keeps the updater alive as long as the thread runs.
  return Thread("auto-update", ctx, [updater](const Context& c) { updater->run(c); });
}

}  // namespace orvane
