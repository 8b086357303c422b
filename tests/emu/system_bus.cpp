/*
 * Runs a private dbus-daemon and a fake logind on it for tests. PrivateBus writes a config that
 * lets any peer own or reach any name, starts the daemon on a socket in its temp folder and waits
 * until it accepts clients. FakeLogind connects to that address, handles calls at the login1
 * object path, takes the login1 name and then hands the connection to one background thread. The
 * thread's loop sends queued PrepareForSleep signals, dispatches incoming calls to onMessage and
 * polls the bus, the pipe read ends it holds and an eventfd. Public calls share state with the
 * thread under mu_, wake it through the eventfd and wait on changed_.
 */
#include "emu/system_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace orvane::emu {

namespace fs = std::filesystem;

namespace {

// Well-known name, object path and interface that the fake serves calls on and sends its signal
// from.
constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// sd-bus reports failures as negative errno values and libc as positive ones, so both are folded
// to the positive code: -ECONNREFUSED and ECONNREFUSED give the same text.
std::string failure(const std::string& what, int r) { return what + ": " + std::strerror(r < 0 ? -r : r); }

// Connects to the given address rather than the default system bus. The bus-client flag makes the
// connection say Hello to the daemon, and fd negotiation is needed so a reply can carry a
// descriptor ('h'). The first failing step skips all later ones, and the half-built bus is
// released before throwing.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    throw std::runtime_error(failure("connect to " + address, r));
  }
  return bus;
}

// Adds 1 to the eventfd counter, which makes it readable so that poll in run returns. The counter
// only has to be nonzero, so the result is ignored.
void wakeUp(int fd) {
  const std::uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

}  // namespace

// dir_ is declared before the other members, so the temp folder already exists when this body
// runs.
PrivateBus::PrivateBus() {
  const fs::path socket = dir_ / "system_bus_socket";
  address_ = "unix:path=" + socket.string();
  const fs::path config = dir_ / "bus.conf";
  {
    std::FILE* f = std::fopen(config.c_str(), "w");
    if (f == nullptr) throw std::runtime_error(failure("write " + config.string(), errno));
    // The open default policy lets the fake take the login1 name and lets any test process call
    // and listen.
    std::fprintf(f,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig>\n"
                 "  <listen>%s</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow user=\"*\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "    <allow send_destination=\"*\"/>\n"
                 "    <allow receive_sender=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n",
                 address_.c_str());
    std::fclose(f);
  }
  daemon_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon",
                                           std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                                                    "--nopidfile", "--nosyslog", "--print-address=2"});
  // The socket file appears when the daemon binds, before it listens: a client that connects in
  // between is refused. The daemon prints its address (on standard error here) once it accepts them.
  if (!daemon_->waitForOutput("unix:", std::chrono::seconds(20)))
    throw std::runtime_error("dbus-daemon did not start: " + daemon_->output());
}

PrivateBus::~PrivateBus() = default;

// The handler is added before the name is requested, so a call that arrives once the name is owned
// already finds it. If setup fails the constructor throws and the destructor never runs, so the
// bus is released here. The thread starts last and only ever sees a fully set-up bus.
FakeLogind::FakeLogind(const std::string& busAddress) {
  bus_ = connect(busAddress);
  int r = sd_bus_add_object(bus_, nullptr, kPath, &FakeLogind::onMessage, this);
  if (r >= 0) r = sd_bus_request_name(bus_, kName, 0);
  if (r < 0) {
    sd_bus_flush_close_unref(bus_);
    throw std::runtime_error(failure("own " + std::string(kName), r));
  }
  // Non-blocking, so the drain read in run returns at once when nothing woke it.
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

// stop_ is set under the lock and the thread is woken so its poll returns. Joining before the bus
// is closed means the thread no longer uses it, and the read ends still held are closed only after
// the join, because until then the thread also touches open_.
FakeLogind::~FakeLogind() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wakeUp(wake_);
  thread_.join();
  sd_bus_flush_close_unref(bus_);
  for (const auto& [fd, call] : open_) close(fd);
  close(wake_);
}

// Only queues the value. The thread sends it on its next pass, so the signal may not be out yet
// when this returns.
void FakeLogind::prepareForSleep(bool suspending) {
  {
    std::lock_guard lk(mu_);
    toEmit_.push_back(suspending);
  }
  wakeUp(wake_);
}

