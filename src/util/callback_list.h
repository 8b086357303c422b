#pragma once
// The list of callbacks behind Context hooks, Signal listeners and queue listeners.
//
// kOnce: fire() runs every callback once and then the list is spent; a callback added afterwards
// runs at once on the adding thread. kRepeating: notify() runs every callback each time.
// Removing a callback (destroying its Registration) waits for a run of it that is in progress on
// another thread, and never for one on its own thread. Callbacks run with no lock of the list held.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "util/registration.h"

namespace orvane {

class CallbackList {
 public:
  enum class Mode { kOnce, kRepeating };
  explicit CallbackList(Mode mode) : s_(std::make_shared<Shared>(mode)) {}

  [[nodiscard]] Registration add(std::function<void()> fn);
  // kOnce: runs the callbacks once; true only on the first call.
  bool fire();
  bool fired() const;
  // kRepeating: runs every callback.
  void notify();

 private:
  struct Entry {
    std::function<void()> fn;
    int running = 0;  // runs in progress
    bool removed = false;
  };
  struct Shared {
    explicit Shared(Mode m) : mode(m) {}
    Mode mode;
    std::mutex mu;
    std::condition_variable idle;
    bool fired = false;
    std::list<std::shared_ptr<Entry>> entries;
  };
  static void runAll(const std::shared_ptr<Shared>& s, bool once);
  static void remove(const std::shared_ptr<Shared>& s, const std::shared_ptr<Entry>& e);
  std::shared_ptr<Shared> s_;
};

}  // namespace orvane
