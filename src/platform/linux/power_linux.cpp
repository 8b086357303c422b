// systemd-logind through sd-bus: the PrepareForSleep signal and the sleep inhibitor lock.
//
// Each use opens a connection of its own and never shares it: takeSleepLock calls and closes, the
// notice thread owns its connection from the subscription to the end of its context.

#include "platform/power.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/linux/socket_linux.h"
#include "util/log.h"

namespace orvane {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

Result<BusPtr> openSystemBus() {
  sd_bus* raw = nullptr;
  const int r = sd_bus_open_system(&raw);
  if (r < 0) return errorf("system bus: {}", std::strerror(-r));
  return BusPtr(raw);
}

// The bus error's message when there is one, else the errno text of r.
std::string busErrorText(const sd_bus_error& err, int r) {
  if (err.message != nullptr && err.message[0] != '\0') return err.message;
  if (err.name != nullptr) return err.name;
  return std::strerror(-r);
}

}  // namespace

SleepLock::SleepLock(SleepLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SleepLock& SleepLock::operator=(SleepLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void SleepLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<SleepLock> takeSleepLock(const std::string& who, const std::string& why) {
  auto bus = openSystemBus();
  if (!bus) return bus.error();
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus->get(), kLogind, kLogindPath, kLogindManager, "Inhibit", &err, &reply, "ssss",
                             "sleep", who.c_str(), why.c_str(), "block");
  if (r < 0) {
    Error e = errorf("logind inhibit: {}", busErrorText(err, r));
    sd_bus_error_free(&err);
    return e;
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the reply; the lock keeps a copy of its own.
  const int own = r < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int dupErr = errno;
  sd_bus_message_unref(reply);
  if (r < 0) return errorf("logind inhibit: bad reply: {}", std::strerror(-r));
  if (own < 0) return errorf("logind inhibit: {}", std::strerror(dupErr));
  return SleepLock(own);
}

namespace {

struct NoticeState {
  BusPtr bus;
  std::function<void(bool)> onSleep;
};

int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  auto* st = static_cast<NoticeState*>(userdata);
  int suspending = 0;
  if (sd_bus_message_read(m, "b", &suspending) < 0) {
    logLine("power: malformed sleep notice from logind");
    return 0;
  }
  st->onSleep(suspending != 0);
  return 0;
}

// Milliseconds until sd-bus wants to be called again; -1 for no time limit.
int busTimeoutMs(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (until <= nowUs) return 0;
  const std::uint64_t ms = (until - nowUs + 999) / 1000;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

void listen(const Context& ctx, NoticeState& st) {
  netlinux::Fd wake = netlinux::makeWakeFd();
  if (!wake) {
    logf("power: sleep notice stopped: eventfd: {}", std::strerror(errno));
    return;
  }
  Registration onStop = ctx.onCancel([fd = wake.get()] {
    const std::uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  });
  sd_bus* bus = st.bus.get();
  while (!ctx.done()) {
    int r = 0;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
      if (ctx.done()) return;
    }
    if (r < 0) {
      logf("power: lost the system bus ({}); sleep notices stop", std::strerror(-r));
      return;
    }
    const int events = sd_bus_get_events(bus);
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events < 0 ? POLLIN : events), 0},
                     {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, busTimeoutMs(bus)) < 0 && errno != EINTR) {
      logf("power: sleep notice stopped: poll: {}", std::strerror(errno));
      return;
    }
  }
}

}  // namespace

Result<Thread> watchSleepNotice(const Context& ctx, std::function<void(bool)> onSleep) {
  auto bus = openSystemBus();
  if (!bus) return bus.error();
  auto st = std::make_shared<NoticeState>();
  st->bus = std::move(*bus);
  st->onSleep = std::move(onSleep);
  // Only the name's owner is heard: the bus delivers the signal from logind and from no other peer.
  const int r = sd_bus_match_signal(st->bus.get(), nullptr, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
                                    onPrepareForSleep, st.get());
  if (r < 0) return errorf("subscribe to logind: {}", std::strerror(-r));
  return Thread("power-notice", ctx, [st](const Context& c) { listen(c, *st); });
}

}  // namespace orvane
