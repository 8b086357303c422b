/*
 * Arbitrates exclusive access to receivers by key: acquireOpt loops under the set's mutex and
 * grants a lease once no holder, hold or settle delay is in the way, otherwise waiting on the
 * gate's signal, a deadline or its context. Each lease shares one State with the gate's holder
 * pointer, and that State reaches back to the set only weakly, so release can clear the gate and
 * wake waiters while the set lives. Holds, the global notBefore hold-off and per-gate release
 * times feed both acquisition and the busy and wait queries. Grant, release and loss times let
 * noteReceiverGone tell an unplug from a drop-off after a restart.
 */
#include "receivers/usbgate.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/switches.h"
#include "receivers/receiver_issues.h"
#include "util/format.h"
#include "util/log.h"
#include "util/waiter.h"

namespace orvane {

namespace {

// A waiter names the current holder in the log only after waiting this long, so quick handovers
// stay out of the log.
constexpr Duration kHolderLogAfter = 5s;
constexpr Duration kRecentActivity = 60s;
constexpr Duration kMinRunForLoss = 10s;
constexpr Duration kLossExplainsRemoval = 120s;
constexpr Duration kDropOffIssueLifetime = 30min;
constexpr Duration kReleasedPoll = 100ms;
constexpr Duration kIdlePoll = 50ms;
constexpr Duration kQuietPoll = 100ms;

// MonoTime{} is the "never" value; every gate timestamp starts there.
bool never(MonoTime t) { return t == MonoTime{}; }

// Read afresh on every call, so a changed switch applies to the next acquisition, poll or busy
// check.
Duration settleTime() { return swDuration("usb_settle_ms", 1ms, 2000ms); }

// Ages in log lines: rounded to a tenth of a second, halves away from zero.
Duration roundTenth(Duration d) {
  const auto tenth = std::chrono::duration_cast<Duration>(100ms);
  const auto half = tenth / 2;
  // Integer division truncates toward zero, hence the sign-dependent offset: 149 ms gives
  // (149+50)/100 = 1, so 100 ms; 150 ms gives 200 ms; -150 ms gives (-150-50)/100 = -2, so -200
  // ms.
  return (d >= Duration::zero() ? (d + half) / tenth : (d - half) / tenth) * tenth;
}

}  // namespace

// Shared by every copy of one lease and by the gate's holder pointer, so flags set through any
// copy are seen by all.
struct DongleLease::State {
  // Weak, so a lease never keeps the set alive; release does nothing once the set is gone.
  std::weak_ptr<UsbGateSet::Impl> set;
  std::string key;
  std::string who;
  mutable std::mutex mu;  // guards ctx, started, stopping
  Context ctx;
  bool started = false;
  bool stopping = false;
  // Atomic because release tests and sets it before taking any lock, making release one-shot
  // across all copies.
  std::atomic<bool> released{false};

  State(std::weak_ptr<UsbGateSet::Impl> s, std::string k, std::string w, Context c)
      : set(std::move(s)), key(std::move(k)), who(std::move(w)), ctx(std::move(c)) {}

  bool isStopping() const {
    std::lock_guard lk(mu);
    // Before markStarted this is false even when the context has ended.
    return started && (stopping || ctx.done());
  }
};

// One per key; created on first lookup by acquireOpt or noteUSBFailure and never erased.
struct UsbGate {
  std::shared_ptr<DongleLease::State> holder;
  MonoTime acquiredAt{};
  MonoTime releasedAt{};
  MonoTime lostAt{};
  // Waiters copy this under the set's lock; it is swapped for a fresh one and the old copy fired,
  // so each change wakes everyone who copied it.
  Signal changed;
};

struct UsbGateSet::Impl {
  Clock& clock;
  mutable std::mutex mu;  // guards everything below and every gate
  std::map<std::string, UsbGate> gates;
  // The global hold-off; holdAll only ever moves it later.
  MonoTime notBefore{};
  // Key to the reason it is held.
  std::map<std::string, std::string> held;

  explicit Impl(Clock& c) : clock(c) {}

