#pragma once
// Registration: the RAII handle of a callback registered somewhere (a cancel hook, a timer job, a
// signal listener). Destroying or resetting it unregisters the callback; when the callback is
// running on another thread at that moment, it waits for it to finish, so nothing the callback
// touches can be freed under it. Called from inside the callback itself it does not wait.

#include <functional>
#include <utility>

namespace orvane {

class Registration {
 public:
  Registration() = default;
  explicit Registration(std::function<void()> release) : release_(std::move(release)) {}
  Registration(Registration&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      reset();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  void reset() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }
  explicit operator bool() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

}  // namespace orvane
