#include "app/entry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <locale>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "app/links.h"
#include "app/resume.h"
#include "app/receiver_wait.h"
#include "config/agent_version.h"
#include "config/app_files.h"
#include "antenna/antenna_check.h"
#include "config/build_settings.h"
#include "config/config.h"
#include "config/flags.h"
#include "config/switches.h"
#include "control/deleted.h"
#include "control/device.h"
#include "control/heartbeat.h"
#include "control/http_client.h"
#include "control/public_device.h"
#include "control/reauth.h"
#include "control/server_config.h"
#include "decoders/decoder_cli.h"
#include "decoders/decoder_programs.h"
#include "decoders/manager.h"
#include "decoders/resume.h"
#include "diagnostics/issue_table.h"
#include "driver_repair/driver_repair.h"
#include "feed/feed_transport.h"
#include "feed/stats.h"
#include "platform/job.h"
#include "platform/procstop.h"
#include "platform/usb_topology.h"
#include "receivers/receiver_cli.h"
#include "receivers/receiver_inventory.h"
#include "receivers/usb_power.h"
#include "station/station_report.h"
#include "station/location.h"
#include "receivers/usbgate.h"
#include "station/consent.h"
#include "station/feed_status.h"
#include "station/keep_awake.h"
#include "station/preview.h"
#include "update/autoupdate.h"
#include "util/context.h"
#include "util/format.h"
#include "util/log.h"
#include "util/signal.h"
#include "util/strings.h"
#include "util/thread.h"

