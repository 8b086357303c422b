// TCP and UDP on Winsock. Sockets are non-blocking and not inherited by child processes; every wait
// is a WSAPoll on the socket and on a wake socket of its own: a loopback UDP socket connected to
// itself, to which the context's cancel hook and the deadline timer send a byte.

#include <winsock2.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "platform/windows/win_common.h"
#include "util/clock.h"
#include "util/registration.h"
#include "util/signal.h"
#include "util/strings.h"

namespace orvane {

namespace {

// Marker details with no data: isEOF and isTimeout recognise the errors that carry them through
// find, whatever text later wraps them.
struct WinEOFDetail final : ErrorDetail {};
struct WinTimeoutDetail final : ErrorDetail {};

// Winsock wants a start per process before the first socket; it is never stopped.
bool winsockStarted() {
  // A function-local static, so the start runs once even when first callers race, and its outcome
  // is kept: after a failed start every newSocket returns an empty socket and lookUp refuses at
  // once.
  static const bool ok = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// Built once and never freed, as errEOF is, so every timeout hands out a copy of the same error
// with its WinTimeoutDetail for isTimeout to find.
Error errNetTimeout() {
  static const Error* const e = new Error(Error::make("i/o timeout", Error{}, std::make_shared<WinTimeoutDetail>()));
  return *e;
}

// The code is a Winsock error number, from WSAGetLastError or from SO_ERROR; the result reads
// "prefix: system text", such as "poll: …".
Error wsaError(std::string_view prefix, int code) {
  return Error::make(fmt::format("{}: {}", prefix, win::errorText(static_cast<DWORD>(code))));
}

// An owned socket.
class Sock {
 public:
  Sock() = default;
  explicit Sock(SOCKET s) : s_(s) {}
  // A move leaves the source INVALID_SOCKET, so exactly one owner ever closes a given socket.
  Sock(Sock&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  Sock& operator=(Sock&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  ~Sock() { reset(); }
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }
  // Closes at most once; the destructor and the close() of every stream, listener and UDP socket
  // here go through it.
  void reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// A new non-blocking socket that child processes do not inherit.
Sock newSocket(int family, int type, int protocol) {
  // Any failure gives an empty Sock, and callers then read WSAGetLastError for the reason.
  if (!winsockStarted()) return {};
  Sock s(::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) return {};
  u_long nonBlocking = 1;
  // If the switch to non-blocking fails, s closes as it goes out of scope and the caller gets an
  // empty socket.
  if (::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) return {};
  return s;
}

// The wake-up of one wait: a datagram sent to a loopback socket connected to itself.
class Waker {
 public:
  Waker() {
    // Binding with port 0 lets the system pick one; getsockname reads it back so connect can aim
    // at this very socket, after which send and recv need no address.
    Sock s = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!s) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0 ||
        ::connect(s.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
      // Any failed step leaves s_ empty, so operator bool is false and the callers turn that into
      // an error.
      return;
    }
    s_ = std::move(s);
  }
  explicit operator bool() const { return static_cast<bool>(s_); }
  SOCKET socket() const { return s_.get(); }
  // The send result is ignored: one waiting byte is enough to make the socket readable, and
  // several pokes are drained together.
  void poke() const {
    const char one = 1;
    (void)::send(s_.get(), &one, 1, 0);
  }
  void drain() const {
    char buf[16];
    // Reads until recv fails, which on this non-blocking socket means nothing is left, so old
    // pokes cannot cut short a later wait.
    while (::recv(s_.get(), buf, sizeof buf, 0) >= 0) {
    }
  }

 private:
  Sock s_;
};

// Waits until `s` has one of `events` (POLLRDNORM/POLLWRNORM), the context ends (its error) or the
// deadline on the context's clock passes. `wake` serves this wait alone while it runs.
Error waitSocket(SOCKET s, short events, const Waker& wake, const Context& ctx, std::optional<MonoTime> deadline) {
  if (ctx.done()) return ctx.err();
  Clock& clock = ctx.clock();
  // With the system clock the deadline is kept by WSAPoll's own timeout; with any other clock poll
  // waits without limit and the clock's scheduled callback pokes the waker when that clock reaches
  // the deadline.
  const bool realTime = &clock == &systemClock();
  if (deadline && clock.monoNow() >= *deadline) return errNetTimeout();
  const Waker* w = &wake;
  // Cancellation reaches the blocked WSAPoll only through this poke; the registration lasts until
  // the loop ends.
  Registration cancelHook = ctx.onCancel([w] { w->poke(); });
  Registration timer;
  if (deadline && !realTime) timer = clock.schedule(*deadline, [w] { w->poke(); });
  Error out;
  for (;;) {
    if (ctx.done()) {
      out = ctx.err();
      break;
    }
    int timeoutMs = -1;
    if (deadline) {
      const MonoTime now = clock.monoNow();
      if (now >= *deadline) {
        out = errNetTimeout();
        break;
      }
      if (realTime) {
        // Rounded up so poll never wakes just short of the deadline: 2.3 ms left gives 3. Ninety
        // seconds left is cut to 60000, and the loop checks the clock and polls again.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        timeoutMs = left > 60'000 ? 60'000 : static_cast<int>(left);
      }
    }
    WSAPOLLFD p[2] = {{s, events, 0}, {wake.socket(), POLLRDNORM, 0}};
    const int n = ::WSAPoll(p, 2, timeoutMs);
    if (n == SOCKET_ERROR) {
      out = wsaError("poll", ::WSAGetLastError());
      break;
    }
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    if (p[0].revents != 0) break;
    // A poke is drained and the loop checks cancellation and the deadline again; leaving by the
    // break above with out still empty means the socket is ready.
    if (p[1].revents != 0) wake.drain();
  }
  // The hooks are removed before the last drain, so a byte they sent during the wait does not stay
  // behind to end the next wait on the same waker.
  cancelHook.reset();
  timer.reset();
  wake.drain();
  return out;
}

std::string formatAddr(const sockaddr_storage& ss) {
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

// The port in host byte order, or 0 for any other family.
uint16_t portOfAddr(const sockaddr_storage& ss) {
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

sockaddr_storage localAddrOf(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  // A failed query is marked AF_UNSPEC, so formatAddr then gives "?" and portOfAddr 0.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) ss.ss_family = AF_UNSPEC;
  return ss;
}

// len is the real size of the address held in ss, which bind and connect are given in place of the
// size of the whole storage.
struct Endpoint {
  sockaddr_storage ss{};
  int len = 0;
};

void collectAddrs(const addrinfo* ai, std::vector<Endpoint>& out) {
  for (; ai != nullptr; ai = ai->ai_next) {
    // Entries too large for the storage are skipped; the rest keep getaddrinfo's order, which
    // dialTCP tries in turn.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.ss, ai->ai_addr, ai->ai_addrlen);
    e.len = static_cast<int>(ai->ai_addrlen);
    out.push_back(e);
  }
}

std::string lookupText(int rc) {
  // Both codes mean the name has no address, and are reported the same way.
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return "no such host";
  return win::errorText(static_cast<DWORD>(rc));
}

// Refuses a leading sign even where parseInt would accept it, and any value outside 0..65535; out
// gets the number rewritten by to_string, the digits-only form that AI_NUMERICSERV requires.
bool parsePortText(std::string_view text, std::string& out) {
  long long v = 0;
  if (!::orvane::parseInt(text, v) || v < 0 || v > 65535 || text.empty() || text[0] == '+' || text[0] == '-') return false;
  out = std::to_string(v);
  return true;
}

// A name lookup of its own thread, so that the caller can give up at once (cancelled or out of
// time) while a slow lookup finishes in the background and its answer is dropped.
struct NameLookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  std::vector<Endpoint> out;
  int rc = 0;
  // Fired by the lookup thread after rc and out are written; the caller reads them only once the
  // wait has ended with the answer or fired() is true.
  Signal done;
};

Result<std::vector<Endpoint>> lookUp(const Context& ctx, const std::string& host, const std::string& port, int type,
                                     int flags, std::optional<MonoTime> deadline) {
  if (!winsockStarted()) return Error::make("lookup: Winsock did not start");
  std::vector<Endpoint> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  // AI_NUMERICSERV: the port is already digits and is never looked up as a service name.
  hints.ai_flags = AI_NUMERICSERV | flags;
  {
    // Numeric hosts and the empty host (this machine) need no lookup.
    addrinfo numeric = hints;
    // For the empty host a null node is passed: with AI_PASSIVE getaddrinfo returns the wildcard
    // address, without it the loopback address.
    if (!host.empty()) numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &numeric, &res);
    if (rc == 0) {
      collectAddrs(res, out);
      ::freeaddrinfo(res);
      return out;
    }
    // The empty host has nothing further to look up, so a failure here is final; a named host
    // falls through to the real lookup.
    if (host.empty()) return errorf("lookup {}: {}", host, lookupText(rc));
  }
  auto job = std::make_shared<NameLookup>();
  job->host = host;
  job->port = port;
  job->hints = hints;
  // answered turns readable when the lookup thread finishes; wake carries cancellation and the
  // deadline into waitSocket.
  Waker answered;
  Waker wake;
  if (!answered || !wake) return wsaError("lookup: wake socket", ::WSAGetLastError());
  const Waker* a = &answered;
  // Registered before the thread starts, so the fire cannot come before anything listens for it.
  Registration onAnswer = job->done.onFire([a] { a->poke(); });
  // The thread keeps its own reference to job, so after the caller gives up it still writes into
  // live memory, and its answer goes when the last reference does.
  std::thread([job] {
    addrinfo* res = nullptr;
    job->rc = ::getaddrinfo(job->host.c_str(), job->port.c_str(), &job->hints, &res);
    if (job->rc == 0) {
      collectAddrs(res, job->out);
      ::freeaddrinfo(res);
    }
    job->done.fire();
  }).detach();
  // An error that arrives once the answer is already in is ignored, and the answer is used.
  if (Error e = waitSocket(answered.socket(), POLLRDNORM, wake, ctx, deadline); e && !job->done.fired()) {
    return wrap(e, fmt::format("lookup {}", host));
  }
  onAnswer.reset();
  if (job->rc != 0) return errorf("lookup {}: {}", host, lookupText(job->rc));
  // A lookup that succeeds with no usable address, such as when every entry was too large, is
  // reported as no such host.
  if (job->out.empty()) return errorf("lookup {}: no such host", host);
  return std::move(job->out);
}

void setTCPOptions(SOCKET s, const TCPOptions& opts) {
  // Nagle's delay is turned off on every connection; failures of both options are ignored, and the
  // connection works without them.
  const BOOL one = TRUE;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // The first probe and the interval both get the duration, at least one second: 250 ms gives
  // 1000, 30 s gives 30000. Zero leaves keep-alive as the system has it.
  if (opts.keepAlive > Duration::zero()) {
    tcp_keepalive ka{};
    ka.onoff = 1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.keepAlive).count();
    ka.keepalivetime = static_cast<ULONG>(std::max<long long>(ms, 1000));
    ka.keepaliveinterval = ka.keepalivetime;
    DWORD got = 0;
    (void)::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
  }
}

class WinTCPStream final : public Stream {
 public:
  WinTCPStream(Sock s, std::string local, std::string remote)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}

  IOResult read(const Context& ctx, std::span<std::byte> buf, std::optional<MonoTime> deadline) override {
    if (!s_) return {0, Error::make(prefix("read") + ": use of closed network connection")};
    if (buf.empty()) return {};
    for (;;) {
      if (ctx.done()) return {0, ctx.err()};
      // Capped at 2^30 bytes to fit recv's int length; a larger buffer simply gets a shorter read.
      const int want = static_cast<int>(std::min<size_t>(buf.size(), 1u << 30));
      const int n = ::recv(s_.get(), reinterpret_cast<char*>(buf.data()), want, 0);
      if (n > 0) return {static_cast<size_t>(n), {}};
      // A zero-byte recv is the peer's orderly close, reported as errEOF.
      if (n == 0) return {0, errEOF()};
      const int code = ::WSAGetLastError();
      if (code != WSAEWOULDBLOCK) return {0, wsaError(prefix("read"), code)};
      // Only would-block leads to a wait; once the socket is ready the loop tries recv again.
      if (Error e = waitSocket(s_.get(), POLLRDNORM, readWake_, ctx, deadline)) return {0, wrap(e, prefix("read"))};
    }
  }

  IOResult write(const Context& ctx, std::span<const std::byte> data, std::optional<MonoTime> deadline) override {
    if (!s_) return {0, Error::make(prefix("write") + ": use of closed network connection")};
    size_t done = 0;
    // Loops until all of data is sent; on an error or cancellation the count returned is what went
    // out before it.
    while (done < data.size()) {
      if (ctx.done()) return {done, ctx.err()};
      const int want = static_cast<int>(std::min<size_t>(data.size() - done, 1u << 30));
      const int n = ::send(s_.get(), reinterpret_cast<const char*>(data.data() + done), want, 0);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int code = ::WSAGetLastError();
      if (code != WSAEWOULDBLOCK) return {done, wsaError(prefix("write"), code)};
      if (Error e = waitSocket(s_.get(), POLLWRNORM, writeWake_, ctx, deadline)) return {done, wrap(e, prefix("write"))};
    }
    return {done, {}};
  }

  Error closeWrite() override {
    if (!s_) return Error::make("close: use of closed network connection");
    // A half-close: the peer reads end of file, while reading on this side still works.
    if (::shutdown(s_.get(), SD_SEND) != 0) return wsaError(prefix("shutdown"), ::WSAGetLastError());
    return {};
  }
  // Later calls then fail with "use of closed network connection".
  void close() override { s_.reset(); }

  // Sleeps up to d on the read wake socket, which only a poke wakes, such as this context's cancel
  // hook; true when the time ran out with the context still live. More than INT_MAX milliseconds
  // waits without limit.
  bool linger(const Context& ctx, Duration d) override {
    if (ctx.done()) return false;
    const Waker* w = &readWake_;
    Registration hook = ctx.onCancel([w] { w->poke(); });
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    WSAPOLLFD p{readWake_.socket(), POLLRDNORM, 0};
    (void)::WSAPoll(&p, 1, ms > 0x7fffffff ? -1 : static_cast<int>(ms));
    hook.reset();
    readWake_.drain();
    return !ctx.done();
  }

  std::string_view transport() const override { return "tcp"; }
  const std::string& remoteAddr() const override { return remote_; }
  const std::string& localAddr() const override { return local_; }

 private:
  std::string prefix(std::string_view op) const { return fmt::format("{} tcp {}->{}", op, local_, remote_); }

  Sock s_;
  // A wake socket for each direction, since a read and a write may wait at once and each
  // waitSocket needs its waker to itself.
  Waker readWake_;
  Waker writeWake_;
  std::string local_;
  std::string remote_;
};

// One connect attempt to one address.
Result<Sock> connectTo(const Context& ctx, const Endpoint& to, const Waker& wake, std::optional<MonoTime> deadline) {
  Sock s = newSocket(to.ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (!s) return wsaError("socket", ::WSAGetLastError());
  // A non-blocking connect may finish at once; most often it reports would-block and goes on in
  // the background.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to.ss), to.len) == 0) return s;
  const int code = ::WSAGetLastError();
  if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) return wsaError("connect", code);
  // Poll counts a failed connect as ready as well, so SO_ERROR below tells success from failure.
  if (Error e = waitSocket(s.get(), POLLWRNORM, wake, ctx, deadline)) return e;
  int soErr = 0;
  int len = sizeof soErr;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) {
    return wsaError("connect", ::WSAGetLastError());
  }
  // soErr is a Winsock error number; on every early return s closes the socket as it goes.
  if (soErr != 0) return wsaError("connect", soErr);
  return s;
}

}  // namespace

