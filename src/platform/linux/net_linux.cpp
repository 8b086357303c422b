// TCP streams and listeners on Linux sockets. Sockets are non-blocking and close-on-exec; every
// wait is a poll on the socket and an eventfd that the context's cancel hook and the deadline
// timer write to.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/linux/socket_linux.h"
#include "platform/net.h"
#include "util/signal.h"
#include "util/strings.h"
#include "util/thread.h"

namespace orvane {

namespace {

// Marker with no fields: an error counts as end-of-stream when find locates this type in it, so
// the test never depends on message text.
struct EOFDetail final : ErrorDetail {};
struct TimeoutDetail final : ErrorDetail {};

}  // namespace

// Every call hands out a copy of one Error built once, so all end-of-stream errors carry the same
// EOFDetail that isEOF looks for.
Error errEOF() {
  // Never destroyed, as the cancel error (util/error.cpp): read by threads that outlive main.
  static const Error* const e = new Error(Error::make("EOF", Error{}, std::make_shared<EOFDetail>()));
  return *e;
}
// Both tests match on the detail type through Error::find, not on the words of the message.
bool isEOF(const Error& err) { return err.find<EOFDetail>() != nullptr; }
bool isTimeout(const Error& err) { return err.find<TimeoutDetail>() != nullptr; }

namespace netlinux {

// Closes only a valid descriptor and then leaves -1, so a second reset closes nothing.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// An eventfd counter starting at zero; non-blocking, so a read on an empty counter fails with
// EAGAIN instead of sleeping. On failure the Fd holds -1, which callers test with !.
Fd makeWakeFd() { return Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

// Same one-instance pattern as errEOF; isTimeout recognises the result by its TimeoutDetail.
Error errTimeout() {
  static const Error* const e = new Error(Error::make("i/o timeout", Error{}, std::make_shared<TimeoutDetail>()));
  return *e;
}

// Builds "prefix: reason", e.g. ("connect", ECONNREFUSED) gives "connect: Connection refused".
Error errnoError(std::string_view prefix, int err) {
  return Error::make(fmt::format("{}: {}", prefix, std::strerror(err)));
}

namespace {

// Adds 1 to the eventfd counter, which makes it readable for POLLIN; repeated pokes only raise the
// count, and the result of the write is ignored.
void poke(int wake) {
  uint64_t one = 1;
  ssize_t n = ::write(wake, &one, sizeof one);
  (void)n;
}

// One eventfd read returns the whole counter and resets it to zero, so a single call clears any
// number of pokes; on an empty counter the read fails with EAGAIN and that is ignored.
void drain(int wake) {
  uint64_t v;
  ssize_t n = ::read(wake, &v, sizeof v);
  (void)n;
}

}  // namespace

// Sleeps for up to d on the wake eventfd alone. Returns true when the context is still live
// afterwards, false when it was already done or ended during the sleep. The poll timeout is d
// rounded up to whole milliseconds, e.g. 1.5 ms polls for 2 ms.
bool lingerOn(int wake, CancelHook& hook, const Context& ctx, Duration d) {
  if (ctx.done()) return false;
  hook.watch(ctx, wake);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  pollfd p{wake, POLLIN, 0};
  for (auto end = std::chrono::steady_clock::now() + d;;) {
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    // Leaves on any poll result other than EINTR, and on EINTR once the end time has passed.
    if (n >= 0 || errno != EINTR || std::chrono::steady_clock::now() >= end) break;
  }
  // With the context live nothing ended the watched context, so only the cancelled path drains the
  // poke its hook left.
  if (!ctx.done()) return true;
  drain(wake);
  return false;
}

// The registration is kept while the same context is watched, so a run of reads under one context
// registers once. On a new context the old registration is dropped before the drain, so the drain
// comes after its last possible poke.
void CancelHook::watch(const Context& ctx, int wake) {
  if (ctx_ && ctx_->sameAs(ctx)) return;
  reg_.reset();
  drain(wake);  // a poke from the end of the context watched before
  ctx_ = ctx;
  reg_ = ctx.onCancel([wake] { poke(wake); });
}

// Returns an empty Error once the socket reports any event, ctx.err() when the context ends,
// errTimeout() at the deadline, or a poll error. With a hook the cancel registration outlives the
// call; without one it lasts only this call.
Error waitReady(int fd, short events, int wake, const Context& ctx, std::optional<MonoTime> deadline,
                CancelHook* hook) {
  if (ctx.done()) return ctx.err();
  Clock& clock = ctx.clock();
  // The system clock's deadline can be the poll's own timeout; any other clock moves on its own
  // terms, so its timer wakes the poll instead.
  const bool realTime = &clock == &systemClock();
  // A deadline already past fails before anything is registered or polled.
  if (deadline && clock.monoNow() >= *deadline) return errTimeout();
  Registration cancelHook;
  if (hook != nullptr) {
    hook->watch(ctx, wake);
  } else {
    cancelHook = ctx.onCancel([wake] { poke(wake); });
  }
  Registration timer;
  // For a non-system clock the deadline arrives as a poke from its timer; the loop then sees
  // monoNow() at or past the deadline and reports the timeout.
  if (deadline && !realTime) timer = clock.schedule(*deadline, [wake] { poke(wake); });
  Error out;
  for (;;) {
    if (ctx.done()) {
      out = ctx.err();
      break;
    }
    // -1 makes poll wait with no timeout: there is no deadline, or the clock's timer will poke the
    // eventfd.
    int timeoutMs = -1;
    if (deadline) {
      MonoTime now = clock.monoNow();
      if (now >= *deadline) {
        out = errTimeout();
        break;
      }
      if (realTime) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        // Rounded up so a sub-millisecond remainder polls for 1 ms instead of 0 and the loop does
        // not spin; capped at 60 s so it fits an int, e.g. 90 s left polls 60 s, then recomputes
        // 30 s.
        timeoutMs = left > 60'000 ? 60'000 : static_cast<int>(left);
      }
    }
    // Slot 0 is the socket, slot 1 the wake eventfd.
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      out = errnoError("poll", errno);
      break;
    }
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    if (p[0].revents != 0) break;
    // A wake is cleared and the loop goes back to test the context and the deadline; a stray poke
    // costs one extra round.
    if (p[1].revents != 0) drain(wake);
  }
  cancelHook.reset();
  const bool timed = static_cast<bool>(timer);
  // timed is read first because reset empties the registration; a timer that may have poked means
  // the eventfd must be drained below.
  timer.reset();
  // A kept hook pokes only when the context ends, and then every later wait under it returns at
  // once: the eventfd needs no clearing after an ordinary wake-up.
  if (hook == nullptr || timed || ctx.done()) drain(wake);
  return out;
}

namespace {

std::string formatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &ss, sizeof sin);
    ::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sin.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &ss, sizeof sin6);
    ::inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(sin6.sin6_port));
  }
  return "?";
}

