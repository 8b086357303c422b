// The decoder manager's loop and reconcile pass. The role decision is in roles.cpp.
//
// Everything a pass touches besides the published state (children, forwarders, watchdog states,
// the port allocator) belongs to the one task that runs `run`, so none of it is locked. Children and
// forwarders run on threads of their own; stopping one cancels its context and hands its threads to
// a reaper that joins them once they have returned, so a pass never waits for a decoder to die.

#include "decoders/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>

#include "decoders/decoder1090.h"
#include "decoders/decoder_programs.h"
#include "decoders/disruption.h"
#include "decoders/liveness.h"
#include "decoders/supervisor.h"
#include "diagnostics/decoder_hooks.h"
#include "diagnostics/issue_table.h"
#include "gain/autogain.h"
#include "gain/signal_meter.h"
#include "platform/procstop.h"
#include "util/format.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/waiter.h"

namespace orvane {

namespace {

using decoders::kRoleADSB;
using decoders::kRoleOff;
using decoders::kRoleUAT;
using decoders::kRoleVDL2;

// How long a decoder may stay silent before the watchdog looks at it.
constexpr Duration kSilenceUAT = 20min;
constexpr Duration kSilenceVDL2 = 15min;
constexpr Duration kSilenceADSBDefault = 180s;
constexpr Duration kQuietSkyLogEvery = 1h;
// Between calls of a VDL2 relay that ended with an error; longer when its UDP port was taken.
constexpr Duration kVDL2RetryBindFailed = 15s;
constexpr Duration kVDL2Retry = 2s;

UsbGateSet& gateOf(const DecoderManagerEnv& env) {
  return env.gate != nullptr ? *env.gate : usbGateSet();
}

std::optional<Duration> silenceLimit(const std::string& role) {
  if (role == kRoleUAT) return kSilenceUAT;
  if (role == kRoleVDL2) return kSilenceVDL2;
  if (role == kRoleADSB) return swDuration("watchdog_silence_s", 1s, kSilenceADSBDefault);
  return std::nullopt;
}

// RFC 3339 in local time with its offset ("2026-12-15T03:48:11+01:00"); the zero time as usual.
std::string formatRFC3339Local(SysTime t) {
  if (isZero(t)) return formatRFC3339(t);
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

// A monotonic instant as wall time, for log lines.
SysTime wallOf(const Clock& clock, std::optional<MonoTime> t) {
  if (!t) return kZeroTime;
  return clock.now() - std::chrono::duration_cast<Duration>(clock.monoNow() - *t);
}

// One background thread and the signal it fires when its function has returned, so it can be
// joined without waiting.
struct Task {
  Thread thread;
  Signal done;
};

Task startTask(std::string name, const Context& parent, std::function<void(const Context&)> fn) {
  Task t;
  t.thread = Thread(std::move(name), parent, [done = t.done, fn = std::move(fn)](const Context& c) {
    struct Fire {
      Signal s;
      ~Fire() { s.fire(); }
    } fire{done};
    fn(c);
  });
  return t;
}

// Thread names keep 15 characters; the receiver key is the telling part.
std::string taskName(std::string_view what, const std::string& key) {
  std::string n = fmt::format("{}{}", what, key);
  return n.size() > 15 ? n.substr(n.size() - 15) : n;
}

// A running decoder supervisor (and, for ADS-B, its SBS observer).
struct Child {
  CancelFunc cancel;
  std::vector<Task> tasks;
  std::string role;
  std::string identity;
  Dongle dongle;
  int beastPort = 0;
  int sbsPort = 0;
  int vdl2Port = 0;
  std::string rid;
  MonoTime started{};
};

struct Forwarder {
  CancelFunc cancel;
  Task task;
};

// What the watchdog remembers of one receiver for as long as the run lasts: a new run (the
// decoders switched off and on, a restart of the manager) judges every receiver afresh.
struct WatchdogState {
  std::optional<MonoTime> lastQuietLog;
  watchdogState allowance;
};

}  // namespace

struct DecoderManager::RunState {
  explicit RunState(const Context& c) : ctx(c) {}

  ~RunState() {
    // Normally empty by now; after an exception the threads still have to go before what they use.
    for (auto& [key, c] : children) c.cancel();
    for (auto& [key, f] : forwarders) f.cancel();
  }

