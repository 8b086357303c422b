/*
 * Installs the callbacks through which lower layers of the agent reach higher ones. Each installer
 * copies the currently installed manager or decoder hook set, fills some members with lambdas that
 * forward to process-wide objects (autogain, the port guard, the tuner-failure store), and
 * installs the copy. Members set by earlier installers therefore survive, and a later installer
 * wins on any member both set. installAgentLinks runs the installers in a fixed sequence and also
 * registers heartbeat and status-file sections by key. installUATEnv is called separately and
 * supplies the configuration the 978 MHz chain reads; until it runs, the chain's supervisor and
 * sections fall back.
 */
#include "app/links.h"

#include "antenna/antenna_check.h"
#include "control/deleted.h"
#include "control/heartbeat.h"
#include "control/server_config.h"
#include "decoders/liveness.h"
#include "decoders/manager_hooks.h"
#include "decoders/port_guard.h"
#include "decoders/tuner_failures.h"
#include "diagnostics/decoder_hooks.h"
#include "diagnostics/decoder_report.h"
#include "driver_repair/driver_repair.h"
#include "diagnostics/issue_table.h"
#include "gain/autogain.h"
#include "platform/procstop.h"
#include "platform/usb_topology.h"
#include "receivers/usb_power.h"
#include "receivers/dongles.h"
#include "receivers/usbgate.h"
#include "station/feed_status.h"
#include "uat_vdl2/decoder978.h"
#include "uat_vdl2/live.h"
#include "uat_vdl2/uat_lines.h"
#include "uat_vdl2/uat_pipeline.h"
#include "uat_vdl2/vdl2_relay.h"
#include "update/autoupdate.h"
#include "util/log.h"
#include "util/waiter.h"