// "?" when getsockname fails.
std::string localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return formatSockaddr(ss);
}

// One address copied out of an addrinfo list, so it stays usable after freeaddrinfo.
struct Resolved {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Keeps the list's order, which is the order dial attempts are made in; entries longer than
// sockaddr_storage are skipped.
void collect(const addrinfo* ai, std::vector<Resolved>& out) {
  for (; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Resolved r;
    std::memcpy(&r.ss, ai->ai_addr, ai->ai_addrlen);
    r.len = ai->ai_addrlen;
    out.push_back(r);
  }
}

// Name lookups run on a small process-wide pool of resolver threads, so that a caller can give up
// at once (cancelled or out of time) while a slow lookup finishes in the background and its
// answer is dropped. glibc's own asynchronous lookups are not used: their internal threads are
// invisible to the thread sanitizer, which then crashes. The pool is started whole at the first
// lookup: grown on demand it kept whatever a burst of simultaneous dials had made it, so the
// agent's thread count stepped up at some reconnect long after start-up, depending on timing.
struct LookupJob {
  // The job owns copies of host and port: the caller may return before a resolver thread gets to
  // it.
  std::string host;
  std::string port;
  addrinfo hints{};
  // Filled only when rc is 0.
  std::vector<Resolved> out;
  // The getaddrinfo return code, 0 on success.
  int rc = 0;
  // Fired after rc and out are written, whether the lookup succeeded or not.
  Signal done;
};

class Resolver {
 public:
  // Queues under the mutex; the first submission starts all kThreads threads at once, later ones
  // only wake one waiting thread.
  void submit(std::shared_ptr<LookupJob> job) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    if (threads_.empty()) {
      for (int i = 0; i < kThreads; ++i) {
        // Background context: no caller's cancellation stops a resolver thread.
        threads_.emplace_back("resolver", Context::background(), [this](const Context&) { run(); });
      }
    }
    cv_.notify_one();
  }