namespace orvane {
namespace {

constexpr const char* kRemoteSwitchesFile = "remote-switches.json";
constexpr const char* kFeedTransportFile = "feed-transport.json";
constexpr Duration kTransportProbeEvery = 60s;

// A fatal start-up error: the message is logged and the process exits with 1.
int fatal(const std::string& message) {
  logLine(message);
  return 1;
}

void printToStderr(const std::string& text) {
  // Usage text goes out as it is, not as log lines.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Step 10: flag overrides, in memory; they reach agent.json with a later save.
int applyFlagOverrides(const Flags& flags, DeviceConfig& cfg) {
  std::unique_lock lk(cfg.mu());
  if (!flags.server.empty()) cfg.Server = flags.server;
  if (!flags.local.empty()) cfg.LocalBeast = flags.local;
  if (!flags.decoders.empty()) cfg.DecoderDir = flags.decoders;
  const std::string& role = flags.defaultRole;
  if ((role == "adsb" || role == "vdl2" || role == "auto") && role != cfg.DefaultRole) {
    cfg.DefaultRole = role;
    cfg.Roles.clear();  // a new default role starts the per-receiver assignment over
  }
  if (!flags.org.empty()) cfg.OrgName = flags.org;
  if (!flags.email.empty()) cfg.UserEmail = flags.email;
  if (!flags.installSource.empty() && flags.installSource != cfg.InstallSource) {
    cfg.InstallSource = flags.installSource;
    lk.unlock();
    if (Error err = cfg.Save()) return fatal(fmt::format("cannot save install source: {}", err));
  }
  return 0;
}

constexpr Duration kWaitReadyPoll = 250ms;

// Step 11: waits for the server to confirm delivered feed data. The service may still be
// registering when this starts, so the identity is re-read from the file on every pass.
int waitReady(const Flags& flags, const DeviceConfig& cfg) {
  const Context root = rootContext();
  Clock& clock = root.clock();
  const MonoTime deadline = clock.monoNow() + flags.waitReady;
  std::string server;
  {
    std::shared_lock lk(cfg.mu());
    server = cfg.Server;
  }
  auto [deviceID, token] = cfg.identity();
  std::string lastState;  // the server's last reported state
  while (clock.monoNow() < deadline) {
    if (!deviceID.empty() && !token.empty()) {
      // A query still running at the deadline would only delay the verdict.
      auto [ctx, cancel] = withDeadline(root, deadline);
      ScopedCancel done(cancel);
      auto st = DeviceStatus(ctx, server, Secret(token), deviceID);
      if (st) {
        if (st->Feeding) {
          logf("server confirmed feeding ({} bytes)", st->BytesFed);
          return 0;
        }
        lastState = st->State;
      }
    }
    if (!sleepCtx(root, kWaitReadyPoll)) break;
    std::tie(deviceID, token) = LoadConfig(cfg.path()).identity();
  }
  logf("server did not confirm feeding within {} (state={})", formatDuration(flags.waitReady), lastState);
  if (lastState == "starting") return 3;
  if (lastState == "decoder_started") return 4;
  if (lastState == "connected") return 5;
  return 2;
}

// The deleted-station mode under the entry's stop context; returns when it ends.
// The job-test diagnostic: starts a long "sleep" as a job member and returns the exit code (0)
// right away, so that anyone can check the child dies with the agent. A start error is fatal (1).
int jobTestCommand() {
  auto found = decoders::exePath("", "sleep");
  ProcessSpec spec;
  spec.argv = {found.found ? found.path : "sleep", "60"};
  spec.nice = kBelowNormalNice;
  auto child = startProcess(spec);
  if (!child) {
    logf("job-test: start child: {}", child.error());
    return 1;
  }
  assignChildToJob(*child);
  logf("job-test: spawned child pid {} in kill-on-close job; exiting now — it must die with us", (*child)->pid());
  return 0;
}

int runDeletedMode(DeviceConfig& cfg, const Flags& flags) {
  auto [stop, cancelStop] = withCancel(rootContext());
  ScopedCancel stopOnReturn(cancelStop);
  runDeleted(stop, cfg, flags.consentFile);
  return 0;
}

// Steps 29-32: registration at start. Returns an exit code when the entry must end here, nothing to
// go on with the identity in the configuration.
std::optional<int> registerAtStart(DeviceConfig& cfg, const Flags& flags) {
  std::string server;
  {
    std::shared_lock lk(cfg.mu());
    server = cfg.Server;
  }
  logf("registering device with {} ...", server);
  const Context root = rootContext();
  const auto storedIdentity = cfg.identity();
  auto res = registerWithBackoff(root, cfg, [&root](Duration d) { (void)sleepCtx(root, d); });
  if (!res && root.done()) {
    // Told to stop while registering: that is a stop, not a failed registration.
    logLine("stopped");
    return 0;
  }

  if (!res) {
    const Error err = res.error();
    auto [deviceID, token] = cfg.identity();
    if (const httpStatusError* st = asHttpStatus(err); st != nullptr && st->Status == 410) {
      logf("registration: device {} was deleted at the owner's request (410); not feeding", deviceID);
      if (Error merr = markStationDeleted(cfg, root.clock().now())) {
        logf("station deleted: cannot persist the deleted state: {}", merr);
      }
      if (flags.registerOnly) return 3;
      return runDeletedMode(cfg, flags);
    }
    if (trimSpace(token).empty()) return fatal(fmt::format("registration failed: {}", err));
    logf("registration refresh failed (using durable identity): {}", err);
    return std::nullopt;
  }

  const registerResp& reg = *res;
  cfg.setIdentity(reg.DeviceID, reg.Token.reveal());
  if (!reg.FeedAddr.empty()) {
    if (auto checked = checkedFeed(reg.FeedAddr)) {
      std::unique_lock lk(cfg.mu());
      cfg.Feed = std::move(*checked);
    } else {
      logf("ignoring non-{} feed address {} from registration", build::kNetworkDomain, quote(reg.FeedAddr));
    }
  }
  if (Error err = cfg.Save()) {
    const std::string line = fmt::format("cannot save config to {}: {}", cfg.path().string(), err);
    // The identity on disk is the one the server just confirmed: a full or read-only disk must not
    // keep such a station from feeding. Only a new identity that would be lost is fatal.
    if (cfg.identity() != storedIdentity) return fatal(line);
    logLine(line);
  }
  logf("registered as device {}", reg.DeviceID);
  return std::nullopt;
}


// What runs beside the wait for a first receiver.
ReceiverWaitParts receiverWaitParts(const DeviceConfig& cfg) {
  ReceiverWaitParts parts;
  // The driver repair loop, waiting (a while) for the server's switches: a receiver that a wrong
  // kernel driver holds is made ready while the station waits for it.
  parts.driverRepair = [&cfg](const Context& c) { driverRepairLoop(c, cfg, true); };
  return parts;
}

// Steps 35-43: the feeding mode. Every long-running task gets the same stop context; the heartbeat
// runs in the foreground and its return (the stop) ends the mode, after the decoders have stopped.
int runFeeding(DeviceConfig& cfg, const Flags& flags, const std::vector<std::filesystem::path>& locationSearch) {
  // 35. One stop context, ended by an interrupt or terminate signal (through the root context).
  auto [stop, cancelStop] = withCancel(rootContext());
  ScopedCancel stopOnReturn(cancelStop);

  // 36. The feed transport remembers a TLS fallback across restarts.
  if (!cfg.path().empty()) useFeedTransportFile(settingsSibling(cfg.path(), kFeedTransportFile));
  const std::shared_ptr<FeedTransport> transport = feedTransport();

  // 38. Statistics and the decoder manager.
  auto stats = std::make_shared<Stats>(stop.clock());
  DecoderManager mgr(cfg, stats);
  installUATEnv(cfg, stats, mgr.offline());
  mgr.setEnabled(true);
  BeatPokeQueue beatPoke;

  // The tasks below are declared after what they use, so they stop first.
  // 37. The direct feed port is probed while on the TLS fallback.
  Thread probeLoop("feed-probe", stop, [&cfg, transport](const Context& c) {
    transportProbeLoopEvery(c, *transport, [&cfg] {
      std::shared_lock lk(cfg.mu());
      return cfg.Feed;
    }, kTransportProbeEvery);
  });
  // 39. The decoder manager and the autogain loop; the remembered gains first, so decoders start with them.
  loadAutogainState(cfg);
  // The stop below waits for this signal: it fires however the manager's run ends, a throw included.
  Signal managerFinished;
  Thread manager("decoder-manager", stop, [&mgr](const Context& c) { mgr.run(c); }, managerFinished);
  Thread autogain("autogain", stop, [&cfg, &mgr](const Context& c) { autogainLoop(c, cfg, mgr); });
  // The resume watcher: a wake from sleep recycles the decoders and pokes the loops below.
  KeepAwakePokeQueue keepAwakePoke;
  Thread resume("resume-watch", stop, [&mgr, keepAwakePoke, beatPoke](const Context& c) {
    const ResumeTargets to{mgr, usbGateSet(), keepAwakePoke, beatPoke};
    watchResume(c, [&to](const std::string& reason) { onResume(to, reason); });
  });
  // 40. The station's local files, with a consent file (the companion app's folder).
  Thread status;
  if (!flags.consentFile.empty()) {
    status = Thread("feed-status", stop,
                    [&cfg, &stats](const Context& c) { feedStatusLoop(c, cfg, kStatusFeeding, stats.get()); });
  }
  // Keep the machine awake while it feeds on mains power.
  Thread keepAwake;
  if (!flags.consentFile.empty()) {
    keepAwake = Thread("keep-awake", stop,
                       [&mgr, keepAwakePoke, options = settingsSibling(flags.consentFile, appfiles::kOptions)](
                           const Context& c) {
                         keepAwakeLoop(c, options, [&mgr] { return mgr.isEnabled() && !mgr.inventory().empty(); },
                                       keepAwakePoke);
                       });
  }
  // The station report: location, terms and receivers, with a consent file.
  Thread station;
  if (!flags.consentFile.empty()) {
    station = Thread("station", stop, [&cfg, &mgr, consent = flags.consentFile, locationSearch](const Context& c) {
      stationLoop(c, cfg, mgr, consent, locationSearch);
    });
  }
  // Antenna checks the companion app asks for, with a consent file.
  Thread antenna;
  if (!flags.consentFile.empty()) {
    antenna = Thread("antenna-check", stop, [&cfg, &mgr, consent = flags.consentFile](const Context& c) {
      antennaCheckLoop(c, cfg, mgr, consent, true);
    });
  }

  // Receivers held by a wrong driver are found, reported and repaired, with a consent file (the
  // repair's report is for the companion app).
  Thread driverRepair;
  if (!flags.consentFile.empty()) {
    driverRepair = Thread("driver-repair", stop, [&cfg](const Context& c) { driverRepairLoop(c, cfg, true); });
  }

  // 41. Banner.
  {
    std::shared_lock lk(cfg.mu());
    logf("orvane feed agent {} (device {}); decoders in {}", agentVersion, cfg.DeviceID, cfg.DecoderDir);
  }
  // 42. The heartbeat in the foreground until the stop.
  phoneHome(stop, cfg, *stats, mgr, beatPoke);
  // 43. The manager returns once its decoders have stopped.
  cancelStop();
  managerFinished.wait(Context::background());
  logLine("stopped");
  return 0;
}

// The C locale's character table fills a cache of narrowed characters on first use, and std::regex
// narrows on whichever thread compiles one (the driver repair, the antenna checks and the decoders'
// parsers all do, side by side). Filled whole here, before any thread starts, it is only read later.
void fillCharacterCache() {
  const auto& ct = std::use_facet<std::ctype<char>>(std::locale());
  char all[256], narrowed[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  ct.narrow(all, all + 256, '\0', narrowed);
}

}  // namespace

int runEntry(int argc, char** argv) {
  fillCharacterCache();
  prepareProcessSignals();
  installAgentLinks();

  // 1. The command line.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  ParseOutcome parsed = parseFlags(args);
  if (parsed.kind == ParseOutcome::kHelp) {
    printToStderr(usageText("orvane-feed-agent"));
    return 0;
  }
  if (parsed.kind == ParseOutcome::kUsageError) {
    printToStderr(parsed.error + "\n" + usageText("orvane-feed-agent"));
    return 2;
  }
  const Flags& flags = parsed.flags;
  startStopSignalHandler();

  // 2-6. One-shot commands that need no configuration of their own.
  if (!flags.verifyUpdateFile.empty()) return verifyUpdateFileCommand(flags.verifyUpdateFile, flags.verifyUpdateSha256);
  if (flags.autoUpdateDryRun) {
    DeviceConfig cfg = LoadConfig(flags.config);
    return autoUpdateDryRun(rootContext(), registeredDeviceID(cfg), flags.autoUpdateDryRunDownload);
  }
  if (!flags.usbPower.empty()) return usbPowerCommand(flags.usbPower, systemRoot(), usbPowerBackupPath());
  if (flags.feedTest > Duration::zero())
    return feedTestCommand(flags.feedTestAddr, flags.feedTest, flags.feedTestDirectRetry);
  if (flags.forgetDeletedStation) {
    DeviceConfig cfg = LoadConfig(flags.config);
    return forgetDeletedStation(cfg);
  }

  // 7. The configuration.
  DeviceConfig cfg = LoadConfig(flags.config);
  // 8. The cached remote switches, before anything reads a switch.
  remoteSwitches().load(settingsSibling(cfg.path(), kRemoteSwitchesFile));
  // 9. Feed addresses outside the network are reset; the save is best effort here.
  if (sanitizeFeeds(cfg)) (void)cfg.Save();
  // 10. Flag overrides.
  if (int rc = applyFlagOverrides(flags, cfg); rc != 0) return rc;
  // 11. Waiting for delivered data.
  if (flags.waitReady > Duration::zero()) return waitReady(flags, cfg);

  // 12-19. Receiver diagnostics; they need the receiver library and tools.
  if (flags.eepromDump) return eepromDumpCommand(cfg);
  if (flags.eepromSelftest >= 0) return eepromSelfTestCommand(cfg, flags.eepromSelftest);
  if (!flags.setSerial.empty()) return setSerialCommand(cfg, flags.setSerial);
  if (flags.jobTest) return jobTestCommand();
  if (flags.resetUsb) return resetUsbCommand(cfg);
  if (flags.dedupe) return dedupeCommand(cfg);
  if (flags.watch) return watchCommand(cfg);
  if (flags.probeOnly) return probeOnlyCommand(cfg);

  // 20. The agent proper.
  // 21. The service console has no counterpart here. Receivers just enumerated by the system (or
  //     left by the previous run) get time to settle before anything opens them.
  if (!flags.registerOnly) {
    usbGateSet().holdAll(usbStartupSettle(), "agent start");
  }
  // 22. The self-updater runs in every mode from here on (the owner's auto-update choice lives in the
  //     companion app's folder, so only with a consent file); the check carries a device ID only
  //     once the station is registered.
  Thread updater;
  if (!flags.registerOnly && !flags.consentFile.empty() && !cfg.path().empty()) {
    updater = startAutoUpdate(rootContext(), cfg.path(), settingsSibling(flags.consentFile, appfiles::kOptions),
                              [&cfg] { return registeredDeviceID(cfg); });
  }
  // 23. A station its owner deleted stays quiet until the owner starts it fresh.
  if (loadDeletedState(cfg).exists) {
    if (flags.registerOnly) {
      logLine("this station was deleted at the owner's request; not registering (start fresh from the app)");
      return 3;
    }
    return runDeletedMode(cfg, flags);
  }
  // 24. The owner's consent choice: "preview" selects the preview mode; anything else, an unreadable
  //     file included, goes on towards feeding.
  if (readConsentChoice(flags.consentFile).choice == "preview") {
    // The driver repair (without waiting for the server's switches) and the antenna checks run in
    // the preview too.
    runOffline(cfg, flags.consentFile, [&cfg, consent = flags.consentFile](const Context& c, DecoderManager& mgr) {
      Thread repair("driver-repair", c, [&cfg](const Context& rc) { driverRepairLoop(rc, cfg, false); });
      antennaCheckLoop(c, cfg, mgr, consent, /*feeding=*/false);
    });
    return 0;
  }
  // 25. Where to look for the receiver's location, in order (the station report reads it).
  const std::vector<std::filesystem::path> locationSearch =
      receiverLocationSearch(flags.locationFile, flags.consentFile);

  // 26. A durable identity.
  if (Error err = cfg.EnsureDeviceIdentity()) {
    return fatal(fmt::format("cannot establish durable device identity: {}", err));
  }
  writePublicDevice(cfg);
  // 27. A consent change away from feeding restarts the agent into the mode it asks for.
  Thread consentWatch;
  if (!flags.registerOnly) consentWatch = watchConsent(rootContext(), flags.consentFile, true, restartAgent);
  // 28. Nothing goes to the control plane from a machine that has never had a receiver.
  if (!flags.registerOnly && trimSpace(cfg.identity().second).empty() && !receiverPresentNow()) {
    if (!waitForReceiverLocally(rootContext(), cfg, flags.consentFile, receiverWaitParts(cfg))) {
      logLine("stopped");
      return 0;
    }
  }
  // 29-32. Registration.
  if (auto rc = registerAtStart(cfg, flags)) return *rc;
  // 33. The app learns the identity in use.
  writePublicDevice(cfg);

  // 34. Identity report.
  if (flags.registerOnly) {
    std::shared_lock lk(cfg.mu());
    logf("device_id={} feed={} vdl2={} org={}", cfg.DeviceID, cfg.Feed, cfg.VDL2Feed, quote(cfg.OrgName));
    return 0;
  }

  // 35-43. Feeding mode.
  return runFeeding(cfg, flags, locationSearch);
}

}  // namespace orvane
