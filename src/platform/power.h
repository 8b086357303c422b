#pragma once
// The system's power manager: notice of suspend and resume, and a lock that keeps the machine
// awake. On Linux both are systemd-logind's, on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set,
// else the standard socket).

#include <functional>
#include <string>

#include "util/context.h"
#include "util/error.h"
#include "util/thread.h"

namespace orvane {

// A lock that blocks sleep while it is held. The power manager hands it out as a descriptor: the
// lock lasts while the descriptor is open, so destroying the object (or release()) gives it back.
class SleepLock {
 public:
  SleepLock() = default;
  explicit SleepLock(int fd) : fd_(fd) {}
  SleepLock(SleepLock&& o) noexcept;
  SleepLock& operator=(SleepLock&& o) noexcept;
  SleepLock(const SleepLock&) = delete;
  SleepLock& operator=(const SleepLock&) = delete;
  ~SleepLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Asks for a blocking sleep lock in the name of `who`; `why` is what the system shows to whoever
// asks what keeps it awake.
Result<SleepLock> takeSleepLock(const std::string& who, const std::string& why);

// Subscribes to the power manager's sleep notice and returns the thread that listens for it until
// `ctx` ends: `onSleep(true)` just before the system suspends, `onSleep(false)` once it has woken.
// The callback runs on that thread. An error when there is no system bus or the subscription fails.
Result<Thread> watchSleepNotice(const Context& ctx, std::function<void(bool suspending)> onSleep);

}  // namespace orvane