  // Creates the gate when missing, unlike findLocked, which the read-only queries use.
  UsbGate& gateLocked(const std::string& key) { return gates[key]; }
  const UsbGate* findLocked(const std::string& key) const {
    auto it = gates.find(key);
    return it == gates.end() ? nullptr : &it->second;
  }
  // Wakes everyone waiting on the gate: the caller fires the returned signal after unlocking.
  static Signal replaceSignalLocked(UsbGate& g) { return std::exchange(g.changed, Signal()); }

  std::optional<Duration> recentActivityLocked(const std::string& key, MonoTime t) const {
    const UsbGate* g = findLocked(key);
    if (!g) return std::nullopt;
    MonoTime ref = g->acquiredAt;
    // The later of grant and release counts, but a release only while nobody holds the gate.
    if (!g->holder && !never(g->releasedAt) && g->releasedAt > ref) ref = g->releasedAt;
    // A stopping holder counts as activity right now, giving 0.
    if (g->holder && g->holder->isStopping()) ref = t;
    // Example: released 45 s before t gives 45 s; 61 s before t gives nothing.
    if (never(ref) || t - ref > kRecentActivity) return std::nullopt;
    return t - ref;
  }

  std::optional<Duration> lostFirstLocked(const std::string& key, MonoTime t) const {
    const UsbGate* g = findLocked(key);
    // A loss stamped after t, or more than 120 s before it, explains nothing.
    if (!g || never(g->lostAt) || g->lostAt > t || t - g->lostAt > kLossExplainsRemoval) return std::nullopt;
    return t - g->lostAt;
  }
};

// ---- lease ----

void DongleLease::markStarted() const {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->started = true;
}

void DongleLease::markStopping() const {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->stopping = true;
}

void DongleLease::setContext(Context ctx) const {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->ctx = std::move(ctx);
}

bool DongleLease::isStopping() const { return s_ && s_->isStopping(); }

void DongleLease::release() const {
  if (!s_ || s_->released.exchange(true)) return;
  auto set = s_->set.lock();
  if (!set) return;
  Signal wake;
  {
    std::lock_guard lk(set->mu);
    auto it = set->gates.find(s_->key);
    // Clears the gate only if this lease is still its holder.
    if (it == set->gates.end() || it->second.holder != s_) return;
    it->second.holder.reset();
    // Starts the settle time that acquireOpt, waitReleased and busy measure from.
    it->second.releasedAt = set->clock.monoNow();
    wake = UsbGateSet::Impl::replaceSignalLocked(it->second);
  }
  // Fired after unlocking so woken waiters can take the mutex at once.
  wake.fire();
}

const std::string& DongleLease::key() const {
  // Static so a default lease can return a reference.
  static const std::string empty;
  return s_ ? s_->key : empty;
}

const std::string& DongleLease::who() const {
  static const std::string empty;
  return s_ ? s_->who : empty;
}

std::string DongleLease::String() const { return fmt::format("{} on {}", who(), key()); }

// ---- gate set ----

UsbGateSet::UsbGateSet(Clock& clock) : clock_(clock), impl_(std::make_shared<Impl>(clock)) {}

Result<DongleLease> UsbGateSet::acquireOpt(const Context& ctx, const std::string& key, const std::string& who,
                                           bool force) {
  bool loggedHolder = false;
  bool loggedSettle = false;
  // Fixed when a holder is first seen, so the 5 s count from the start of waiting even if holders
  // change.
  std::optional<MonoTime> holderLogAt;  // set the first time a holder is found, never moved
  for (;;) {
    if (ctx.done()) return ctx.err();
    // Copied under the lock: a change after unlocking fires this copy, so no wake-up is lost
    // between the check and the wait.
    Signal changed;
    std::string holderWho;
    bool waitHolder = false;
    MonoTime earliest{};
    const Duration settle = settleTime();
    {
      std::lock_guard lk(impl_->mu);
      UsbGate& g = impl_->gateLocked(key);
      const MonoTime now = clock_.monoNow();
      // A held receiver with no holder waits unless forced; with a holder, the next branch applies
      // whether forced or not.
      if (!g.holder && !force && impl_->held.count(key)) {
        changed = g.changed;
      } else if (g.holder) {
        changed = g.changed;
        waitHolder = true;
        holderWho = g.holder->who;
        if (!holderLogAt) holderLogAt = now + kHolderLogAfter;
      } else {
        earliest = impl_->notBefore;
        // Example: released at 10.0 s with a 500 ms settle and notBefore at 9 s gives 10.5 s; at
        // 10.2 s the caller waits 300 ms.
        if (!never(g.releasedAt)) earliest = std::max(earliest, g.releasedAt + settle);
        if (earliest <= now) {
          // The State keeps the caller's context, so isStopping later sees it end.
          auto lease = std::make_shared<DongleLease::State>(impl_, key, who, ctx);
          g.holder = lease;
          g.acquiredAt = now;
          return DongleLease(std::move(lease));
        }
      }
    }

    // Only a set earliest that is still ahead reaches here; a reached or never-set one was granted
    // above.
    if (!never(earliest)) {
      // Settle wait: the previous user's process or the start-up hold-off.
      const Duration remaining = earliest - clock_.monoNow();
      if (!loggedSettle) {
        loggedSettle = true;
        logf("receiver {}: waiting {} before {} opens it (previous process exited, or agent start/resume)", key,
             formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(remaining)), who);
      }
      // Index 0 is the context, so 0 means ctx ended before the settle time passed.
      if (waitFirst(clock_, earliest, ctx) == 0) return ctx.err();
      continue;
    }

    if (waitHolder) {
      if (!loggedHolder && clock_.monoNow() >= *holderLogAt) {
        loggedHolder = true;
        logf("receiver {}: {} is waiting for {} to exit before opening it", key, who, holderWho);
      }
      std::optional<MonoTime> deadline;
      // Once logged, only the signal or the context wakes the waiter.
      if (!loggedHolder) deadline = holderLogAt;
      // On the timer the loop comes back here, finds the holder still there and logs.
      waitFirst(clock_, deadline, ctx, changed);
      continue;
    }

    // Held for someone else: wait for the hold to be lifted (or a holder to leave).
    waitFirst(clock_, std::nullopt, ctx, changed);
  }
}

