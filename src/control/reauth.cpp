/*
 * Keeps the identity usable. ReauthTracker counts consecutive refused tokens and allows a
 * re-registration at most hourly. reRegister replaces the stored identity, or hands a deleted
 * station over to onStationDeleted. registerWithBackoff retries throttled start-up registrations
 * in a loop. For a device without a token, it counts other failures in a file that persists across
 * starts, so each restart first waits a delay that doubles with every failure.
 */
#include "control/reauth.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <utility>

#include "config/agent_version.h"
#include "control/deleted.h"
#include "control/public_device.h"
#include "util/format.h"
#include "util/log.h"
#include "util/state_file.h"

namespace orvane {

// For example, the replies 401, 403, 401 return true on the third refusal if no attempt was made
// within the hour. A 500 between them starts the count over. Inside the hour the count keeps
// growing and each refusal returns false, until the first refusal after the hour has passed.
bool ReauthTracker::failed(const Error& err, SysTime now) {
  std::lock_guard lk(mu_);
  const httpStatusError* st = asHttpStatus(err);
  if (st == nullptr || (st->Status != 401 && st->Status != 403)) {
    count_ = 0;
    return false;
  }
  ++count_;
  if (count_ < kReauthFailures) return false;
  // A zero lastAttempt_ means no attempt has been made yet, so the first one is never held back.
  if (!isZero(lastAttempt_) && now - lastAttempt_ < kReauthEvery) return false;
  lastAttempt_ = now;
  count_ = 0;
  return true;
}

void ReauthTracker::ok() {
  std::lock_guard lk(mu_);
  count_ = 0;
}

ReauthTracker& reauthTracker() {
  static auto* t = new ReauthTracker();
  return *t;
}

registerReq registrationFor(const DeviceConfig& cfg) {
  registerReq req;
  {
    std::shared_lock lock(cfg.mu());
    req.InstallSource = cfg.InstallSource;
    req.DeviceID = cfg.DeviceID;
    req.OrgName = cfg.OrgName;
    req.UserEmail = cfg.UserEmail;
  }
  req.Platform = runningPlatform();
  req.Version = agentVersion;
  req.Hostname = computerName();
  return req;
}

namespace {

std::string serverOf(const DeviceConfig& cfg) {
  std::shared_lock lock(cfg.mu());
  return cfg.Server;
}

bool isGone(const Error& err) {
  const httpStatusError* st = asHttpStatus(err);
  return st != nullptr && st->Status == 410;
}

}  // namespace

int reRegister(const Context& ctx, DeviceConfig& cfg) {
  Clock& clock = ctx.clock();
  const auto [oldID, oldToken] = cfg.identity();
  logf("telemetry: {} consecutive auth failures; registering again as {}", kReauthFailures, oldID);

  auto res = Register(ctx, serverOf(cfg), registrationFor(cfg));
  if (!res.ok()) {
    if (isGone(res.error())) {
      onStationDeleted(cfg, clock);
      return kStationWasDeleted;
    }
    logf("telemetry: re-registration failed: {} (next try in {})", res.error(), formatDuration(kReauthEvery));
    return kReRegisterFailed;
  }

  // The tokens are compared before setIdentity overwrites the old one.
  const bool tokenChanged = res->Token.reveal() != oldToken;
  cfg.setIdentity(res->DeviceID, res->Token.reveal());
  // A failed save is only logged; the new identity is still used in memory for this run.
  if (Error err = cfg.Save()) {
    logf("telemetry: re-registered but cannot save {}: {}", cfg.path().string(), err);
  }
  writePublicDevice(cfg, clock);
  logf("telemetry: re-registered as {} (token changed={})", res->DeviceID, plain(tokenChanged));
  return kReRegistered;
}

// The delay is 30 s for 1 failure, 60 s for 2 and 480 s for 5. At 6 failures doubling gives 960 s,
// which is capped at 600 s. Doubling stops once the cap is reached, so a count of 1000 cannot
// overflow.
Duration registrationFailureDelay(int failures) {
  if (failures <= 0) return Duration::zero();
  Duration d = kRegisterFailFirst;
  for (int i = 1; i < failures && d < kRegisterFailMax; ++i) d *= 2;
  return std::min(d, Duration(kRegisterFailMax));
}

namespace {

struct FailureMemory {
  int failures = 0;
  SysTime nextAttempt = kZeroTime;
};

std::filesystem::path failureMemoryPath(const DeviceConfig& cfg) {
  return settingsSibling(cfg.path(), kRegistrationBackoffFile);
}

// A missing, unreadable or unparsable file gives zero failures. The count is clamped to 0..1000,
// and a bad timestamp becomes kZeroTime.
FailureMemory loadFailureMemory(const std::filesystem::path& path) {
  FailureMemory m;
  if (path.empty()) return m;
  auto text = readStateFile(path, 64 * 1024);
  if (!text) return m;
  auto doc = parseJson(*text);
  if (!doc) return m;
  m.failures = std::clamp(getInt<int>(*doc, "failures").value_or(0), 0, 1000);
  m.nextAttempt = parseRFC3339(getString(*doc, "next_attempt").value_or("")).value_or(kZeroTime);
  return m;
}

Error saveFailureMemory(const std::filesystem::path& path, const FailureMemory& m) {
  if (path.empty()) return Error::make("no configuration path");
  OrderedJson doc;
  doc["failures"] = m.failures;
  doc["next_attempt"] = formatRFC3339(m.nextAttempt);
  return writeJsonStateFile(path, doc);
}

}  // namespace

Result<registerResp> registerWithBackoff(const Context& ctx, DeviceConfig& cfg,
                                         const std::function<void(Duration)>& sleep) {
  Clock& clock = ctx.clock();
  const std::filesystem::path memoryPath = failureMemoryPath(cfg);
  const bool hadToken = !cfg.identity().second.empty();
  // When a token is present the stored count is ignored, because such a device returns its
  // failures instead of exiting.
  FailureMemory memory = hadToken ? FailureMemory{} : loadFailureMemory(memoryPath);
  if (memory.failures > 0) {
    // Never longer than the count allows: a clock set back must not hold the station for days.
    const Duration wait = std::min(memory.nextAttempt - clock.now(), registrationFailureDelay(memory.failures));
    if (wait > Duration::zero()) {
      logf("registration: {} failed in a row before this start; next try in {}", memory.failures,
           formatDuration(std::chrono::duration_cast<std::chrono::seconds>(wait)));
      sleep(wait);
    }
  }

  for (;;) {
    if (Error stop = ctx.err()) return stop;
    auto res = Register(ctx, serverOf(cfg), registrationFor(cfg));
    if (res.ok()) {
      // The file is removed only when a count was loaded; an unlink error is ignored.
      if (memory.failures > 0) (void)::unlink(memoryPath.c_str());
      return res;
    }
    const Error err = res.error();
    // A failure that happens after the context ended reports the context's error, not the
    // request's.
    if (Error stop = ctx.err()) return stop;
    // A device that already has a token can feed on it; only a brand-new one must wait here.
    if (!cfg.identity().second.empty()) return err;
    // Throttling and back-off refusals fall through to the retry below; every other failure ends
    // this start.
    if (!throttleSignal(err).throttled && asBackoff(err) == nullptr) {
      if (const httpStatusError* st = asHttpStatus(err); st != nullptr && st->Status == 410) return err;
      // This start ends here; the next one waits according to the count.
      ++memory.failures;
      const Duration delay = registrationFailureDelay(memory.failures);
      memory.nextAttempt = clock.now() + delay;
      if (Error saveErr = saveFailureMemory(memoryPath, memory)) {
        // Without the count every start would look like the first; the longest wait it could reach
        // is taken instead, here, before the exit.
        logf("registration: cannot remember the failure ({}); waiting {} before giving up", saveErr,
             formatDuration(kRegisterFailMax));
        sleep(kRegisterFailMax);
        if (Error stop = ctx.err()) return stop;
      }
      return err;
    }

    // Waits the time left on the "register" bucket of the back-off.
    Duration wait = controlBackoff()->get("register").remaining();
    if (wait <= Duration::zero()) wait = kRegisterRetry;
    logf("registration: {} (retrying in {})", err,
         formatDuration(std::chrono::duration_cast<std::chrono::seconds>(wait)));
    sleep(wait);
  }
}

}  // namespace orvane
