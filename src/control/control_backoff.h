#pragma once
// Per-endpoint back-off of control-plane requests.
//
// Each endpoint ("telemetry", "station", "register", or a path of its own) has a bucket. Throttling
// replies (429, 502, 503, 504) and time-outs raise its level; the bucket then refuses requests until
// a delay has passed: 30 s doubling per level up to 600 s, jittered, and never shorter than the
// server's Retry-After (itself capped at 1800 s). A success returns the bucket to idle; other
// failures leave it as it is. Buckets live as long as the process.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

inline constexpr Duration kBackoffBase = std::chrono::seconds(30);
inline constexpr Duration kBackoffMax = std::chrono::seconds(600);
inline constexpr Duration kRetryAfterMax = std::chrono::seconds(1800);

// A text naming a back-off bucket.
using controlEndpoint = std::string;

// A request refused because its endpoint is backing off. Its message is
// "control plane backoff (%s left)", the time cut to whole seconds.
struct errBackoff final : ErrorDetail {
  Duration remaining{0};
};
Error makeBackoffError(Duration remaining);
// The refusal anywhere in the chain, or null.
const errBackoff* asBackoff(const Error& err);

// The "Retry-After" header as a duration from `now`: whole seconds (above 0), or one of the three
// HTTP date forms (IMF-fixdate, RFC 850, asctime) when that date is after `now`. Anything else is 0.
Duration parseRetryAfter(std::string_view value, SysTime now);

// Whether an outcome asks us to slow down, and the server's Retry-After when it gave one.
struct Throttle {
  bool throttled = false;
  Duration retryAfter{0};
};
// 429, 502, 503 and 504 replies (with their Retry-After), expired request deadlines and network
// time-outs throttle; nothing else does, success included.
Throttle throttleSignal(const Error& err);

using JitterFunc = std::function<Duration(Duration)>;
// d/2 plus a uniformly random duration from 0 to d/2 inclusive, for d above 1 ns; else d.
Duration defaultJitter(Duration d);

// One bucket.
class ControlBackoff {
 public:
  ControlBackoff(Clock& clock, JitterFunc jitter);
  ControlBackoff(const ControlBackoff&) = delete;
  ControlBackoff& operator=(const ControlBackoff&) = delete;

  // Time left before the bucket lets a request through; 0 when it does.
  Duration remaining() const;
  // Takes the outcome of a request: success resets, a throttling failure raises the level and
  // pushes the refusal time out. Returns the delay it set (0 when it set none).
  Duration observe(const Error& err);
  // Consecutive throttled outcomes.
  int level() const;

 private:
  Clock& clock_;
  JitterFunc jitter_;
  mutable std::mutex mu_;
  int level_ = 0;
  MonoTime until_{};
  bool hasUntil_ = false;
};

// The back-off set: one bucket per endpoint, created on first use.
class ControlBackoffSet {
 public:
  ControlBackoffSet(Clock& clock, JitterFunc jitter);
  ControlBackoffSet(const ControlBackoffSet&) = delete;
  ControlBackoffSet& operator=(const ControlBackoffSet&) = delete;

  ControlBackoff& get(const controlEndpoint& endpoint);
  // Drops the bucket of an endpoint that is used no more (one of a session that ended); no request
  // to it may be under way.
  void forget(const controlEndpoint& endpoint);
  // The endpoints that have a bucket.
  std::vector<controlEndpoint> endpoints() const;
  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
  JitterFunc jitter_;
  mutable std::mutex mu_;
  std::map<controlEndpoint, std::unique_ptr<ControlBackoff>> buckets_;
};

// A back-off set on the given clock; an empty jitter means defaultJitter.
std::shared_ptr<ControlBackoffSet> newControlBackoff(Clock& clock = systemClock(), JitterFunc jitter = {});

// The process-wide set that postJSONAuth uses. Replacing it (tests put one on a manual clock) returns
// the previous one; requests already past their back-off check keep the set they started with.
std::shared_ptr<ControlBackoffSet> controlBackoff();
std::shared_ptr<ControlBackoffSet> replaceControlBackoff(std::shared_ptr<ControlBackoffSet> set);

}  // namespace orvane
