/*
 * Runs a periodic loop that scans for receiver driver faults, publishes them as the "driver" issue
 * and repairs them where the server switches permit and the pacer says an attempt is due. A repair
 * holds the receivers in the USB gate and runs an external helper, directly when running as root
 * and otherwise by starting a systemd unit. It then reads the helper's JSON report for policy
 * blocks and uncounted attempts, rescans and test-opens each receiver. A policy block pauses every
 * repair for kDriverRepairPolicyPause. The first round can wait for the control plane's first
 * reply so that the server's switch values apply.
 */
#include "driver_repair/driver_repair.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "config/app_files.h"
#include "config/config.h"
#include "config/switches.h"
#include "control/heartbeat.h"
#include "decoders/disruption.h"
#include "diagnostics/decoder_output.h"
#include "diagnostics/issue_table.h"
#include "platform/process.h"
#include "receivers/dongles.h"
#include "receivers/receiver_issues.h"
#include "receivers/usbgate.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/signal.h"
#include "util/strings.h"
#include "util/ticker.h"
#include "util/waiter.h"

namespace orvane {
namespace fs = std::filesystem;

namespace {

// The issue sources: "driver" carries the fault itself, "driver-setup" a helper that could not
// run.
constexpr const char* kIssueDriver = "driver";
constexpr const char* kIssueDriverSetup = "driver-setup";
constexpr const char* kHoldReason = "driver repair";
// A report written up to 2s before the attempt started still counts as that attempt's report.
constexpr Duration kReportSlack = 2s;

// The heartbeat fires this at the first control-plane reply of the process.
Signal firstReply() { return firstControlReply(); }

// Serializes helper runs across callers; heap-allocated and never destroyed.
std::mutex& helperMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The switches, in the order their changes are logged.
constexpr const char* kDriverSwitches[] = {"driver_repair", "tv_driver_rebind", "device_restart", "tv_driver_purge"};

void logDriverSwitchEdges(SwitchEdge& edges) {
  for (const char* name : kDriverSwitches) {
    const bool on = swBool(name);
    // Only transitions are logged; each call re-reads the switch values.
    if (edges.changed(name, on)) {
      logf("receiver driver: {} {} by server switch (faults are still detected and reported)", name,
           on ? "enabled" : "disabled");
    }
  }
}

fs::path ownFolder() {
  std::error_code ec;
  // The running executable's folder, found through /proc/self/exe; on failure it is empty and the
  // helper path becomes relative.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Logs the helper's output, one line at a time.
void logHelperOutput(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    // Blank lines are skipped, and trailing text without a final newline is still logged.
    const std::string_view line = trimSpace(output.substr(start, nl - start));
    if (!line.empty()) logf("receiver driver: helper: {}", line);
    start = nl + 1;
  }
}

// Raises "driver-setup" when the report names a file that the execution policy blocked.
bool noteDriverRepairPolicyBlock(const fs::path& reportPath, SysTime since) {
  const auto report = readDriverRepairReport(reportPath, since);
  if (!report) return false;
  const BlockedFile b = driverRepairBlockedFile(*report);
  if (!b.blocked) return false;
  setPolicyBlockIssue(kIssueDriverSetup, b.file);
  return true;
}

void logReport(const DriverRepairEnv& env, SysTime since, const std::vector<ReceiverDriverFault>& faults,
               DriverRepairPacer& pacer) {
  const auto bytes = readDriverRepairReport(env.reportPath, since);
  if (!bytes) return;
  const DriverRepairReport r = parseDriverRepairReport(*bytes);
  if (!r.removed.empty()) {
    std::string list;
    for (const std::string& s : r.removed) list += (list.empty() ? "" : ", ") + s;
    logf("receiver driver: kept the TV-tuner driver module(s) off the receivers: {}", list);
  }
  if (r.reverted) logLine("receiver driver: receiver went back to the TV-tuner driver right after the repair");
  if (r.notReady) {
    logLine("receiver driver: another driver change was in progress; this attempt is not counted");
    // A not-ready outcome undoes the count for every receiver in this attempt, so the schedule
    // does not advance because of another driver change.
    for (const ReceiverDriverFault& f : faults) pacer.uncount(f.ID);
  }
}

}  // namespace

DriverRepairEnv driverRepairEnv(const DeviceConfig& cfg) {
  DriverRepairEnv env;
  {
    // Only DecoderDir needs the config lock; the path is read after it is released.
    std::shared_lock lk(cfg.mu());
    env.decoderDir = cfg.DecoderDir;
  }
  // The report sits beside the config file, or in the working directory when there is no config
  // path.
  const fs::path data = cfg.path().empty() ? fs::current_path() : cfg.path().parent_path();
  env.reportPath = data / appfiles::kDriverRepairReport;
  const fs::path helper = ownFolder() / kDriverRepairProgram;
  std::error_code ec;
  if (::geteuid() == 0) {
    // As root the helper is run directly, but only when it exists next to the agent; otherwise
    // helperArgv stays empty and repairReceivers reports it as not installed.
    if (fs::is_regular_file(helper, ec)) {
      env.helperArgv = {helper.string(), appfiles::kAppRepairDriversArg, "--report-dir", data.string()};
    }
  } else {
    // Without root the helper runs as its one-shot unit, which a polkit rule lets the agent start;
    // the unit's command line is fixed, and "start" returns once the helper has finished.
    env.helperArgv = {"/usr/bin/systemctl", "start", kDriverRepairUnit};
  }
  return env;
}

bool driverRepairPermitted(std::string_view state) {
  // driver_repair gates everything; wrong also needs tv_driver_rebind, restart needs
  // device_restart, and any other state, such as missing, needs only the master switch.
  if (!swBool("driver_repair")) return false;
  if (state == kDriverWrong) return swBool("tv_driver_rebind");
  if (state == kDriverRestart) return swBool("device_restart");
  return true;
}

void publishDriverFaults(const std::vector<ReceiverDriverFault>& faults) {
  bool wrong = false, restart = false;
  for (const ReceiverDriverFault& f : faults) {
    wrong = wrong || f.State == kDriverWrong;
    restart = restart || f.State == kDriverRestart;
  }
  // Wrong outranks restart across all faults: one wrong receiver sets the wrong-driver issue even
  // if others need a restart, and no faults clear the issue.
  if (wrong) {
    setDecoderIssueMessage(kIssueDriver, std::string(kIssueWrongDriver), standardIssueMessage(kIssueWrongDriver));
  } else if (restart) {
    setDecoderIssueMessage(kIssueDriver, std::string(kIssueUSBLost), kDriverRestartMessage);
  } else {
    clearDecoderIssue(kIssueDriver);
  }
}

Error runDriverRepairChild(const Context& ctx, const std::vector<std::string>& argv, Duration limit) {
  // The whole run holds the helper mutex, and the output is logged even after a failure or
  // timeout.
  std::lock_guard lk(helperMutex());
  const CapturedRun run = runCaptured(ctx, argv, limit);
  logHelperOutput(run.output);
  // A timeout is reported with the limit it exceeded; any other error is returned as it is.
  if (isRunTimedOut(run.err)) return errorf("driver repair did not finish in {}", formatDuration(limit));
  return run.err;
}

std::optional<std::string> readDriverRepairReport(const fs::path& path, SysTime since) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // Converted from the file clock to system time so it can be compared with since.
  const auto written = std::chrono::time_point_cast<SysTime::duration>(std::chrono::file_clock::to_sys(mtime));
  // Older reports belong to an earlier attempt and are ignored: with since at 12:00:10, a file
  // written at 12:00:09 is accepted and one from 12:00:07 is not.
  if (written < since - kReportSlack) return std::nullopt;
  auto bytes = readFileLimited(path, 1 << 20);
  if (!bytes) return std::nullopt;
  return *bytes;
}

