#pragma once
// One-time broadcast signal and one-slot queue: copyable handles to shared state.
//
// Signal is the closed channel: fire() once, and every holder sees it fired forever after. A signal
// that is "replaced" is a new Signal; holders of the old one still see the old one fire.
//
// SlotQueue<T> holds at most one item: trySend never blocks and fails when the slot is taken, so
// bursts coalesce.
//
// Both are Waitable (ready(), subscribe()) for Waiter.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/callback_list.h"
#include "util/context.h"
#include "util/registration.h"

namespace orvane {

class Signal {
 public:
  Signal();
  // Fires the signal; later calls do nothing. Listeners run on the caller's thread.
  void fire() const;
  bool fired() const;
  // Runs fn once when the signal fires (at once when it has).
  [[nodiscard]] Registration onFire(std::function<void()> fn) const;
  // Waits until fired (true) or until ctx ends (false).
  bool wait(const Context& ctx) const;

  bool ready() const { return fired(); }
  [[nodiscard]] Registration subscribe(std::function<void()> wake) const { return onFire(std::move(wake)); }
  bool operator==(const Signal& o) const { return s_ == o.s_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

template <class T>
class SlotQueue {
 public:
  SlotQueue() : s_(std::make_shared<State>()) {}

  // Puts v into the slot when it is free; false (and v dropped) when it is taken.
  bool trySend(T v) const {
    {
      std::lock_guard lk(s_->mu);
      if (s_->item) return false;
      s_->item.emplace(std::move(v));
    }
    s_->listeners.notify();
    return true;
  }
  std::optional<T> tryReceive() const {
    std::lock_guard lk(s_->mu);
    std::optional<T> out;
    out.swap(s_->item);
    return out;
  }
  // Waits for an item; empty when ctx ended first.
  std::optional<T> receive(const Context& ctx) const;

  bool ready() const {
    std::lock_guard lk(s_->mu);
    return s_->item.has_value();
  }
  // wake runs after every send (not once): it stays registered until the registration goes.
  [[nodiscard]] Registration subscribe(std::function<void()> wake) const { return s_->listeners.add(std::move(wake)); }
  bool operator==(const SlotQueue& o) const { return s_ == o.s_; }

 private:
  struct State {
    std::mutex mu;
    std::optional<T> item;
    CallbackList listeners{CallbackList::Mode::kRepeating};
  };
  std::shared_ptr<State> s_;
};

}  // namespace orvane

#include "util/waiter.h"

namespace orvane {
template <class T>
std::optional<T> SlotQueue<T>::receive(const Context& ctx) const {
  for (;;) {
    if (auto v = tryReceive()) return v;
    if (waitFirst(ctx.clock(), std::nullopt, ctx, *this) == 0) return std::nullopt;
  }
}
}  // namespace orvane
