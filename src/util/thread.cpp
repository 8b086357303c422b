/*
 * Owns a std::thread that runs fn under a cancellable child of the parent context; the destructor
 * and move-assignment both stop the thread held, cancelling and then joining it.
 */
#include "util/thread.h"

#include <exception>

#include "util/log.h"
#include "util/system.h"

namespace orvane {

Thread::Thread(std::string name, const Context& parent, std::function<void(const Context&)> fn)
    : Thread(std::move(name), parent, std::move(fn), Signal()) {}

Thread::Thread(std::string name, const Context& parent, std::function<void(const Context&)> fn, Signal ended)
    : name_(std::move(name)) {
  auto [ctx, cancel] = withCancel(parent);
  cancel_ = cancel;
  // ctx is captured by copy, so it outlives this constructor's locals.
  t_ = std::thread([n = name_, ctx = ctx, fn = std::move(fn), ended = std::move(ended)] {
    sys::nameThisThread(n);
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      logf("internal: thread {} ended by an exception: {}", n, e.what());
    } catch (...) {
      logf("internal: thread {} ended by an exception", n);
    }
    ended.fire();
  });
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Assigning over a joinable std::thread calls std::terminate, so the old thread is stopped
    // first.
    stop();
    name_ = std::move(o.name_);
    cancel_ = std::move(o.cancel_);
    t_ = std::move(o.t_);
  }
  return *this;
}

Thread::~Thread() { stop(); }

void Thread::cancel() { cancel_(); }

void Thread::join() {
  if (!t_.joinable()) return;
  if (t_.get_id() == std::this_thread::get_id()) {
    logf("internal: thread {} tried to join itself", name_);
    // Joining itself would throw; detaching lets the function finish and leaves t_ unjoinable.
    t_.detach();
    return;
  }
  t_.join();
}

void Thread::detach() {
  if (t_.joinable()) t_.detach();
}

void Thread::stop() {
  cancel();
  join();
}

}  // namespace orvane
