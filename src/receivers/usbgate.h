#pragma once
// The USB gate: the agent's one arbiter for access to receivers. A receiver can be opened by one
// program at a time, so every user (a decoder, the UAT pipeline, a role probe, the antenna check)
// takes a lease on the receiver's key before opening it and releases it once the process has
// exited or the device is closed. The gate also keeps a settle time after each release, a global
// hold-off after start and resume, and holds that keep decoders off a receiver while the antenna
// check or the driver repair works on it. Its timestamps tell an unplugged receiver from one that
// dropped off USB right after its decoder was restarted.
//
// Times are monotonic instants of the gate's clock; MonoTime{} stands for "never".

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/signal.h"
#include "util/time.h"

namespace orvane {

class UsbGateSet;

// One grant of a receiver. A copyable handle; a default-constructed lease is "no lease", and every
// operation on it does nothing (isStopping is false).
class DongleLease {
 public:
  DongleLease() = default;

  // Once the process or device is running.
  void markStarted() const;
  // When the user begins to stop it.
  void markStopping() const;
  // Replaces the context that tells whether the user is stopping.
  void setContext(Context ctx) const;
  // Started, and either markStopping was called or the context has ended.
  bool isStopping() const;
  // Gives the receiver back. Only the first call counts, and only while this lease still holds it.
  void release() const;

  explicit operator bool() const { return static_cast<bool>(s_); }
  const std::string& key() const;
  const std::string& who() const;
  // "<who> on <key>".
  std::string String() const;

  struct State;

 private:
  friend class UsbGateSet;
  explicit DongleLease(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A token in the reconcile nudge queue.
struct ReconcileNudge {};

class UsbGateSet {
 public:
  explicit UsbGateSet(Clock& clock);
  UsbGateSet(const UsbGateSet&) = delete;
  UsbGateSet& operator=(const UsbGateSet&) = delete;

  // Blocks until the receiver is granted or ctx ends (then returns ctx's error). `force` takes a
  // held receiver (the antenna check holds it first, then acquires with force); holders and the
  // settle time still apply.
  Result<DongleLease> acquireOpt(const Context& ctx, const std::string& key, const std::string& who,
                                 bool force = false);

  // Keeps decoders off a receiver (with the reason, for logs) until unholdReceiver.
  void holdReceiver(const std::string& key, const std::string& why);
  void unholdReceiver(const std::string& key);
  bool isHeld(const std::string& key) const;
  // The reason the receiver is held ("antenna check"...), or nothing when it is not.
  std::optional<std::string> heldFor(const std::string& key) const;
  // Whether one of the agent's own users (a decoder, a probe, the antenna check) has the receiver's
  // lease now.
  bool hasHolder(const std::string& key) const;

  // No lease is granted before now + d.
  void holdAll(Duration d, const std::string& why);

  // The receiver has no holder and has settled since its last release. False when `max` passed first.
  bool waitReleased(const std::string& key, Duration max);
  // No receiver has a holder. False when `max` passed first.
  bool waitIdle(Duration max);

  // Whether a USB transition is in progress at t: inside the global hold-off, a receiver released
  // less than the settle time ago, or a holder stopping. A receiver simply in use is not one.
  bool busy(MonoTime t) const;
  // Until busy(now) is false (true) or `max` passed (false).
  bool waitQuiet(Duration max);

  // Time since the receiver's lease was last granted or released (0 while its holder stops), when
  // that is at most 60 s before t.
  std::optional<Duration> recentActivity(const std::string& key, MonoTime t) const;
  // A decoder that ran since runStart reported losing USB at t. Runs shorter than 10 s and holders
  // that are stopping do not count.
  void noteUSBFailure(const std::string& key, MonoTime runStart, MonoTime t);
  // Time since the last USB loss of the receiver, when that is at most 120 s before t.
  std::optional<Duration> lostFirst(const std::string& key, MonoTime t) const;
  // The receiver left the enumeration: tells an unplug from a drop-off after a restart, logs it and
  // updates the receiver's issues and note.
  void noteReceiverGone(const std::string& key);

  // Wakes the decoder manager's loop without blocking; bursts coalesce.
  void nudgeReconcile();
  // The queue the decoder manager's loop waits on.
  SlotQueue<ReconcileNudge> nudges() const { return nudges_; }

  Clock& clock() const { return clock_; }

  struct Impl;

 private:
  Clock& clock_;
  std::shared_ptr<Impl> impl_;
  SlotQueue<ReconcileNudge> nudges_;
};

// The process-wide gate set on the system clock (created on first use, never destroyed).
UsbGateSet& usbGateSet();

}  // namespace orvane