std::vector<FakeLogind::Inhibit> FakeLogind::inhibits() const {
  std::lock_guard lk(mu_);
  return inhibits_;
}

size_t FakeLogind::held() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

// Compares for equality, so waitHeld(0, ...) waits for every lock to be released. waitCalls uses
// >= because the call list only grows.
bool FakeLogind::waitHeld(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return open_.size() == n; });
}

bool FakeLogind::waitCalls(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return inhibits_.size() >= n; });
}

// Runs on the loop thread inside sd_bus_process for messages to kPath; returning 0 leaves anything
// other than Manager.Inhibit unhandled. The caller gets the write end of a new pipe. Closing the
// local copy right after the reply leaves the receiver's copies as the only ones, so a hangup on
// the read end means all of them are closed. When the reply fails, the call is still recorded but
// is marked released at once. Returning 1 tells sd-bus the call was answered.
int FakeLogind::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<FakeLogind*>(userdata);
  if (!sd_bus_message_is_method_call(m, kManager, "Inhibit")) return 0;
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return sd_bus_error_set_errno(err, errno);
  r = sd_bus_reply_method_return(m, "h", fds[1]);  // the message carries a copy of the write end
  close(fds[1]);
  std::lock_guard lk(self->mu_);
  self->inhibits_.push_back({what, who, why, mode, false});
  if (r < 0) {
    close(fds[0]);
    self->inhibits_.back().released = true;
  } else {
    self->open_.emplace_back(fds[0], self->inhibits_.size() - 1);
  }
  self->changed_.notify_all();
  return r < 0 ? r : 1;
}

// Each pass copies, under mu_, the queued signals and the read ends to watch, and then works
// without the lock. onMessage takes mu_ itself during sd_bus_process.
void FakeLogind::run() {
  for (;;) {
    std::vector<bool> emit;
    std::vector<pollfd> fds;
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
      emit.swap(toEmit_);
      // The eventfd sits at index 0 and the bus fd is appended last, so the pipes are the entries
      // in between. Events 0 is enough for them, because poll reports POLLHUP and POLLERR even
      // when they are not asked for. Locks taken during this pass's processing are not in the list
      // yet and are watched from the next pass.
      fds.push_back({wake_, POLLIN, 0});
      for (const auto& [fd, call] : open_) fds.push_back({fd, 0, 0});
    }
    for (bool suspending : emit) {
      sd_bus_emit_signal(bus_, kPath, kManager, "PrepareForSleep", "b", static_cast<int>(suspending));
    }
    // sd_bus_process returns 0 once nothing more is queued. The flush then sends replies and
    // signals before the thread sleeps.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    sd_bus_flush(bus_);
    fds.push_back({sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0});
    std::uint64_t timeoutUs = 0;
    int timeoutMs = 200;
    // A timeout of 0 from sd-bus means it needs attention at once. Otherwise poll waits at most
    // 200 ms.
    if (sd_bus_get_timeout(bus_, &timeoutUs) >= 0 && timeoutUs == 0) timeoutMs = 0;
    // An interrupted poll simply starts the next pass. Any other poll error ends the thread.
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;
    std::uint64_t drained = 0;
    // Reading resets the eventfd counter to 0. When nothing was written it fails with EAGAIN,
    // which is harmless.
    ssize_t n = read(wake_, &drained, sizeof drained);
    (void)n;
    std::lock_guard lk(mu_);
    // For example, with two held locks fds is [wake, p1, p2, bus] and i takes the values 1 and 2.
    // Each hung-up read end is found in open_ by its descriptor. Its call is marked released, and
    // the descriptor is closed and dropped.
    for (size_t i = 1; i + 1 < fds.size(); ++i) {
      if ((fds[i].revents & (POLLHUP | POLLERR)) == 0) continue;
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->first != fds[i].fd) continue;
        inhibits_[it->second].released = true;
        close(it->first);
        open_.erase(it);
        break;
      }
      changed_.notify_all();
    }
  }
}

// Uses a separate connection that does not own the login1 name, so the signal has the right path
// and interface but a different sender. The flush-close sends it before the connection is dropped.
void FakeLogind::spoofPrepareForSleep(const std::string& busAddress, bool suspending) {
  sd_bus* bus = connect(busAddress);
  sd_bus_emit_signal(bus, kPath, kManager, "PrepareForSleep", "b", static_cast<int>(suspending));
  sd_bus_flush_close_unref(bus);
}

}  // namespace orvane::emu