DriverRepairReport parseDriverRepairReport(std::string_view bytes) {
  DriverRepairReport out;
  auto parsed = parseJson(bytes);
  if (!parsed || !parsed->is_object()) return out;
  const Json& doc = *parsed;
  auto text = [](const Json& o, const char* key) {
    auto f = o.find(key);
    return f != o.end() && f->is_string() ? f->get<std::string>() : std::string{};
  };
  if (auto it = doc.find("removedDriverPackages"); it != doc.end() && it->is_array()) {
    for (const Json& p : *it) {
      if (!p.is_object()) continue;
      std::string s = text(p, "inf");
      // Each entry reads "inf (package)", followed by the result whenever that result is not
      // "removed".
      if (const std::string pkg = text(p, "package"); !pkg.empty()) s += " (" + pkg + ")";
      if (const std::string result = text(p, "result"); result != "removed") s += " " + result;
      out.removed.push_back(s);
    }
  }
  if (auto it = doc.find("outcomes"); it != doc.end() && it->is_array()) {
    for (const Json& o : *it) {
      if (!o.is_object()) continue;
      const std::string result = text(o, "result");
      if (result == "reverted-to-tv-driver") out.reverted = true;
      if (result == "driver-not-ready") {
        auto code = o.find("exitCode");
        // notReady needs both the driver-not-ready result and an integer exitCode of exactly -9.
        if (code != o.end() && code->is_number_integer() && code->get<long long>() == -9) out.notReady = true;
      }
    }
  }
  return out;
}