  Context ctx;
  std::map<std::string, Child> children;
  std::map<std::string, Forwarder> forwarders;
  std::map<std::string, WatchdogState> watchdog;
  ReceiverPorts ports;
  std::string lastFingerprint;
  bool haveFingerprint = false;
  std::string lastPowerSignature;
  MonoTime fastPollUntil{};
  MonoTime lastReconcile{};
  // Cancelled threads that may still be running, and background jobs of the passes.
  std::vector<Task> stopping;

  void cancelChild(std::map<std::string, Child>::iterator it) {
    it->second.cancel();
    for (Task& t : it->second.tasks) stopping.push_back(std::move(t));
    children.erase(it);
  }
  void cancelForwarder(std::map<std::string, Forwarder>::iterator it) {
    it->second.cancel();
    stopping.push_back(std::move(it->second.task));
    forwarders.erase(it);
  }
  // Cancels every child and forwarder (the caller publishes the empty active list).
  void stopAll() {
    while (!children.empty()) cancelChild(children.begin());
    while (!forwarders.empty()) cancelForwarder(forwarders.begin());
  }
  // Joins the threads that have returned.
  void reap() {
    std::erase_if(stopping, [](Task& t) {
      if (!t.done.fired()) return false;
      t.thread.join();
      return true;
    });
  }
  // Joins the threads that return before `deadline`; the supervisors return once their decoder has
  // stopped. True when all of them did. Those still running are left to run on (see abandon).
  bool joinUntil(Clock& clock, MonoTime deadline) {
    for (Task& t : stopping) {
      if (waitFirst(clock, deadline, t.done) == 0) t.thread.join();
    }
    std::erase_if(stopping, [](Task& t) { return !t.thread.joinable(); });
    return stopping.empty();
  }
  // Hands threads that did not return in time to a holder that is never destroyed, so the stop can
  // go ahead without them; they end when whatever holds them up lets go. Detached: nothing waits
  // for them any more.
  void abandon() {
    static auto* mu = new std::mutex;
    static auto* held = new std::vector<Task>;
    std::lock_guard lk(*mu);
    for (Task& t : stopping) {
      t.thread.detach();
      held->push_back(std::move(t));
    }
    stopping.clear();
  }
};

DecoderManager::DecoderManager(DeviceConfig& cfg, std::shared_ptr<Stats> stats, bool offline,
                               DecoderManagerEnv env)
    : cfg_(cfg), stats_(std::move(stats)), offline_(offline), env_(std::move(env)), hooks_(managerHooks()) {
  if (!env_.enumerate) env_.enumerate = listDongles;
  if (!env_.fingerprint) env_.fingerprint = receiverTopologyFingerprint;
  if (!env_.supervise) {
    env_.supervise = [this](const Context& ctx, const std::string& role, int beastPort, int sbsPort,
                            int vdl2Port, const Dongle& receiver, const std::string& rid) {
      DecoderSupervisorEnv senv;
      senv.cfg = &cfg_;
      senv.gate = env_.gate;
      superviseDecoder(ctx, senv, role, beastPort, sbsPort, vdl2Port, receiver, rid);
    };
  }
  if (!env_.forwardADSB) {
    env_.forwardADSB = [this](const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                              const ReceiverID& rid, const std::string& key) {
      // The meter outlives the forwarder (the registry keeps it), so the sink may hold it plainly.
      signalMeter* meter = (env_.meters != nullptr ? *env_.meters : meterRegistry()).meterFor(rid.text);
      BeastSink sink{[meter] { meter->markDisrupted(); },
                     [meter](std::span<const std::uint8_t> bytes) { meter->feed(bytes); }};
      EmptyLinkFunc onEmpty = [hooks = hooks_, key](int n) {
        if (hooks->emptyLinks) hooks->emptyLinks(key, n);
      };
      ForwardOptions opts;
      opts.decoderName = fmt::format("the ADS-B decoder of receiver {} ({})", key, localAddr);
      (void)runForward(ctx, stats_, localAddr, feedAddr, kForwardDialTimeout, kForwardRetryDelay, rid.bytes,
                       std::move(sink), std::move(onEmpty), opts);
    };
  }
}

DecoderManager::~DecoderManager() = default;

void DecoderManager::setEnabled(bool on) {
  std::lock_guard lk(mu_);
  enabled_ = on;
}

bool DecoderManager::isEnabled() const {
  std::lock_guard lk(mu_);
  return enabled_;
}

void DecoderManager::setActive(std::vector<std::string> list) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    changed = list != active_;
    active_ = std::move(list);
  }
  if (changed && stats_) stats_->changed.trySend(FeedChange{});
}

