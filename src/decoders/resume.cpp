#include "decoders/resume.h"

#include <chrono>
#include <memory>
#include <optional>

#include "platform/power.h"
#include "util/format.h"
#include "util/log.h"
#include "util/ticker.h"

namespace orvane {

namespace {

std::int64_t unixNanos(SysTime t) { return t.time_since_epoch().count(); }

// One registration at a time, for the whole process.
std::atomic<bool> gRegistered{false};
std::atomic<bool> gToldUnavailable{false};

}  // namespace

void ResumeReporter::report(const std::string& reason) {
  const std::int64_t now = unixNanos(clock_.now());
  std::int64_t last = last_.load();
  for (;;) {
    // A report made less than 30 s ago covers this one. A wall clock set back since then does not
    // make the last report recent: only a gap in [0, 30 s) does.
    if (last != 0 && now >= last && now - last < kResumeReportSpacing.count()) return;
    if (last_.compare_exchange_weak(last, now)) break;
  }
  action_(reason);
}

std::optional<Duration> ClockGap::tick(SysTime now) {
  const Duration gap = now - previous_;
  previous_ = now;
  if (gap <= kClockGapLimit) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(gap);
}

PowerNotify::~PowerNotify() {
  if (!listener_.joinable()) return;
  listener_.stop();
  gRegistered.store(false);
}

PowerNotify registerPowerNotify(const Context& ctx, std::function<void()> onResume) {
  PowerNotify out;
  if (gRegistered.exchange(true)) return out;
  auto listener = watchSleepNotice(ctx, [onResume = std::move(onResume)](bool suspending) {
    if (suspending) {
      logLine("power: system suspending");
      return;
    }
    onResume();
  });
  if (!listener) {
    gRegistered.store(false);
    if (!gToldUnavailable.exchange(true)) {
      logf("power: suspend/resume notification unavailable ({}); using clock-gap detection", listener.error());
    }
    return out;
  }
  logLine("power: subscribed to logind sleep notifications");
  out.listener_ = std::move(*listener);
  return out;
}

void watchResume(const Context& ctx, ResumeAction action) {
  Clock& clock = ctx.clock();
  auto reporter = std::make_shared<ResumeReporter>(clock, std::move(action));
  PowerNotify notify = registerPowerNotify(ctx, [reporter] { reporter->report("logind resume event"); });

  // Wall-clock readings only: the monotonic clock stands still while the system sleeps.
  ClockGap gaps(clock.now());
  Ticker ticker(ctx, kClockGapTick);
  while (ticker.next()) {
    if (auto gap = gaps.tick(clock.now())) reporter->report("clock gap " + formatDuration(*gap));
  }
}

}  // namespace orvane
