#pragma once
// Context: cancellation, deadlines and the clock, handed down the call tree.
//
// A Context is a copyable handle to shared state. It ends once, either because it was cancelled,
// because its deadline passed, or because its parent ended; err() then tells which. onCancel()
// registers a hook that runs once when the context ends (at once, on the caller's thread, when it
// has already ended); the returned Registration unregisters it and waits for it if it is running.
// A child context unlinks from its parent when its last handle goes away.
//
// Every context carries the clock its deadlines and waits use; children inherit it.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "util/clock.h"
#include "util/error.h"
#include "util/registration.h"

namespace orvane {

class Context;
class CancelFunc;
std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, MonoTime deadline);

// Cancels a context made by withCancel/withTimeout/withDeadline. Copyable; calling it again does
// nothing. It does not cancel on destruction: keep a ScopedCancel for that.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, MonoTime deadline);
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  // A context that never ends, on the given clock.
  static Context background(Clock& clock = systemClock());

  // Ended yet?
  bool done() const;
  // Empty while running; errCanceled() or errDeadlineExceeded() once ended.
  Error err() const;
  std::optional<MonoTime> deadline() const;
  Clock& clock() const;

  // Runs fn once when the context ends (right away when it has). Keep the registration as long as
  // the hook may run; destroying it unregisters the hook.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  // The same context (copies of one another)?
  bool sameAs(const Context& other) const { return s_ == other.s_; }

  // Waitable: ready once ended.
  bool ready() const { return done(); }
  [[nodiscard]] Registration subscribe(std::function<void()> wake) const { return onCancel(std::move(wake)); }

  struct State;

 private:
  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, MonoTime deadline);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);

// Cancels on destruction (the "defer cancel()" of a scope).
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() { f_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

// The process-wide root context; its cancel is called by the stop signals and the exit hook.
Context rootContext();
void cancelRootContext();

// Sleeps d on the context's clock: true when d elapsed, false when the context ended first.
bool sleepCtx(const Context& ctx, Duration d);

}  // namespace orvane
