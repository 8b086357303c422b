/*
 * Implements a loopback TCP/TLS server and a UDP datagram collector for tests. A test thread
 * changes flags under mu_ and writes the eventfd so the serving loop's poll returns. Each round,
 * the loop copies those flags, applies listener and close/reset changes, then polls the eventfd,
 * the listener and every connection. The loop notifies cv_ whenever connections, bytes or ends
 * change, and the waiters block on it. Conn records are never removed, so connection indexes stay
 * stable and raw Conn pointers stay valid, while their fds are touched only by the loop thread.
 */
#include "emu/feed_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::emu {

namespace {
// errno is read at the call, so a caller that closes a socket first must restore errno, as
// listenLoopback does.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Where a connection that has received `data` is to be cut, once it is to be reset after `bytes`;
// nullopt while it has not got there. Inside a frame: two bytes into the first Beast frame that
// starts at or after `bytes` (a frame starts at a 0x1a that is not the second of an escaped pair
// and is followed by a type byte).
std::optional<size_t> resetPoint(const std::string& data, size_t bytes, bool insideAFrame) {
  // Without insideAFrame the cut is exactly `bytes` once that many have arrived; bytes 0 cuts at
  // once. Example: bytes 2, data "AB\x1a\x1a\x1a2X": at 2 and 3 the next byte is 0x1a, not a type
  // byte; at 4 two 0x1a precede it (an escaped pair, even count), so the cut is 6.
  if (data.size() < bytes) return std::nullopt;
  if (!insideAFrame) return bytes;
  // p + 2 <= size requires the type byte to have arrived before a frame start counts.
  for (size_t p = bytes; p + 2 <= data.size(); ++p) {
    if (data[p] != '\x1a' || data[p + 1] < '1' || data[p + 1] > '3') continue;
    size_t before = 0;
    while (before < p && data[p - 1 - before] == '\x1a') ++before;
    if (before % 2 == 0) return p + 2;
  }
  return std::nullopt;
}
}  // namespace

int listenLoopback(uint16_t port, int rcvbuf, const std::string& address) {
  // Non-blocking, so acceptOne's accept4 returns at once when the queue is empty.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throwErrno("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set on the listener before listen so accepted sockets inherit it.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    // errno is saved around close, which may overwrite it before throwErrno reads it.
    int e = errno;
    ::close(fd);
    errno = e;
    throwErrno("bind/listen on loopback");
  }
  return fd;
}

// Used after binding port 0 to learn the port the system chose.
uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throwErrno("getsockname");
  return ntohs(sa.sin_port);
}

struct FeedServer::Conn {
  // Touched only by the serving thread.
  int fd = -1;
  SslPtr ssl;
  bool handshaken = false;
  // Whether SSL_accept last wanted to write, so the loop polls POLLOUT rather than POLLIN during
  // the handshake.
  bool wantWrite = false;
  // Guarded by the server's mutex.
  std::string data;
  bool ended = false;
  std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> endedAt;
};

FeedServer::FeedServer() : FeedServer(Options{}) {}

FeedServer::FeedServer(Options opts) : opts_(std::move(opts)) {
  // Process-wide: writes to a closed peer return EPIPE instead of raising the signal.
  std::signal(SIGPIPE, SIG_IGN);  // a reset peer must not kill the test program
  if (opts_.tls) {
    sslCtx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!sslCtx_) throw std::runtime_error("SSL_CTX_new failed");
    opts_.tls->useIn(sslCtx_.get());
  }
  // Bound before the thread starts, so port() is valid as soon as the constructor returns.
  listenFd_ = listenLoopback(opts_.port, opts_.rcvbuf, opts_.bindAddress);
  port_ = boundPort(listenFd_);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    throwErrno("eventfd");
  }
  // Started last, once every field the loop reads is ready.
  thread_ = Thread("feed-server", Context::background(), [this](const Context& ctx) { loop(ctx); });
}

// The loop's cancel registration writes wakeFd_ to end a blocked poll, so wakeFd_ is closed only
// after stop.
FeedServer::~FeedServer() {
  thread_.stop();
  ::close(wakeFd_);
}