 private:
  static constexpr int kThreads = 4;

  // Each thread loops forever, taking jobs in queue order and running the blocking getaddrinfo
  // outside the lock, so up to kThreads lookups run at once and the rest wait queued.
  void run() {
    for (;;) {
      std::shared_ptr<LookupJob> job;
      {
        std::unique_lock lk(mu_);
        // The predicate makes a spurious wake-up go back to waiting.
        cv_.wait(lk, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      addrinfo* res = nullptr;
      job->rc = ::getaddrinfo(job->host.c_str(), job->port.c_str(), &job->hints, &res);
      if (job->rc == 0) {
        collect(res, job->out);
        ::freeaddrinfo(res);
      }
      // A caller that gave up has dropped its interest; the job itself stays alive through this
      // thread's shared_ptr until the loop moves on.
      job->done.fire();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<LookupJob>> queue_;
  std::vector<Thread> threads_;  // never joined: the resolver lives as long as the process
};

Resolver& resolver() {
  // Allocated once and never deleted, so the threads that never exit never see a destroyed mutex
  // or queue.
  static auto* r = new Resolver;
  return *r;
}

// Both "name unknown" codes read "no such host"; any other code takes getaddrinfo's own message.
std::string gaiText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  return ::gai_strerror(rc);
}

// Looks `host` up without blocking past the context or the deadline.
Result<std::vector<Resolved>> resolve(const Context& ctx, const std::string& host, const std::string& port,
                                      std::optional<MonoTime> deadline) {
  std::vector<Resolved> out;
  addrinfo hints{};
  // AF_UNSPEC returns IPv4 and IPv6 addresses; SOCK_STREAM gives one entry per address instead of
  // one per socket type; AI_NUMERICSERV holds because parsePort produced a decimal port.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  // With a null node and no AI_PASSIVE, getaddrinfo returns the loopback addresses, answered
  // locally without the pool.
  if (host.empty()) {
    // As with other dialers: an empty host is this machine.
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res); rc != 0) {
      return errorf("lookup {}: {}", host, gaiText(rc));
    }
    collect(res, out);
    ::freeaddrinfo(res);
    return out;
  }
  {
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &numeric, &res) == 0) {
      collect(res, out);
      ::freeaddrinfo(res);
      return out;
    }
  }

  auto job = std::make_shared<LookupJob>();
  job->host = host;
  job->port = port;
  job->hints = hints;
  // The answer arrives as a poke on an eventfd, so the wait is the same poll as for sockets.
  Fd answered = makeWakeFd();
  // A second eventfd for cancel and deadline wakes, so a cancel is never taken for the answer.
  Fd wake = makeWakeFd();
  if (!answered || !wake) return errnoError("lookup: eventfd", errno);
  // Registered before submit, so the job cannot fire before the poke is attached.
  Registration onAnswer = job->done.onFire([fd = answered.get()] { poke(fd); });
  resolver().submit(job);
  // A cancel or timeout that loses the race to the answer still uses the answer; otherwise the
  // caller gives up and the job finishes unseen on its thread.
  if (Error e = waitReady(answered.get(), POLLIN, wake.get(), ctx, deadline); e && !job->done.fired()) {
    return wrap(e, fmt::format("lookup {}", host));
  }
  onAnswer.reset();
  if (job->rc != 0) return errorf("lookup {}: {}", host, gaiText(job->rc));
  // Success with no usable entries, e.g. all skipped by collect, is reported as an unknown host.
  if (job->out.empty()) return errorf("lookup {}: no such host", host);
  return std::move(job->out);
}

