#pragma once
// The one way to start a thread. A Thread is named (as the system shows it), runs its function
// with a context of its own (a child of the one given), logs anything thrown instead of ending the
// process, and is owned: destroying it cancels that context and joins. Declare it last among its
// owner's members so it stops before what it uses goes away.

#include <functional>
#include <string>
#include <thread>

#include "util/context.h"
#include "util/signal.h"

namespace orvane {

class Thread {
 public:
  Thread() = default;
  Thread(std::string name, const Context& parent, std::function<void(const Context&)> fn);
  // The same, and `ended` fires once the function is over, whether it returned or threw (after the
  // exception is logged): whoever waits for the end is never left waiting.
  Thread(std::string name, const Context& parent, std::function<void(const Context&)> fn, Signal ended);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Cancels the thread's context (it returns when it notices).
  void cancel();
  // Waits for the function to return. Joining from the thread itself is an error that is logged.
  void join();
  // Cancel, then join.
  void stop();
  // Lets the thread run on unjoined (for a thread given up on at exit); the function must not
  // depend on anything that goes away before it returns.
  void detach();
  bool joinable() const { return t_.joinable(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  CancelFunc cancel_;
  std::thread t_;
};

}  // namespace orvane
