#pragma once
// Waiting for the first of several things: contexts, signals, queues, tickers, and an optional
// deadline on a clock. The Waiter registers with every source first, then checks them, then waits,
// then unregisters, so a wake-up that happens between the check and the wait is never lost.
//
// A source is Waitable when it has `bool ready() const` and
// `Registration subscribe(std::function<void()> wake) const`.

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/clock.h"
#include "util/registration.h"

namespace orvane {

template <class S>
concept Waitable = requires(const S& s, std::function<void()> f) {
  { s.ready() } -> std::convertible_to<bool>;
  { s.subscribe(f) } -> std::same_as<Registration>;
};

inline constexpr size_t kTimedOut = static_cast<size_t>(-1);

namespace detail {
// The wake-up point one wait shares with its sources' callbacks.
struct WakeFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void wake() {
    {
      std::lock_guard lk(mu);
      woken = true;
    }
    cv.notify_all();
  }
  // Blocks until woken, then clears the flag.
  void waitAndClear() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return woken; });
    woken = false;
  }
};
}  // namespace detail

// Returns the index (in argument order) of the first ready source, or kTimedOut when `deadline`
// passed on `clock` first. When several are ready, the lowest index wins.
template <Waitable... S>
size_t waitFirst(Clock& clock, std::optional<MonoTime> deadline, const S&... sources) {
  auto flag = std::make_shared<detail::WakeFlag>();
  auto wake = [flag] { flag->wake(); };
  Registration regs[] = {sources.subscribe(wake)...};
  (void)regs;
  Registration timer;
  if (deadline) timer = clock.schedule(*deadline, wake);
  for (;;) {
    size_t i = 0, found = kTimedOut;
    ((found == kTimedOut && sources.ready() ? (found = i, ++i) : ++i), ...);
    if (found != kTimedOut) return found;
    if (deadline && clock.monoNow() >= *deadline) return kTimedOut;
    flag->waitAndClear();
  }
}

}  // namespace orvane