Error errEOF() {
  // Never destroyed, as the cancel error (util/error.cpp): read by threads that outlive main.
  static const Error* const e = new Error(Error::make("EOF", Error{}, std::make_shared<WinEOFDetail>()));
  return *e;
}
bool isEOF(const Error& err) { return err.find<WinEOFDetail>() != nullptr; }
bool isTimeout(const Error& err) { return err.find<WinTimeoutDetail>() != nullptr; }

Result<StreamPtr> dialTCP(const Context& ctx, std::string_view addr, Duration timeout, TCPOptions opts) {
  const std::string prefix = fmt::format("dial tcp {}", addr);
  std::string_view hostPart, portPart;
  // The address is checked before anything else, so a bad address fails even on a context that has
  // already ended.
  if (!splitHostPort(addr, hostPart, portPart)) return errorf("dial tcp {}: address {}: missing port in address", addr, addr);
  std::string port;
  if (!parsePortText(portPart, port)) return errorf("dial tcp {}: address {}: invalid port", addr, addr);
  if (ctx.done()) return wrap(ctx.err(), prefix);
  std::optional<MonoTime> deadline;
  // One deadline covers the lookup and every connect attempt together; a zero or negative timeout
  // sets none, and only the context's end stops the wait.
  if (timeout > Duration::zero()) deadline = ctx.clock().monoNow() + timeout;

  auto addrs = lookUp(ctx, std::string(hostPart), port, SOCK_STREAM, 0, deadline);
  if (!addrs) return wrap(addrs.error(), "dial tcp");
  // One waker serves every attempt, as the attempts run one after another.
  Waker wake;
  if (!wake) return wsaError(prefix + ": wake socket", ::WSAGetLastError());
  Error last;
  for (const Endpoint& to : *addrs) {
    auto s = connectTo(ctx, to, wake, deadline);
    if (s) {
      setTCPOptions(s->get(), opts);
      std::string local = formatAddr(localAddrOf(s->get()));
      return StreamPtr(std::make_unique<WinTCPStream>(std::move(*s), std::move(local), formatAddr(to.ss)));
    }
    last = s.error();
    // Cancellation or the deadline would end every later attempt too, so the loop stops; any other
    // failure moves on to the next address, and the last failure is returned.
    if (ctx.done() || isTimeout(last)) break;
  }
  return wrap(last, fmt::format("dial tcp {}", addrs->empty() ? std::string(addr) : formatAddr((*addrs)[0].ss)));
}

