/*
 * Copies of a Signal share one State, whose once-mode callback list keeps both the listeners and
 * the fired flag.
 */
#include "util/signal.h"

#include "util/waiter.h"

namespace orvane {

struct Signal::State {
  CallbackList listeners{CallbackList::Mode::kOnce};
};

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::fire() const { s_->listeners.fire(); }

bool Signal::fired() const { return s_->listeners.fired(); }

Registration Signal::onFire(std::function<void()> fn) const { return s_->listeners.add(std::move(fn)); }

bool Signal::wait(const Context& ctx) const {
  // Zero means the signal, listed first, was ready before the context ended.
  return waitFirst(ctx.clock(), std::nullopt, *this, ctx) == 0;
}

}  // namespace orvane
