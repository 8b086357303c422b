#include "control/deleted.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "config/agent_version.h"
#include "config/app_files.h"
#include "config/config.h"
#include "platform/procstop.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/signal.h"
#include "util/state_file.h"
#include "util/thread.h"
#include "util/ticker.h"

namespace orvane {
namespace fs = std::filesystem;

namespace {

// The app's files are tiny; anything larger is not one of them.
constexpr size_t kMaxSmallFile = 1 << 20;

// Removes a file; one that is already gone is fine.
Error removeIfPresent(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errorf("remove {}: {}", path.string(), ec.message());
  }
  return {};
}

struct InstalledStatusLinks {
  std::mutex mu;
  DeletedStatusLinks links;
};
InstalledStatusLinks& statusLinks() {
  static auto* l = new InstalledStatusLinks;  // process-wide, never destroyed
  return *l;
}
DeletedStatusLinks currentStatusLinks() {
  auto& l = statusLinks();
  std::lock_guard lk(l.mu);
  return l.links;
}

}  // namespace

void installDeletedStatusLinks(DeletedStatusLinks links) {
  auto& l = statusLinks();
  std::lock_guard lk(l.mu);
  l.links = std::move(links);
}

fs::path deletedStatePath(const DeviceConfig& cfg) { return settingsSibling(cfg.path(), kDeletedStateFile); }

DeletedState loadDeletedState(const DeviceConfig& cfg) {
  DeletedState st;
  fs::path path = deletedStatePath(cfg);
  if (path.empty()) return st;
  auto bytes = readStateFile(path, kMaxSmallFile);
  if (!bytes) return st;
  // A record that exists but does not decode still marks the station deleted: losing the deletion
  // to a damaged file would make the agent speak under the deleted identity again.
  st.exists = true;
  auto doc = parseJson(*bytes);
  if (!doc) return st;
  if (auto at = getString(*doc, "deleted_at")) {
    if (auto t = parseRFC3339(*at)) st.deletedAt = *t;
  }
  if (auto id = getString(*doc, "device_id")) st.deviceID = *id;
  return st;
}

Error markStationDeleted(DeviceConfig& cfg, SysTime now) {
  // The flag comes first, so no request slips out while the files are being written.
  stationDeletedFlag.store(true);

  std::string deviceID = cfg.identity().first;
  SysTime at = now;
  if (DeletedState prev = loadDeletedState(cfg); prev.exists) {
    // The first deletion stays: later 410s only confirm it.
    if (!prev.deviceID.empty()) deviceID = prev.deviceID;
    if (!isZero(prev.deletedAt)) at = prev.deletedAt;
  }

  if (fs::path path = deletedStatePath(cfg); !path.empty()) {
    OrderedJson doc;
    doc["deleted_at"] = formatRFC3339Nano(at);
    doc["device_id"] = deviceID;
    // Without the record the identity must stay: a restart then meets the 410 again and retries,
    // instead of registering as a new station behind the owner's back.
    if (Error err = writeJsonStateFile(path, doc)) return err;
  }
  return clearIdentityForDeleted(cfg, at, deviceID);
}

Error clearIdentityForDeleted(DeviceConfig& cfg, SysTime deletedAt, const std::string& deviceID) {
  auto [id, token] = cfg.identity();
  if (!id.empty() || !token.empty()) {
    cfg.setIdentity("", "");
    if (!cfg.path().empty()) {
      if (Error err = cfg.Save()) return err;
    }
  }
  writeDeletedPublicDevice(cfg, deletedAt, deviceID, systemClock().now());
  return {};
}

void writeDeletedPublicDevice(const DeviceConfig& cfg, SysTime deletedAt, const std::string& deviceID, SysTime now) {
  if (cfg.path().empty()) return;
  OrderedJson doc;
  doc["agent_version"] = agentVersion;
  doc["deleted"] = true;
  doc["deleted_at"] = formatRFC3339(deletedAt);
  doc["device_id"] = deviceID;
  doc["registered"] = false;
  doc["updated_at"] = formatRFC3339(now);
  const auto file = settingsSibling(cfg.path(), appfiles::kDevicePublic);
  reportStateFileSave(file, writeJsonStateFile(file, doc));
}