namespace {

class WinTCPListener final : public Listener {
 public:
  WinTCPListener(Sock s, std::string addr, uint16_t port) : s_(std::move(s)), addr_(std::move(addr)), port_(port) {}

  Result<StreamPtr> accept(const Context& ctx) override {
    for (;;) {
      if (!s_) return Error::make(fmt::format("accept tcp {}: use of closed network connection", addr_));
      if (ctx.done()) return ctx.err();
      sockaddr_storage ss{};
      int len = sizeof ss;
      // The listener is non-blocking, so accept returns at once, with a connection or with
      // would-block.
      Sock conn(::accept(s_.get(), reinterpret_cast<sockaddr*>(&ss), &len));
      if (conn) {
        // An accepted socket takes the listener's non-blocking mode; it must not go to children.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(conn.get()), HANDLE_FLAG_INHERIT, 0);
        setTCPOptions(conn.get(), {});
        std::string local = formatAddr(localAddrOf(conn.get()));
        return StreamPtr(std::make_unique<WinTCPStream>(std::move(conn), std::move(local), formatAddr(ss)));
      }
      const int code = ::WSAGetLastError();
      if (code == WSAECONNRESET) continue;  // the peer gave up before we took it
      if (code != WSAEWOULDBLOCK) return wsaError(fmt::format("accept tcp {}", addr_), code);
      // There is no deadline: only a new connection, a socket error or the context's end ends the
      // wait.
      if (Error e = waitSocket(s_.get(), POLLRDNORM, wake_, ctx, std::nullopt)) return e;
    }
  }
  const std::string& addr() const override { return addr_; }
  uint16_t port() const override { return port_; }
  void close() override { s_.reset(); }

