/*
 * Keeps the last disruption as a tick count in one atomic word, so any thread can note or read it
 * without a lock, and keeps the start time captured during static initialisation.
 */
#include "decoders/disruption.h"

#include <atomic>
#include <cstdint>

#include "util/clock.h"

namespace orvane {
namespace {
std::atomic<std::int64_t> lastDisruptionNs{0};  // 0: none
const SysTime startTime = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}  // namespace

void noteDisruption() {
  lastDisruptionNs.store(systemClock().now().time_since_epoch().count(), std::memory_order_relaxed);
}

SysTime lastDisruption() {
  const auto ns = lastDisruptionNs.load(std::memory_order_relaxed);
  // A stored 0 reads back as kZeroTime, meaning no disruption.
  return ns == 0 ? kZeroTime : SysTime(Duration(ns));
}

SysTime agentStartTime() { return startTime; }

}  // namespace orvane