bool verifyRepaired(const DriverRepairEnv& env, const std::vector<ReceiverDriverFault>& faults) {
  std::set<std::string> ids;
  for (const ReceiverDriverFault& f : faults) ids.insert(f.ID);
  auto left = [&] {
    std::vector<ReceiverDriverFault> out;
    for (ReceiverDriverFault& f : receiverDriverFaults(env.paths)) {
      if (ids.count(f.ID) != 0) out.push_back(std::move(f));
    }
    return out;
  };
  // Rescans the whole tree but keeps only the ports being repaired, so faults on other receivers
  // don't affect the verdict, and a port absent from the rescan counts as fixed here.
  const std::vector<ReceiverDriverFault> still = left();
  for (const ReceiverDriverFault& f : still) {
    logf("receiver driver: {} still {} (driver {})", f.ID, f.State, quote(f.Service));
  }
  return still.empty();
}

bool repairReceivers(const Context& ctx, const DriverRepairEnv& env, const std::vector<ReceiverDriverFault>& faults,
                     DriverRepairPacer& pacer) {
  UsbGateSet& gate = usbGateSet();
  // The fault's id is the receiver's port path, its key in the gate.
  std::vector<std::string> held;
  // Every receiver is held before any wait begins, so the decoders on all of them are asked to
  // release at the same time.
  for (const ReceiverDriverFault& f : faults) {
    gate.holdReceiver(f.ID, kHoldReason);
    held.push_back(f.ID);
  }
  // The guard unholds every held key on each return path, the early policy-block return included.
  struct Unhold {
    UsbGateSet& gate;
    const std::vector<std::string>& keys;
    ~Unhold() {
      for (const std::string& k : keys) gate.unholdReceiver(k);
    }
  } unhold{gate, held};

  for (const std::string& key : held) {
    // A receiver still open after the wait is repaired anyway, not skipped.
    if (!gate.waitReleased(key, kDriverRepairReleaseWait)) {
      logf("receiver driver: receiver {} still open after {}; repairing anyway", key,
           formatDuration(kDriverRepairReleaseWait));
    }
  }

  bool helperNeeded = false;
  const MonoTime now = ctx.clock().monoNow();
  for (const ReceiverDriverFault& f : faults) {
    // Counted before the helper runs; logReport may undo the count if the helper reports another
    // change in progress.
    pacer.count(f.ID, driverFaultSignature(f), now);
    if (f.State == kDriverWrong) {
      logf("receiver driver: {} uses {} (TV-tuner driver); switching it to usbfs", f.ID, quote(f.Service));
      helperNeeded = true;
    } else if (f.State == kDriverMissing) {
      logf("receiver driver: {} cannot be opened (no device rule gives access); installing the udev rule", f.ID);
      helperNeeded = true;
    } else if (f.State == kDriverRestart) {
      // The blacklist keeps the module from loading, but it is loaded: a reset of the device would
      // only let it bind again. The helper unbinds it, as for a wrong driver.
      logf("receiver driver: {} is on {} although it is blacklisted; unbinding it", f.ID, quote(f.Service));
      helperNeeded = true;
    }
  }

  if (helperNeeded) {
    noteDisruption();
    // Wall-clock start time, so the report's modification time can be compared with it.
    const SysTime start = ctx.clock().now();
    Error err = env.helperArgv.empty() ? Error::make("the repair helper is not installed beside the agent")
                                       : runDriverRepairChild(ctx, env.helperArgv, kDriverRepairHelperLimit);
    // Either the exec error or the report can show a policy block; returning true makes the loop
    // pause, skips verification and leaves driver-setup set.
    if (notePolicyBlock(kIssueDriverSetup, err) || noteDriverRepairPolicyBlock(env.reportPath, start)) {
      logf("receiver driver: setup blocked by the system's execution policy (err={}); retrying in {}",
           err ? err.message() : std::string("<nil>"), formatDuration(kDriverRepairPolicyPause));
      return true;
    }
    if (err) logf("receiver driver: repair helper: {}", err);
    // Reached when the helper ran, or failed for some other reason; either way driver-setup is
    // cleared.
    clearDecoderIssue(kIssueDriverSetup);
    logReport(env, start, faults, pacer);
  }

  bool repaired = verifyRepaired(env, faults);
  for (const std::string& key : held) {
    // Each held receiver must also open from the decoder folder; one that fails marks the whole
    // attempt as not repaired.
    if (!dongleOpenable(env.decoderDir, key)) {
      logf("receiver driver: receiver {} cannot be opened after the repair", key);
      repaired = false;
    }
  }
  if (repaired) {
    clearDecoderIssue(kIssueDriver);
    logLine("receiver driver: verified (usbfs, device reset, receiver opens); releasing it to its decoders");
  } else {
    // Rescans every receiver for the published issue, not only the ones attempted.
    const std::vector<ReceiverDriverFault> again = receiverDriverFaults(env.paths);
    publishDriverFaults(again);
    logf("receiver driver: not repaired yet ({} receiver(s) still faulty); next attempt per schedule "
         "(0/2/10/30/120 min); see {}",
         again.size(), appfiles::kDriverRepairReport);
  }
  // false means no pause, whatever the verification showed.
  return false;
}

