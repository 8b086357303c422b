/*
 * Watches the local ports of running decoders for listeners owned by other programs and moves a
 * clashing receiver to ports in a relocation range. decoderStarted records each decoder and
 * schedules a forced check a few seconds later. check, checkAll, preStart, emptyLinks and
 * udpBindFailed look for a clash and pass it to request. request limits moves per receiver; when a
 * move is allowed it stores the clash as pending and nudges the reconcile loop. On that pass,
 * applyMoves takes the pending clashes, picks free ports and rewrites ReceiverPorts, and moved or
 * failed records the result as issues, notes, log lines and telemetry.
 */
#include "decoders/port_guard.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "decoders/decoder_programs.h"
#include "diagnostics/decoder_output.h"
#include "diagnostics/issue_table.h"
#include "platform/net.h"
#include "platform/usb_topology.h"
#include "receivers/usbgate.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {

namespace {

constexpr Duration kCheckEvery = 10s;      // one receiver, unless forced
constexpr Duration kCheckAllEvery = 30s;   // the periodic check
constexpr Duration kCheckAfterStart = 4s;  // a decoder takes a moment to open its ports
constexpr Duration kMoveWindow = 1h;
// request counts the moves younger than kMoveWindow: a receiver already moved four times within
// the last hour is refused until its oldest move ages out.
constexpr size_t kMovesPerWindow = 4;
constexpr size_t kMovesKept = 10;

using decoders::kRoleVDL2;

// One issue source per receiver key ("port@1-1.2"), so each receiver's port issue is set and
// cleared separately.
std::string portSource(const std::string& key) { return "port@" + key; }

// Only listeners on the wildcard or loopback addresses count as clashes; a listener bound to any
// other address is ignored.
bool conflictingAddress(const std::string& addr) {
  return addr == "::" || addr == "0.0.0.0" || addr == "127.0.0.1" || addr == "::ffff:127.0.0.1";
}

}  // namespace

// Without a process name only the PID is shown: "pid 4242" rather than "pid 4242, name".
std::string PortClash::owner() const {
  return Name.empty() ? fmt::format("pid {}", PID) : fmt::format("pid {}, {}", PID, Name);
}

OrderedJson PortMove::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["receiver"] = Receiver;
  j["role"] = Role;
  j["from"] = From;
  j["to"] = To;
  if (ToSBS != 0) j["to_sbs"] = ToSBS;
  j["owner_pid"] = OwnerPID;
  if (!Owner.empty()) j["owner"] = Owner;
  j["owners"] = Owners;
  j["why"] = Why;
  j["at"] = formatRFC3339Nano(At);
  return j;
}

// A std::set yields each PID once and in ascending order, so one process listening on both IPv4
// and IPv6 counts as a single owner.
std::vector<int> portOwners(const std::vector<LocalListener>& listeners, int port) {
  std::set<int> pids;
  for (const LocalListener& l : listeners) {
    if (l.Port == port && conflictingAddress(l.Addr)) pids.insert(l.PID);
  }
  return {pids.begin(), pids.end()};
}

// Returns the first foreign owner of the first clashing port, in the order of `ports`. Ports of
// zero or less (unassigned) are skipped, and the decoder's PID (when positive) and the agent's PID
// never clash. Owners counts every owner, the skipped ones included: if a port is held by {1200,
// 3400} and the decoder is 1200, the result is PID 3400 with Owners 2.
std::optional<PortClash> findClash(const std::vector<LocalListener>& listeners, const std::vector<int>& ports,
                                   int decoderPID, int selfPID) {
  for (int port : ports) {
    if (port <= 0) continue;
    const std::vector<int> owners = portOwners(listeners, port);
    for (int pid : owners) {
      if ((decoderPID > 0 && pid == decoderPID) || pid == selfPID) continue;
      PortClash c;
      c.Port = port;
      c.PID = pid;
      c.Owners = static_cast<int>(owners.size());
      return c;
    }
  }
  return std::nullopt;
}

// Matches either wording of the address-in-use error, ignoring case; a null error is never a bind
// failure.
bool isAddrInUse(const Error& err) {
  if (!err) return false;
  const std::string text = toLowerASCII(err.message());
  return text.find("address already in use") != std::string::npos ||
         text.find("only one usage of each socket address") != std::string::npos;
}

PortGuardEnv systemPortGuardEnv(const std::filesystem::path& root) {
  PortGuardEnv env;
  env.tcpListeners = [root](const ListenerQuery& q) { return tcpListeners(root, q); };
  env.udpListeners = [root](const ListenerQuery& q) { return udpListeners(root, q); };
  env.processName = [root](int pid) { return processName(pid, root); };
  env.canListen = [](int port, bool udp) {
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    if (udp) return listenUDP(addr).ok();
    return listenTCP(addr).ok();
  };
  env.selfPID = static_cast<int>(getpid());
  return env;
}

