#pragma once
// Shared by the Linux TCP and TLS streams: descriptors, the cancellable wait, the TCP stream.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/net.h"
#include "util/context.h"
#include "util/registration.h"

namespace orvane::netlinux {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A non-blocking, close-on-exec eventfd that the cancel hook and the deadline timer write to.
Fd makeWakeFd();

// "i/o timeout", recognisable through isTimeout().
Error errTimeout();
// "<prefix>: <strerror(err)>".
Error errnoError(std::string_view prefix, int err);

// The cancel hook of one side of a stream, kept from one wait to the next while the waits are under
// the same context: a relay that waits for every buffer then registers nothing and allocates
// nothing per wait. Its poke on the context's end stays in the eventfd until a wait under another
// context clears it.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  // Makes sure the end of ctx pokes `wake`.
  void watch(const Context& ctx, int wake);

 private:
  std::optional<Context> ctx_;
  Registration reg_;
};

// Waits until `fd` has one of `events` (POLLIN/POLLOUT), the context ends (its error) or the
// deadline on the context's clock passes (errTimeout()). `wake` is an eventfd used only by this
// wait while it runs, or only by the waits that share `hook` (which then keeps the context's hook
// registered between them).
Error waitReady(int fd, short events, int wake, const Context& ctx, std::optional<MonoTime> deadline,
                CancelHook* hook = nullptr);

// Waits `d` in real time on the eventfd `wake` that `hook` pokes when ctx ends; false when it has.
bool lingerOn(int wake, CancelHook& hook, const Context& ctx, Duration d);

// A connected, non-blocking TCP socket.
class TCPStream final : public Stream {
 public:
  TCPStream(Fd fd, std::string local, std::string remote);
  ~TCPStream() override;

  IOResult read(const Context& ctx, std::span<std::byte> buf, std::optional<MonoTime> deadline) override;
  IOResult write(const Context& ctx, std::span<const std::byte> data, std::optional<MonoTime> deadline) override;
  Error closeWrite() override;
  void close() override;
  bool linger(const Context& ctx, Duration d) override;
  std::string_view transport() const override { return "tcp"; }
  const std::string& remoteAddr() const override { return remote_; }
  const std::string& localAddr() const override { return local_; }

  int fd() const { return fd_.get(); }
  // Separate wake-ups for the reading and the writing side, so one read and one write may run at once.
  int readWake() const { return readWake_.get(); }
  int writeWake() const { return writeWake_.get(); }
  CancelHook& readHook() { return readHook_; }
  CancelHook& writeHook() { return writeHook_; }
  // "read tcp local->remote" style prefixes for errors.
  std::string opPrefix(std::string_view op, std::string_view net) const;

 private:
  Fd fd_;
  Fd readWake_;
  Fd writeWake_;
  // After the eventfds: the hooks that poke them are gone first.
  CancelHook readHook_;
  CancelHook writeHook_;
  std::string local_;
  std::string remote_;
};

// Dials TCP and returns the concrete stream (the TLS dial builds on it).
Result<std::unique_ptr<TCPStream>> dialTCPStream(const Context& ctx, std::string_view addr,
                                                 std::optional<MonoTime> deadline, TCPOptions opts,
                                                 std::string_view net);

}  // namespace orvane::netlinux
