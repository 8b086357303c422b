#include "control/reauth.h"

#include <shared_mutex>
#include <string>
#include <utility>

#include "config/agent_version.h"
#include "control/deleted.h"
#include "control/public_device.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {

bool ReauthTracker::failed(const Error& err, SysTime now) {
  std::lock_guard lk(mu_);
  const httpStatusError* st = asHttpStatus(err);
  if (st == nullptr || (st->Status != 401 && st->Status != 403)) {
    count_ = 0;
    return false;
  }
  ++count_;
  if (count_ < kReauthFailures) return false;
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

  const bool tokenChanged = res->Token.reveal() != oldToken;
  cfg.setIdentity(res->DeviceID, res->Token.reveal());
  if (Error err = cfg.Save()) {
    logf("telemetry: re-registered but cannot save {}: {}", cfg.path().string(), err);
  }
  writePublicDevice(cfg, clock);
  logf("telemetry: re-registered as {} (token changed={})", res->DeviceID, plain(tokenChanged));
  return kReRegistered;
}

Result<registerResp> registerWithBackoff(const Context& ctx, DeviceConfig& cfg,
                                         const std::function<void(Duration)>& sleep) {
  for (;;) {
    auto res = Register(ctx, serverOf(cfg), registrationFor(cfg));
    if (res.ok()) return res;
    const Error err = res.error();
    // A device that already has a token can feed on it; only a brand-new one must wait here.
    if (!cfg.identity().second.empty()) return err;
    if (!throttleSignal(err).throttled && asBackoff(err) == nullptr) return err;

    Duration wait = controlBackoff()->get("register").remaining();
    if (wait <= Duration::zero()) wait = kRegisterRetry;
    logf("registration: {} (retrying in {})", err,
         formatDuration(std::chrono::duration_cast<std::chrono::seconds>(wait)));
    sleep(wait);
  }
}

}  // namespace orvane
