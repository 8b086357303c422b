#pragma once
// A private system bus and a stand-in for systemd-logind on it, so the agent's sleep notice and
// sleep lock meet a real bus without touching the machine's own.
//
//   emu::PrivateBus bus;                       // dbus-daemon as a child, socket in a temp folder
//   emu::FakeLogind logind(bus.address());     // owns org.freedesktop.login1 on it
//   setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);   // or pass it to the agent
//   logind.prepareForSleep(false);             // "the system has woken"
//   logind.waitHeld(1, 10s);                   // a sleep lock is held
//
// The stand-in answers Inhibit with the write end of a pipe, keeps the read end and notes when
// every copy of the write end is closed: that is when the lock is released, as for logind.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "emu/agent_process.h"
#include "emu/emu_dirs.h"

namespace orvane::emu {

class PrivateBus {
 public:
  PrivateBus();   // waits until the bus takes connections
  ~PrivateBus();  // ends the daemon
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=...", for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"orvane-bus"};
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
};

class FakeLogind {
 public:
  struct Inhibit {
    std::string what, who, why, mode;
    bool released = false;
  };

  // Connects and owns the logind name before it returns.
  explicit FakeLogind(const std::string& busAddress);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Emits PrepareForSleep(suspending) from logind's name (asynchronously, on its own thread).
  void prepareForSleep(bool suspending);

  // Every Inhibit call so far, in order.
  std::vector<Inhibit> inhibits() const;
  // Locks whose descriptor is still open somewhere.
  size_t held() const;
  // Real-time waits: until exactly n locks are held / at least n calls were made.
  bool waitHeld(size_t n, std::chrono::milliseconds limit) const;
  bool waitCalls(size_t n, std::chrono::milliseconds limit) const;

  // The same signal sent by a peer that is not logind (it does not own the name).
  static void spoofPrepareForSleep(const std::string& busAddress, bool suspending);

 private:
  void run();
  static int onMessage(sd_bus_message* m, void* self, sd_bus_error* err);

  sd_bus* bus_ = nullptr;
  int wake_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Inhibit> inhibits_;
  std::vector<std::pair<int, size_t>> open_;  // read end of each held lock's pipe, its call
  std::vector<bool> toEmit_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvane::emu
