// TCP and UDP through the agent's own streams on both ends: what every system's sockets must do
// alike (the Linux build also tests its streams against an independent server in net_test.cpp).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "util/clock.h"
#include "util/context.h"

namespace orvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A view of the string's bytes with no copy, so the string must outlive the span.
std::span<const std::byte> asBytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Stops at n bytes or the first error (end of stream, the 10 s deadline), so it can return less
// than n; callers compare against the full expected text.
std::string readUpTo(Stream& s, size_t n) {
  std::string out;
  std::array<std::byte, 8192> buf;
  while (out.size() < n) {
    auto r = s.read(Context::background(), buf, steady_clock::now() + std::chrono::seconds(10));
    if (r.err) break;
    out.append(reinterpret_cast<const char*>(buf.data()), r.bytes);
  }
  return out;
}

// The error of `op`, run on another thread, once the manual clock reaches its deadline `after` on.
template <class Op>
Error errorAtManualDeadline(Op op, Duration after) {
  // op runs on its own thread with a manual-clock context and a deadline `after` past that clock's
  // now. awaitPending(1) waits until op has registered that deadline, so the advance cannot come
  // too early and be missed.
  ManualClock clock;
  Error err;
  std::thread t([&] { err = op(Context::background(clock), clock.monoNow() + after); });
  EXPECT_TRUE(clock.awaitPending(1));
  clock.advance(after);
  t.join();
  return err;
}

// A listener on a free loopback port whose first connection is accepted on a thread of its own.
struct Peer {
  // Port 0 lets the system choose a free port; the acceptor thread waits on the cancelable stop
  // context for one connection.
  Peer() : stop(withCancel(Context::background())) {
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.error().message();
    listener = std::move(*l);
    acceptor = std::thread([this] {
      auto c = listener->accept(stop.first);
      if (c) conn = std::move(*c);
    });
  }
  ~Peer() {
    stop.second();  // a test that failed before accept() leaves no thread behind
    // Destroying a joinable std::thread terminates the program, so the thread is joined after its
    // accept is canceled.
    if (acceptor.joinable()) acceptor.join();
  }
  // Joins the acceptor, so call it at most once; the destructor then finds nothing to join.
  Stream& accept() {
    acceptor.join();
    EXPECT_TRUE(conn) << "nothing accepted";
    return *conn;
  }
  // The cancelable context and its cancel function, used by the acceptor and the destructor.
  std::pair<Context, CancelFunc> stop;
  ListenerPtr listener;
  StreamPtr conn;
  std::thread acceptor;
};

// Both ends of one loopback connection.
struct Connected {
  // peer is declared first, so its listener and acceptor exist before this body dials. If the dial
  // fails, server stays null, ok() is false, and peer's destructor cancels the waiting accept.
  Connected() {
    auto dialed = dialTCP(Context::background(), peer.listener->addr(), std::chrono::seconds(10));
    EXPECT_TRUE(dialed.ok()) << dialed.error().message();
    if (!dialed) return;
    client = std::move(*dialed);
    server = &peer.accept();
  }
  bool ok() const { return client && server != nullptr; }
  Peer peer;
  StreamPtr client;
  Stream* server = nullptr;
};

