#pragma once
// Shared by the Linux TCP and TLS streams: descriptors, the cancellable wait, the TCP stream.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/net.h"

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

// Waits until `fd` has one of `events` (POLLIN/POLLOUT), the context ends (its error) or the
// deadline on the context's clock passes (errTimeout()). `wake` is an eventfd used only by this
// wait while it runs.
Error waitReady(int fd, short events, int wake, const Context& ctx, std::optional<MonoTime> deadline);

// A connected, non-blocking TCP socket.
class TCPStream final : public Stream {
 public:
  TCPStream(Fd fd, std::string local, std::string remote);
  ~TCPStream() override;

  IOResult read(const Context& ctx, std::span<std::byte> buf, std::optional<MonoTime> deadline) override;
  IOResult write(const Context& ctx, std::span<const std::byte> data, std::optional<MonoTime> deadline) override;
  Error closeWrite() override;
  void close() override;
  std::string_view transport() const override { return "tcp"; }
  const std::string& remoteAddr() const override { return remote_; }
  const std::string& localAddr() const override { return local_; }

  int fd() const { return fd_.get(); }
  // Separate wake-ups for the reading and the writing side, so one read and one write may run at once.
  int readWake() const { return readWake_.get(); }
  int writeWake() const { return writeWake_.get(); }
  // "read tcp local->remote" style prefixes for errors.
  std::string opPrefix(std::string_view op, std::string_view net) const;

 private:
  Fd fd_;
  Fd readWake_;
  Fd writeWake_;
  std::string local_;
  std::string remote_;
};

// Dials TCP and returns the concrete stream (the TLS dial builds on it).
Result<std::unique_ptr<TCPStream>> dialTCPStream(const Context& ctx, std::string_view addr,
                                                 std::optional<MonoTime> deadline, TCPOptions opts,
                                                 std::string_view net);

}  // namespace orvane::netlinux
