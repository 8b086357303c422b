/*
 * Serves a fixed sequence of byte pieces to every client of a loopback TCP socket, and builds the
 * Beast frames those pieces are cut from. The beast helpers build on each other: escape doubles
 * 0x1A, frame adds the header and timestamp, the typed wrappers check lengths, and sampleStream,
 * cutAt and cutRandomly make and split test streams. BeastSource runs one background thread that
 * polls the listening socket, an eventfd and every client. That thread accepts connections and
 * pumps each client through the pieces at its own pace. Counters shared with the test thread sit
 * under mu_, and cv_ wakes waiters when clients arrive or leave.
 */
#include "emu/beast_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>

#include "emu/feed_server.h"

namespace orvane::emu {

namespace beast {

// Each 0x1A is emitted twice and every other byte once, so "\x1a\x05" becomes "\x1a\x1a\x05"; the
// output grows by one byte per 0x1A.
std::string escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 4);
  for (char c : raw) {
    out.push_back(c);
    if (c == '\x1a') out.push_back(c);
  }
  return out;
}

// Only the body is escaped: the leading 0x1A and the type byte stay single, which is what marks
// the start of a frame.
std::string frame(char type, uint64_t timestamp, uint8_t signal, std::string_view payload) {
  std::string body;
  // Writes the low 48 bits of the timestamp, most significant byte first; higher bits are dropped.
  // For 0x1a1a00000000 this gives 1A 1A 00 00 00 00, which escaping later turns into 1A 1A 1A 1A
  // 00 00 00 00.
  for (int shift = 40; shift >= 0; shift -= 8) body.push_back(static_cast<char>((timestamp >> shift) & 0xff));
  body.push_back(static_cast<char>(signal));
  body.append(payload);
  std::string out{'\x1a', type};
  return out + escape(body);
}

namespace {
std::string typed(char type, size_t len, uint64_t ts, uint8_t sig, std::string_view msg) {
  // The status frame does not come through here and takes data of any length.
  if (msg.size() != len) throw std::invalid_argument("beast: wrong message length for its type");
  return frame(type, ts, sig, msg);
}
}  // namespace

std::string modeAC(uint64_t ts, uint8_t sig, std::string_view msg2) { return typed('1', 2, ts, sig, msg2); }
std::string modeSShort(uint64_t ts, uint8_t sig, std::string_view msg7) { return typed('2', 7, ts, sig, msg7); }
std::string modeSLong(uint64_t ts, uint8_t sig, std::string_view msg14) { return typed('3', 14, ts, sig, msg14); }
std::string status(uint64_t ts, uint8_t sig, std::string_view data) { return frame('4', ts, sig, data); }

std::string receiverId(std::string_view id8) {
  if (id8.size() != 8) throw std::invalid_argument("beast: a receiver identifier has 8 bytes");
  // The 0xE3 type byte goes out unescaped like frame's type byte; only the identifier bytes are
  // doubled.
  return std::string{'\x1a', '\xe3'} + escape(id8);
}

std::string sampleStream(size_t frames, uint32_t seed) {
  // A fixed seed gives the same stream on every call, so a failing case can be replayed.
  std::mt19937 rng(seed);
  auto bytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      // About one byte in eight is 0x1A, far more than real traffic, to exercise the escapes.
      s.push_back(rng() % 8 == 0 ? '\x1a' : static_cast<char>(rng() & 0xff));
    }
    return s;
  };
  std::string out;
  uint64_t ts = 0x1a1a00000000ULL;  // a timestamp with 0x1A bytes in it
  for (size_t i = 0; i < frames; ++i) {
    // Advances by 12000 to 111999 ticks per frame, so timestamps keep rising; at 12 MHz that is 1
    // ms to about 9.3 ms.
    ts += 12000 + rng() % 100000;
    const uint8_t sig = rng() % 16 == 0 ? 0x1a : static_cast<uint8_t>(rng() & 0xff);
    // Each run of seven frames holds one Mode A/C, two short, three long and one status frame.
    switch (i % 7) {
      case 0:
        out += modeAC(ts, sig, bytes(2));
        break;
      case 1:
      case 2:
        out += modeSShort(ts, sig, bytes(7));
        break;
      case 3:
      case 4:
      case 5:
        out += modeSLong(ts, sig, bytes(14));
        break;
      default:
        out += status(ts, sig, bytes(14));
        break;
    }
  }
  return out;
}

