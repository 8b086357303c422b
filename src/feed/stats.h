#pragma once
// Feed statistics shared by every feed link of a feeding run (the ADS-B forwarders, the UAT chain,
// the VDL2 relay) and read by the heartbeat and the status file: the bytes fed and whether any
// link is up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/clock.h"
#include "util/signal.h"
#include "util/time.h"

namespace orvane {

// The token put into Stats::changed; its content carries nothing.
struct FeedChange {};

struct FeedSnapshot {
  std::int64_t bytesFed = 0;
  bool connected = false;
  std::int64_t uptimeSeconds = 0;
  double rate = 0;  // bytes per second since the previous snapshot
};

class Stats {
 public:
  explicit Stats(Clock& clock = systemClock());
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  std::atomic<std::int64_t> bytesFed{0};
  std::atomic<std::int32_t> connected{0};
  const SysTime start;
  // Gets a token (never blocking the sender) when the heartbeat should report soon: the first bytes
  // ever fed, and every change between "no link up" and "some link up".
  SlotQueue<FeedChange> changed;

  // Counts n bytes written to a feed connection (n <= 0 counts nothing).
  void addFed(std::int64_t n);

  // Byte count, connected flag, whole seconds since start, and the rate since (prevBytes, prevTime);
  // the rate is 0 when prevTime is kZeroTime or not before now.
  FeedSnapshot snapshot(std::int64_t prevBytes, SysTime prevTime, SysTime now) const;

 private:
  friend class FeedLink;
  std::mutex mu_;
  int up_ = 0;  // links up; never below 0
};

// One feed connection owner's share of Stats::connected. Starts down; going away sets it down.
class FeedLink {
 public:
  explicit FeedLink(std::shared_ptr<Stats> s) : s_(std::move(s)) {}
  ~FeedLink() { set(false); }
  FeedLink(const FeedLink&) = delete;
  FeedLink& operator=(const FeedLink&) = delete;

  void set(bool up);
  bool up() const { return up_; }

 private:
  std::shared_ptr<Stats> s_;
  bool up_ = false;
};

}  // namespace orvane