DecoderStatus DecoderManager::status() const {
  std::lock_guard lk(mu_);
  return active_;
}

void DecoderManager::setInventory(std::vector<ReceiverInventory> list) {
  std::lock_guard lk(mu_);
  receivers_ = std::move(list);
}

std::vector<ReceiverInventory> DecoderManager::inventory() const {
  std::lock_guard lk(mu_);
  return receivers_;
}

void DecoderManager::requestRecycle(std::string reason) {
  noteDisruption();
  recycle_.trySend(std::move(reason));
}

void DecoderManager::run(const Context& ctx) {
  RunState rs(ctx);
  Clock& clock = ctx.clock();
  const SlotQueue<ReconcileNudge> nudges = gateOf(env_).nudges();

  const TopologyFingerprint fp = env_.fingerprint();
  if (fp.ok) {
    rs.lastFingerprint = fp.fingerprint;
    rs.haveFingerprint = true;
  }

  auto pass = [&](MonoTime at) {
    reconcile(ctx, rs);
    rs.lastReconcile = at;
    rs.reap();
  };
  pass(clock.monoNow());

  // Ticks on a fixed grid from here; a tick missed during a long pass is taken once, right after.
  MonoTime nextTick = clock.monoNow() + kReconcileTick;
  for (;;) {
    const size_t which = waitFirst(clock, nextTick, ctx, nudges, recycle_);
    if (which == 0) break;
    const MonoTime now = clock.monoNow();
    if (which == 1) {
      nudges.tryReceive();
      pass(now);
      continue;
    }
    if (which == 2) {
      std::optional<std::string> reason = recycle_.tryReceive();
      if (!reason) continue;
      logf("recycling all decoders and feed links ({})", *reason);
      rs.stopAll();
      setActive({});
      rs.fastPollUntil = now + kFastPollAfterRecycle;
      pass(now);
      continue;
    }
    const MonoTime tick = nextTick;
    do {
      nextTick += kReconcileTick;
    } while (nextTick <= now);
    // A pass on every tick just after a recycle, else once the steady interval has passed.
    if (tick < rs.fastPollUntil || tick - rs.lastReconcile >= kReconcileEvery) pass(tick);
  }

  // The stop: every decoder gets the same bounded time to let go of its receiver, however its
  // process tree behaves.
  const MonoTime stopStart = clock.monoNow();
  rs.stopAll();
  setActive({});
  if (rs.joinUntil(clock, stopStart + kDecoderStopWait)) {
    const Duration took = clock.monoNow() - stopStart;
    if (took > 100ms) {
      logf("shutdown: all decoders stopped in {}",
           formatDuration(std::chrono::round<std::chrono::milliseconds>(took / 10) * 10));
    }
  } else {
    logf("shutdown: decoders still running after {}; exiting anyway", formatDuration(kDecoderStopWait));
    rs.abandon();
  }
}