std::string FeedServer::address() const { return opts_.bindAddress + ":" + std::to_string(port_); }

size_t FeedServer::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

std::string FeedServer::received(size_t i) const {
  std::lock_guard lk(mu_);
  return i < conns_.size() ? conns_[i]->data : std::string();
}

size_t FeedServer::totalReceived() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& c : conns_) n += c->data.size();
  return n;
}

bool FeedServer::ended(size_t i) const {
  std::lock_guard lk(mu_);
  return i < conns_.size() && conns_[i]->ended;
}

size_t FeedServer::receivedSize(size_t i) const {
  std::lock_guard lk(mu_);
  return i < conns_.size() ? conns_[i]->data.size() : 0;
}

std::optional<FeedServer::Lifetime> FeedServer::lifetime(size_t i) const {
  std::lock_guard lk(mu_);
  if (i >= conns_.size()) return std::nullopt;
  return Lifetime{conns_[i]->acceptedAt, conns_[i]->endedAt};
}

bool FeedServer::waitForConnections(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return conns_.size() >= n; });
}

bool FeedServer::waitForBytes(size_t i, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return i < conns_.size() && conns_[i]->data.size() >= n; });
}

bool FeedServer::waitForEnded(size_t i, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return i < conns_.size() && conns_[i]->ended; });
}

// The predicate rescans from `from` on every wake; after a timeout `found` holds the last check's
// result.
std::optional<size_t> FeedServer::waitForStart(std::string_view prefix, size_t from,
                                               std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  std::optional<size_t> found;
  cv_.wait_for(lk, limit, [&] {
    for (size_t i = from; i < conns_.size() && !found; ++i)
      if (conns_[i]->data.starts_with(prefix)) found = i;
    return found.has_value();
  });
  return found;
}

void FeedServer::wake() const {
  const uint64_t one = 1;
  // A failed write is ignored; several wakes before the loop reads collapse into one readiness.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void FeedServer::refuse() {
  {
    std::lock_guard lk(mu_);
    wantListening_ = false;
  }
  wake();
  // Return only once the listener is really closed, so a dial right after this is refused.
  std::unique_lock lk(mu_);
  // No time limit: the loop always acts on wantListening_ in its next round.
  cv_.wait(lk, [&] { return listenFd_ < 0; });
}

void FeedServer::accept() {
  {
    std::lock_guard lk(mu_);
    wantListening_ = true;
  }
  wake();
  std::unique_lock lk(mu_);
  // If the loop's listenLoopback fails, listenFd_ stays -1 and this times out into the throw.
  if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return listenFd_ >= 0; }))
    throw std::runtime_error("feed server: could not listen again on its port");
}

// Takes effect after each read in service and, for connections already past the point, in the
// loop's next round.
void FeedServer::resetAfter(std::optional<size_t> n, bool insideAFrame) {
  {
    std::lock_guard lk(mu_);
    if (n) {
      resetAfter_ = ResetPoint{*n, insideAFrame};
    } else {
      resetAfter_.reset();
    }
  }
  wake();
}

void FeedServer::stallReading(bool stall) {
  {
    std::lock_guard lk(mu_);
    stall_ = stall;
  }
  wake();
}

void FeedServer::closeAll() {
  {
    std::lock_guard lk(mu_);
    // Generation counters: the loop acts once per change it sees, so several calls between rounds
    // close only once.
    ++closeAllGen_;
  }
  wake();
}

void FeedServer::resetAll() {
  {
    std::lock_guard lk(mu_);
    ++resetAllGen_;
  }
  wake();
}