// Nagle is turned off on every stream. Keepalive idle time and probe interval both take keepAlive
// in whole seconds, at least 1: 15.7 s gives 15, 300 ms gives 1. Failed options are ignored.
void applyOptions(int fd, const TCPOptions& opts) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (opts.keepAlive > Duration::zero()) {
    int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(opts.keepAlive).count());
    if (secs < 1) secs = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

// One connect attempt to one address.
Result<Fd> connectOne(const Context& ctx, const Resolved& r, int wake, std::optional<MonoTime> deadline) {
  // Non-blocking, so connect returns EINPROGRESS and the wait goes through waitReady with the
  // context and deadline.
  Fd s(::socket(r.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return errnoError("socket", errno);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&r.ss), r.len) == 0) return s;
  // EINTR is treated like EINPROGRESS: the kernel carries on with the connection and writability
  // reports the outcome.
  if (errno != EINPROGRESS && errno != EINTR) return errnoError("connect", errno);
  if (Error e = waitReady(s.get(), POLLOUT, wake, ctx, deadline)) return e;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  // After writability SO_ERROR holds the connect result, e.g. a refused port yields ECONNREFUSED
  // here.
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return errnoError("connect", errno);
  if (soErr != 0) return errnoError("connect", soErr);
  return s;
}

// Accepts 0 to 65535 with no sign and rewrites it as plain decimal for getaddrinfo's numeric
// service.
bool parsePort(std::string_view text, std::string& out) {
  long long v = 0;
  if (!parseInt(text, v) || v < 0 || v > 65535 || text.empty() || text[0] == '+' || text[0] == '-') return false;
  out = std::to_string(v);
  return true;
}

}  // namespace

// Parses the address, resolves it under the same deadline as the connects, then tries each address
// in order; the first that connects becomes the stream. A cancel or timeout ends the attempts, as
// later ones would fail the same way.
Result<std::unique_ptr<TCPStream>> dialTCPStream(const Context& ctx, std::string_view addr,
                                                 std::optional<MonoTime> deadline, TCPOptions opts,
                                                 std::string_view net) {
  const std::string prefix = fmt::format("dial {} {}", net, addr);
  std::string_view hostPart, portPart;
  if (!splitHostPort(addr, hostPart, portPart)) {
    return errorf("dial {} {}: address {}: missing port in address", net, addr, addr);
  }
  std::string port;
  if (!parsePort(portPart, port)) return errorf("dial {} {}: address {}: invalid port", net, addr, addr);
  // Tested after parsing, so a malformed address is reported even on a finished context.
  if (ctx.done()) return wrap(ctx.err(), prefix);

  auto addrs = resolve(ctx, std::string(hostPart), port, deadline);
  if (!addrs) return wrap(addrs.error(), fmt::format("dial {}", net));

  // One eventfd serves every attempt: each waitReady without a hook drains it before returning.
  Fd wake = makeWakeFd();
  if (!wake) return errnoError(prefix + ": eventfd", errno);
  Error last;
  for (const Resolved& r : *addrs) {
    auto s = connectOne(ctx, r, wake.get(), deadline);
    if (s) {
      applyOptions(s->get(), opts);
      std::string local = localOf(s->get());
      return std::make_unique<TCPStream>(std::move(*s), std::move(local), formatSockaddr(r.ss));
    }
    last = s.error();
    if (ctx.done() || isTimeout(last)) break;
  }
  // The error names the first resolved address, or the address as given when none resolved.
  return wrap(last, fmt::format("dial {} {}", net, addrs->empty() ? std::string(addr) : formatSockaddr((*addrs)[0].ss)));
}