namespace orvane {

void installStatusFileLinks() {
  // Both callbacks pin the reported status to kStatusDeleted; the loop is given nullptr as its
  // last argument.
  installDeletedStatusLinks({
      .write = [](const DeviceConfig& cfg, Clock& clock) { writeFeedStatus(cfg, kStatusDeleted, false, clock); },
      .loop = [](const Context& stop,
                 const DeviceConfig& cfg) { feedStatusLoop(stop, cfg, kStatusDeleted, nullptr); },
  });
}

void installGainAndReportLinks() {
  // Added to whatever set is installed, so the other links of the set stay as they are.
  auto hooks = std::make_shared<DecoderHooks>(*decoderHooks());
  // Each lambda only forwards to a process-wide object (autogain(), launchRegistry(), usbDrops()),
  // so the hooks hold no state of their own; effectiveGain passes autogain's result back
  // unchanged.
  hooks->effectiveGain = [](const std::string& gain1090, const Dongle& receiver) {
    return autogain().effectiveGain(gain1090, receiver);
  };
  hooks->noteDump1090Launch = [](const std::string& key, int pid, std::optional<std::vector<std::string>> args,
                                 bool started) { launchRegistry().noteDump1090Launch(key, pid, args, started); };
  hooks->usbRunStarted = [](const std::string& key) { usbDrops().usbRunStarted(key); };
  hooks->recordUSBWindow = [](const std::string& key, std::int64_t processed, std::int64_t dropped, MonoTime t) {
    usbDrops().recordUSBWindow(key, processed, dropped, t);
  };
  hooks->registerDecoderOutput = [](const std::shared_ptr<DecoderOutput>& out) { registerDecoderOutput(out); };
  hooks->unregisterDecoderOutput = [](const std::shared_ptr<DecoderOutput>& out) { unregisterDecoderOutput(out); };
  installDecoderHooks(std::move(hooks));
}

void installBandLinks() {
  auto mh = std::make_shared<ManagerHooks>(*managerHooks());
  mh->uatAvailable = [](const std::string& folder) { return uatAvailable(folder); };
  mh->runVDL2ForwardFor = [](const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                             std::shared_ptr<Stats> stats, const std::string& rid) {
    return runVDL2ForwardFor(ctx, localAddr, feedAddr, std::move(stats), rid);
  };
  mh->observeADSB = [](const Context& ctx, int sbsPort, const std::string& rid) { observeADSB(ctx, sbsPort, rid); };
  installManagerHooks(mh);

  auto dh = std::make_shared<DecoderHooks>(*decoderHooks());
  dh->superviseUAT = [](const Context& ctx, const std::shared_ptr<DecoderOutput>& out, const std::string& source,
                        const Dongle& receiver) {
    // currentUATEnv stays empty until installUATEnv has run; then the chain is not started, and
    // the supervisor blocks on ctx through waitFirst with std::nullopt instead of returning at
    // once.
    const auto env = currentUATEnv();
    if (!env) {
      // Only the feeding mode runs the chain; a manager elsewhere holds the receiver until it lets go.
      logf("uat pipeline: not run outside the feeding mode ({})", receiver.key());
      (void)waitFirst(ctx.clock(), std::nullopt, ctx);
      return;
    }
    superviseUAT(ctx, *env, out, source, receiver);
  };
  installDecoderHooks(dh);

  telemetrySections().install("uat", [](OrderedJson& doc) {
    doc["uat"] = uatTelemetry(systemClock().now());
    if (const auto env = currentUATEnv()) {
      const OrderedJson selector = decoder978Sel().telemetry(*env->cfg);
      // The selector's telemetry keys are merged into the top level of the heartbeat document
      // beside "uat", not nested under it, and overwrite any key of the same name.
      for (const auto& [key, value] : selector.items()) doc[key] = value;
    }
  });
  // Lower code resets the 978 decoder selector through this link.
  setDecoder978ResetLink([] { decoder978Sel().reset(); });
  statusSections().install("uat", [](Json& doc) {
    const auto env = currentUATEnv();
    // Without an environment the status file still names a decoder, kChainDump978FA, rather than
    // leaving the key out.
    doc["decoder_978"] = env ? decoder978Effective(*env->cfg) : std::string(kChainDump978FA);
    doc["uat_msgs_s"] = uatLocalRate(systemClock().now());
  });
}

void installPortGuardLinks() {
  auto mh = std::make_shared<ManagerHooks>(*managerHooks());
  mh->applyMoves = [](ReceiverPorts& ports) { portGuard().applyMoves(ports); };
  mh->checkAll = [] { portGuard().checkAll(); };
  mh->forgetPorts = [](const std::string& key) { portGuard().forget(key); };
  mh->emptyLinks = [](const std::string& key, int n) { portGuard().emptyLinks(key, n); };
  mh->udpBindFailed = [](const std::string& key, int port, const Error& err) {
    // The port guard's verdict on a failed UDP bind is returned to the manager; the other manager
    // hooks here return nothing.
    return portGuard().udpBindFailed(key, port, err);
  };
  installManagerHooks(mh);

  auto dh = std::make_shared<DecoderHooks>(*decoderHooks());
  dh->preStart = [](const std::string& key, const std::string& role, const std::vector<int>& ports) {
    return portGuard().preStart(key, role, ports);
  };
  dh->decoderStarted = [](const std::string& key, const std::string& role, int pid, const std::vector<int>& ports) {
    portGuard().decoderStarted(key, role, pid, ports);
  };
  dh->decoderExited = [](const std::string& key, int pid) { portGuard().decoderExited(key, pid); };
  installDecoderHooks(dh);

  telemetrySections().install("port_moves", [](OrderedJson& doc) {
    OrderedJson moves = OrderedJson::array();
    for (const PortMove& m : portGuard().telemetry()) moves.push_back(m.toJson());
    doc["port_moves"] = std::move(moves);
  });
}

void installLivenessLinks() {
  auto mh = std::make_shared<ManagerHooks>(*managerHooks());
  auto dh = std::make_shared<DecoderHooks>(*decoderHooks());
  // addLivenessLinks fills both copies, and they are installed only afterwards. Each copy still
  // carries every member set by the installers run before it.
  addLivenessLinks(*mh, *dh);
  installManagerHooks(mh);
  installDecoderHooks(dh);
}

void installUATEnv(DeviceConfig& cfg, std::shared_ptr<Stats> stats, bool offline) {
  UATEnv env;
  // The environment keeps the address of cfg, not a copy, so cfg must stay alive for as long as
  // the 978 chain, its telemetry or its status section can read it.
  env.cfg = &cfg;
  env.stats = std::move(stats);
  env.offline = offline;
  setUATEnv(std::move(env));
}

void installTunerLinks() {
  auto dh = std::make_shared<DecoderHooks>(*decoderHooks());
  dh->noteTunerLine = [](DecoderOutput& out, std::string_view line) { noteTunerLocked(out, line, tunerFailStore()); };
  dh->watchTunerRun = [](std::shared_ptr<DecoderOutput> out, const std::string& source, const std::string& rid,
                         MonoTime runStart) {
    // The watcher gets lastRoleMessage as a callback and the same failure store that noteTunerLine
    // and the manager hooks below use.
    return watchTunerRun(std::move(out), source, rid, runStart,
                         [](const std::string& role, const std::string& id) { return lastRoleMessage(role, id); },
                         tunerFailStore());
  };
  installDecoderHooks(std::move(dh));

  auto mh = std::make_shared<ManagerHooks>(*managerHooks());
  mh->pointTunerFailures = [](const std::filesystem::path& file) { tunerFailStore().use(file); };
  mh->tunerFailed = [](const Dongle& receiver, const std::string& role, bool ambiguous) {
    // The store's failed takes ambiguous before role, the reverse of the hook's order; keep this
    // swap if either signature changes.
    return tunerFailStore().failed(receiver, ambiguous, role);
  };
  mh->tunerAlternative = [](size_t pos, const std::vector<Dongle>& receivers,
                            const std::vector<std::string>& provisional, const std::string& role,
                            const std::map<std::string, bool>& available,
                            const std::map<std::string, bool>& ambiguous) {
    return tunerAlternative(tunerFailStore(), pos, receivers, provisional, role, available, ambiguous);
  };
  installManagerHooks(std::move(mh));
}

void installUSBPowerLinks() {
  auto mh = std::make_shared<ManagerHooks>(*managerHooks());
  // The context is ignored. The policy is applied to the power folders of the given receivers
  // under systemRoot(), with usbPowerBackupPath() as its backup file.
  mh->applyUSBPowerPolicy = [](const Context&, const std::vector<Dongle>& receivers) {
    const UsbPowerResult r =
        applyUSBPowerPolicy(receiverPowerFolders(systemRoot(), receivers), usbPowerBackupPath());
    if (!r.notWritable.empty()) {
      std::string values;
      // Joins the unwritable entries with commas, so {"a", "b"} gives "a, b". The separator is
      // skipped only while values is still empty.
      for (const std::string& v : r.notWritable) values += (values.empty() ? "" : ", ") + v;
      logf("usb power saving left on for {}: not writable by this user (the package's udev rule switches it off)",
           values);
    }
    // The manager gets the count and error of the policy run; unwritable entries reach the manager
    // only as the log line above.
    return std::pair<int, Error>(r.count, r.err);
  };
  installManagerHooks(std::move(mh));
}

// Sets a global predicate rather than a hook copy; it is true when receiverDriverFaults() lists at
// least one fault.
void installDriverRepairLinks() {
  // An enumeration that finds unreadable receivers asks whether a driver fault explains them.
  receiverDriverFaultsPresent = [] { return !receiverDriverFaults().empty(); };
}

// Order matters for layering: every hook installer copies the set left by the one before.
// installLivenessLinks, called last, therefore installs the set carrying every member added above.
void installAgentLinks() {
  // The exit hook lets the decoders give their receivers back before the process ends.
  setDecoderIdleWait([](Duration limit) { return usbGateSet().waitIdle(limit); });
  // Receiver problems found anywhere (busy receivers, USB drop-offs) land in the issue table that
  // the heartbeat and the status file report.
  installIssueTable();
  installStatusFileLinks();
  // The updater reports to the heartbeat and the status file once it runs.
  telemetrySections().install("auto_update", [](OrderedJson& doc) {
    // Both update sections are skipped while no auto-updater exists, so their keys are absent from
    // documents written before it runs.
    if (auto u = currentAutoUpdater()) doc["auto_update"] = u->telemetry(Context::background());
  });
  statusSections().install("update_state", [](Json& doc) {
    if (auto u = currentAutoUpdater()) doc["update_state"] = Json(u->localState());
  });
  installGainAndReportLinks();
  installAntennaTelemetry();
  // The 978 MHz chain, the VDL2 relay and the live counters.
  installBandLinks();
  // Decoder ports held by other programs.
  installPortGuardLinks();
  // Receivers that cannot tune their band: the issue, the remembered failures and the reroute.
  installTunerLinks();
  // The USB power hook replaces any applyUSBPowerPolicy member already in the manager set.
  installUSBPowerLinks();
  // Unlike its neighbours, this installer touches neither hook set, so its position does not
  // affect the layering.
  installDriverRepairLinks();
  // The liveness watchdog: role messages, decoder reports and the restart verdicts.
  installLivenessLinks();
}

}  // namespace orvane