// Each offset is clamped between the previous cut and the stream end, so an out-of-range, repeated
// or backward offset yields no empty piece. For a 10-byte stream and offsets {3, 3, 20} the result
// is bytes 0..2 and bytes 3..9.
std::vector<std::string> cutAt(std::string_view stream, const std::vector<size_t>& offsets) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t at : offsets) {
    at = std::clamp(at, from, stream.size());
    if (at > from) pieces.emplace_back(stream.substr(from, at - from));
    from = at;
  }
  if (from < stream.size()) pieces.emplace_back(stream.substr(from));
  return pieces;
}

std::vector<std::string> cutRandomly(std::string_view stream, size_t maxPiece, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> pieces;
  for (size_t from = 0; from < stream.size();) {
    // A maxPiece of 0 is taken as 1, and the last piece is shortened to what remains; an empty
    // stream gives no pieces.
    size_t n = std::min<size_t>(1 + rng() % std::max<size_t>(maxPiece, 1), stream.size() - from);
    pieces.emplace_back(stream.substr(from, n));
    from += n;
  }
  return pieces;
}

}  // namespace beast

// Per-connection progress: piece indexes Options::pieces, offset is how much of that piece the
// kernel has taken, and nextAt is the earliest time the next send may happen.
struct BeastSource::Client {
  int fd = -1;
  size_t piece = 0, offset = 0;
  std::chrono::steady_clock::time_point nextAt{};
  bool played = false;  // all pieces sent (and not repeating)
};

BeastSource::BeastSource(Options opts) : opts_(std::move(opts)) {
  listenFd_ = listenLoopback(0);
  port_ = boundPort(listenFd_);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // A constructor that throws runs no destructor, so the listening socket has to be closed here by
  // hand.
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  // The thread starts last, after both descriptors exist, because loop uses them from its first
  // pass.
  thread_ = Thread("beast-source", Context::background(), [this](const Context& ctx) { loop(ctx); });
}

BeastSource::~BeastSource() {
  // Stopping first cancels the loop's context, whose onCancel callback writes the eventfd and ends
  // the poll; only then are the descriptors closed.
  thread_.stop();
  ::close(wakeFd_);
  ::close(listenFd_);
}

std::string BeastSource::address() const { return "127.0.0.1:" + std::to_string(port_); }

size_t BeastSource::clients() const {
  std::lock_guard lk(mu_);
  return clients_;
}
size_t BeastSource::openClients() const {
  std::lock_guard lk(mu_);
  return open_;
}
size_t BeastSource::bytesSent() const {
  std::lock_guard lk(mu_);
  return sent_;
}
bool BeastSource::waitForClients(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return clients_ >= n; });
}
bool BeastSource::waitForNoOpenClients(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return open_ == 0; });
}

// A generation count rather than a flag lets the loop notice any call made since its last look,
// even several calls at once.
void BeastSource::closeClients() {
  {
    std::lock_guard lk(mu_);
    ++closeGen_;
  }
  wake();
}