// Reads and writes have their own eventfd and hook, so a reader and a writer waiting at once never
// consume each other's wakes.
TCPStream::TCPStream(Fd fd, std::string local, std::string remote)
    : fd_(std::move(fd)),
      readWake_(makeWakeFd()),
      writeWake_(makeWakeFd()),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

TCPStream::~TCPStream() = default;

std::string TCPStream::opPrefix(std::string_view op, std::string_view net) const {
  return fmt::format("{} {} {}->{}", op, net, local_, remote_);
}

// Returns after one recv that gets any bytes, not a full buffer; recv's 0 becomes errEOF; an empty
// buffer returns 0 without touching the socket.
IOResult TCPStream::read(const Context& ctx, std::span<std::byte> buf, std::optional<MonoTime> deadline) {
  if (!fd_) return {0, Error::make(opPrefix("read", "tcp") + ": use of closed network connection")};
  if (buf.empty()) return {};
  for (;;) {
    if (ctx.done()) return {0, ctx.err()};
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, errEOF()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, errnoError(opPrefix("read", "tcp"), errno)};
    // readHook_ carries one cancel registration across reads under the same context.
    if (Error e = waitReady(fd_.get(), POLLIN, readWake_.get(), ctx, deadline, &readHook_)) {
      return {0, wrap(e, opPrefix("read", "tcp"))};
    }
  }
}

// Keeps sending until every byte is out and returns the count sent so far with any error, so a
// partial write is visible. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of
// SIGPIPE.
IOResult TCPStream::write(const Context& ctx, std::span<const std::byte> data, std::optional<MonoTime> deadline) {
  if (!fd_) return {0, Error::make(opPrefix("write", "tcp") + ": use of closed network connection")};
  size_t done = 0;
  while (done < data.size()) {
    if (ctx.done()) return {done, ctx.err()};
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {done, errnoError(opPrefix("write", "tcp"), errno)};
    if (Error e = waitReady(fd_.get(), POLLOUT, writeWake_.get(), ctx, deadline, &writeHook_)) {
      return {done, wrap(e, opPrefix("write", "tcp"))};
    }
  }
  return {done, {}};
}

// Half-close: the peer sees end of stream while this side can still read.
Error TCPStream::closeWrite() {
  if (!fd_) return Error::make("close: use of closed network connection");
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return errnoError(opPrefix("shutdown", "tcp"), errno);
  return {};
}

// Later calls fail with "use of closed network connection".
void TCPStream::close() { fd_.reset(); }

// Shares readWake_ and readHook_ with read, so a cancel seen by either wakes both.
bool TCPStream::linger(const Context& ctx, Duration d) { return lingerOn(readWake_.get(), readHook_, ctx, d); }

}  // namespace netlinux

using netlinux::Fd;

Result<StreamPtr> dialTCP(const Context& ctx, std::string_view addr, Duration timeout, TCPOptions opts) {
  std::optional<MonoTime> deadline;
  // A timeout of zero or less means no deadline; the deadline is measured on the context's clock.
  if (timeout > Duration::zero()) deadline = ctx.clock().monoNow() + timeout;
  auto s = netlinux::dialTCPStream(ctx, addr, deadline, opts, "tcp");
  if (!s) return s.error();
  return StreamPtr(std::move(*s));
}

namespace {

class TCPListener final : public Listener {
 public:
  TCPListener(Fd fd, Fd wake, std::string addr, uint16_t port)
      : fd_(std::move(fd)), wake_(std::move(wake)), addr_(std::move(addr)), port_(port) {}

