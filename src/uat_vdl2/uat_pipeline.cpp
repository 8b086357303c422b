/*
 * Runs 978 MHz UAT decoding on one leased receiver and keeps it running. runUATGated takes its
 * chain from the 978 selector and starts the programs last stage first. It pumps rtl_sdr's samples
 * into the demodulator, forwards decoded frames to the feed, and returns once the output ends, a
 * feed write fails or the stall watchdog cancels the run. superviseUAT loops around it: it leases
 * the receiver, records issues, reports dump978-fa exits to the selector and backs off between
 * runs. The UAT environment is process-wide state guarded by a mutex.
 */
#include "uat_vdl2/uat_pipeline.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "decoders/decoder_programs.h"
#include "decoders/supervisor.h"
#include "decoders/liveness.h"
#include "diagnostics/decoder_hooks.h"
#include "diagnostics/issue_table.h"
#include "feed/forward.h"
#include "platform/job.h"
#include "platform/process.h"
#include "receivers/receiver_inventory.h"
#include "receivers/role_memory.h"
#include "uat_vdl2/line_reader.h"
#include "uat_vdl2/live.h"
#include "uat_vdl2/uat_lines.h"
#include "util/format.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/ticker.h"
#include "util/waiter.h"

namespace orvane {

using namespace decoders;
namespace fs = std::filesystem;

namespace {

// A null gate or selector in the environment means the process-wide one is used.
UsbGateSet& gateOf(const UATEnv& env) { return env.gate != nullptr ? *env.gate : usbGateSet(); }
decoder978Selector& selectorOf(const UATEnv& env) { return env.selector != nullptr ? *env.selector : decoder978Sel(); }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

Error stallError() { return errorf("uat pipeline stalled (no I/Q samples for {})", formatDuration(kStallAfter)); }

std::int64_t nanos(MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Lines of a child's standard output.
LineReader childLines(const std::shared_ptr<Process>& p) {
  // The lambda holds its own shared_ptr to the process, so the reader keeps the Process alive for
  // as long as it reads.
  return LineReader([p](char* buf, size_t size) { return p->readStdout(buf, size); }, kUATLongestLine, kUATLineBuffer);
}

struct EnvSlot {
  std::mutex mu;
  std::optional<UATEnv> env;
};
EnvSlot& envSlot() {
  static auto* s = new EnvSlot;  // process-wide, never destroyed
  return *s;
}

}  // namespace

void setUATEnv(UATEnv env) {
  std::lock_guard lk(envSlot().mu);
  envSlot().env = std::move(env);
}

std::optional<UATEnv> currentUATEnv() {
  std::lock_guard lk(envSlot().mu);
  // Returns a copy taken under the lock, so a concurrent setUATEnv cannot change it afterwards.
  return envSlot().env;
}

UATRunResult runUATGated(const Context& ctx, const UATEnv& env, const std::function<void(std::string_view)>& stderrWriter,
                         const DongleLease& lease, const Dongle& receiver) {
  Clock& clock = ctx.clock();
  const DeviceConfig& cfg = *env.cfg;
  const DecoderFinder find = env.find ? env.find : DecoderFinder(findDecoderProgram);
  UATRunResult res;

  // 1. The chain and its programs.
  const Decoder978Choice choice = selectorOf(env).choose(cfg, find);
  res.decoder = choice.name;
  std::string dir, gain, feedAddr, deviceID;
  {
    std::shared_lock lk(cfg.mu());
    dir = cfg.DecoderDir;
    gain = cfg.Gain;
    feedAddr = cfg.Feed;
  }
  deviceID = cfg.identity().first;
  // With no usable paths, reports the first program of the chain that find cannot locate in the
  // decoder folder (for example "rtl_sdr not found"), or names the chain when each program is
  // found.
  if (choice.paths.empty()) {
    for (const std::string& p : chainPrograms(choice.name)) {
      if (!find(dir, p)) {
        res.err = errorf("{} not found", p);
        return res;
      }
    }
    res.err = errorf("uat decoder {} not found", choice.name);
    return res;
  }
  // The dump978-fa chain has its lines parsed and forwarded here. The dump978 chain has a third
  // program, uat2esnt, in choice.paths[2].
  const bool fa = choice.name == kChainDump978FA;
  const UATArgs args = uatPipelineArgs(choice.name, receiver.Index, gain);

  // 2. The run's own context: its end stops the programs.
  auto [runCtx, cancelRun] = withCancel(ctx);

  // 3-5. The programs, last stage first; each writes its standard error to the run's writer.
  auto specOf = [&](const std::string& path, const std::vector<std::string>& a, bool stdinPipe) {
    ProcessSpec s;
    s.argv.push_back(path);
    s.argv.insert(s.argv.end(), a.begin(), a.end());
    s.pipeStdin = stdinPipe;
    s.pipeStdout = true;
    s.errorOutput = stderrWriter;
    s.nice = kBelowNormalNice;
    return s;
  };
  std::shared_ptr<Process> rtl, demod, esnt;
  std::vector<std::pair<std::string, std::shared_ptr<Process>>> started;
  std::atomic<bool> pumpStarted{false};
  const ReceiverID id = receiverIdentity(deviceID, receiver.key());
  const auto hooks = decoderHooks();
  std::atomic<std::int64_t> lastSample{nanos(clock.monoNow())};
  std::atomic<bool> stalled{false};
  std::atomic<std::int64_t> lines{0};
  bool runNoted = false;
  FeedDial dial;
  FeedLink link(env.stats);
  std::unique_ptr<receiverLive> live;

  // The stop routine runs once: on its own thread when the run context ends, or from the way out
  // when a start failed; the way out waits for it either way.
  auto stopRoutine = [&] {
    lease.markStopping();
    std::vector<stopProc> procs;
    for (const auto& [name, p] : started) {
      procs.push_back({name, p->done(), [p = p] { return killProcessTree(p); }});
    }
    const auto left = stopProcs(
        clock, procs,
        [&] {
          // Closing rtl_sdr's output and, when the pump never began, the demodulators' inputs lets
          // each program see the end of its input during the grace period. Once the pump runs, it
          // closes the demodulator's input itself.
          if (rtl) rtl->closeStdout();
          if (!pumpStarted.load()) {
            if (demod) demod->closeStdin();
            if (esnt) esnt->closeStdin();
          }
        },
        kUATStopGrace, kUATKillWait);
    if (!left.empty()) {
      logf("uat pipeline on {}: {} did not exit {} after it was killed; releasing the receiver anyway", receiver.key(),
           joined(left, ", "), formatDuration(kUATKillWait));
      // Readers and writers of a program that will not go must not wait for it: the sample pump
      // and the line pump may be blocked writing into a demodulator that no longer reads.
      for (const auto& [name, p] : started) {
        p->closeStdout();
        p->closeStdin();
      }
    }
  };

  std::optional<CountWriter> feed;  // set once the feed connection is up
  // Each accepted line of the demodulator. The line pump calls this from its own thread, so it and
  // what it uses are declared before the threads: the way out joins them before any of it goes.
  auto handleLine = [&](std::string_view text) -> std::optional<uatLine> {
    auto [u, ok] = parseUATLine(text);
    if (!ok) return std::nullopt;
    lines.fetch_add(1);
    // Every accepted line, status lines included, is counted for the run and for the UAT figures.
    // Only downlinks and uplinks are role messages, and only downlinks go into the live file.
    noteUATLine(id.text, choice.name, clock.now(), u.Kind, u.Payload, u.RS, u.RSSI, u.HasRSSI);
    if (u.Kind == '-' || u.Kind == '+') noteRoleMessage(kRoleUAT, id.text, clock.monoNow());
    if (u.Kind == '-' && live) live->add();
    return u;
  };
  auto send = [&](std::string_view bytes) -> bool {
    IOResult r = feed->write(runCtx, std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!r.err) return true;
    // When the watchdog has fired, a failed write reports the stall rather than the error caused
    // by the cancellation.
    res.err = stalled.load() ? stallError() : r.err;
    return false;
  };
  // How the output's end reads, once it came.
  auto endError = [&](const LineReader& reader, std::string_view counted, std::int64_t n) {
    if (stalled.load()) return stallError();
    if (reader.err()) return reader.err();
    return errorf("uat pipeline ended after {} {}", n, counted);
  };

  // Declared before wayOut, so they are destroyed after it: wayOut's destructor joins them first.
  Thread stopper, pump, linePump, watchdog;
  // The way out, in reverse order of the set-up.
  struct WayOut {
    std::function<void()> fn;
    ~WayOut() { fn(); }
  } wayOut{[&] {
    res.lines = lines.load();
    res.stalled = stalled.load();
    // The order is the live file and feed link first, then the cancel that ends the stopper's
    // wait. With no stopper, the programs are stopped here directly. Only then are the pumps
    // joined, since they end once the programs' pipes close.
    if (live) live->stop();
    link.set(false);
    if (dial.conn) dial.conn->close();
    if (runNoted) uatRunStopped(id.text);
    cancelRun();
    if (stopper.joinable()) {
      stopper.join();
    } else {
      stopRoutine();  // a start failed: stop what did start
    }
    pump.join();
    linePump.join();
    watchdog.join();
  }};

  auto startOne = [&](const std::string& path, const std::vector<std::string>& a, bool stdinPipe) -> Result<std::shared_ptr<Process>> {
    auto p = startProcess(specOf(path, a, stdinPipe));
    if (!p.ok()) return p.error();
    // A program is recorded only once it has started, so stopRoutine handles exactly the programs
    // that are running.
    started.emplace_back(fileName(path), *p);
    lease.markStarted();
    assignChildToJob(*p);
    return *p;
  };
  // Started in reverse order: uat2esnt for the dump978 chain only, then the demodulator, then
  // rtl_sdr, the only one without an input pipe. After a failed start, wayOut stops the programs
  // already running.
  if (!fa) {
    auto p = startOne(choice.paths[2], {}, true);
    if (!p.ok()) {
      res.err = p.error();
      return res;
    }
    esnt = *p;
  }
  {
    auto p = startOne(choice.paths[1], args.demod, true);
    if (!p.ok()) {
      res.err = p.error();
      return res;
    }
    demod = *p;
  }
  {
    auto p = startOne(choice.paths[0], args.rtlSdr, false);
    if (!p.ok()) {
      res.err = p.error();
      return res;
    }
    rtl = *p;
  }
  res.started = true;
  // 6. From here on the run context's end stops the programs (a start takes no time to wait for).
  stopper = Thread("uat-stop", runCtx, [&](const Context& c) {
    (void)waitFirst(clock, std::nullopt, c);
    // Reached when the run context ends, whether by outside cancellation, the stall watchdog or
    // wayOut's cancel.
    stopRoutine();
  });

  // 7.
  logf("uat pipeline running (dongle #{} {}, {}): {} {} | {} {}", receiver.Index, receiver.Serial, choice.name,
       fileName(choice.paths[0]), joined(args.rtlSdr, " "), fileName(choice.paths[1]), joined(args.demod, " "));

  // 8.
  uatRunStarted(id.text, choice.name, clock.now());
  runNoted = true;

  // 9. The sample pump, with one buffer for the whole run.
  pump = Thread("uat-pump", Context::background(clock), [&](const Context&) {
    // Runs on a background context, so it drains rtl_sdr until its output closes rather than
    // stopping at cancellation. A failed write to the demodulator also ends it, and it closes the
    // demodulator's input in both cases.
    pumpStarted.store(true);
    std::unique_ptr<char[]> buf(new char[kSampleBuffer]);
    std::optional<MonoTime> lastReport;
    for (;;) {
      auto n = rtl->readStdout(buf.get(), kSampleBuffer);
      if (!n.ok() || *n == 0) break;
      const MonoTime now = clock.monoNow();
      lastSample.store(nanos(now));
      // Sample reports go out at most once per kSampleReportEvery, however often reads arrive.
      if (!lastReport || now - *lastReport >= kSampleReportEvery) {
        lastReport = now;
        if (hooks->noteDecoderReport) hooks->noteDecoderReport(id.text, now, true);
      }
      if (demod->writeStdin(std::string_view(buf.get(), *n))) break;
    }
    demod->closeStdin();
  });

  // 10. The feed connection, started with the receiver's id frame, and the live counter.
  if (!env.offline) {
    const auto transport = env.transport ? env.transport : feedTransport();
    dial = dialFeedLoopWith(runCtx, *transport, kUATFeedLabel, feedAddr, kUATFeedDialTimeout, kUATFeedRetry);
    if (dial.err || !dial.conn) {
      // A dial with neither an error nor a connection means the run context ended while dialing.
      res.err = dial.err ? dial.err : runCtx.err();
      return res;
    }
    // The id frame is written before any data frame; if that write fails, the run ends before the
    // live counter is created.
    const std::string idFrame = identifierFrame(id.bytes);
    CountWriter w(*dial.conn, env.stats.get());
    if (IOResult r = w.write(runCtx, std::as_bytes(std::span(idFrame))); r.err) {
      res.err = r.err;
      return res;
    }
    link.set(true);
    live = newReceiverLive(runCtx, kRoleUAT, id.text);
    live->setActive(true);
    feed.emplace(*dial.conn, env.stats.get());
  }

  // The stall watchdog, from now on.
  watchdog = Thread("uat-stall", runCtx, [&](const Context& c) {
    // Restarting the clock here keeps the time spent dialing the feed from counting as a stall.
    lastSample.store(nanos(clock.monoNow()));
    Ticker tick(c, kStallCheckEvery);
    while (tick.next()) {
      const Duration age = std::chrono::nanoseconds(nanos(clock.monoNow()) - lastSample.load());
      // For example, if kStallAfter were 30s, a gap of 31s since the last sample read trips it at
      // the next tick.
      if (age > kStallAfter) {
        logf("watchdog: UAT receiver #{} sent no I/Q samples for {}; restarting its pipeline", receiver.Index,
             formatDuration(std::chrono::duration_cast<std::chrono::seconds>(age)));
        stalled.store(true);
        // Cancelling stops the programs. The line loop then sees the output end and reports the
        // stall error.
        cancelRun();
        return;
      }
    }
  });

  if (fa) {
    // 11. dump978-fa's lines; downlinks go to the feed.
    LineReader reader = childLines(demod);
    while (auto line = reader.next()) {
      auto u = handleLine(*line);
      // Only downlinks go to the feed, and only when a feed connection exists. Status and uplink
      // lines are counted but not sent.
      if (!u || u->Kind != '-' || !feed) continue;
      if (!send(uatBeastFrame(*line))) return res;
    }
    // outputEnded is set only here, so only dump978-fa runs can count as exits without data.
    res.outputEnded = true;
    res.err = endError(reader, "lines", lines.load());
    return res;
  }

  // 12. dump978's lines go on to uat2esnt; its AVR frames go to the feed.
  linePump = Thread("uat-lines", Context::background(clock), [&](const Context&) {
    LineReader reader = childLines(demod);
    std::string buf;
    while (auto line = reader.next()) {
      (void)handleLine(*line);
      buf.assign(*line);
      buf.push_back('\n');
      // Lines are passed on whether or not they parse. A failed write ends the pump, and closing
      // uat2esnt's input then lets it end its output.
      if (esnt->writeStdin(buf)) break;
    }
    esnt->closeStdin();
  });
  LineReader reader = childLines(esnt);
  std::int64_t frames = 0;
  while (auto line = reader.next()) {
    auto frame = avrToBeast(*line);
    // Lines that are not valid AVR frames are skipped and not counted.
    if (!frame.ok()) continue;
    ++frames;
    if (feed && !send(*frame)) return res;
  }
  res.err = endError(reader, "frames", frames);
  return res;
}

void superviseUAT(const Context& ctx, const UATEnv& env, const std::shared_ptr<DecoderOutput>& out,
                  const std::string& source, const Dongle& receiver) {
  Clock& clock = ctx.clock();
  UsbGateSet& gate = gateOf(env);
  const auto hooks = decoderHooks();
  const auto writer = [out](std::string_view bytes) { out->Write(bytes); };
  Duration backoff = kUATBackoffFirst;

  while (!ctx.done()) {
    // 1-2. The lease, and the receiver as it is enumerated now.
    auto leased = leaseCurrentReceiver(ctx, gate, env.enumerate, *env.cfg, receiver, kUATRunName, kUATNotFoundWait);
    // A null result means the context ended before the receiver could be leased.
    if (!leased) break;
    const DongleLease& lease = leased->lease;
    const Dongle& current = leased->current;

    // 3. The run's watchers.
    const MonoTime start = clock.monoNow();
    out->beginRun(kUATRunName);
    // Clears the decoder issue once a run has lasted kUATHealthyRun without a run problem. The
    // registration is reset right after the run, so a shorter run never clears it.
    Registration clearTimer = clock.after(kUATHealthyRun, [out, source] {
      if (out->runProblem().empty()) clearDecoderIssue(source);
    });
    std::function<void()> stopTuner;
    if (hooks->watchTunerRun) stopTuner = hooks->watchTunerRun(out, source, out->rid(), start);

    // 4-5.
    const UATRunResult run = runUATGated(ctx, env, writer, lease, current);
    // The receiver is released as soon as the run returns, before the issue bookkeeping and the
    // back-off sleep.
    lease.release();
    clearTimer.reset();
    if (stopTuner) stopTuner();
    const std::string problem = out->endRun(kUATRunName, run.err);

    // 6-7.
    if (ctx.done()) break;
    if (notePolicyBlock(source, run.err)) {
      logf("uat pipeline blocked by the system's execution policy: {}; retrying in {}", run.err,
           formatDuration(kUATLongPause));
      if (!sleepCtx(ctx, kUATLongPause)) break;
      continue;
    }

    // 8.
    if (run.decoder == kChainDump978FA && run.started && run.outputEnded &&
        selectorOf(env).noteExit(clock.monoNow(), run.lines, problem, run.stalled)) {
      // Logged only on the exit that makes the selector fall back. Only dump978-fa runs that
      // started and whose output ended are offered to noteExit, and it decides which of them
      // count.
      logf("dump978-fa exited {} times within {} without data; running dump978 until decoder_978 changes or the "
           "agent restarts",
           kDump978FAExitLimit, formatDuration(kDump978FAExitWindow));
    }
    if (!problem.empty()) setDecoderIssueMessage(source, problem, out->issueMessage(problem));

    // 9-10.
    if (problem == kIssueTunerCannotTune) {
      // A receiver that cannot tune waits the long pause and leaves the back-off unchanged.
      logf("uat pipeline: receiver can't tune 978 MHz; retrying in {}", formatDuration(kUATLongPause));
      if (!sleepCtx(ctx, kUATLongPause)) break;
      continue;
    }
    // A run longer than kUATHealthyRun restarts after the first back-off and resets the doubling.
    // Repeated short runs wait first, then 2×first, then 4×first, up to kUATBackoffMax.
    const Duration delay = clock.monoNow() - start > kUATHealthyRun ? kUATBackoffFirst : backoff;
    logf("uat decoder stopped: {}; restarting in {} (output: {})", run.err, formatDuration(delay),
         joined(out->tail(3), " | "));
    if (!sleepCtx(ctx, delay)) break;
    backoff = std::min(2 * delay, kUATBackoffMax);
  }
}

}  // namespace orvane
