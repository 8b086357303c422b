/*
 * Keeps the feed byte total and the count of links up, waking the heartbeat through changed on the
 * first bytes and whenever "some link up" flips.
 */
#include "feed/stats.h"

#include <chrono>

namespace orvane {

Stats::Stats(Clock& clock) : start(clock.now()) {}

void Stats::addFed(std::int64_t n) {
  if (n <= 0) return;
  // fetch_add returns the previous total, so only the first bytes ever send a token.
  if (bytesFed.fetch_add(n, std::memory_order_relaxed) == 0) changed.trySend(FeedChange{});
}

FeedSnapshot Stats::snapshot(std::int64_t prevBytes, SysTime prevTime, SysTime now) const {
  FeedSnapshot s;
  s.bytesFed = bytesFed.load(std::memory_order_relaxed);
  s.connected = connected.load(std::memory_order_relaxed) == 1;
  s.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  if (!isZero(prevTime) && now > prevTime) {
    const double secs = std::chrono::duration<double>(now - prevTime).count();
    // E.g. 5000 new bytes over 10 s gives 500.
    s.rate = static_cast<double>(s.bytesFed - prevBytes) / secs;
  }
  return s;
}

void FeedLink::set(bool up) {
  if (!s_) return;
  bool wasAny = false, isAny = false;
  {
    std::lock_guard lk(s_->mu_);
    // A repeated state is a no-op, so each link counts once.
    if (up_ == up) return;
    up_ = up;
    wasAny = s_->up_ > 0;
    if (up) {
      ++s_->up_;
    } else if (s_->up_ > 0) {
      --s_->up_;
    }
    isAny = s_->up_ > 0;
    s_->connected.store(isAny ? 1 : 0, std::memory_order_relaxed);
  }
  // Only when the count crosses zero, after unlocking.
  if (wasAny != isAny) s_->changed.trySend(FeedChange{});
}

}  // namespace orvane