void DecoderManager::reconcile(const Context& ctx, RunState& rs) {
  if (!isEnabled()) {
    if (!rs.children.empty() || !rs.forwarders.empty()) {
      logf("feeding disabled; stopping decoders");
      rs.stopAll();
      setActive({});
    }
    return;
  }
  Clock& clock = ctx.clock();
  const MonoTime now = clock.monoNow();
  UsbGateSet& gate = gateOf(env_);
  const ManagerHooks& hooks = *hooks_;

  // Liveness watchdog.
  const bool watchdogOn = swBool("watchdog_enabled");
  if (swEdges_.changed("watchdog_enabled", watchdogOn)) {
    logf("watchdog: decoder restarts {} by server switch watchdog_enabled",
         watchdogOn ? "re-enabled" : "disabled");
  }
  const std::shared_ptr<const DecoderHooks> dhooks = decoderHooks();
  agLaunchRegistry& launches = env_.launches != nullptr ? *env_.launches : launchRegistry();
  auto runsReadsb = [&launches](const std::string& key) {
    const auto launch = launches.dump1090Launch(key);
    return launch && launch->Running && launch->isReadsb();
  };
  for (auto it = rs.children.begin(); it != rs.children.end();) {
    const std::string key = it->first;
    Child& c = it->second;
    // readsb's statistics file is its liveness report, for a receiver whose running 1090 MHz
    // decoder is readsb; a file left from an earlier run is told apart by the poll itself.
    if (c.role == kRoleADSB && hooks.pollReadsbLiveness && runsReadsb(key)) {
      const std::filesystem::path dir = readsbJSONDir(cfg_, c.rid);
      if (!dir.empty()) hooks.pollReadsbLiveness(c.rid, dir / decoders::kReadsbStatsFile);
    }
    const std::optional<Duration> limit = silenceLimit(c.role);
    if (!watchdogOn || !limit || now - c.started < 2 * *limit) {
      ++it;
      continue;
    }
    std::optional<MonoTime> last;
    if (dhooks->lastRoleMessage) last = dhooks->lastRoleMessage(c.role, c.rid);
    SilenceVerdict verdict;
    if (hooks.silenceAction) verdict = hooks.silenceAction(c.rid, now, c.started, *limit, last);
    WatchdogState& ws = rs.watchdog[key];
    if (verdict.reason == "quiet sky") {
      if (!ws.lastQuietLog || now - *ws.lastQuietLog >= kQuietSkyLogEvery) {
        ws.lastQuietLog = now;
        logf("watchdog: quiet sky on {} ({}): no messages since {}, decoder alive; not restarting", key,
             c.role, formatRFC3339Local(wallOf(clock, last)));
      }
      ++it;
      continue;
    }
    if (verdict.restart && ws.allowance.allow(now, last)) {
      logf("watchdog: no {} messages from {} since {}, {}; restarting its decoder", c.role, key,
           formatRFC3339Local(wallOf(clock, last)), verdict.reason);
      const std::string prefix = "adsb:" + key + ":";
      for (auto f = rs.forwarders.begin(); f != rs.forwarders.end();) {
        if (f->first.starts_with(prefix)) {
          rs.cancelForwarder(f++);
        } else {
          ++f;
        }
      }
      rs.cancelChild(it++);
      continue;
    }
    ++it;
  }

  // A receiver pulled out stops only its own decoder.
  const TopologyFingerprint fp = env_.fingerprint();
  if (fp.ok) {
    const bool changed = rs.haveFingerprint && fp.fingerprint != rs.lastFingerprint;
    const std::string old = rs.lastFingerprint;
    rs.lastFingerprint = fp.fingerprint;
    rs.haveFingerprint = true;
    if (changed) {
      for (auto it = rs.children.begin(); it != rs.children.end();) {
        if (topologyRemovedSerial(old, fp.fingerprint, it->second.dongle.Serial)) {
          logf("receiver removed; stopping only its decoder");
          gate.noteReceiverGone(it->first);
          rs.cancelChild(it++);
        } else {
          ++it;
        }
      }
    }
  }

  // The receivers present.
  std::vector<Dongle> receivers;
  bool none = false;
  if (fp.ok && fp.fingerprint.empty()) {
    noteBusyReceivers({}, false);
    none = true;
  } else {
    std::string folder;
    {
      std::shared_lock lk(cfg_.mu());
      folder = cfg_.DecoderDir;
    }
    Result<std::vector<Dongle>> listed = env_.enumerate(folder);
    // A list that could not be read is no verdict on the receivers: everything stays as it is.
    if (!listed.ok()) {
      if (listed.error().message() != lastEnumError_) {
        lastEnumError_ = listed.error().message();
        logf("receivers: cannot list the receivers ({}); decoders stay as they are", lastEnumError_);
      }
      return;
    }
    lastEnumError_.clear();
    receivers = std::move(listed).value();
    none = receivers.empty();
  }
  if (none) {
    for (const auto& [key, c] : rs.children) gate.noteReceiverGone(key);
    rs.stopAll();
    setActive({});
    if (Error err = writeReceiverInventory(cfg_, {}, clock.now())) {
      logf("receivers: cannot write {}: {}", "receivers.json", err);
    }
    setInventory({});
    return;
  }

  // Receivers held for the antenna check or a driver repair sit this pass out.
  std::vector<Dongle> remaining;
  for (const Dongle& d : receivers) {
    if (!gate.isHeld(d.key())) {
      remaining.push_back(d);
      continue;
    }
    if (auto it = rs.children.find(d.key()); it != rs.children.end()) {
      logf("receiver {} held for a driver repair; stopping its {} decoder", d.key(), it->second.role);
      rs.cancelChild(it);
    }
  }
  if (remaining.empty()) return;

  // USB power saving off for the receivers, once per set of receivers.
  const bool powerOn = swBool("usb_power_tweak");
  if (swEdges_.changed("usb_power_tweak", powerOn)) {
    logf("usb power: receiver power-saving changes {} by server switch usb_power_tweak",
         powerOn ? "re-enabled" : "disabled (registry left as it is)");
  }
  if (powerOn) {
    const std::string sig = donglesSignature(remaining);
    if (sig != rs.lastPowerSignature) {
      rs.lastPowerSignature = sig;
      if (hooks.applyUSBPowerPolicy) {
        rs.stopping.push_back(startTask("usb-power", ctx, [hooks = hooks_, remaining](const Context& c) {
          auto [changed, err] = hooks->applyUSBPowerPolicy(c, remaining);
          if (changed > 0 || err) {
            logf("usb power saving off for receivers: {} value(s) changed (err={})", changed, err);
          }
        }));
      }
    }
  } else {
    rs.lastPowerSignature.clear();
  }

  const std::vector<roleAssignment> assignments = assignRoles(ctx, remaining);
  // A stop during a probe leaves the roles unassigned: this pass is over, and the inventory, the
  // receiver notes and receivers.json stay as the last whole pass left them.
  if (ctx.err()) return;

  if (hooks.applyMoves) hooks.applyMoves(rs.ports);
  if (hooks.checkAll) hooks.checkAll();

  const std::string deviceID = cfg_.identity().first;
  std::vector<ReceiverInventory> inv;
  std::set<std::string> present;
  for (const roleAssignment& a : assignments) {
    const Dongle& d = a.dongle;
    const std::string key = d.key();
    present.insert(key);
    clearDecoderIssue("usb@" + key);
    const ReceiverPortSet ports = rs.ports.forReceiver(key, a.Role);
    const std::string rid = receiverIdentity(deviceID, key).text;
    inv.push_back(ReceiverInventory{.Key = key,
                                    .Serial = d.Serial,
                                    .Product = d.Product,
                                    .Index = d.Index,
                                    .Role = a.Role,
                                    .FrequencyHz = decoders::roleFrequency(a.Role),
                                    .BeastPort = ports.beast,
                                    .SBSPort = ports.sbs,
                                    .VDL2Port = ports.vdl2,
                                    .ReceiverID = rid});

    auto running = rs.children.find(key);
    if (a.Role == kRoleOff) {
      if (running != rs.children.end()) rs.cancelChild(running);
      continue;
    }
    const std::string identity = d.identity();
    if (running != rs.children.end()) {
      const Child& c = running->second;
      const bool samePorts = c.beastPort == ports.beast && c.sbsPort == ports.sbs && c.vdl2Port == ports.vdl2;
      if (c.role == a.Role && c.identity == identity && samePorts && c.dongle.Index == d.Index) {
        continue;
      }
      if (c.role == a.Role && c.identity == identity && samePorts) {
        // Another receiver's replug moved this one in the library's order. Its decoder was started
        // with the old index; one that reopens its receiver by itself (dump1090 does after a USB
        // error) would open another receiver, or fail on one that is busy, for as long as it runs.
        logf("receiver {} is dongle #{} now (was #{}); recycling its decoder", key, d.Index, c.dongle.Index);
        rs.cancelChild(running);
      } else {
        logf(
            "receiver changed at {}; recycling decoder (old={} new={}, ports beast {}->{} sbs {}->{} vdl2 "
            "{}->{})",
            key, c.identity, identity, c.beastPort, ports.beast, c.sbsPort, ports.sbs, c.vdl2Port, ports.vdl2);
        rs.cancelChild(running);
      }
    }

    auto [cctx, cancel] = withCancel(ctx);
    Child c;
    c.cancel = cancel;
    c.role = a.Role;
    c.identity = identity;
    c.dongle = d;
    c.beastPort = ports.beast;
    c.sbsPort = ports.sbs;
    c.vdl2Port = ports.vdl2;
    c.rid = rid;
    c.started = now;
    c.tasks.push_back(
        startTask(taskName("dec-", key), cctx,
                  [supervise = env_.supervise, role = a.Role, ports, d, rid](const Context& tc) {
                    supervise(tc, role, ports.beast, ports.sbs, ports.vdl2, d, rid);
                  }));
    if (a.Role == kRoleADSB && hooks.observeADSB) {
      c.tasks.push_back(startTask(
          taskName("sbs-", key), cctx,
          [hooks = hooks_, sbs = ports.sbs, rid](const Context& tc) { hooks->observeADSB(tc, sbs, rid); }));
    }
    rs.children.emplace(key, std::move(c));
    logf("decoder scheduled: role={} dongle=#{} serial={} port={}", a.Role, d.Index, d.Serial, d.Port);
    if (a.Role == kRoleUAT && !decoderHooks()->superviseUAT) {
      logf("uat receiver {}: no UAT chain in this build; the receiver is held and nothing runs on it", key);
    }
  }

  // Receivers that left the enumeration.
  for (auto it = rs.children.begin(); it != rs.children.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    logf("dongle {} removed; stopping its decoder", it->first);
    gate.noteReceiverGone(it->first);
    if (hooks.forgetPorts) hooks.forgetPorts(it->first);
    rs.cancelChild(it++);
  }

  // Feed links: none in local-only operation.
  std::set<std::string> wanted;
  if (!offline_) {
    std::string feed, vdl2Feed;
    {
      std::shared_lock lk(cfg_.mu());
      feed = cfg_.Feed;
      vdl2Feed = cfg_.VDL2Feed;
    }
    for (const ReceiverInventory& e : inv) {
      if (e.Role == kRoleOff || e.Role == kRoleUAT) continue;
      const std::string fkey = fmt::format("{}:{}:{}:{}", e.Role, e.Key, e.BeastPort, e.VDL2Port);
      wanted.insert(fkey);
      if (rs.forwarders.count(fkey)) continue;
      auto [fctx, cancel] = withCancel(ctx);
      Forwarder f;
      f.cancel = cancel;
      if (e.Role == kRoleADSB) {
        const std::string local = fmt::format("127.0.0.1:{}", e.BeastPort);
        f.task = startTask(taskName("fwd-", e.Key), fctx,
                           [forward = env_.forwardADSB, local, feed, id = receiverIdentity(deviceID, e.Key),
                            key = e.Key](const Context& tc) { forward(tc, local, feed, id, key); });
        logf("ADS-B forwarder started ({} -> {})", local, feed);
      } else {
        const std::string local = fmt::format("127.0.0.1:{}", e.VDL2Port);
        f.task = startTask(taskName("vdl-", e.Key), fctx,
                           [hooks = hooks_, stats = stats_, local, vdl2Feed, rid = e.ReceiverID, key = e.Key,
                            port = e.VDL2Port](const Context& tc) {
                             if (!hooks->runVDL2ForwardFor) {
                               // No relay to run (said when scheduled): hold the place until stopped.
                               waitFirst(tc.clock(), std::nullopt, tc);
                               return;
                             }
                             while (!tc.done()) {
                               const Error err = hooks->runVDL2ForwardFor(tc, local, vdl2Feed, stats, rid);
                               if (tc.done()) return;
                               // A relay that returns without an error is retried at the same
                               // pace, so it cannot spin.
                               const bool bindFailed =
                                   err && hooks->udpBindFailed && hooks->udpBindFailed(key, port, err);
                               if (!sleepCtx(tc, bindFailed ? kVDL2RetryBindFailed : kVDL2Retry)) return;
                             }
                           });
        if (hooks.runVDL2ForwardFor) {
          logf("VDL2 forwarder started ({} -> {})", local, vdl2Feed);
        } else {
          logf("VDL2 forwarder not available in this build; messages on {} are not relayed", local);
        }
      }
      rs.forwarders.emplace(fkey, std::move(f));
    }
  }
  for (auto it = rs.forwarders.begin(); it != rs.forwarders.end();) {
    if (wanted.count(it->first)) {
      ++it;
    } else {
      rs.cancelForwarder(it++);
    }
  }

  if (Error err = writeReceiverInventory(cfg_, inv, clock.now())) {
    logf("receivers: cannot write {}: {}", "receivers.json", err);
  }
  setInventory(std::move(inv));

  std::vector<std::string> active;
  active.reserve(rs.children.size());
  const bool uatRuns = static_cast<bool>(decoderHooks()->superviseUAT);
  for (const auto& [key, c] : rs.children) {
    // A "uat" receiver without a chain to run is held, not active.
    if (c.role == kRoleUAT && !uatRuns) continue;
    active.push_back(c.role + "@" + key);
  }
  setActive(std::move(active));
}

std::string donglesSignature(const std::vector<Dongle>& receivers) {
  std::vector<std::string> keys;
  keys.reserve(receivers.size());
  for (const Dongle& d : receivers) keys.push_back(d.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

}  // namespace orvane
