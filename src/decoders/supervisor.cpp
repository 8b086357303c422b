/*
 * Runs and restarts one decoder process per receiver and role. superviseDecoder loops: lease the
 * receiver through the USB gate and find where it sits now, check the ADS-B ports once, build the
 * command (readsb or dump1090 for ADS-B, dumpvdl2 for VDL2), start it, then wait for its exit.
 * DecoderStopOnCancel links the context's end to killing the process tree and to releasing the
 * lease, either on exit or after a kill grace. Its State is shared by the cancel hook, the grace
 * timer and the owner. Between runs the loop waits with a doubling delay.
 */
#include "decoders/supervisor.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "decoders/decoder_programs.h"
#include "diagnostics/decoder_hooks.h"
#include "diagnostics/decoder_output.h"
#include "diagnostics/issue_table.h"
#include "platform/job.h"
#include "platform/process.h"
#include "receivers/receiver_inventory.h"
#include "receivers/role_memory.h"
#include "util/format.h"
#include "util/log.h"
#include "util/waiter.h"

namespace orvane {

namespace fs = std::filesystem;
using namespace decoders;

namespace {

// A null pointer in the environment means the process-wide gate or selector.
UsbGateSet& gateOf(const DecoderSupervisorEnv& env) { return env.gate != nullptr ? *env.gate : usbGateSet(); }
Decoder1090Selector& selectorOf(const DecoderSupervisorEnv& env) {
  return env.selector != nullptr ? *env.selector : decoder1090Selector();
}

// The gain dump1090 is started with: the autogain's choice once it is installed; until then the
// configured value when it is a fixed gain, else none (dump1090's own default).
std::string dump1090Gain(const DecoderHooks& hooks, const std::string& gain1090, const Dongle& receiver) {
  // Without the hook, "autogain", an empty value or a readsb auto-gain form start dump1090 with no
  // gain. A fixed value passes only if validGain1090 accepts it, so a rejected value also means no
  // gain.
  if (hooks.effectiveGain) return hooks.effectiveGain(gain1090, receiver);
  if (gain1090.empty() || gain1090 == "autogain" || parseReadsbAutoGain(gain1090)) return "";
  return validGain1090(gain1090) ? gain1090 : "";
}

// The value after the first "--gain", "max" when there is none.
std::string gainShown(const std::vector<std::string>& args) {
  // Example: {"--gain", "49.6"} gives "49.6". A trailing "--gain" with nothing after it gives
  // "max".
  auto it = std::find(args.begin(), args.end(), "--gain");
  if (it == args.end() || std::next(it) == args.end()) return "max";
  return *std::next(it);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Creates readsb's statistics folder and clears a statistics file left by an earlier run, so the
// statistics reader never takes an old file for a live one. Empty when the folder cannot be made.
std::string prepareStatsDir(const fs::path& dir) {
  // Only a failure to create the folder returns empty. Errors from setting permissions or removing
  // the old file are not checked, so the path is still returned.
  if (dir.empty()) return "";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "";
  fs::permissions(dir, fs::perms(0755), ec);
  fs::remove(dir / kReadsbStatsFile, ec);
  return dir.string();
}

}  // namespace

// What the cancel hook shares with the owner of the run.
struct DecoderStopOnCancel::State {
  // Set by the first exited() call. The grace timer reads it so that a process already reaped does
  // not trigger the give-up release and log.
  std::atomic<bool> exited{false};
  Signal gaveUp;
  std::mutex mu;
  Registration killTimer;  // guarded by mu
};

DecoderStopOnCancel::DecoderStopOnCancel(const Context& ctx, std::shared_ptr<Process> proc, DongleLease lease)
    : state_(std::make_shared<State>()), lease_(std::move(lease)) {
  Clock& clock = ctx.clock();
  // The hook runs once, when the context ends. It marks the lease as stopping, kills the tree and
  // arms the grace timer. The timer is stored under mu because exited() may take it at the same
  // time. The clock is captured by reference and must outlive the hook.
  onCancel_ = ctx.onCancel([stop = state_, lease = lease_, proc = std::move(proc), &clock] {
    lease.markStopping();
    if (Error err = killProcessTree(proc)) logf("stop {}: kill: {}", lease.String(), err);
    auto timer = clock.after(kKillGrace, [stop, lease] {
      if (stop->exited.load()) return;
      logf("{} did not exit {} after it was killed; releasing the receiver anyway", lease.String(),
           formatDuration(kKillGrace));
      lease.release();
      stop->gaveUp.fire();
    });
    std::lock_guard lk(stop->mu);
    stop->killTimer = std::move(timer);
  });
}

DecoderStopOnCancel::~DecoderStopOnCancel() { exited(); }

Signal DecoderStopOnCancel::gaveUp() const { return state_->gaveUp; }

void DecoderStopOnCancel::exited() {
  // Only the first call acts, so the destructor's call after an explicit exited() does nothing.
  if (state_->exited.exchange(true)) return;
  lease_.release();
  // Resetting the hook before taking the timer means a kill in progress has already stored its
  // timer. That timer is then taken below, and no later one can appear.
  onCancel_.reset();  // waits for a kill in progress
  // The timer's job holds the state; dropping the timer outside the lock ends that cycle.
  Registration timer;
  {
    std::lock_guard lk(state_->mu);
    timer = std::move(state_->killTimer);
  }
}

std::optional<LeasedReceiver> leaseCurrentReceiver(
    const Context& ctx, UsbGateSet& gate, const std::function<std::vector<Dongle>(const std::string& folder)>& enumerate,
    const DeviceConfig& cfg, const Dongle& receiver, const std::string& who, Duration notFoundWait) {
  // The lease is taken before enumerating, so the receiver's current index is read while no one
  // else holds it. A receiver not found frees the lease and waits notFoundWait before trying
  // again. A failed lease or the end of the context gives none.
  while (!ctx.done()) {
    auto leased = gate.acquireOpt(ctx, receiver.key(), who, false);
    if (!leased.ok()) return std::nullopt;
    std::string dir;
    {
      std::shared_lock lock(cfg.mu());
      dir = cfg.DecoderDir;
    }
    auto current = resolveDongle(receiver, enumerate ? enumerate(dir) : enumerateDongles(dir));
    if (current) return LeasedReceiver{*leased, std::move(*current)};
    leased->release();
    if (!sleepCtx(ctx, notFoundWait)) return std::nullopt;
  }
  return std::nullopt;
}

// The program path comes first, as argv[0], followed by the arguments.
std::vector<std::string> DecoderCmd::argv() const {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.push_back(path);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

Result<DecoderCmd> buildDecoderCmd(const DecoderSupervisorEnv& env, const std::string& role, int beastPort,
                                   int sbsPort, int vdl2Port, const Dongle& receiver) {
  const DeviceConfig& cfg = *env.cfg;
  std::string dir, gain1090, gain;
  std::vector<std::string> freqs;
  {
    std::shared_lock lock(cfg.mu());
    dir = cfg.DecoderDir;
    gain1090 = cfg.Gain1090;
    // An empty configured gain falls back to kDefaultGain, used for VDL2 only.
    gain = cfg.Gain.empty() ? std::string(kDefaultGain) : cfg.Gain;
    freqs = cfg.VDL2Freqs;
  }

  if (role == kRoleADSB) {
    const Decoder1090Choice choice = selectorOf(env).choose(cfg);
    if (choice.name == kReadsb) {
      // Each receiver identity gets its own statistics folder, cleared before readsb starts, so
      // its file belongs to this run.
      const std::string rid = receiverIdentity(cfg.identity().first, receiver.key()).text;
      const std::string stats = prepareStatsDir(readsbJSONDir(cfg, rid));
      return DecoderCmd{choice.path, readsbArgs(receiver.Index, beastPort, sbsPort, gain1090, stats)};
    }
    // This is logged only when readsb was configured and the selector picked dump1090 for a stated
    // reason.
    if (!choice.reason.empty() && configuredDecoder1090(cfg) == kReadsb) {
      logf("decoder_1090=readsb configured; running dump1090 instead ({})", choice.reason);
    }
    if (choice.path.empty()) return errorf("{} not found in {}", kDump1090, dir);
    noteDump1090AutoForm(gain1090);
    const auto hooks = decoderHooks();
    return DecoderCmd{choice.path, dump1090Args(receiver.Index, beastPort, sbsPort, dump1090Gain(*hooks, gain1090, receiver))};
  }

  if (role == kRoleVDL2) {
    const auto path = findDecoderProgram(dir, kDumpVDL2);
    if (!path) return errorf("{} not found in {}", kDumpVDL2, dir);
    // Decoded VDL2 goes as JSON over UDP to the local port. The configured frequencies come last
    // on the command line.
    DecoderCmd cmd{*path,
                   {"--rtlsdr", std::to_string(receiver.Index), "--gain", gain, "--output",
                    fmt::format("decoded:json:udp:address={},port={}", "127.0.0.1", vdl2Port)}};
    cmd.args.insert(cmd.args.end(), freqs.begin(), freqs.end());
    return cmd;
  }

  return errorf("unknown role {}", quote(role));
}

void superviseDecoder(const Context& ctx, const DecoderSupervisorEnv& env, const std::string& role, int beastPort,
                      int sbsPort, int vdl2Port, const Dongle& receiver, const std::string& rid) {
  Clock& clock = ctx.clock();
  UsbGateSet& gate = gateOf(env);
  const auto hooks = decoderHooks();
  const std::string key = receiver.key();
  const std::string source = role + "@" + key;
  const std::string runName = role + " decoder";
  const bool adsb = role == kRoleADSB;
  const std::vector<int> ports = {beastPort, sbsPort};

  // With no configuration path the log path is built from an empty folder.
  const std::filesystem::path dataDir =
      env.cfg != nullptr && !env.cfg->path().empty() ? env.cfg->path().parent_path() : std::filesystem::path();
  auto out = std::make_shared<DecoderOutput>(source, decoderLogPath(dataDir, role, rid), rid, clock);
  out->setTuner(role, decoders::roleFrequency(role), receiver);
  if (hooks->registerDecoderOutput) hooks->registerDecoderOutput(out);
  // On every way out: the receiver's issue goes with its supervisor.
  struct Leave {
    const DecoderHooks& hooks;
    const std::shared_ptr<DecoderOutput>& out;
    const std::string& source;
    ~Leave() {
      if (hooks.unregisterDecoderOutput) hooks.unregisterDecoderOutput(out);
      clearDecoderIssue(source);
    }
  } leave{*hooks, out, source};

  if (role == kRoleUAT) {
    if (hooks->superviseUAT) {
      hooks->superviseUAT(ctx, out, source, receiver);
    } else {
      // Nothing runs a UAT receiver yet: hold it until the manager lets go.
      waitFirst(clock, std::nullopt, ctx);
    }
    return;
  }

  // Start failures and ordinary exits double the delay, capped at kRestartDelayMax: first,
  // 2×first, 4×first and so on. A run longer than kLongRun resets it to the first delay.
  Duration delay = kRestartDelayFirst;
  bool portChecked = false;

  while (!ctx.done()) {
    auto leased = leaseCurrentReceiver(ctx, gate, env.enumerate, *env.cfg, receiver, runName, kNotFoundRetry);
    if (!leased) break;
    const DongleLease lease = leased->lease;
    const Dongle& current = leased->current;

    // The port guard runs once per call. If preStart reports a conflict, the lease is released for
    // kPortGuardHold, and the next pass starts without checking again.
    if (adsb && !portChecked) {
      if (hooks->preStart && hooks->preStart(key, role, ports)) {
        lease.release();
        if (!sleepCtx(ctx, kPortGuardHold)) break;
        portChecked = true;
        continue;
      }
      portChecked = true;
    }

    auto cmd = buildDecoderCmd(env, role, beastPort, sbsPort, vdl2Port, current);
    if (!cmd.ok()) {
      lease.release();
      logf("{} decoder unavailable for dongle #{}: {} (retry 30s)", role, receiver.Index, cmd.error());
      if (!sleepCtx(ctx, kNoCommandRetry)) break;
      continue;
    }
    const std::vector<std::string> argv = cmd->argv();

    ProcessSpec spec;
    spec.argv = argv;
    spec.output = [out](std::string_view bytes) { out->Write(bytes); };
    spec.nice = kBelowNormalNice;

    const MonoTime start = clock.monoNow();
    out->beginRun(runName);
    auto started = startProcess(spec);
    if (!started.ok()) {
      lease.release();
      out->endRun(runName, started.error());
      // A policy block waits kLongPause and leaves the backoff delay as it was.
      if (notePolicyBlock(source, started.error())) {
        logf("{} decoder blocked by the system's execution policy: {}; retrying in {}", role, started.error(),
             formatDuration(kLongPause));
        if (!sleepCtx(ctx, kLongPause)) break;
      } else {
        logf("{} decoder failed to start: {}", role, started.error());
        if (!sleepCtx(ctx, delay)) break;
        delay = std::min(2 * delay, kRestartDelayMax);
      }
      continue;
    }
    const std::shared_ptr<Process> proc = *started;
    const int pid = proc->pid();

    lease.markStarted();
    assignChildToJob(proc);

    // Ending the context kills the decoder. The lease goes with the exit, or after the grace when
    // the exit is not seen (a process that cannot be killed must not keep the receiver forever).
    DecoderStopOnCancel stopOnCancel(ctx, proc, lease);

    if (adsb) {
      if (hooks->decoderStarted) hooks->decoderStarted(key, role, pid, ports);
      if (hooks->noteDump1090Launch) hooks->noteDump1090Launch(key, pid, argv, true);
      logf("{} decoder running (pid {}, dongle #{} {}, {} --gain {}): {}", role, pid, current.Index,
           current.Serial, fs::path(cmd->path).filename().string(), gainShown(cmd->args), joined(cmd->args, " "));
    } else {
      logf("{} decoder running (pid {}, dongle #{} {})", role, pid, current.Index, current.Serial);
    }

    // After kLongRun, the receiver's issue is cleared if the run shows no problem.
    Registration clearTimer = clock.after(kLongRun, [out, source] {
      if (out->runProblem().empty()) clearDecoderIssue(source);
    });
    std::function<void()> stopTuner;
    if (hooks->watchTunerRun) stopTuner = hooks->watchTunerRun(out, source, rid, start);

    // The exit, whatever the context does meanwhile: only a reaped process frees the receiver
    // before the grace. After a stop, a decoder whose output stays open past the grace (a helper
    // that escaped the kill still holds the pipe) is not waited for any longer.
    (void)waitFirst(clock, std::nullopt, proc->done(), stopOnCancel.gaveUp());
    // This comes before the exit hooks and endRun, so the receiver is freed as soon as the wait
    // ends. That happens either on exit or when the grace has run out.
    stopOnCancel.exited();
    clearTimer.reset();
    if (stopTuner) stopTuner();
    if (adsb) {
      if (hooks->decoderExited) hooks->decoderExited(key, pid);
      if (hooks->noteDump1090Launch) hooks->noteDump1090Launch(key, pid, std::nullopt, false);
    }

    const std::string issue = out->endRun(runName, proc->exitError());
    if (ctx.done()) break;

    // A command carrying "--device-type" counts as a readsb run. The selector is told whether
    // ADS-B data arrived after this start, and it may switch to dump1090 after kReadsbExitLimit
    // such exits within kReadsbExitWindow.
    if (adsb && std::find(cmd->args.begin(), cmd->args.end(), "--device-type") != cmd->args.end()) {
      std::optional<MonoTime> last;
      if (hooks->lastRoleMessage) last = hooks->lastRoleMessage(kRoleADSB, rid);
      const bool dataCame = last && *last > start;
      if (selectorOf(env).noteReadsbExit(clock.monoNow(), dataCame, issue)) {
        logf("readsb exited {} times within {} without data; running dump1090 until decoder_1090 changes or the "
             "agent restarts",
             kReadsbExitLimit, formatDuration(kReadsbExitWindow));
      }
    }

    if (!issue.empty()) setDecoderIssueMessage(source, issue, out->issueMessage(issue));
    logf("{} decoder output (last lines): {}", role, joined(out->tail(kExitTailLines), " | "));

    // A receiver that cannot tune the band is retried only after kLongPause, and the backoff delay
    // stays unchanged.
    if (issue == kIssueTunerCannotTune) {
      logf("{} decoder: receiver can't tune this band; retrying in {}", role, formatDuration(kLongPause));
      if (!sleepCtx(ctx, kLongPause)) break;
      continue;
    }
    if (clock.monoNow() - start > kLongRun) delay = kRestartDelayFirst;
    logf("{} decoder exited; restarting in {}", role, formatDuration(delay));
    if (!sleepCtx(ctx, delay)) break;
    delay = std::min(2 * delay, kRestartDelayMax);
  }
}

}  // namespace orvane