TEST(Sockets, TCPCarriesBothWaysThenHalfClosesAndEnds) {
  Peer peer;
  // Dials by host name rather than the listener's address, so name lookup is part of the path.
  auto dialed = dialTCP(Context::background(), "localhost:" + std::to_string(peer.listener->port()),
                        std::chrono::seconds(10));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  Stream& c = **dialed;
  Stream& server = peer.accept();
  EXPECT_EQ(c.transport(), "tcp");
  EXPECT_EQ(c.remoteAddr(), peer.listener->addr());
  EXPECT_EQ(server.remoteAddr(), c.localAddr());
  EXPECT_EQ(server.localAddr(), c.remoteAddr());

  // More than the socket buffers hold, written while the other side reads.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    auto w = c.write(Context::background(), asBytes(big));
    EXPECT_FALSE(w.err) << w.err.message();
    EXPECT_EQ(w.bytes, big.size());
    // closeWrite half-closes the client, so the server's next read after the data is end of
    // stream.
    EXPECT_FALSE(c.closeWrite());
  });
  EXPECT_EQ(readUpTo(server, big.size()), big);
  writer.join();

  std::array<std::byte, 16> buf;
  auto r = server.read(Context::background(), buf, steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(isEOF(r.err)) << r.err.message();
  // The half-closed side still reads what comes back, then the end.
  ASSERT_FALSE(server.write(Context::background(), asBytes("back")).err);
  // The server closes after writing; the client must still read "back" and then end of stream.
  server.close();
  EXPECT_EQ(readUpTo(c, 4), "back");
  r = c.read(Context::background(), buf, steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(isEOF(r.err)) << r.err.message();

  // After the client's own close, reads fail with an error other than end of stream and writes
  // fail.
  c.close();
  r = c.read(Context::background(), buf);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(isEOF(r.err));
  EXPECT_TRUE(c.write(Context::background(), asBytes("x")).err);
}

TEST(Sockets, DialErrorsSayWhatFailed) {
  std::string refused;
  {
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    refused = (*l)->addr();
  }
  struct Case {
    std::string addr;
    std::string want;
  };
  // A refused connection, a missing port, an out-of-range port, a named port and an unresolvable
  // host each name their failure after the "dial tcp" prefix.
  const std::vector<Case> cases = {
      {refused, "connect: "},
      {"127.0.0.1", "missing port"},
      {"127.0.0.1:70000", "invalid port"},
      {"127.0.0.1:http", "invalid port"},
      {"no-such-host.invalid:80", "lookup no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    auto s = dialTCP(Context::background(), c.addr, std::chrono::seconds(10));
    ASSERT_FALSE(s.ok()) << c.addr;
    EXPECT_TRUE(s.error().message().starts_with("dial tcp")) << s.error().message();
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << c.addr << ": " << s.error().message();
    // None of these failures may be reported as a timeout.
    EXPECT_FALSE(isTimeout(s.error())) << c.addr;
  }
}

// A read waits for the context's end or its deadline, on the real clock or a manual one, and the
// stream reads on afterwards.
TEST(Sockets, ReadEndsOnCancelAndOnEitherClocksDeadline) {
  Connected link;
  ASSERT_TRUE(link.ok());
  Stream& c = *link.client;
  Stream& server = *link.server;
  std::array<std::byte, 64> buf;

  auto [ctx, cancel] = withCancel(Context::background());
  Registration later = systemClock().after(milliseconds(50), [cancel] { cancel(); });
  auto r = c.read(ctx, buf);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(isCanceled(r.err)) << r.err.message();

  const auto start = steady_clock::now();
  // A 100 ms deadline on the real clock must time out no sooner than 100 ms and name the read.
  r = c.read(Context::background(), buf, steady_clock::now() + milliseconds(100));
  EXPECT_TRUE(isTimeout(r.err)) << r.err.message();
  EXPECT_NE(r.err.message().find("read tcp"), std::string::npos) << r.err.message();
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));

  // A 30 s deadline on the manual clock passes as soon as the test advances it, with no real
  // waiting.
  Error err = errorAtManualDeadline([&](const Context& on, MonoTime at) { return c.read(on, buf, at).err; },
                                    std::chrono::seconds(30));
  EXPECT_TRUE(isTimeout(err)) << err.message();

  // After a cancel and two timeouts the stream still carries data.
  ASSERT_FALSE(server.write(Context::background(), asBytes("still")).err);
  EXPECT_EQ(readUpTo(c, 5), "still");
}

// A batched read lingers after a short read; the context's end ends the linger at once.
TEST(Sockets, LingerEndsWithTheContext) {
  Connected link;
  ASSERT_TRUE(link.ok());
  Stream& c = *link.client;
  Stream& server = *link.server;
  std::array<std::byte, 64> buf;
  auto [ctx, cancel] = withCancel(Context::background());
  // The one-hour linger means only the context's cancel can end the second read in time.
  BatchReader reader(c, std::chrono::hours(1));
  ASSERT_FALSE(server.write(ctx, asBytes("a")).err);
  ASSERT_EQ(reader.read(ctx, buf).bytes, 1u);
  Registration later = systemClock().after(milliseconds(50), [cancel] { cancel(); });
  auto r = reader.read(ctx, buf);
  EXPECT_TRUE(isCanceled(r.err)) << r.err.message();
}

TEST(Sockets, AcceptEndsWithTheContextAndAfterClose) {
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().message();
  // Port 0 asks the system for a port, so the listener reports the one it got.
  EXPECT_GT((*l)->port(), 0);
  EXPECT_EQ((*l)->addr(), "127.0.0.1:" + std::to_string((*l)->port()));
  auto [ctx, cancel] = withCancel(Context::background());
  Registration later = systemClock().after(milliseconds(50), [cancel] { cancel(); });
  auto c = (*l)->accept(ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(isCanceled(c.error())) << c.error().message();

  // The port is taken while the listener holds it.
  auto again = listenTCP((*l)->addr());
  EXPECT_FALSE(again.ok());
  (*l)->close();
  // Once closed, the listener's accept fails at once.
  EXPECT_FALSE((*l)->accept(Context::background()).ok());
}

TEST(Sockets, UDPCarriesDatagramsCutToTheBuffer) {
  auto server = listenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto client = dialUDP(Context::background(), "localhost:" + std::to_string((*server)->localPort()),
                        std::chrono::seconds(10));
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE((*client)->localAddr().starts_with("127.0.0.1:")) << (*client)->localAddr();

  auto sent = (*client)->send(Context::background(), asBytes("datagram one"));
  ASSERT_FALSE(sent.err) << sent.err.message();
  // "datagram one" is 12 bytes, all sent in one datagram.
  EXPECT_EQ(sent.bytes, 12u);
  ASSERT_FALSE((*client)->send(Context::background(), asBytes("2")).err);

  // An 8-byte buffer cuts the first datagram to "datagram"; its last four bytes are dropped, and
  // the next receive gets the second datagram.
  std::array<std::byte, 8> small;
  auto r = (*server)->receive(Context::background(), small, steady_clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), r.bytes), "datagram");
  r = (*server)->receive(Context::background(), small, steady_clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), r.bytes), "2") << "the rest of the first is gone";

  // Both datagrams are used up, so this receive can only end at the manual deadline.
  Error err = errorAtManualDeadline(
      [&](const Context& on, MonoTime at) { return (*server)->receive(on, small, at).err; }, std::chrono::seconds(5));
  EXPECT_TRUE(isTimeout(err)) << err.message();
}

}  // namespace
}  // namespace orvane