void onStationDeleted(DeviceConfig& cfg, Clock& clock) {
  logf(
      "station deleted: the server says device {} was deleted at the owner's request (410). Stopping the feed, "
      "decoders, telemetry and station reports; nothing is sent from now on",
      cfg.identity().first);
  if (Error err = markStationDeleted(cfg, clock.now())) {
    logf("station deleted: cannot persist the deleted state: {}", err);
  }
  if (auto write = currentStatusLinks().write) write(cfg, clock);
  // The fresh start finds the record and enters the deleted mode.
  restartAgent();
}

bool startFreshRequested(const fs::path& requestPath, SysTime deletedAt) {
  if (requestPath.empty()) return false;
  auto bytes = readStateFile(requestPath, kMaxSmallFile);
  if (!bytes) return false;
  auto doc = parseJson(*bytes);
  if (!doc) return false;
  auto text = getString(*doc, "requestedAtUtc");
  if (!text) return false;
  auto at = parseRFC3339(*text);
  // A request older than the deletion belongs to an earlier life of the station.
  return at && !isZero(*at) && *at > deletedAt;
}

bool waitStartFresh(const Context& stop, const fs::path& requestPath, SysTime deletedAt, Duration poll) {
  if (startFreshRequested(requestPath, deletedAt)) return true;
  Ticker ticker(stop, poll);
  while (ticker.next()) {
    if (startFreshRequested(requestPath, deletedAt)) return true;
  }
  return false;
}

Error clearDeletedState(DeviceConfig& cfg) {
  cfg.setIdentity("", "");
  if (!cfg.path().empty()) {
    if (Error err = cfg.Save()) return err;
    if (Error err = removeIfPresent(settingsSibling(cfg.path(), kStationStateFile))) return err;
    if (Error err = removeIfPresent(settingsSibling(cfg.path(), appfiles::kDevicePublic))) return err;
  }
  if (fs::path path = deletedStatePath(cfg); !path.empty()) {
    if (Error err = removeIfPresent(path)) return err;
  }
  stationDeletedFlag.store(false);
  return {};
}

int forgetDeletedStation(DeviceConfig& cfg) {
  if (!loadDeletedState(cfg).exists) return 0;
  if (Error err = clearDeletedState(cfg)) {
    logf("forget deleted station: {}", err);
    return 1;
  }
  logLine("forget deleted station: cleared; the next install registers as a new station");
  return 0;
}

void runDeleted(const Context& stop, DeviceConfig& cfg, const fs::path& consentPath, Duration poll) {
  DeletedState rec = loadDeletedState(cfg);
  stationDeletedFlag.store(true);
  if (Error err = clearIdentityForDeleted(cfg, rec.deletedAt, rec.deviceID)) {
    logf("station deleted: cannot clear the identity: {}", err);
  }
  logf(
      "orvane feed agent {}: this station was deleted at the owner's request ({}); not feeding, nothing is sent "
      "except the signed-update check (no device id). Start fresh from the app to feed as a new station",
      agentVersion, formatRFC3339(rec.deletedAt));

  auto statusLoop = currentStatusLinks().loop;
  Thread status("feed-status", stop, [&cfg, &statusLoop](const Context& ctx) {
    if (statusLoop) statusLoop(ctx, cfg);
  });

  // Without a consent file there is no settings folder to look in: wait for the stop.
  fs::path request = settingsSibling(consentPath, appfiles::kStartFresh);
  bool requested = false;
  if (request.empty()) {
    (void)Signal().wait(stop);
  } else {
    requested = waitStartFresh(stop, request, rec.deletedAt, poll);
  }
  status.stop();
  if (!requested) return;

  if (Error err = clearDeletedState(cfg)) {
    logf("start fresh: {}", err);
    return;
  }
  (void)removeIfPresent(request);
  logLine("start fresh: deleted state cleared; restarting to register as a new station");
  restartAgent();
}

}  // namespace orvane
