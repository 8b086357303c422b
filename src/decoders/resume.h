#pragma once
// Resume from sleep. Two sources tell of one: the power manager's notice (logind's PrepareForSleep
// on the system bus) and, as a fallback that needs nothing from the system, a wall-clock gap
// between two ticks of a 5 s ticker. One resume seen by both gives one action: every report within
// 30 s of the last one is dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/context.h"
#include "util/thread.h"

namespace orvane {

inline constexpr Duration kResumeReportSpacing = 30s;
inline constexpr Duration kClockGapTick = 5s;
inline constexpr Duration kClockGapLimit = 40s;

using ResumeAction = std::function<void(const std::string& reason)>;

// Calls the action for a report unless one was made less than 30 s before (wall clock). Safe to
// call from several threads: of two reports at the same moment one wins.
class ResumeReporter {
 public:
  ResumeReporter(Clock& clock, ResumeAction action) : clock_(clock), action_(std::move(action)) {}
  void report(const std::string& reason);

 private:
  Clock& clock_;
  ResumeAction action_;
  std::atomic<std::int64_t> last_{0};  // Unix nanoseconds of the last report; 0: none yet
};

// The fallback check: fed the wall time of each tick, it returns the gap to the previous tick,
// truncated to whole seconds, when that is over 40 s (the machine slept, or the clock was set on).
class ClockGap {
 public:
  explicit ClockGap(SysTime start) : previous_(start) {}
  std::optional<Duration> tick(SysTime now);

 private:
  SysTime previous_;
};

// The registration with the power manager's sleep notice: while it lives, `onResume` runs (on the
// listener's thread) each time the system has woken. Empty when the notice is unavailable or a
// registration exists already; at most one lives at a time.
class PowerNotify {
 public:
  PowerNotify() = default;
  PowerNotify(PowerNotify&&) noexcept = default;
  PowerNotify& operator=(PowerNotify&&) = delete;
  ~PowerNotify();
  bool active() const { return listener_.joinable(); }

 private:
  friend PowerNotify registerPowerNotify(const Context& ctx, std::function<void()> onResume);
  Thread listener_;
};

// Logs "power: subscribed to logind sleep notifications", or, once per process, that the notice is
// unavailable and the clock gap is all there is. Ends with `ctx`.
PowerNotify registerPowerNotify(const Context& ctx, std::function<void()> onResume);

// Runs until `ctx` ends and calls action(reason) on each resume ("logind resume event", or
// "clock gap 2m5s"). The ticker and the wall clock are the context's clock.
void watchResume(const Context& ctx, ResumeAction action);

}  // namespace orvane