PortGuard::PortGuard(PortGuardEnv env) : env_(std::move(env)) {}

// The timers are taken out under timersMu_ and destroyed after the lock is released.
PortGuard::~PortGuard() {
  std::map<std::string, Registration> timers;
  {
    std::lock_guard lk(timersMu_);
    timers.swap(startChecks_);
  }
  // Going out of scope here cancels them (waiting for one that runs).
}

void PortGuard::settle() { checks_.drain(); }

// firstLook carries the agent's PID and the PID of every running decoder, alongside the ports
// asked about.
ListenerQuery PortGuard::query(std::vector<int> ports) const {
  ListenerQuery q;
  q.ports = std::move(ports);
  q.firstLook.push_back(env_.selfPID);
  std::lock_guard lk(mu_);
  for (const auto& [key, r] : running_) q.firstLook.push_back(r.pid);
  return q;
}

Clock& PortGuard::clock() const { return env_.clock != nullptr ? *env_.clock : systemClock(); }

// A new start replaces the key's record. The check runs kCheckAfterStart later and is posted to
// checks_, so it runs on that queue rather than in the timer callback. A restart within those
// seconds replaces the earlier timer, so only the latest start is checked.
void PortGuard::decoderStarted(const std::string& key, const std::string& role, int pid,
                               const std::vector<int>& ports) {
  {
    std::lock_guard lk(mu_);
    running_[key] = Running{role, pid, ports};
  }
  Registration timer = clock().after(kCheckAfterStart, [this, key] {
    checks_.post([this, key] { check(key, "decoder start", true); });
  });
  Registration previous;
  {
    std::lock_guard lk(timersMu_);
    previous = std::exchange(startChecks_[key], std::move(timer));
  }
  // `previous` is cancelled here, outside the lock (it may be running and wait for mu_).
}

// Erases the record only when the PID matches, so the late exit report of an earlier process
// leaves a restarted decoder's record in place.
void PortGuard::decoderExited(const std::string& key, int pid) {
  std::lock_guard lk(mu_);
  if (auto it = running_.find(key); it != running_.end() && it->second.pid == pid) running_.erase(it);
}

// Unforced checks of one key run at most every kCheckEvery: after a check at t=100 s, a request at
// t=105 s returns early and one at t=111 s runs. The record is copied under mu_, and the listener
// table is read outside the lock.
void PortGuard::check(const std::string& key, const std::string& why, bool forced) {
  Running r;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(key);
    if (it == running_.end()) return;
    const MonoTime now = clock().monoNow();
    if (auto last = lastCheck_.find(key); !forced && last != lastCheck_.end() && now - last->second < kCheckEvery) {
      return;
    }
    lastCheck_[key] = now;
    r = it->second;
  }
  if (!env_.tcpListeners) return;
  auto listeners = env_.tcpListeners(query(r.ports));
  // An unreadable listener table raises no alarm and requests no move.
  if (!listeners.ok()) return;  // nothing known: no alarm
  std::optional<PortClash> clash = findClash(*listeners, r.ports, r.pid, env_.selfPID);
  if (!clash) return;
  clash->Role = r.role;
  clash->Why = why;
  (void)request(key, std::move(*clash));
}

// At most one pass per kCheckAllEvery across all receivers. The keys are gathered under mu_ and
// checked after it is released, because check takes mu_ itself.
void PortGuard::checkAll() {
  std::vector<std::string> keys;
  {
    std::lock_guard lk(mu_);
    const MonoTime now = clock().monoNow();
    if (lastAll_ && now - *lastAll_ < kCheckAllEvery) return;
    lastAll_ = now;
    for (const auto& [key, r] : running_) keys.push_back(key);  // ascending
  }
  for (const std::string& key : keys) check(key, "periodic check", true);
}

// Passes decoder PID 0, because no decoder runs yet, so any owner other than the agent clashes.
// Returns whether a move was requested.
bool PortGuard::preStart(const std::string& key, const std::string& role, const std::vector<int>& ports) {
  if (!env_.tcpListeners) return false;
  auto listeners = env_.tcpListeners(query(ports));
  if (!listeners.ok()) return false;
  std::optional<PortClash> clash = findClash(*listeners, ports, 0, env_.selfPID);
  if (!clash) return false;
  clash->Role = role;
  clash->Why = "before the decoder started";
  return request(key, std::move(*clash));
}

