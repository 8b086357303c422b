#include "decoders/probe.h"

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "decoders/decoder1090.h"
#include "decoders/decoder_programs.h"
#include "decoders/supervisor.h"
#include "diagnostics/issue_table.h"
#include "platform/job.h"
#include "platform/net.h"
#include "platform/process.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/waiter.h"

namespace orvane {

using namespace decoders;

namespace {

constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 8192;
constexpr const char* kVDL2TextOutput = "decoded:text:file:path=-";

UsbGateSet& gateOf(const ProbeEnv& env) { return env.gate != nullptr ? *env.gate : usbGateSet(); }

struct ProbeSettings {
  std::string dir;
  std::string gain;
  std::vector<std::string> freqs;
};

ProbeSettings settingsOf(const DeviceConfig& cfg) {
  std::shared_lock lock(cfg.mu());
  return {cfg.DecoderDir, cfg.Gain.empty() ? std::string(kDefaultGain) : cfg.Gain, cfg.VDL2Freqs};
}

std::string issueSource(const Dongle& receiver) { return "probe@" + receiver.key(); }

// dumpvdl2 prints decoded messages as text on its standard output; its start-up and failure lines
// (the receiver library's "Found Rafael Micro R820T tuner", "Failed to open rtlsdr device #0") go
// to standard error, which the probe keeps apart and ignores. Every non-blank line of standard
// output counts.
class DecodedLineCounter {
 public:
  void feed(std::string_view bytes) {
    std::lock_guard lk(mu_);
    for (char c : bytes) {
      if (c == '\n') {
        endLine();
        continue;
      }
      if (line_.size() < kMaxLine) line_.push_back(c);
    }
  }
  // After the output ended: a last line without a newline still counts.
  int finish() {
    std::lock_guard lk(mu_);
    if (!line_.empty()) endLine();
    return count_;
  }

 private:
  void endLine() {
    if (!trimSpace(line_).empty()) ++count_;
    line_.clear();
  }