void noteControlReply() { firstReply().fire(); }

bool awaitFirstSwitches(const Context& ctx, Duration longest) {
  if (firstReply().fired()) return true;
  // A set of switches from the server counts as a reply too, whoever applied it.
  const MonoTime deadline = ctx.clock().monoNow() + longest;
  while (!ctx.done()) {
    // The year-long window makes any switches heard so far count as a reply.
    if (firstReply().fired() || remoteSwitches().heardWithin(24h * 365, ctx.clock().now())) return true;
    const MonoTime now = ctx.clock().monoNow();
    if (now >= deadline) return false;
    (void)waitFirst(ctx.clock(), std::min(deadline, now + Duration(250ms)), ctx, firstReply());
  }
  return false;
}

void driverRepairLoop(const Context& ctx, const DeviceConfig& cfg, bool waitForSwitches) {
  driverRepairLoop(ctx, driverRepairEnv(cfg), waitForSwitches);
}

void driverRepairLoop(const Context& ctx, const DriverRepairEnv& env, bool waitForSwitches) {
  if (waitForSwitches) {
    if (awaitFirstSwitches(ctx, kDriverRepairFirstSwitchesWait)) {
      logLine("receiver driver: server switches checked before the first repair");
    } else if (ctx.done()) {
      // Cancelled while waiting, so no round runs at all.
      return;
    } else {
      logf("receiver driver: no telemetry reply in {}; repairing with the cached/default switches",
           formatDuration(kDriverRepairFirstSwitchesWait));
    }
  }
  SwitchEdge edges;
  DriverRepairPacer pacer;
  MonoTime pausedUntil{};
  Ticker ticker(ctx, kDriverRepairEvery);
  for (bool first = true; !ctx.done(); first = false) {
    // The first round runs at once; each later round waits for the ticker, and a false return ends
    // the loop.
    if (!first && !ticker.next()) return;
    logDriverSwitchEdges(edges);
    const std::vector<ReceiverDriverFault> faults = receiverDriverFaults(env.paths);
    publishDriverFaults(faults);
    // With no faults a leftover setup issue is cleared; otherwise it stays until a helper run
    // clears or sets it again.
    if (faults.empty()) clearDecoderIssue(kIssueDriverSetup);
    const MonoTime now = ctx.clock().monoNow();
    std::map<std::string, std::string> seen;
    for (const ReceiverDriverFault& f : faults) seen[f.ID] = driverFaultSignature(f);
    // observe runs every round, during a pause as well, so fault-free time and signature changes
    // are always tracked.
    pacer.observe(seen, now);
    if (faults.empty() || now < pausedUntil) continue;
    std::vector<ReceiverDriverFault> candidates;
    for (const ReceiverDriverFault& f : faults) {
      // Receivers that are not permitted or not yet due wait for later rounds; the rest go into
      // one helper run.
      if (driverRepairPermitted(f.State) && pacer.due(f.ID, now)) candidates.push_back(f);
    }
    if (!candidates.empty() && repairReceivers(ctx, env, candidates, pacer)) {
      // The pause is measured from when the repair returned, not from the start of the round.
      pausedUntil = ctx.clock().monoNow() + kDriverRepairPolicyPause;
    }
  }
}

}  // namespace orvane
