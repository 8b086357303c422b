// The role decision: which role each receiver present gets on a reconcile pass, and the serial
// de-duplication of the command-line diagnostic.
//
// A receiver's role comes, in order of preference, from the companion app's override, from what the
// role memory knows of its port or device, and from hints in its model and name. A receiver with
// none of these gets one from the configured default, from the decoders installed, or by listening.
// Whatever is decided is written into the configuration's role list, so a receiver is probed once.

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/switches.h"
#include "decoders/decoder_programs.h"
#include "decoders/manager.h"
#include "decoders/manager_hooks.h"
#include "decoders/probe.h"
#include "receivers/dongles.h"
#include "receivers/eeprom.h"
#include "receivers/role_memory.h"
#include "receivers/usb_reset.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {

namespace {

using decoders::kRoleADSB;
using decoders::kRoleOff;
using decoders::kRoleUAT;
using decoders::kRoleVDL2;

const std::string* findRole(const std::vector<DongleRole>& list, const std::string& key) {
  for (const DongleRole& r : list)
    if (r.Serial == key) return &r.Role;
  return nullptr;
}

// The role the configuration gives the receiver `key`: the local list first, then the server's.
std::string roleFor(const DeviceConfig& cfg, const std::string& key) {
  std::shared_lock lk(cfg.mu());
  if (const std::string* r = findRole(cfg.LocalRoles, key)) return *r;
  if (const std::string* r = findRole(cfg.Roles, key)) return *r;
  return {};
}

// The role pinned in the configuration's local list only.
std::string localRole(const DeviceConfig& cfg, const std::string& key) {
  std::shared_lock lk(cfg.mu());
  const std::string* r = findRole(cfg.LocalRoles, key);
  return r ? *r : std::string();
}

// Writes `role` for `key` into the server role list; true when the list changed. The heartbeat
// replaces that list from the control plane, so it is changed under the configuration's lock.
bool recordConfiguredRole(DeviceConfig& cfg, const std::string& key, const std::string& role) {
  std::unique_lock lk(cfg.mu());
  for (DongleRole& r : cfg.Roles) {
    if (r.Serial != key) continue;
    if (r.Role == role) return false;
    r.Role = role;
    return true;
  }
  cfg.Roles.push_back(DongleRole{key, role});
  return true;
}

std::filesystem::path tunerFailuresPath(const std::filesystem::path& configPath) {
  if (configPath.empty()) return {};
  std::filesystem::path p = configPath;
  p += ".tuner-failures.json";
  return p;
}

}  // namespace

std::vector<roleAssignment> DecoderManager::assignRoles(const Context& ctx, const std::vector<Dongle>& receivers) {
  std::string dir, defaultRole;
  {
    std::shared_lock lk(cfg_.mu());
    dir = cfg_.DecoderDir;
    defaultRole = cfg_.DefaultRole;
  }
  // ADS-B counts as installed only with dump1090: readsb alone is a choice the 1090 selector makes,
  // not something to hand a new receiver.
  const bool haveADSB = decoders::exePath(dir, decoders::kDump1090).found;
  const bool haveVDL2 = decoders::exePath(dir, decoders::kDumpVDL2).found;
  const bool haveUAT = hooks_->uatAvailable ? hooks_->uatAvailable(dir) : false;
  const std::map<std::string, bool> available = {{kRoleADSB, haveADSB}, {kRoleUAT, haveUAT}, {kRoleVDL2, haveVDL2}};

  const std::filesystem::path configPath = cfg_.path();
  const std::filesystem::path memoryPath = roleMemoryPath(configPath);
  if (!roleMemory_) roleMemory_ = loadRoleMemory(memoryPath);
  RoleMemory& memory = *roleMemory_;
  if (hooks_->pointTunerFailures) hooks_->pointTunerFailures(tunerFailuresPath(configPath));
  memory.observe(receivers);
  const std::vector<ReceiverRoleOverride> overrides = readReceiverRoleOverrides(configPath);

  // First pass: what each receiver would be without defaults, probes or reroutes. The probe rule
  // and the reroute look at the other receivers' provisional roles.
  std::vector<std::string> explicitRoles, provisional;
  explicitRoles.reserve(receivers.size());
  provisional.reserve(receivers.size());
  for (const Dongle& d : receivers) {
    std::string role = explicitReceiverRole(d, receivers, overrides);
    explicitRoles.push_back(role);
    if (role.empty()) role = memory.resolve(d, roleFor(cfg_, d.key()), localRole(cfg_, d.key()));
    if (role.empty()) role = roleHint(d);
    provisional.push_back(role);
  }

  const bool probeOn = swBool("role_probe");
  const bool rerouteOn = swBool("tuner_reroute");
  if (swEdges_.changed("role_probe", probeOn)) {
    logf("role: VDL2/ADS-B listening probe {} by server switch role_probe",
         probeOn ? "re-enabled" : "disabled (new unnamed dongles take ADS-B)");
  }
  if (swEdges_.changed("tuner_reroute", rerouteOn)) {
    logf("role: tune-failure reroute {} by server switch tuner_reroute", rerouteOn ? "re-enabled" : "disabled");
  }

  std::vector<roleAssignment> out;
  out.reserve(receivers.size());
  bool earlierADSB = false;
  for (size_t i = 0; i < receivers.size(); ++i) {
    const Dongle& d = receivers[i];
    const std::string key = d.key();

    std::string role = explicitRoles[i];
    if (role.empty()) role = memory.resolve(d, roleFor(cfg_, key), localRole(cfg_, key));

    bool probed = false;
    if (role.empty() && probeOn && defaultRole == kRoleADSB && haveADSB && haveVDL2) {
      bool covered = earlierADSB;
      for (size_t j = 0; j < receivers.size() && !covered; ++j) covered = j != i && provisional[j] == kRoleADSB;
      if (covered) {
        logf("role: new dongle #{} ({}) has no role/name hint and another receiver already covers ADS-B; "
             "probing VDL2 then ADS-B",
             d.Index, d.Serial);
        role = runProbe(ctx, d);
        probed = true;
        if (!ctx.err()) logf("role: dongle #{} ({}) probed -> {} (remembered)", d.Index, d.Serial, role);
      }
    }
    if (role.empty()) {
      if (defaultRole == kRoleADSB && haveADSB) {
        role = kRoleADSB;
      } else if (defaultRole == kRoleVDL2 && haveVDL2) {
        role = kRoleVDL2;
      } else if (defaultRole == kRoleUAT && haveUAT) {
        role = kRoleUAT;
      } else if (!haveADSB && !haveVDL2) {
        role = kRoleOff;
      } else if (!haveVDL2) {
        role = kRoleADSB;
      } else if (!haveADSB) {
        role = kRoleVDL2;
      } else if (!probeOn) {
        role = kRoleADSB;
      } else {
        role = runProbe(ctx, d);
        probed = true;
      }
    }
    // A probe cut short by the end of the run has measured nothing: writing its answer would pin
    // the receiver to a role it was never shown to have. The caller is stopping anyway.
    if (probed && ctx.err()) return {};

    if (role != kRoleOff && recordConfiguredRole(cfg_, key, role)) (void)cfg_.Save();
    memory.remember(d, role, roleFor(cfg_, key));

    std::string used = role;
    if (rerouteOn && role != kRoleOff && explicitRoles[i].empty() && localRole(cfg_, key).empty() &&
        hooks_->tunerFailed) {
      const auto amb = memory.Ambiguous.find(d.identity());
      const bool ambiguous = amb != memory.Ambiguous.end() && amb->second;
      if (hooks_->tunerFailed(d, role, ambiguous) && hooks_->tunerAlternative) {
        std::string alt = hooks_->tunerAlternative(i, receivers, provisional, role, available, memory.Ambiguous);
        if (!alt.empty()) used = std::move(alt);
      }
    }
    noteTunerReroute(d, role, used);
    if (used == kRoleADSB) earlierADSB = true;
    out.push_back(roleAssignment{d, used});
  }

  if (!configPath.empty()) memory.save(memoryPath);
  return out;
}