 private:
  Sock s_;
  Waker wake_;
  std::string addr_;
  uint16_t port_;
};

// The local addresses for "host:port" of a listener or UDP socket.
Result<std::vector<Endpoint>> localEndpoints(std::string_view what, std::string_view addr, int type) {
  std::string_view hostPart, portPart;
  if (!splitHostPort(addr, hostPart, portPart)) return errorf("{} {}: missing port in address", what, addr);
  std::string port;
  if (!parsePortText(portPart, port)) return errorf("{} {}: invalid port", what, addr);
  // Resolved on the background context without a deadline, so this lookup cannot be cancelled;
  // AI_PASSIVE makes the empty host the wildcard address.
  auto addrs = lookUp(Context::background(), std::string(hostPart), port, type, AI_PASSIVE, std::nullopt);
  if (!addrs) return wrap(addrs.error(), fmt::format("{} {}", what, addr));
  return addrs;
}

}  // namespace

Result<ListenerPtr> listenTCP(std::string_view addr, int backlog) {
  auto addrs = localEndpoints("listen tcp", addr, SOCK_STREAM);
  if (!addrs) return addrs.error();
  // Stays the result only when the list holds no address at all.
  Error last = errorf("listen tcp {}: no address", addr);
  for (const Endpoint& at : *addrs) {
    Sock s = newSocket(at.ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
    // Failing to make a socket ends the call at once; a failed bind or listen moves on to the next
    // address.
    if (!s) return wsaError(fmt::format("listen tcp {}: socket", addr), ::WSAGetLastError());
    // Another program may not take the port over while we hold it.
    const BOOL one = TRUE;
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    // A backlog of zero or less becomes 1.
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&at.ss), at.len) != 0 ||
        ::listen(s.get(), backlog > 0 ? backlog : 1) != 0) {
      last = wsaError(fmt::format("listen tcp {}", addr), ::WSAGetLastError());
      continue;
    }
    const sockaddr_storage bound = localAddrOf(s.get());
    return ListenerPtr(std::make_unique<WinTCPListener>(std::move(s), formatAddr(bound), portOfAddr(bound)));
  }
  return last;
}