void PortGuard::emptyLinks(const std::string& key, int n) {
  // Checks on the 3rd, 6th, 9th... consecutive empty link, and nothing on the 4th or 5th. The
  // check is unforced, so the kCheckEvery limit still applies.
  if (n >= 3 && n % 3 == 0) check(key, fmt::format("{} empty decoder links in a row", n), false);
}

// Any address-in-use error requests a move, even when the UDP table cannot be read; then the clash
// has PID 0 and Owners 0.
bool PortGuard::udpBindFailed(const std::string& key, int port, const Error& err) {
  if (!isAddrInUse(err)) return false;
  std::vector<LocalListener> listeners;
  if (env_.udpListeners) listeners = env_.udpListeners(query({port})).valueOr({});
  const std::vector<int> owners = portOwners(listeners, port);
  PortClash clash;
  clash.Role = kRoleVDL2;
  clash.Port = port;
  clash.PID = owners.empty() ? 0 : owners.front();
  clash.Owners = static_cast<int>(owners.size());
  clash.Why = "VDL2 relay bind: " + err.message();
  return request(key, std::move(clash));
}

// The process name is looked up outside mu_. Move times older than kMoveWindow are dropped before
// counting. Below the limit, the clash is stored as pending; the log line and the issue are
// written only when no request was already pending, while the nudge is sent every time. At the
// limit nothing is stored and false is returned: moves 10, 20, 30 and 50 minutes ago give n=4 and
// a refusal.
bool PortGuard::request(const std::string& key, PortClash clash) {
  if (clash.Name.empty() && clash.PID > 0 && env_.processName) clash.Name = env_.processName(clash.PID);
  size_t n = 0;
  bool wasPending = false;
  {
    std::lock_guard lk(mu_);
    const MonoTime now = clock().monoNow();
    auto& times = moveTimes_[key];
    std::erase_if(times, [&](MonoTime t) { return now - t >= kMoveWindow; });
    n = times.size();
    wasPending = pending_.count(key) != 0;
    if (n < kMovesPerWindow) pending_[key] = clash;
  }
  const std::string owner = clash.owner();
  if (n < kMovesPerWindow) {
    if (!wasPending) {
      logf("port guard: {} port {} for {} is used by another program ({}; {} listener(s) on it; found {}); moving it",
           clash.Role, clash.Port, key, owner, clash.Owners, clash.Why);
      setDecoderIssueMessage(
          portSource(key), std::string(kIssuePortInUse),
          fmt::format("Port {} is used by another program ({}); Orvane is moving to another port.", clash.Port, owner));
    }
    if (env_.nudge) env_.nudge();
    return true;
  }
  setDecoderIssueMessage(portSource(key), std::string(kIssuePortInUse),
                         fmt::format("Port {} is used by another program ({}). Orvane already moved this receiver {} "
                                     "times this hour; close the other ADS-B software or restart the PC.",
                                     clash.Port, owner, n));
  return false;
}

// Takes every pending clash at once, so a clash requested during this pass waits for the next one.
// Beast/SBS candidates are pairs at kRelocBeastBase+10i and +10i+1 (pair i=2 is base+20/base+21),
// and the VDL2 candidates are consecutive UDP ports. A candidate must be absent from
// ReceiverPorts, have no listener and be bindable.
void PortGuard::applyMoves(ReceiverPorts& ports) {
  std::map<std::string, PortClash> pending;
  {
    std::lock_guard lk(mu_);
    pending.swap(pending_);
  }
  // Without a canListen probe, every port counts as bindable.
  auto bindable = [this](int port, bool udp) { return !env_.canListen || env_.canListen(port, udp); };
  std::vector<int> tcpRange, udpRange;
  for (int i = 0; i < kRelocPairs; ++i) {
    tcpRange.push_back(kRelocBeastBase + 10 * i);
    tcpRange.push_back(kRelocBeastBase + 10 * i + 1);
  }
  for (int i = 0; i < kRelocVDL2Ports; ++i) udpRange.push_back(kRelocVDL2Base + i);
  for (const auto& [key, clash] : pending) {
    const std::optional<ReceiverPortSet> from = ports.find(key, clash.Role);
    if (!from) {
      // The receiver's role changed or it is gone.
      forget(key);
      continue;
    }
    // Recomputed for each clash, so a port handed to one receiver earlier in this pass is not
    // handed to another.
    const std::set<int> used = ports.used();
    if (clash.Role == kRoleVDL2) {
      std::vector<LocalListener> listeners;
      // An unreadable UDP table counts as no listeners.
      if (env_.udpListeners) listeners = env_.udpListeners(query(udpRange)).valueOr({});
      std::optional<int> fresh;
      for (int i = 0; i < kRelocVDL2Ports && !fresh; ++i) {
        const int p = kRelocVDL2Base + i;
        if (used.count(p) == 0 && portOwners(listeners, p).empty() && bindable(p, true)) fresh = p;
      }
      if (!fresh) {
        failed(key, "VDL2 relocation range full", clash);
        continue;
      }
      // A VDL2 move keeps the Beast and SBS ports and changes only the UDP port.
      const ReceiverPortSet to{from->beast, from->sbs, *fresh};
      ports.move(key, clash.Role, to);
      moved(key, *from, to, clash);
      continue;
    }
    std::vector<LocalListener> listeners;
    if (env_.tcpListeners) {
      auto read = env_.tcpListeners(query(tcpRange));
      // Unlike UDP, an unreadable TCP table ends this receiver's move and reports the read error
      // as the reason.
      if (!read.ok()) {
        failed(key, read.error().message(), clash);
        continue;
      }
      listeners = std::move(read).value();
    }
    std::optional<ReceiverPortSet> to;
    for (int i = 0; i < kRelocPairs && !to; ++i) {
      const int beast = kRelocBeastBase + 10 * i;
      const int sbs = beast + 1;
      if (used.count(beast) != 0 || used.count(sbs) != 0) continue;
      if (!portOwners(listeners, beast).empty() || !portOwners(listeners, sbs).empty()) continue;
      // An ADS-B move takes both ports of a pair and sets the VDL2 port to 0.
      if (bindable(beast, false) && bindable(sbs, false)) to = ReceiverPortSet{beast, sbs, 0};
    }
    if (!to) {
      failed(key, "relocation range full", clash);
      continue;
    }
    ports.move(key, clash.Role, *to);
    moved(key, *from, *to, clash);
  }
}