std::string DecoderManager::runProbe(const Context& ctx, const Dongle& receiver) {
  if (probe) return probe(ctx, receiver);
  return probeRole(ctx, ProbeEnv{&cfg_, env_.gate}, receiver);
}

void DecoderManager::noteTunerReroute(const Dongle& receiver, const std::string& wanted, const std::string& used) {
  const std::string value = used == wanted ? std::string() : wanted + "->" + used;
  {
    std::lock_guard lk(mu_);
    auto it = tunerReroute_.find(receiver.key());
    const std::string& last = it == tunerReroute_.end() ? std::string() : it->second;
    if (value == last) return;
    if (value.empty()) {
      tunerReroute_.erase(it);
    } else {
      tunerReroute_[receiver.key()] = value;
    }
  }
  if (!value.empty()) {
    logf("role: dongle #{} ({}) can't tune {} and another receiver covers it; using it for {}", receiver.Index,
         receiver.Serial, wanted, used);
  } else {
    logf("role: dongle #{} ({}) back on {}", receiver.Index, receiver.Serial, wanted);
  }
}

std::vector<Dongle> DecoderManager::dedupeSerials(const std::vector<Dongle>& receivers) {
  std::string dir;
  {
    std::shared_lock lk(cfg_.mu());
    dir = cfg_.DecoderDir;
  }
  std::set<std::string> seen;
  bool changed = false;
  for (const Dongle& d : receivers) {
    if (!seen.count(d.Serial)) {
      seen.insert(d.Serial);
      continue;
    }
    const std::string fresh = uniqueSerial(seen);
    if (Error err = writeDongleSerial(dir, d.Index, fresh)) {
      logf("dedupe: dongle #{} duplicate serial {}; re-serial failed: {}", d.Index, quote(d.Serial), plain(err));
      continue;
    }
    logf("dedupe: dongle #{} had duplicate serial {}; rewrote to {}", d.Index, quote(d.Serial), quote(fresh));
    seen.insert(fresh);
    changed = true;
  }
  if (!changed) return receivers;
  logf("dedupe: cycling RTL-SDR devices so new serials take effect...");
  // Each device's reset outcome is logged there; the list read afterwards shows what took effect.
  (void)resetRtlDevices(dir);
  return enumerateDongles(dir);
}

std::string uniqueSerial(const std::set<std::string>& taken) {
  for (int n = 1; n <= 99999; ++n) {
    std::string s = fmt::format("ORVANE{:03d}", n);
    if (!taken.count(s)) return s;
  }
  return "ORVANE000";
}

}  // namespace orvane