void UsbGateSet::holdReceiver(const std::string& key, const std::string& why) {
  {
    std::lock_guard lk(impl_->mu);
    // Replaces any earlier reason; a current holder keeps its lease.
    impl_->held[key] = why;
  }
  logf("receiver {}: held closed ({})", key, why);
  nudgeReconcile();
}

void UsbGateSet::unholdReceiver(const std::string& key) {
  bool removed = false;
  Signal wake;
  bool fire = false;
  {
    std::lock_guard lk(impl_->mu);
    removed = impl_->held.erase(key) > 0;
    // Wakes waiters only when no holder is present; with one, its release wakes them.
    if (auto it = impl_->gates.find(key); it != impl_->gates.end() && !it->second.holder) {
      wake = Impl::replaceSignalLocked(it->second);
      fire = true;
    }
  }
  if (fire) wake.fire();
  // Logs and nudges only if a hold was actually lifted.
  if (removed) {
    logf("receiver {}: released for decoders", key);
    nudgeReconcile();
  }
}

bool UsbGateSet::isHeld(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  return impl_->held.count(key) > 0;
}

std::optional<std::string> UsbGateSet::heldFor(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  const auto it = impl_->held.find(key);
  if (it == impl_->held.end()) return std::nullopt;
  return it->second;
}

bool UsbGateSet::hasHolder(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  const UsbGate* g = impl_->findLocked(key);
  return g != nullptr && g->holder;
}

void UsbGateSet::holdAll(Duration d, const std::string& why) {
  {
    std::lock_guard lk(impl_->mu);
    const MonoTime until = clock_.monoNow() + d;
    // Only extends the hold-off, never shortens it.
    if (until > impl_->notBefore) impl_->notBefore = until;
  }
  logf("receivers: not opening any for {} ({})", formatDuration(d), why);
}

namespace {
// Polls `test` every `period` until it holds (true) or `max` has passed (false).
template <class Test>
bool pollUntil(Clock& clock, Duration max, Duration period, Test test) {
  const MonoTime deadline = clock.monoNow() + max;
  const Context bg = Context::background(clock);
  for (;;) {
    if (test()) return true;
    const MonoTime now = clock.monoNow();
    if (now >= deadline) return false;
    // Sleeps on a background context, so only `max` or `test` ends the wait.
    sleepCtx(bg, std::min(period, deadline - now));
  }
}
}  // namespace