// Any move takes the note, the telemetry and the hourly count. The reported port is the new VDL2
// port for VDL2. Otherwise it is the new SBS port when the clash was on the old SBS port, else the
// new Beast port: a clash on the old SBS port with a move to base/base+1 reports base+1.
void PortGuard::moved(const std::string& key, const ReceiverPortSet& from, const ReceiverPortSet& to,
                      const PortClash& clash) {
  const bool vdl2 = clash.Role == kRoleVDL2;
  const int newPort = vdl2 ? to.vdl2 : (clash.Port == from.sbs ? to.sbs : to.beast);
  clearDecoderIssue(portSource(key));
  const std::string note = fmt::format("Port {} is used by another program ({}); Orvane moved to port {}", clash.Port,
                                       clash.owner(), newPort);
  // The note first: a heartbeat that lists the move also carries the note that explains it.
  setReceiverNote(note);
  {
    std::lock_guard lk(mu_);
    // This timestamp is what request counts against kMovesPerWindow.
    moveTimes_[key].push_back(clock().monoNow());
    moves_.push_back(PortMove{.Receiver = key,
                              .Role = clash.Role,
                              .From = clash.Port,
                              .To = newPort,
                              .ToSBS = vdl2 ? 0 : to.sbs,
                              .OwnerPID = clash.PID,
                              .Owner = clash.Name,
                              .Owners = clash.Owners,
                              .Why = clash.Why,
                              .At = clock().now()});
    // Drops the oldest entries, keeping the last kMovesKept moves.
    if (moves_.size() > kMovesKept) moves_.erase(moves_.begin(), moves_.end() - kMovesKept);
  }
  logf("port guard: {} (receiver {}; beast {} sbs {} vdl2 {})", note, key, to.beast, to.sbs, to.vdl2);
}

// The clash has already left pending_ in applyMoves, so nothing is retried until a new request. A
// failed attempt adds no move time.
void PortGuard::failed(const std::string& key, const std::string& reason, const PortClash& clash) {
  setDecoderIssueMessage(portSource(key), std::string(kIssuePortInUse),
                         fmt::format("Port {} is used by another program ({}) and Orvane found no free port ({}). "
                                     "Close the other ADS-B software or restart the PC.",
                                     clash.Port, clash.owner(), reason));
}

// Drops the pending request and the issue; the receiver's move history stays and still counts
// toward the hourly limit.
void PortGuard::forget(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    pending_.erase(key);
  }
  clearDecoderIssue(portSource(key));
}

std::vector<PortMove> PortGuard::telemetry() const {
  std::lock_guard lk(mu_);
  return moves_;
}

PortGuard& portGuard() {
  // Built once on first use and never deleted. Its nudge asks the USB gate set for a reconcile
  // pass, which is where applyMoves runs.
  static PortGuard* guard = [] {
    PortGuardEnv env = systemPortGuardEnv(systemRoot());
    env.nudge = [] { usbGateSet().nudgeReconcile(); };
    return new PortGuard(std::move(env));
  }();
  return *guard;
}

}  // namespace orvane
