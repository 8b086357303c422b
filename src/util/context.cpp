#include "util/context.h"

#include <mutex>

#include "util/callback_list.h"
#include "util/waiter.h"

namespace orvane {

struct Context::State {
  explicit State(Clock& c) : clock(&c) {}

  // Ends the context with `e`; only the first call counts. Hooks run on the caller's thread with
  // no lock held.
  void end(Error e) {
    Registration oldLink, oldTimer;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = std::move(e);
      oldLink = std::move(parentLink);
      oldTimer = std::move(timer);
    }
    hooks.fire();
    // Unlink from the parent and drop the deadline timer (both may be the caller; see Registration).
  }

  Clock* clock;
  mutable std::mutex mu;
  Error err;
  std::optional<MonoTime> deadline;
  CallbackList hooks{CallbackList::Mode::kOnce};
  Registration parentLink;  // our hook in the parent
  Registration timer;       // the deadline
};

void CancelFunc::operator()() const {
  if (state_) static_cast<Context::State*>(state_.get())->end(errCanceled());
}

Context Context::background(Clock& clock) { return Context(std::make_shared<State>(clock)); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<MonoTime> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Clock& Context::clock() const { return *s_->clock; }

Registration Context::onCancel(std::function<void()> fn) const { return s_->hooks.add(std::move(fn)); }

namespace {
std::shared_ptr<Context::State> childOf(const Context& parent, const std::shared_ptr<Context::State>& child) {
  std::weak_ptr<Context::State> weak = child;
  // The parent holds only a weak reference: a child whose handles are all gone unlinks itself
  // (its parentLink registration is destroyed with it).
  auto link = parent.onCancel([weak, parent] {
    if (auto c = weak.lock()) c->end(parent.err());
  });
  std::lock_guard lk(child->mu);
  if (!child->err) child->parentLink = std::move(link);
  return child;
}
}  // namespace

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto child = std::make_shared<Context::State>(parent.clock());
  child->deadline = parent.deadline();
  childOf(parent, child);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, MonoTime deadline) {
  if (auto pd = parent.deadline(); pd && *pd <= deadline) return withCancel(parent);
  auto child = std::make_shared<Context::State>(parent.clock());
  child->deadline = deadline;
  childOf(parent, child);
  Clock& clock = parent.clock();
  if (clock.monoNow() >= deadline) {
    child->end(errDeadlineExceeded());
  } else {
    std::weak_ptr<Context::State> weak = child;
    auto timer = clock.schedule(deadline, [weak] {
      if (auto c = weak.lock()) c->end(errDeadlineExceeded());
    });
    std::lock_guard lk(child->mu);
    if (!child->err) child->timer = std::move(timer);
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent, parent.clock().monoNow() + timeout);
}

namespace {
std::pair<Context, CancelFunc>& root() {
  static auto* r = new std::pair<Context, CancelFunc>(withCancel(Context::background()));
  return *r;
}
}  // namespace

Context rootContext() { return root().first; }
void cancelRootContext() { root().second(); }

bool sleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.done();
  Clock& clock = ctx.clock();
  return waitFirst(clock, clock.monoNow() + d, ctx) == kTimedOut;
}

}  // namespace orvane