  // Waits with no deadline until a connection arrives or the context ends; ECONNABORTED, a client
  // gone before accept, just retries. Accepted sockets get Nagle off but no keepalive.
  Result<StreamPtr> accept(const Context& ctx) override {
    for (;;) {
      if (!fd_) return Error::make(fmt::format("accept tcp {}: use of closed network connection", addr_));
      if (ctx.done()) return ctx.err();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        Fd conn(c);
        int one = 1;
        (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string local = netlinux::localOf(c);
        return StreamPtr(std::make_unique<netlinux::TCPStream>(std::move(conn), std::move(local),
                                                               netlinux::formatSockaddr(ss)));
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return netlinux::errnoError(fmt::format("accept tcp {}", addr_), errno);
      }
      // No hook, so each wait registers and drops its own cancel callback.
      if (Error e = netlinux::waitReady(fd_.get(), POLLIN, wake_.get(), ctx, std::nullopt)) return e;
    }
  }
  const std::string& addr() const override { return addr_; }
  uint16_t port() const override { return port_; }
  void close() override { fd_.reset(); }

 private:
  Fd fd_;
  Fd wake_;
  std::string addr_;
  uint16_t port_;
};

}  // namespace

Result<ListenerPtr> listenTCP(std::string_view addr, int backlog) {
  std::string_view hostPart, portPart;
  if (!splitHostPort(addr, hostPart, portPart)) return errorf("listen tcp {}: missing port in address", addr);
  std::string port;
  if (!netlinux::parsePort(portPart, port)) return errorf("listen tcp {}: invalid port", addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string host(hostPart);
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return errorf("listen tcp {}: {}", addr, netlinux::gaiText(rc));
  }
  std::vector<netlinux::Resolved> addrs;
  netlinux::collect(res, addrs);
  ::freeaddrinfo(res);
  // Returned as is only when the lookup gave no addresses.
  Error last = errorf("listen tcp {}: no address", addr);
  for (const auto& r : addrs) {
    Fd s(::socket(r.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A failed socket() ends the whole call instead of trying the next address.
    if (!s) return netlinux::errnoError(fmt::format("listen tcp {}: socket", addr), errno);
    int one = 1;
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&r.ss), r.len) != 0 || ::listen(s.get(), backlog) != 0) {
      last = netlinux::errnoError(fmt::format("listen tcp {}", addr), errno);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    (void)::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    uint16_t p = 0;
    if (bound.ss_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, &bound, sizeof sin);
      p = ntohs(sin.sin_port);
    } else if (bound.ss_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, &bound, sizeof sin6);
      p = ntohs(sin6.sin6_port);
    }
    Fd wake = netlinux::makeWakeFd();
    if (!wake) return netlinux::errnoError("eventfd", errno);
    return ListenerPtr(std::make_unique<TCPListener>(std::move(s), std::move(wake), netlinux::formatSockaddr(bound), p));
  }
  return last;
}


namespace {

// 0 for any family other than IPv4 and IPv6.
uint16_t portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, &ss, sizeof sin);
    return ntohs(sin.sin_port);
  }
  if (ss.ss_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, &ss, sizeof sin6);
    return ntohs(sin6.sin6_port);
  }
  return 0;
}