  std::mutex mu_;
  std::string line_;
  int count_ = 0;
};

// The exit of a probe's decoder after its kill, as a decoder's: a process stuck in USB I/O (or a
// helper of it that escaped the kill and keeps its output open) is given up after the kill grace,
// so neither the reconcile pass nor the agent's stop waits for it for ever.
void waitStopped(Clock& clock, const Process& proc, DecoderStopOnCancel& stop) {
  (void)waitFirst(clock, std::nullopt, proc.done(), stop.gaveUp());
  stop.exited();
}

// Gives the lease back on every way out of a probe.
struct LeaseReturn {
  DongleLease lease;
  ~LeaseReturn() { lease.release(); }
};

}  // namespace

DongleLease acquireForProbe(const Context& ctx, UsbGateSet& gate, const Dongle& receiver, const std::string& who) {
  auto [waitCtx, cancel] = withTimeout(ctx, kProbeLeaseWait);
  ScopedCancel endWait(cancel);
  auto leased = gate.acquireOpt(waitCtx, receiver.key(), who, false);
  if (!leased.ok()) {
    if (!ctx.done()) {
      logf("probe: receiver {} still held after {}; skipping the {}", receiver.key(), formatDuration(kProbeLeaseWait),
           who);
    }
    return {};
  }
  // The lease outlives the wait: it stops with the caller.
  leased->setContext(ctx);
  return *leased;
}

std::pair<bool, int> probeVDL2(const Context& ctx, const ProbeEnv& env, Duration d, const Dongle& receiver) {
  const ProbeSettings s = settingsOf(*env.cfg);
  const ExePath exe = exePath(s.dir, kDumpVDL2);
  if (!exe.found) return {false, 0};

  LeaseReturn held{acquireForProbe(ctx, gateOf(env), receiver, "VDL2 probe")};
  if (!held.lease) return {false, 0};

  Clock& clock = ctx.clock();
  auto [procCtx, endProc] = withTimeout(ctx, d + kProbeVDL2Slack);
  ScopedCancel endProcOnExit(endProc);

  ProcessSpec spec;
  spec.argv = {exe.path, "--rtlsdr", std::to_string(receiver.Index), "--gain", s.gain, "--output", kVDL2TextOutput};
  spec.argv.insert(spec.argv.end(), s.freqs.begin(), s.freqs.end());
  auto counter = std::make_shared<DecodedLineCounter>();
  spec.output = [counter](std::string_view bytes) { counter->feed(bytes); };
  spec.errorOutput = [](std::string_view) {};
  spec.nice = kBelowNormalNice;

  const MonoTime until = clock.monoNow() + d;
  auto started = startProcess(spec);
  if (!started.ok()) {
    (void)notePolicyBlock(issueSource(receiver), started.error());
    logf("probe: cannot start VDL2 decoder: {}", started.error());
    return {false, 0};
  }
  const std::shared_ptr<Process> proc = *started;
  clearDecoderIssue(issueSource(receiver));
  held.lease.markStarted();
  assignChildToJob(proc);
  DecoderStopOnCancel stopOnCancel(procCtx, proc, held.lease);

  (void)waitFirst(clock, until, procCtx);
  endProc();
  waitStopped(clock, *proc, stopOnCancel);

  const int n = counter->finish();
  return {n > 0, n};
}

std::int64_t probeADSBBytes(const Context& ctx, const ProbeEnv& env, Duration d, const Dongle& receiver) {
  const ProbeSettings s = settingsOf(*env.cfg);
  const ExePath exe = exePath(s.dir, kDump1090);
  if (!exe.found) return 0;

  LeaseReturn held{acquireForProbe(ctx, gateOf(env), receiver, "ADS-B probe")};
  if (!held.lease) return 0;

  Clock& clock = ctx.clock();
  auto [procCtx, endProc] = withTimeout(ctx, d + kProbeADSBSlack);
  ScopedCancel endProcOnExit(endProc);

  ProcessSpec spec;
  spec.argv = {exe.path};
  for (std::string& a : dump1090Args(receiver.Index, kProbeBeastPort, 0, "")) spec.argv.push_back(std::move(a));
  spec.nice = kBelowNormalNice;

  auto started = startProcess(spec);
  if (!started.ok()) {
    (void)notePolicyBlock(issueSource(receiver), started.error());
    logf("probe: cannot start ADS-B decoder: {}", started.error());
    return 0;
  }
  const std::shared_ptr<Process> proc = *started;
  clearDecoderIssue(issueSource(receiver));
  held.lease.markStarted();
  assignChildToJob(proc);
  DecoderStopOnCancel stopOnCancel(procCtx, proc, held.lease);

  // Whatever answers on the port is measured: normally our dump1090, but a program that already
  // held the port is read just the same. The answer is "adsb" either way; the rate is for the log.
  std::int64_t total = 0;
  if (sleepCtx(procCtx, kProbeConnectDelay)) {
    auto conn = dialTCP(procCtx, fmt::format("127.0.0.1:{}", kProbeBeastPort), kProbeConnectTimeout);
    if (conn.ok()) {
      const MonoTime deadline = clock.monoNow() + d;
      std::array<std::byte, kReadChunk> buf{};
      for (;;) {
        const IOResult r = (*conn)->read(procCtx, buf, deadline);
        total += static_cast<std::int64_t>(r.bytes);
        if (r.err) break;
      }
      (*conn)->close();
    }
  }

  endProc();
  waitStopped(clock, *proc, stopOnCancel);
  return total;
}

std::string probeRole(const Context& ctx, const ProbeEnv& env, const Dongle& receiver) {
  const auto [confirmed, lines] = probeVDL2(ctx, env, kProbeVDL2Listen, receiver);
  if (confirmed) {
    logf("probe dongle #{} ({}): VDL2 confirmed ({} decoded lines) -> vdl2", receiver.Index, receiver.Serial, lines);
    return kRoleVDL2;
  }
  const std::int64_t bytes = probeADSBBytes(ctx, env, kProbeADSBMeasure, receiver);
  const double rate = static_cast<double>(bytes) / std::chrono::duration<double>(kProbeADSBMeasure).count();
  logf("probe dongle #{} ({}): no VDL2; ADS-B ~{:.0f} B/s -> adsb", receiver.Index, receiver.Serial, rate);
  return kRoleADSB;
}

}  // namespace orvane
