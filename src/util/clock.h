#pragma once
// The injected clock. Every wait, timer and timestamp of the agent goes through a Clock: production
// uses systemClock(); tests use a ManualClock that moves only when the test says and then runs
// every timer that came due, so no test sleeps through a timeout.
//
// Timers are the timer service for short jobs: schedule() runs a function at a monotonic instant,
// on the clock's timer thread (system clock) or on the thread that advances the clock (manual
// clock). Jobs must be short, must not block and take only leaf locks.

#include <functional>
#include <memory>

#include "util/registration.h"
#include "util/time.h"

namespace orvane {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;         // wall clock
  virtual MonoTime monoNow() const = 0;    // monotonic clock, for elapsed time and deadlines
  // Runs fn once at `at` (at once, on the timer thread, when `at` has passed). The registration
  // cancels the job; see Registration for the guarantee when the job is running.
  [[nodiscard]] virtual Registration schedule(MonoTime at, std::function<void()> fn) = 0;

  [[nodiscard]] Registration after(Duration d, std::function<void()> fn) { return schedule(monoNow() + d, std::move(fn)); }
};

// The process-wide system clock (never destroyed).
Clock& systemClock();

// A clock for tests. Starts at 2026-01-01T00:00:00Z (wall) and a fixed monotonic instant.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(SysTime start);
  ~ManualClock() override;

  SysTime now() const override;
  MonoTime monoNow() const override;
  [[nodiscard]] Registration schedule(MonoTime at, std::function<void()> fn) override;

  // Moves both clocks forward by d, running every job that comes due, in deadline order, each with
  // the clock set to its deadline; jobs scheduled by those jobs run too when they fall within d.
  void advance(Duration d);
  // Sets the wall clock only (a jump, as after sleep or a clock change); timers are not affected.
  void setWall(SysTime t);

  // Number of jobs waiting.
  size_t pending() const;
  // Blocks (really, up to `limit` of real time) until at least n jobs are waiting: lets a test
  // advance only once the thread under test has gone to sleep on the clock. False on time-out.
  bool awaitPending(size_t n, Duration limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane
