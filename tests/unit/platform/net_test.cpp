/*
 * Tests the TCP and TLS streams against a local TestStreamServer: dialing by address and by name,
 * the texts of dial errors, and reads, writes, connects and handshakes ended by cancel or
 * deadline. Cancels come from real timers through CancelLater; timeouts follow a ManualClock that
 * the test advances from its own thread once awaitPending(1) returns, while the dial or write runs
 * on another thread. Blackhole supplies an address where a connect stays pending, which the
 * connect tests need. The TLS fixture makes a trusted CA and a second, untrusted one for each
 * test.
 */
#include "platform/net.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emu/emu_dirs.h"
#include "emu/test_ca.h"
#include "emu/tls_test_server.h"
#include "emu/wait.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/json.h"

namespace orvane {
namespace {

using emu::TestStreamServer;
using Behaviour = TestStreamServer::Behaviour;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A view of the string's own characters, not a copy: it is valid only while the string lives
// unchanged.
std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads until `n` bytes arrived or an error.
std::string readN(Stream& s, size_t n) {
  // Reads go into a 4096-byte buffer, each with a 5-second deadline from now.
  std::string out;
  std::array<std::byte, 4096> buf;
  // Stops at the first error, so a short result is caught by the caller's comparison; a read can
  // also bring more than n bytes if more had arrived.
  while (out.size() < n) {
    auto r = s.read(Context::background(), buf, steady_clock::now() + std::chrono::seconds(5));
    if (r.err) break;
    EXPECT_GT(r.bytes, 0u);
    out.append(reinterpret_cast<const char*>(buf.data()), r.bytes);
  }
  return out;
}

// Cancels `ctx` after `after` of real time, from the system clock's timer thread.
struct CancelLater {
  // The lambda holds its own copy of cancel, and the timer is tied to reg, which lives as long as
  // this object.
  CancelLater(CancelFunc cancel, Duration after) : reg(systemClock().after(after, [cancel] { cancel(); })) {}
  Registration reg;
};

// Roots given inline as PEM; the file field stays empty.
TLSOptions roots(std::string pem) { return TLSOptions{std::move(pem), "", {}}; }

std::string closedPort() {
  // Binds an ephemeral port and closes it, so a dial shortly after is refused, unless another
  // socket took that port meanwhile.
  auto l = listenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  std::string addr = (*l)->addr();
  (*l)->close();
  return addr;
}

TEST(NetTCP, EchoRoundTripHalfCloseAndEOF) {
  TestStreamServer server({});
  auto s = dialTCP(Context::background(), server.addr(), std::chrono::seconds(5));
  ASSERT_TRUE(s.ok()) << s.error().message();
  Stream& c = **s;
  EXPECT_EQ(c.transport(), "tcp");
  EXPECT_EQ(c.remoteAddr(), server.addr());
  EXPECT_TRUE(c.localAddr().starts_with("127.0.0.1:"));

  // Letters a to z repeating, so a lost or reordered chunk makes the comparison fail.
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Written from another thread while this one reads: the echo would otherwise fill both buffers.
  std::thread writer([&] {
    auto w = c.write(Context::background(), bytesOf(big));
    EXPECT_FALSE(w.err) << w.err.message();
    EXPECT_EQ(w.bytes, big.size());
    // The half-close ends the echo, which is why the next read sees EOF and not a timeout.
    EXPECT_FALSE(c.closeWrite());
  });
  EXPECT_EQ(readN(c, big.size()), big);
  writer.join();

  std::array<std::byte, 16> buf;
  auto r = c.read(Context::background(), buf, steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(isEOF(r.err)) << r.err.message();

  // After a local close a read fails with an error that is not EOF, unlike the peer's end above.
  c.close();
  r = c.read(Context::background(), buf);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(isEOF(r.err));
}

TEST(NetTCP, DialByHostName) {
  TestStreamServer server({});
  auto s = dialTCP(Context::background(), "localhost:" + std::to_string(server.port()), std::chrono::seconds(5));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->remoteAddr(), server.addr());
}

// Name lookups run on a pool of their own; bursts of dials by name at once (every link of a station
// reconnecting after the network comes back) leave the process with the threads the first lookup
// left it, instead of a count that depends on how the lookups happened to overlap.
TEST(NetTCP, DialsByNameAtOnceLeaveTheThreadCountAsTheFirstLeftIt) {
  TestStreamServer server({});
  const std::string addr = "localhost:" + std::to_string(server.port());
  // This first lookup may start the lookup pool, so `before` already counts its threads.
  ASSERT_TRUE(dialTCP(Context::background(), addr, std::chrono::seconds(5)).ok());
  const size_t before = emu::threadsOfThisProcess();
  for (int burst = 0; burst < 20; ++burst) {
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> dialers;
    for (int i = 0; i < 8; ++i) {
      // Each dialer spins until all eight have started, so their lookups overlap as much as
      // possible.
      dialers.emplace_back([&] {
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        if (!dialTCP(Context::background(), addr, std::chrono::seconds(5)).ok()) ++failed;
      });
    }
    for (auto& t : dialers) t.join();
    ASSERT_EQ(failed.load(), 0);
    // A joined thread can stay listed for a moment after it ended.
    ASSERT_TRUE(emu::eventually([&] { return emu::threadsOfThisProcess() == before; }, std::chrono::seconds(5)))
        << "burst " << burst << ": " << emu::threadsOfThisProcess() << " threads, " << before << " before";
  }
}

TEST(NetTCP, DialErrors) {
  struct Case {
    std::string addr;
    std::string want;
  };
  // Error texts are matched as substrings; 70000 is above the largest port, "http" is a service
  // name rather than a number, and .invalid names never resolve.
  const std::string refused = closedPort();
  const std::vector<Case> cases = {
      {refused, "connect: Connection refused"},
      {"127.0.0.1", "missing port"},
      {"127.0.0.1:70000", "invalid port"},
      {"127.0.0.1:http", "invalid port"},
      {"no-such-host.invalid:80", "lookup no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    auto start = steady_clock::now();
    // A 10-second timeout, yet each case must fail within 5 s: errors found before or at connect
    // must not wait for the timeout.
    auto s = dialTCP(Context::background(), c.addr, std::chrono::seconds(10));
    ASSERT_FALSE(s.ok()) << c.addr;
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << c.addr << ": " << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with("dial tcp")) << s.error().message();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << c.addr;
  }
}

// A listener with a one-place accept queue that nobody accepts from: once the queue is full, the
// kernel drops further connection requests, so a connect stays in progress.
class Blackhole {
 public:
  Blackhole() {
    // A backlog argument of 0 asks for the smallest accept queue.
    auto l = listenTCP("127.0.0.1:0", 0);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    // At most eight dials of 200 ms each; the first one that times out shows the queue is full,
    // and any other failure stops the loop with full_ still false.
    for (int i = 0; i < 8; ++i) {
      auto s = dialTCP(Context::background(), listener_->addr(), milliseconds(200));
      if (!s) {
        full_ = isTimeout(s.error());
        break;
      }
      // Kept so the connections stay queued and the queue stays full.
      fill_.push_back(std::move(*s));
    }
  }
  bool full() const { return full_; }
  const std::string& addr() const { return listener_->addr(); }

 private:
  ListenerPtr listener_;
  std::vector<StreamPtr> fill_;
  bool full_ = false;
};

TEST(NetTCP, ConnectTimesOutAndCancelsAtOnce) {
  Blackhole hole;
  ASSERT_TRUE(hole.full()) << "the accept queue never filled up";

  auto [ctx, cancel] = withCancel(Context::background());
  // 100 ms against a 30-second dial: the result must be the cancel, within 5 s.
  CancelLater later(cancel, milliseconds(100));
  auto start = steady_clock::now();
  auto s = dialTCP(ctx, hole.addr(), std::chrono::seconds(30));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(isCanceled(s.error())) << s.error().message();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(NetTCP, ConnectTimeoutFollowsTheContextsClock) {
  Blackhole hole;
  ASSERT_TRUE(hole.full());
  ManualClock clock;
  std::atomic<bool> finished{false};
  Error err;
  std::thread t([&] {
    auto s = dialTCP(Context::background(clock), hole.addr(), std::chrono::seconds(10));
    if (!s) err = s.error();
    finished = true;
  });
  // Advancing before the dial has armed its timer would move the clock too early, so the test
  // waits for a pending timer first.
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(std::chrono::seconds(9));
  // Real time for the dial to react to 9 of its 10 seconds; it must still be waiting. One more
  // second reaches exactly the 10 s limit.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(finished.load());
  clock.advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(isTimeout(err)) << err.message();
  EXPECT_NE(err.message().find("i/o timeout"), std::string::npos);
}

TEST(NetTCP, ReadCancelledAndReadDeadline) {
  TestStreamServer server({Behaviour::kHold, std::nullopt});
  auto s = dialTCP(Context::background(), server.addr(), std::chrono::seconds(5));
  ASSERT_TRUE(s.ok());
  std::array<std::byte, 64> buf;

  auto [ctx, cancel] = withCancel(Context::background());
  CancelLater later(cancel, milliseconds(100));
  // No deadline, so only the cancel 100 ms on can end this read against the holding server.
  auto r = (*s)->read(ctx, buf);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(isCanceled(r.err)) << r.err.message();

  auto start = steady_clock::now();
  r = (*s)->read(Context::background(), buf, steady_clock::now() + milliseconds(100));
  EXPECT_TRUE(isTimeout(r.err)) << r.err.message();
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  // The stream still works after a deadline passed.
  r = (*s)->read(Context::background(), buf, steady_clock::now() + milliseconds(10));
  EXPECT_TRUE(isTimeout(r.err));
}

// A batched read after a short one lingers before it reads; the context ending ends the linger
// (here one of an hour), and the stream reads on afterwards.
TEST(NetTCP, BatchedReadLingersUntilTheContextEnds) {
  TestStreamServer server({});
  auto s = dialTCP(Context::background(), server.addr(), std::chrono::seconds(5));
  ASSERT_TRUE(s.ok()) << s.error().message();
  Stream& c = **s;
  std::array<std::byte, 64> buf;
  auto [ctx, cancel] = withCancel(Context::background());
  // A linger of an hour, so only the context's end can finish the second read within the test.
  BatchReader reader(c, std::chrono::hours(1));
  ASSERT_FALSE(c.write(ctx, bytesOf("a")).err);
  // The first read is a short one of the single echoed byte, which makes the next read linger.
  auto r = reader.read(ctx, buf);
  ASSERT_EQ(r.bytes, 1u) << r.err.message();
  ASSERT_FALSE(c.write(ctx, bytesOf("bc")).err);
  CancelLater later(cancel, milliseconds(50));
  r = reader.read(ctx, buf);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_TRUE(isCanceled(r.err)) << r.err.message();
  // The two echoed bytes are still in the stream, read directly.
  EXPECT_EQ(readN(c, 2), "bc") << "nothing was read during the linger";
}

TEST(NetTCP, WriteDeadlineWhenPeerStopsReading) {
  TestStreamServer server({Behaviour::kHold, std::nullopt});
  ManualClock clock;
  const Context ctx = Context::background(clock);
  auto s = dialTCP(ctx, server.addr(), std::chrono::seconds(5));
  ASSERT_TRUE(s.ok());
  // 1 MiB chunks; writes continue until one fails.
  const std::string chunk(1 << 20, 'z');
  IOResult last;
  size_t total = 0;
  std::thread t([&] {
    // Keeps writing until the socket buffers are full and the deadline, 60 s on, ends the write.
    for (;;) {
      // The deadline is taken from the manual clock, so only the advance of 60 s below can end the
      // blocked write.
      last = (*s)->write(ctx, bytesOf(chunk), clock.monoNow() + std::chrono::seconds(60));
      total += last.bytes;
      if (last.err) break;
    }
  });
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(std::chrono::seconds(60));
  t.join();
  EXPECT_TRUE(isTimeout(last.err)) << last.err.message();
  EXPECT_NE(last.err.message().find("write tcp"), std::string::npos) << last.err.message();
  EXPECT_GT(total, 0u);
  // Some data fitted in the buffers before the write blocked, and less than 64 MiB shows the loop
  // ended by the deadline and not after unbounded writing.
  EXPECT_LT(total, 64u * chunk.size());
}

class NetTLS : public ::testing::Test {
 protected:
  emu::TestCA ca = emu::TestCA::create();
  // A CA of a different name, whose certificates do not chain to `ca`.
  emu::TestCA otherCA = emu::TestCA::create("Someone Else's CA");
};

TEST_F(NetTLS, VerifiesChainAndName) {
  struct Case {
    const char* name;
    std::vector<std::string> certNames;
    bool issuedByTrustedCA;
    std::string serverName;
    std::string wantError;  // empty: the dial succeeds
  };
  const std::vector<Case> cases = {
      {"right name", {"feed-tls.orvane.example"}, true, "feed-tls.orvane.example", ""},
      {"ip address entry", {"127.0.0.1"}, true, "127.0.0.1", ""},
      {"untrusted CA", {"feed-tls.orvane.example"}, false, "feed-tls.orvane.example",
       "tls: failed to verify certificate for feed-tls.orvane.example: self-signed certificate in certificate chain"},
      {"other name", {"other.orvane.example"}, true, "feed-tls.orvane.example",
       "tls: failed to verify certificate for feed-tls.orvane.example: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client always trusts only `ca`, so a certificate from otherCA fails the chain check.
    auto cert = (c.issuedByTrustedCA ? ca : otherCA).issue(c.certNames);
    TestStreamServer server({.behaviour = Behaviour::kEcho, .tls = cert});
    auto s = dialTLS(Context::background(), server.addr(), c.serverName, std::chrono::seconds(5),
                     roots(ca.caCertPem()));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().message().find(c.wantError), std::string::npos) << s.error().message();
      // Every dial error starts with the transport and the address dialed.
      EXPECT_TRUE(s.error().message().starts_with("dial tls " + server.addr())) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ((*s)->transport(), "tls");
    const std::string msg = "hello over tls";
    auto w = (*s)->write(Context::background(), bytesOf(msg));
    ASSERT_FALSE(w.err) << w.err.message();
    EXPECT_EQ(readN(**s, msg.size()), msg);
    EXPECT_FALSE((*s)->closeWrite());
    std::array<std::byte, 8> buf;
    auto r = (*s)->read(Context::background(), buf, steady_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(isEOF(r.err)) << r.err.message();
  }
}

TEST_F(NetTLS, RootsFromFileAndSystemRoots) {
  auto cert = ca.issue({"feed-tls.orvane.example"});
  TestStreamServer server({Behaviour::kEcho, cert});
  const auto dir = std::filesystem::path(::testing::TempDir()) / "net_tls_roots";
  const auto caFile = ca.writeFiles(dir);
  auto s = dialTLS(Context::background(), server.addr(), "feed-tls.orvane.example", std::chrono::seconds(5),
                   TLSOptions{"", caFile.string(), {}});
  EXPECT_TRUE(s.ok()) << s.error().message();
  // Replacing the result drops the first stream, closing its connection so the server can take the
  // next dial.
  s = Error::make("unused");  // the server takes one connection at a time
  // The system's roots do not include a CA made a moment ago.
  s = dialTLS(Context::background(), server.addr(), "feed-tls.orvane.example", std::chrono::seconds(5));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("failed to verify certificate"), std::string::npos) << s.error().message();
  std::filesystem::remove_all(dir);
}

// A link does not hold a copy of its trusted roots of its own: with roots the size of the system's
// bundle, each link's context held close to a megabyte parsed from them.
TEST_F(NetTLS, ALinkSharesTheRootsLoadedForTheOnesBefore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps no glibc heap figures";
#endif
  std::string pem = ca.caCertPem();
  // The bundle at this path is added when it can be read; without it the roots are only the test
  // CA and the test measures far less.
  if (auto bundle = readFileLimited("/etc/ssl/certs/ca-certificates.crt"); bundle.ok()) pem += *bundle;
  auto cert = ca.issue({"feed-tls.orvane.example"});
  TestStreamServer server({Behaviour::kEcho, cert});
  auto dial = [&] {
    return dialTLS(Context::background(), server.addr(), "feed-tls.orvane.example", std::chrono::seconds(5),
                   roots(pem));
  };
  auto first = dial();
  ASSERT_TRUE(first.ok()) << first.error().message();
  first = Error::make("closed");  // the server takes one connection at a time
  // Bytes in use by glibc's allocator, taken after the first dial has loaded the roots.
  const size_t before = mallinfo2().uordblks;
  auto s = dial();
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The second dial, with the same PEM, must add less than 256 KiB, well below a private parse of
  // a full bundle.
  EXPECT_LT(mallinfo2().uordblks, before + 256 * 1024);
}

TEST_F(NetTLS, HandshakeWithSilentServerIsCancelledAndTimesOut) {
  // Connections complete in the kernel, but nobody ever answers the client's hello.
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string addr = (*l)->addr();

  auto [ctx, cancel] = withCancel(Context::background());
  CancelLater later(cancel, milliseconds(100));
  auto start = steady_clock::now();
  // The handshake waits on a listener that never accepts, so only the cancel 100 ms on can end it.
  auto s = dialTLS(ctx, addr, "feed-tls.orvane.example", std::chrono::seconds(30), roots(ca.caCertPem()));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(isCanceled(s.error())) << s.error().message();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));

  ManualClock clock;
  Error err;
  std::thread t([&] {
    auto r = dialTLS(Context::background(clock), addr, "feed-tls.orvane.example", std::chrono::seconds(10),
                     roots(ca.caCertPem()));
    if (!r) err = r.error();
  });
  ASSERT_TRUE(clock.awaitPending(1));
  // The whole 10 s in one step; the handshake must end with a timeout, not hang.
  clock.advance(std::chrono::seconds(10));
  t.join();
  EXPECT_TRUE(isTimeout(err)) << err.message();
}

TEST(NetListener, AcceptCancelled) {
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Port 0 was replaced by an assigned ephemeral port.
  EXPECT_GT((*l)->port(), 0);
  auto [ctx, cancel] = withCancel(Context::background());
  CancelLater later(cancel, milliseconds(50));
  // No client ever connects, so only the cancel 50 ms on ends the accept.
  auto c = (*l)->accept(ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(isCanceled(c.error()));
}

}  // namespace
}  // namespace orvane