void FeedServer::finish(Conn& c, bool reset) {
  // Idempotent: a connection already finished keeps its first endedAt.
  if (c.fd < 0) return;
  if (reset) {
    // Linger on with timeout 0 makes close send a reset instead of an orderly FIN.
    linger lg{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else if (c.ssl && c.handshaken) {
    SSL_shutdown(c.ssl.get());  // best effort close-notify; the socket is non-blocking
  }
  ::close(c.fd);
  c.fd = -1;
  {
    std::lock_guard lk(mu_);
    // Under mu_ because test threads read ended and endedAt through the accessors.
    c.ended = true;
    c.endedAt = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void FeedServer::acceptOne() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // Failure (usually an empty queue) is silent; the loop notices the unchanged connection count
  // and stops accepting.
  if (fd < 0) return;
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  if (sslCtx_) {
    c->ssl.reset(SSL_new(sslCtx_.get()));
    SSL_set_fd(c->ssl.get(), fd);
    SSL_set_accept_state(c->ssl.get());
  } else {
    // Plain TCP has no handshake, so reading starts right away.
    c->handshaken = true;
  }
  {
    std::lock_guard lk(mu_);
    conns_.push_back(std::move(c));
  }
  cv_.notify_all();
}

void FeedServer::service(Conn& c) {
  if (!c.handshaken) {
    ERR_clear_error();
    // The handshake is driven step by step here; on WANT_READ or WANT_WRITE the loop polls the
    // needed direction and calls again.
    int r = SSL_accept(c.ssl.get());
    if (r == 1) {
      c.handshaken = true;
      c.wantWrite = false;
    } else {
      int e = SSL_get_error(c.ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.wantWrite = e == SSL_ERROR_WANT_WRITE;
        return;
      }
      finish(c, false);
      return;
    }
  }
  char buf[16384];
  for (;;) {
    bool stall;
    std::optional<ResetPoint> limit;
    {
      std::lock_guard lk(mu_);
      // Read again on every pass, so a stall or reset point set mid-drain applies to the next
      // read.
      stall = stall_;
      limit = resetAfter_;
    }
    // Returns with data left unread; the loop then stops polling the connection, so the kernel
    // buffers fill and the sender blocks.
    if (stall) return;
    ssize_t n;
    bool eof = false, again = false;
    if (c.ssl) {
      ERR_clear_error();
      int r = SSL_read(c.ssl.get(), buf, sizeof buf);
      n = r;
      if (r <= 0) {
        int e = SSL_get_error(c.ssl.get(), r);
        again = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        eof = !again;
      }
    } else {
      n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0) {
        // EINTR is treated like would-block: the loop's next poll reports the socket again if data
        // remains.
        again = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        eof = !again;
      } else if (n == 0) {
        eof = true;
      }
    }
    if (again) return;
    if (eof) {
      finish(c, false);
      return;
    }
    std::optional<size_t> cut;
    {
      std::lock_guard lk(mu_);
      // Append and cut under one lock so no waiter sees bytes past the cut. Example: reset at 10,
      // total goes from 8 to 20, data is trimmed to 10 and the other 10 are dropped.
      c.data.append(buf, static_cast<size_t>(n));
      if (limit) cut = resetPoint(c.data, limit->bytes, limit->insideAFrame);
      if (cut) c.data.resize(*cut);
    }
    cv_.notify_all();
    if (cut) {
      finish(c, true);
      return;
    }
  }
}

void FeedServer::loop(const Context& ctx) {
  Registration onStop = ctx.onCancel([this] { wake(); });
  int seenClose = 0, seenReset = 0;
  std::vector<Conn*> open;
  while (!ctx.done()) {
    bool listen, stall;
    std::optional<ResetPoint> limit;
    int closeGen, resetGen;
    {
      std::lock_guard lk(mu_);
      listen = wantListening_;
      stall = stall_;
      limit = resetAfter_;
      closeGen = closeAllGen_;
      resetGen = resetAllGen_;
      // Only new entries are appended, so `open` keeps the accept order of conns_.
      for (size_t i = open.size(); i < conns_.size(); ++i) open.push_back(conns_[i].get());
    }
    // Toggles the listener when the wanted state differs from the actual one.
    if (listen != (listenFd_ >= 0)) {
      int fd = -1;
      if (listen) {
        try {
          fd = listenLoopback(port_, opts_.rcvbuf, opts_.bindAddress);
        } catch (const std::system_error&) {
          fd = -1;  // accept() reports it
        }
      }
      if (!listen) ::close(listenFd_);
      {
        std::lock_guard lk(mu_);
        // Written under mu_ because refuse() and accept() wait on listenFd_ through cv_.
        listenFd_ = fd;
      }
      cv_.notify_all();
    }
    for (Conn* c : open) {
      // A reset runs before an orderly close, so when both were asked the close finds fd -1 and
      // does nothing.
      if (resetGen != seenReset) finish(*c, true);
      if (closeGen != seenClose) finish(*c, false);
      // Catches connections that reached the reset point before it was set and may never read
      // again; TLS ones only after their handshake.
      if (c->fd >= 0 && limit && c->handshaken) {
        std::optional<size_t> cut;
        {
          std::lock_guard lk(mu_);
          cut = resetPoint(c->data, limit->bytes, limit->insideAFrame);
          if (cut) c->data.resize(*cut);
        }
        if (cut) finish(*c, true);
      }
    }
    seenReset = resetGen;
    seenClose = closeGen;

    // pfds[0] is always the eventfd; the listener follows when open, then the connections in
    // `polled` order, matched below through k.
    std::vector<pollfd> pfds{{wakeFd_, POLLIN, 0}};
    std::vector<Conn*> polled;
    if (listenFd_ >= 0) pfds.push_back({listenFd_, POLLIN, 0});
    for (Conn* c : open) {
      if (c->fd < 0) continue;
      short ev = 0;
      if (!c->handshaken) {
        // Stalled connections are left out of the poll so unread data does not wake it in a loop,
        // while handshakes still progress.
        ev = c->wantWrite ? POLLOUT : POLLIN;
      } else if (!stall) {
        ev = POLLIN;
      }
      if (ev == 0) continue;
      pfds.push_back({c->fd, ev, 0});
      polled.push_back(c);
    }
    // A failed poll, such as one interrupted by a signal, just starts another round.
    if (::poll(pfds.data(), pfds.size(), -1) < 0) continue;
    if (pfds[0].revents != 0) {
      uint64_t v;
      // Reading resets the eventfd counter; otherwise poll would report it ready every round.
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }
    size_t k = 1;
    if (listenFd_ >= 0) {
      if (pfds[k].revents != 0) {
        // At most 64 accepts per readiness; connections() takes mu_ itself, so no lock is held
        // here.
        for (int i = 0; i < 64 && listenFd_ >= 0; ++i) {
          size_t before = connections();
          acceptOne();
          if (connections() == before) break;
        }
      }
      ++k;
    }
    for (Conn* c : polled) {
      if (pfds[k++].revents != 0) service(*c);
    }
  }
  // Connections accepted in the last round are not in `open` yet: close every one.
  {
    std::lock_guard lk(mu_);
    for (size_t i = open.size(); i < conns_.size(); ++i) open.push_back(conns_[i].get());
  }
  for (Conn* c : open) {
    if (c->fd >= 0) {
      ::close(c->fd);
      c->fd = -1;
    }
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  std::lock_guard lk(mu_);
  listenFd_ = -1;
}

VDL2FeedServer::VDL2FeedServer(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    const int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "bind udp");
  }
  port_ = boundPort(fd_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = Thread("vdl2-feed-server", Context::background(), [this](const Context& ctx) { loop(ctx); });
}

VDL2FeedServer::~VDL2FeedServer() {
  uint64_t one = 1;
  // Cancel, then wake the poll, then join; the fds are closed only after the thread can no longer
  // use them.
  thread_.cancel();
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

std::string VDL2FeedServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> VDL2FeedServer::datagrams() const {
  std::lock_guard lk(mu_);
  return datagrams_;
}

bool VDL2FeedServer::waitForDatagrams(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return datagrams_.size() >= n; });
}

void VDL2FeedServer::loop(const Context& ctx) {
  std::vector<char> buf(65536);
  while (!ctx.done()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // A wake ends the loop even when datagrams are still queued.
    if (p[1].revents != 0) break;
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) continue;
    std::lock_guard lk(mu_);
    // Each datagram is kept whole up to 65536 bytes; an empty datagram is kept as an empty string.
    datagrams_.emplace_back(buf.data(), static_cast<size_t>(n));
    cv_.notify_all();
  }
}

}  // namespace orvane::emu