class UDPSocket final : public DatagramSocket {
 public:
  // what_ is the address passed to listenUDP, or the formatted peer for dialUDP; local address and
  // port are read once at construction.
  UDPSocket(Fd fd, std::string what) : fd_(std::move(fd)), readWake_(netlinux::makeWakeFd()), what_(std::move(what)) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    (void)::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    local_ = netlinux::formatSockaddr(bound);
    port_ = portOf(bound);
  }

  IOResult receive(const Context& ctx, std::span<std::byte> buf, std::optional<MonoTime> deadline) override {
    for (;;) {
      if (!fd_) return {0, Error::make(fmt::format("read udp {}: use of closed network connection", local_))};
      if (ctx.done()) return {0, ctx.err()};
      // MSG_TRUNC makes recv return the datagram's full length, clamped to the buffer: a 2000-byte
      // datagram into 1500 bytes returns 1500 and the other 500 are lost.
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_TRUNC);
      if (n >= 0) return {std::min(static_cast<size_t>(n), buf.size()), {}};
      if (errno == EINTR) continue;
      // A connected socket hears of an earlier send that was refused; it says nothing of this read.
      if (errno == ECONNREFUSED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {0, netlinux::errnoError(fmt::format("read udp {}", local_), errno)};
      }
      if (Error e = netlinux::waitReady(fd_.get(), POLLIN, readWake_.get(), ctx, deadline)) {
        return {0, wrap(e, fmt::format("read udp {}", local_))};
      }
    }
  }

  // Never waits: a full send buffer comes back as an EAGAIN error, and a datagram goes out whole
  // or not at all.
  IOResult send(const Context& ctx, std::span<const std::byte> data) override {
    if (!fd_) return {0, Error::make(fmt::format("write udp {}: use of closed network connection", what_))};
    if (ctx.done()) return {0, ctx.err()};
    for (;;) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno == EINTR) continue;
      return {0, netlinux::errnoError(fmt::format("write udp {}->{}", local_, what_), errno)};
    }
  }

  void close() override { fd_.reset(); }
  const std::string& localAddr() const override { return local_; }
  uint16_t localPort() const override { return port_; }

 private:
  Fd fd_;
  Fd readWake_;
  std::string what_;
  std::string local_;
  uint16_t port_ = 0;
};

}  // namespace

// Like listenTCP without SO_REUSEADDR or listen: the first address that binds wins.
Result<DatagramPtr> listenUDP(std::string_view addr) {
  std::string_view hostPart, portPart;
  if (!splitHostPort(addr, hostPart, portPart)) return errorf("listen udp {}: missing port in address", addr);
  std::string port;
  if (!netlinux::parsePort(portPart, port)) return errorf("listen udp {}: invalid port", addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string host(hostPart);
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return errorf("listen udp {}: {}", addr, netlinux::gaiText(rc));
  }
  std::vector<netlinux::Resolved> addrs;
  netlinux::collect(res, addrs);
  ::freeaddrinfo(res);
  Error last = errorf("listen udp {}: no address", addr);
  for (const auto& r : addrs) {
    Fd s(::socket(r.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return netlinux::errnoError(fmt::format("listen udp {}: socket", addr), errno);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&r.ss), r.len) != 0) {
      last = netlinux::errnoError(fmt::format("listen udp {}: bind", addr), errno);
      continue;
    }
    return DatagramPtr(std::make_unique<UDPSocket>(std::move(s), std::string(addr)));
  }
  return last;
}

// Only name resolution uses the context and timeout; connect on UDP sends nothing, it fixes the
// peer that send and receive use, so a connect failure simply moves to the next address.
Result<DatagramPtr> dialUDP(const Context& ctx, std::string_view addr, Duration timeout) {
  std::string_view hostPart, portPart;
  if (!splitHostPort(addr, hostPart, portPart)) {
    return errorf("dial udp {}: address {}: missing port in address", addr, addr);
  }
  std::string port;
  if (!netlinux::parsePort(portPart, port)) return errorf("dial udp {}: address {}: invalid port", addr, addr);
  std::optional<MonoTime> deadline;
  if (timeout > Duration::zero()) deadline = ctx.clock().monoNow() + timeout;
  auto addrs = netlinux::resolve(ctx, std::string(hostPart), port, deadline);
  if (!addrs) return wrap(addrs.error(), "dial udp");
  Error last = errorf("dial udp {}: no address", addr);
  for (const auto& r : *addrs) {
    Fd s(::socket(r.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return netlinux::errnoError(fmt::format("dial udp {}: socket", addr), errno);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&r.ss), r.len) != 0) {
      last = netlinux::errnoError(fmt::format("dial udp {}", addr), errno);
      continue;
    }
    return DatagramPtr(std::make_unique<UDPSocket>(std::move(s), netlinux::formatSockaddr(r.ss)));
  }
  return last;
}

}  // namespace orvane
