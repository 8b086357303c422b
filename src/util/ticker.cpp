#include "util/ticker.h"

#include <mutex>

#include "util/waiter.h"

namespace orvane {

struct Ticker::State {
  std::mutex mu;
  bool stopped = false;
  MonoTime next;
  Registration timer;
};

namespace {
// Arms the next tick; re-arms itself from the timer job. Called with st->mu held.
void arm(const std::shared_ptr<Ticker::State>& st, const Context& ctx, Duration period,
         const SlotQueue<MonoTime>& ticks) {
  std::weak_ptr<Ticker::State> weak = st;
  st->timer = ctx.clock().schedule(st->next, [weak, ctx, period, ticks] {
    auto s = weak.lock();
    if (!s || ctx.done()) return;
    std::lock_guard lk(s->mu);
    if (s->stopped) return;
    ticks.trySend(s->next);  // a tick nobody took yet stands for this one too
    const MonoTime now = ctx.clock().monoNow();
    do {
      s->next += period;
    } while (s->next <= now);  // a late timer skips the ticks it missed
    arm(s, ctx, period, ticks);
  });
}
}  // namespace

Ticker::Ticker(const Context& ctx, Duration period)
    : ctx_(ctx), period_(period > Duration::zero() ? period : Duration(1)), state_(std::make_shared<State>()) {
  std::lock_guard lk(state_->mu);
  state_->next = ctx_.clock().monoNow() + period_;
  arm(state_, ctx_, period_, ticks_);
}

Ticker::~Ticker() {
  Registration timer;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    timer = std::move(state_->timer);
  }
}

std::optional<MonoTime> Ticker::next() {
  for (;;) {
    if (auto t = ticks_.tryReceive()) return t;
    if (waitFirst(ctx_.clock(), std::nullopt, ctx_, ticks_) == 0) return std::nullopt;
  }
}

void Ticker::reset() {
  Registration old;
  std::lock_guard lk(state_->mu);
  if (state_->stopped) return;
  old = std::move(state_->timer);
  ticks_.tryReceive();
  state_->next = ctx_.clock().monoNow() + period_;
  arm(state_, ctx_, period_, ticks_);
}

}  // namespace orvane