bool UsbGateSet::waitReleased(const std::string& key, Duration max) {
  return pollUntil(clock_, max, kReleasedPoll, [&] {
    const Duration settle = settleTime();
    std::lock_guard lk(impl_->mu);
    const UsbGate* g = impl_->findLocked(key);
    // A key never seen counts as released.
    if (!g) return true;
    if (g->holder) return false;
    return never(g->releasedAt) || clock_.monoNow() - g->releasedAt >= settle;
  });
}

bool UsbGateSet::waitIdle(Duration max) {
  return pollUntil(clock_, max, kIdlePoll, [&] {
    std::lock_guard lk(impl_->mu);
    return std::none_of(impl_->gates.begin(), impl_->gates.end(),
                        [](const auto& kv) { return static_cast<bool>(kv.second.holder); });
  });
}

bool UsbGateSet::busy(MonoTime t) const {
  const Duration settle = settleTime();
  std::lock_guard lk(impl_->mu);
  // Inside the global hold-off everything is busy.
  if (t < impl_->notBefore) return true;
  for (const auto& [key, g] : impl_->gates) {
    if (!g.holder && !never(g.releasedAt) && t - g.releasedAt < settle) return true;
    // A holder merely in use does not make the set busy; only one that is stopping does.
    if (g.holder && g.holder->isStopping()) return true;
  }
  return false;
}

bool UsbGateSet::waitQuiet(Duration max) {
  return pollUntil(clock_, max, kQuietPoll, [&] { return !busy(clock_.monoNow()); });
}

std::optional<Duration> UsbGateSet::recentActivity(const std::string& key, MonoTime t) const {
  std::lock_guard lk(impl_->mu);
  return impl_->recentActivityLocked(key, t);
}

void UsbGateSet::noteUSBFailure(const std::string& key, MonoTime runStart, MonoTime t) {
  // A decoder that fails within its first seconds never had the device working: that is an open
  // problem, not a loss.
  if (never(runStart) || t - runStart < kMinRunForLoss) return;
  std::lock_guard lk(impl_->mu);
  UsbGate& g = impl_->gateLocked(key);
  // Losing the device while we stop it is what stopping looks like.
  if (g.holder && g.holder->isStopping()) return;
  // A later loss overwrites an earlier one.
  g.lostAt = t;
}

std::optional<Duration> UsbGateSet::lostFirst(const std::string& key, MonoTime t) const {
  std::lock_guard lk(impl_->mu);
  return impl_->lostFirstLocked(key, t);
}

void UsbGateSet::noteReceiverGone(const std::string& key) {
  const MonoTime now = clock_.monoNow();
  const std::string note = "Receiver removed (USB port " + key + ")";
  // A loss recorded first means the device vanished under a running decoder; only without one does
  // recent lease activity point to a drop-off after a restart.
  if (auto age = lostFirst(key, now)) {
    logf("receiver removed: {} (its decoder lost USB {} earlier, before any restart: unplugged or lost power)", key,
         formatDuration(roundTenth(*age)));
    clearIssuesOfReceiver(key);
    noteReceiver(note);
  } else if (auto recent = recentActivity(key, now)) {
    logf("receiver dropped off USB after restart: {} disappeared {} after its decoder was (re)started or stopped; "
         "it may need a physical replug",
         key, formatDuration(roundTenth(*recent)));
    const std::string source = "usb@" + key;
    clearIssuesOfReceiver(key, source);
    raiseReceiverIssueFor(source, kIssueUSBLost,
                          "The receiver dropped off USB right after its decoder restarted. Unplug it and plug it "
                          "back in.",
                          kDropOffIssueLifetime);
  } else {
    logf("receiver removed: {}", key);
    clearIssuesOfReceiver(key);
    noteReceiver(note);
  }
}

// Never blocks; a full queue drops the nudge.
void UsbGateSet::nudgeReconcile() { nudges_.trySend(ReconcileNudge{}); }

UsbGateSet& usbGateSet() {
  // Heap-allocated and never freed, so it outlives static destruction.
  static auto* set = new UsbGateSet(systemClock());
  return *set;
}

}  // namespace orvane