void BeastSource::wake() const {
  const uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable, which ends the loop's poll.
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void BeastSource::loop(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  Registration onStop = ctx.onCancel([this] { wake(); });
  std::vector<std::unique_ptr<Client>> cs;
  int seenClose = 0;
  // The fd check makes this idempotent, so open_ drops once per client however many paths reach
  // it; the notify wakes waitForNoOpenClients.
  auto drop = [&](Client& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    {
      std::lock_guard lk(mu_);
      --open_;
    }
    cv_.notify_all();
  };
  // Sends what is due to one client; returns when it would block, waits for a gap, or is done.
  auto pump = [&](Client& c) {
    // Stops early when the client is gone, has finished, or is inside a gap; a repeating source
    // never sets played.
    while (c.fd >= 0 && !c.played && Clock::now() >= c.nextAt) {
      if (c.piece >= opts_.pieces.size()) {
        if (opts_.repeat && !opts_.pieces.empty()) {
          c.piece = 0;
        } else {
          c.played = true;
          if (opts_.closeAfter) drop(c);
          return;
        }
      }
      const std::string& p = opts_.pieces[c.piece];
      // An empty piece counts as sent with zero bytes. MSG_NOSIGNAL turns a write to a closed peer
      // into an error here instead of a SIGPIPE.
      ssize_t n = p.empty() ? 0 : ::send(c.fd, p.data() + c.offset, p.size() - c.offset, MSG_NOSIGNAL);
      if (n < 0) {
        // A full send buffer leaves piece and offset as they are, so the next POLLOUT resumes at
        // the same byte.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        drop(c);
        return;
      }
      {
        std::lock_guard lk(mu_);
        sent_ += static_cast<size_t>(n);
      }
      c.offset += static_cast<size_t>(n);
      if (c.offset < p.size()) return;  // the kernel took part of it: wait for room
      c.offset = 0;
      ++c.piece;
      if (opts_.gap.count() > 0) c.nextAt = Clock::now() + opts_.gap;
    }
  };

  while (!ctx.done()) {
    int closeGen;
    {
      std::lock_guard lk(mu_);
      closeGen = closeGen_;
    }
    if (closeGen != seenClose) {
      for (auto& c : cs) drop(*c);
      seenClose = closeGen;
    }
    // Clients dropped by closeClients or by the previous pass's receive step are removed before
    // pumping; the second erase removes those dropped while pumping.
    std::erase_if(cs, [](const auto& c) { return c->fd < 0; });
    for (auto& c : cs) pump(*c);
    std::erase_if(cs, [](const auto& c) { return c->fd < 0; });

    std::vector<pollfd> pfds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    int timeoutMs = -1;
    const auto now = Clock::now();
    for (auto& c : cs) {
      short ev = POLLIN;  // to see the client leave
      if (!c->played) {
        if (now >= c->nextAt) {
          ev |= POLLOUT;
        } else {
          // Rounded up so poll does not return just before nextAt and spin. timeoutMs keeps the
          // nearest gap end, and stays -1 (no limit) when no client is waiting on a gap.
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(c->nextAt - now).count();
          timeoutMs = timeoutMs < 0 ? static_cast<int>(ms) : std::min(timeoutMs, static_cast<int>(ms));
        }
      }
      pfds.push_back({c->fd, ev, 0});
    }
    if (::poll(pfds.data(), pfds.size(), timeoutMs) < 0) continue;
    if (pfds[0].revents != 0) {
      uint64_t v;
      // Reading resets the eventfd counter to zero, however many wakes were written.
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }
    // cs is unchanged since pfds was built, so client i matches pfds[i + 2], after the wake and
    // listen entries.
    for (size_t i = 0; i < cs.size(); ++i) {
      Client& c = *cs[i];
      if ((pfds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        // Data from the client is read and thrown away; a zero-byte read means it closed its side.
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop(c);
      }
    }
    if (pfds[1].revents != 0) {
      for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (opts_.sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &opts_.sndbuf, sizeof opts_.sndbuf);
        auto c = std::make_unique<Client>();
        c->fd = fd;
        cs.push_back(std::move(c));
        {
          std::lock_guard lk(mu_);
          ++clients_;
          ++open_;
        }
        cv_.notify_all();
      }
    }
  }
  // Closes every client still connected when the thread is cancelled, so openClients ends at zero.
  for (auto& c : cs) drop(*c);
}

}  // namespace orvane::emu