namespace {

class WinUDPSocket final : public DatagramSocket {
 public:
  WinUDPSocket(Sock s, std::string what) : s_(std::move(s)), what_(std::move(what)) {
    // The local address is read once here; for a dialed socket, connect has already bound it.
    const sockaddr_storage bound = localAddrOf(s_.get());
    local_ = formatAddr(bound);
    port_ = portOfAddr(bound);
    // A connected socket would otherwise end its next receive with the refusal of an earlier send.
    BOOL off = FALSE;
    DWORD got = 0;
    (void)::WSAIoctl(s_.get(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  }

  IOResult receive(const Context& ctx, std::span<std::byte> buf, std::optional<MonoTime> deadline) override {
    for (;;) {
      if (!s_) return {0, Error::make(fmt::format("read udp {}: use of closed network connection", local_))};
      if (ctx.done()) return {0, ctx.err()};
      const int want = static_cast<int>(std::min<size_t>(buf.size(), 1u << 30));
      const int n = ::recv(s_.get(), reinterpret_cast<char*>(buf.data()), want, 0);
      if (n >= 0) return {static_cast<size_t>(n), {}};
      const int code = ::WSAGetLastError();
      // A 1500-byte datagram read into a 512-byte buffer gives 512 and no error; the rest of the
      // datagram is lost.
      if (code == WSAEMSGSIZE) return {buf.size(), {}};  // cut to the buffer, as asked
      // A reset report left by an earlier send is skipped, and the receive is tried again.
      if (code == WSAECONNRESET) continue;
      if (code != WSAEWOULDBLOCK) return {0, wsaError(fmt::format("read udp {}", local_), code)};
      if (Error e = waitSocket(s_.get(), POLLRDNORM, wake_, ctx, deadline)) {
        return {0, wrap(e, fmt::format("read udp {}", local_))};
      }
    }
  }

  IOResult send(const Context& ctx, std::span<const std::byte> data) override {
    if (!s_) return {0, Error::make(fmt::format("write udp {}: use of closed network connection", what_))};
    if (ctx.done()) return {0, ctx.err()};
    // A single send with no wait: if it cannot go at once, the failure comes back as an error.
    const int n = ::send(s_.get(), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    return {0, wsaError(fmt::format("write udp {}->{}", local_, what_), ::WSAGetLastError())};
  }

  void close() override { s_.reset(); }
  const std::string& localAddr() const override { return local_; }
  uint16_t localPort() const override { return port_; }

 private:
  Sock s_;
  Waker wake_;
  // The requested address for listenUDP, the peer's formatted address for dialUDP; send's errors
  // name it.
  std::string what_;
  std::string local_;
  uint16_t port_ = 0;
};

}  // namespace

Result<DatagramPtr> listenUDP(std::string_view addr) {
  auto addrs = localEndpoints("listen udp", addr, SOCK_DGRAM);
  if (!addrs) return addrs.error();
  Error last = errorf("listen udp {}: no address", addr);
  for (const Endpoint& at : *addrs) {
    Sock s = newSocket(at.ss.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (!s) return wsaError(fmt::format("listen udp {}: socket", addr), ::WSAGetLastError());
    // The first address that binds wins; each failure is kept in case none does.
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&at.ss), at.len) != 0) {
      last = wsaError(fmt::format("listen udp {}: bind", addr), ::WSAGetLastError());
      continue;
    }
    return DatagramPtr(std::make_unique<WinUDPSocket>(std::move(s), std::string(addr)));
  }
  return last;
}

Result<DatagramPtr> dialUDP(const Context& ctx, std::string_view addr, Duration timeout) {
  std::string_view hostPart, portPart;
  if (!splitHostPort(addr, hostPart, portPart)) return errorf("dial udp {}: address {}: missing port in address", addr, addr);
  std::string port;
  if (!parsePortText(portPart, port)) return errorf("dial udp {}: address {}: invalid port", addr, addr);
  std::optional<MonoTime> deadline;
  // The deadline bounds only the lookup: connect on a UDP socket just records the peer and does
  // not wait on the network.
  if (timeout > Duration::zero()) deadline = ctx.clock().monoNow() + timeout;
  auto addrs = lookUp(ctx, std::string(hostPart), port, SOCK_DGRAM, 0, deadline);
  if (!addrs) return wrap(addrs.error(), "dial udp");
  Error last = errorf("dial udp {}: no address", addr);
  for (const Endpoint& to : *addrs) {
    Sock s = newSocket(to.ss.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (!s) return wsaError(fmt::format("dial udp {}: socket", addr), ::WSAGetLastError());
    // A failed connect moves on to the next resolved address.
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to.ss), to.len) != 0) {
      last = wsaError(fmt::format("dial udp {}", addr), ::WSAGetLastError());
      continue;
    }
    return DatagramPtr(std::make_unique<WinUDPSocket>(std::move(s), formatAddr(to.ss)));
  }
  return last;
}

}  // namespace orvane
