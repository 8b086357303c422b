/*
 * Keeps one back-off bucket per control-plane endpoint and decides how long each must refuse
 * requests. throttleSignal sorts a request's outcome into throttling or not, taking the server's
 * Retry-After as parseRetryAfter read it. ControlBackoff::observe turns that into a rising level
 * and a refusal deadline, which remaining() reads against the monotonic clock. ControlBackoffSet
 * creates buckets on first use under its own lock. A process-wide set sits behind a mutex and can
 * be swapped out.
 */
#include "control/control_backoff.h"

#include <curl/curl.h>

#include <algorithm>
#include <random>

#include "control/http_client.h"
#include "util/format.h"
#include "util/strings.h"

namespace orvane {

// The detail keeps the exact remaining time; only the message is cut to whole seconds.
Error makeBackoffError(Duration remaining) {
  auto d = std::make_shared<errBackoff>();
  d->remaining = remaining;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  return Error::make(fmt::format("control plane backoff ({} left)", formatDuration(whole)), Error{}, std::move(d));
}

const errBackoff* asBackoff(const Error& err) { return err.find<errBackoff>(); }

// A number wins over a date: "120" gives 120 s, while "0" or "-5" gives 0.
Duration parseRetryAfter(std::string_view value, SysTime now) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return Duration{0};
  long long secs = 0;
  if (parseInt(v, secs)) {
    if (secs <= 0) return Duration{0};
    // Far beyond any cap the caller applies; keeps the conversion to nanoseconds from overflowing.
    secs = std::min<long long>(secs, 1'000'000'000LL);
    return std::chrono::seconds(secs);
  }
  // libcurl's date parser reads the IMF-fixdate, RFC 850 and asctime forms (dates without a zone,
  // as asctime has none, count as GMT, which is what HTTP means).
  std::string text(v);
  // -1 is libcurl's answer for text it cannot read as a date.
  time_t t = curl_getdate(text.c_str(), nullptr);
  if (t == -1) return Duration{0};
  SysTime at{std::chrono::seconds(t)};
  if (at <= now) return Duration{0};
  return at - now;
}

// An HTTP status is checked before time-outs, so a 500 or 404 reply never throttles.
Throttle throttleSignal(const Error& err) {
  if (!err) return {};
  if (const auto* s = asHttpStatus(err)) {
    switch (s->Status) {
      case 429:
      case 502:
      case 503:
      case 504:
        return {true, s->RetryAfter};
      default:
        return {};
    }
  }
  if (isDeadlineExceeded(err) || isHttpTimeout(err)) return {true, Duration{0}};
  return {};
}

// For 30 s this yields 15 s plus 0 to 15 s. At 1 ns or below d/2 would be 0, so d comes back
// unchanged.
Duration defaultJitter(Duration d) {
  if (d <= Duration{1}) return d;
  // A single generator is shared by all callers, so each draw holds the lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> dist(0, d.count() / 2);
  std::lock_guard lock(mu);
  return d / 2 + Duration{dist(rng)};
}

ControlBackoff::ControlBackoff(Clock& clock, JitterFunc jitter) : clock_(clock), jitter_(std::move(jitter)) {
  if (!jitter_) jitter_ = defaultJitter;
}

Duration ControlBackoff::remaining() const {
  std::lock_guard lock(mu_);
  if (!hasUntil_) return Duration{0};
  Duration left = until_ - clock_.monoNow();
  return left > Duration{0} ? left : Duration{0};
}

int ControlBackoff::level() const {
  std::lock_guard lock(mu_);
  return level_;
}

Duration ControlBackoff::observe(const Error& err) {
  std::lock_guard lock(mu_);
  if (!err) {
    level_ = 0;
    hasUntil_ = false;
    return Duration{0};
  }
  Throttle t = throttleSignal(err);
  // A failure that does not throttle leaves both the level and the deadline as they are.
  if (!t.throttled) return Duration{0};
  ++level_;
  Duration base = kBackoffBase;
  // Doubles once per level beyond the first: level 3 gives 30·4 = 120 s. Level 6 would give 960 s
  // and is cut to 600.
  for (int i = 1; i < level_ && base < kBackoffMax; ++i) base *= 2;
  base = std::min(base, kBackoffMax);
  // A Retry-After of 3600 s is capped at 1800 s and outweighs any jittered base.
  Duration delay = std::max(jitter_(base), std::min(t.retryAfter, kRetryAfterMax));
  MonoTime at = clock_.monoNow() + delay;
  // The deadline only moves later; a shorter delay never brings an earlier refusal forward.
  if (!hasUntil_ || at > until_) {
    until_ = at;
    hasUntil_ = true;
  }
  return delay;
}

ControlBackoffSet::ControlBackoffSet(Clock& clock, JitterFunc jitter) : clock_(clock), jitter_(std::move(jitter)) {
  if (!jitter_) jitter_ = defaultJitter;
}

ControlBackoff& ControlBackoffSet::get(const controlEndpoint& endpoint) {
  std::lock_guard lock(mu_);
  auto& b = buckets_[endpoint];
  // The bucket lives until forget erases it.
  if (!b) b = std::make_unique<ControlBackoff>(clock_, jitter_);
  return *b;
}

void ControlBackoffSet::forget(const controlEndpoint& endpoint) {
  std::lock_guard lock(mu_);
  buckets_.erase(endpoint);
}

std::vector<controlEndpoint> ControlBackoffSet::endpoints() const {
  std::lock_guard lock(mu_);
  std::vector<controlEndpoint> out;
  out.reserve(buckets_.size());
  for (const auto& [name, bucket] : buckets_) out.push_back(name);
  return out;
}

std::shared_ptr<ControlBackoffSet> newControlBackoff(Clock& clock, JitterFunc jitter) {
  return std::make_shared<ControlBackoffSet>(clock, std::move(jitter));
}

namespace {
// Allocated and never freed, so it stays usable while the process exits.
std::mutex& processSetMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<ControlBackoffSet>& processSet() {
  static auto* set = new std::shared_ptr<ControlBackoffSet>(newControlBackoff());
  return *set;
}
}  // namespace

std::shared_ptr<ControlBackoffSet> controlBackoff() {
  std::lock_guard lock(processSetMu());
  return processSet();
}

std::shared_ptr<ControlBackoffSet> replaceControlBackoff(std::shared_ptr<ControlBackoffSet> set) {
  std::lock_guard lock(processSetMu());
  // Callers still holding the old set keep it alive through their shared_ptr.
  return std::exchange(processSet(), std::move(set));
}

}  // namespace orvane
