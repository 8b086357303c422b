/*
 * Tests the loopback feed server and the beast stream helpers. FeedServer accepts TCP or TLS
 * connections, keeps each connection's bytes under its accept index, and can refuse, reset, close
 * or stop reading when asked. BeastSource plays pieces of a framed stream to each client that
 * connects. The small socket helpers dial the port, push data and drain replies, so every check
 * goes through the server's wait and query calls or the errno the client sees. Connection indexes
 * count from zero over the whole life of one server.
 */
#include "emu/feed_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "emu/beast_source.h"
#include "emu/test_ca.h"

namespace orvane::emu {
namespace {

// A blocking client socket with a 5 s receive time-out; -errno when the connect fails.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A negated errno lets a test assert the exact failure, as the refuse test does with
  // -ECONNREFUSED; a non-negative result is the descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  // The time-out bounds readToEnd, so a server that never closes fails the recv after 5 s instead
  // of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a send to a reset peer into an error instead of a SIGPIPE that would end
    // the test binary. Partial sends are finished by dropping the sent prefix and looping.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    // A failed ASSERT here only leaves sendAll; the calling test keeps going, and its later checks
    // report the short send.
    ASSERT_GT(n, 0) << strerror(errno);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until EOF or an error; the error (0 for EOF) goes to *err.
std::string readToEnd(int fd, int* err) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    *err = n == 0 ? 0 : errno;
    return out;
  }
}

TEST(FeedServerTest, RecordsEveryConnectionSeparatelyAndSeesTheClose) {
  FeedServer srv;
  int a = dial(srv.port()), b = dial(srv.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Waiting for both connections before sending makes sure a, which connected first, is recorded
  // as index 0 and b as index 1.
  ASSERT_TRUE(srv.waitForConnections(2));
  sendAll(a, "first ");
  sendAll(a, "second");
  sendAll(b, std::string(100000, 'x'));
  // The two sends on a join into one record of 6 + 6 = 12 bytes, and with b's 100000 the total is
  // 100012.
  ASSERT_TRUE(srv.waitForBytes(0, 12));
  ASSERT_TRUE(srv.waitForBytes(1, 100000));
  EXPECT_EQ(srv.received(0), "first second");
  EXPECT_EQ(srv.totalReceived(), 100012u);
  EXPECT_FALSE(srv.ended(0));
  ::close(a);
  // Closing a ends only record 0; b's record stays open until b closes.
  EXPECT_TRUE(srv.waitForEnded(0));
  EXPECT_FALSE(srv.ended(1));
  ::close(b);
  // An index that never had a connection reads as an empty string instead of failing.
  EXPECT_EQ(srv.received(7), "");
}

TEST(FeedServerTest, RefusesWhileToldAndAcceptsAgainOnTheSamePort) {
  FeedServer srv;
  const uint16_t port = srv.port();
  // refuse and accept switch listening off and on without moving the port, so a client that kept
  // the old port number can connect again.
  srv.refuse();
  EXPECT_EQ(dial(port), -ECONNREFUSED);
  srv.accept();
  EXPECT_EQ(srv.port(), port);
  int fd = dial(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(srv.waitForConnections(1));
  ::close(fd);
}

// A reset after n bytes keeps what the server had read up to its cut and nothing of the same read
// past it; inside a frame, the cut goes two bytes into the first frame that starts at or after n.
// The second frame's body holds an escaped 0x1a followed by "1": the second byte of that pair is
// no frame start.
TEST(FeedServerTest, AResetKeepsNothingPastItsCutAndCanCutInsideAFrame) {
  // first is 2 + 6 + 1 + 1 + 6 = 16 bytes, so second starts at offset 16; second is 17 bytes, so
  // third starts at 33.
  const std::string first = std::string("\x1a" "2") + std::string(6, '\x01') + "\x20" + "\x8d" + std::string(6, '\x02');
  const std::string second = std::string("\x1a" "2") + std::string(6, '\x03') + "\x1a\x1a" "1" + std::string(6, '\x04');
  const std::string third = std::string("\x1a" "1") + std::string(9, '\x05');
  const std::string stream = first + second + third;
  struct Case {
    const char* name;
    size_t n;
    bool insideAFrame;
    std::string kept;
  } cases[] = {
      {"at n bytes", 5, false, stream.substr(0, 5)},
      {"inside the frame that starts at n", first.size(), true, stream.substr(0, first.size() + 2)},
      {"past an escaped 0x1a to the next frame", first.size() + 1, true,
       stream.substr(0, first.size() + second.size() + 2)},
  };
  // Traced: n = 5 outside a frame keeps bytes [0, 5). n = 16 finds the frame starting at 16 and
  // keeps 18 bytes. n = 17 passes the escaped pair at offsets 24–25 and lands on third at 33,
  // keeping 35 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps the connection at index 0.
    FeedServer srv;
    srv.resetAfter(c.n, c.insideAFrame);
    int fd = dial(srv.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, stream);
    ASSERT_TRUE(srv.waitForEnded(0));
    int err = -1;
    readToEnd(fd, &err);
    // The client sees ECONNRESET rather than EOF, so the cut is an abortive close. The read starts
    // only after the server has recorded the end.
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(srv.received(0), c.kept);
    ::close(fd);
  }
}

TEST(FeedServerTest, ResetsAfterNBytesAndClosesOrResetsOnRequest) {
  FeedServer srv;
  srv.resetAfter(5);
  int fd = dial(srv.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "0123456789");
  ASSERT_TRUE(srv.waitForEnded(0));
  int err = -1;
  readToEnd(fd, &err);
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_GE(srv.received(0).size(), 5u);
  ::close(fd);

  // nullopt clears the reset rule for new connections. The reset connection still counts as index
  // 0, so c and r bring the count to 3.
  srv.resetAfter(std::nullopt);
  int c = dial(srv.port()), r = dial(srv.port());
  ASSERT_TRUE(srv.waitForConnections(3));
  // closeAll ends c with an orderly close, read as EOF; r is closed without being read.
  srv.closeAll();
  readToEnd(c, &err);
  EXPECT_EQ(err, 0);  // orderly close: EOF
  ::close(c);
  ::close(r);

  int r2 = dial(srv.port());
  // r2 is the fourth connection, so its bytes are recorded under index 3.
  ASSERT_TRUE(srv.waitForConnections(4));
  sendAll(r2, "abc");
  ASSERT_TRUE(srv.waitForBytes(3, 3));
  // Unlike closeAll, resetAll makes the client's pending read fail with ECONNRESET.
  srv.resetAll();
  readToEnd(r2, &err);
  EXPECT_EQ(err, ECONNRESET);
  ::close(r2);
}

TEST(FeedServerTest, StalledReadingPushesBackOnTheSender) {
  // A 4096-byte receive buffer lets the kernel queues fill after little data while reading is
  // stalled.
  FeedServer srv(FeedServer::Options{.tls = std::nullopt, .rcvbuf = 4096});
  srv.stallReading(true);
  int fd = dial(srv.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(srv.waitForConnections(1));
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'z');
  size_t sent = 0;
  // The client socket is non-blocking, so the loop ends on EAGAIN once the queues are full. The
  // iteration cap and the 64 MiB bound catch a server that drains despite the stall.
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(sent, 64u << 20) << "the sender never filled up";
  EXPECT_EQ(srv.totalReceived(), 0u);
  srv.stallReading(false);
  // Once reading resumes, every byte the kernel accepted must reach record 0.
  EXPECT_TRUE(srv.waitForBytes(0, sent));
  ::close(fd);
}

TEST(FeedServerTest, ServesTlsWithACertificateFromTheTestCA) {
  const TestCA ca = TestCA::create();
  FeedServer srv(FeedServer::Options{.tls = ca.issue({"feed.orvane.example", "127.0.0.1"}), .rcvbuf = 0});
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ca.trustIn(ctx.get());
  // With SSL_VERIFY_PEER, SSL_connect fails unless the server's chain leads to the test CA trusted
  // in ctx.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int fd = dial(srv.port());
  ASSERT_GE(fd, 0);
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  static char sni[] = "feed.orvane.example";
  // SSL_CTRL_SET_TLSEXT_HOSTNAME sends the name as SNI; SSL_set1_host separately makes
  // verification check that the certificate matches it.
  SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, sni);
  SSL_set1_host(ssl.get(), "feed.orvane.example");
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  // receiverId takes exactly 8 id bytes (7 throws below). The frame is written through TLS and
  // must be recorded by the server as the same plain bytes.
  const std::string msg = beast::receiverId("\x1a\x02\x03\x04\x05\x06\x07\x08");
  ASSERT_EQ(SSL_write(ssl.get(), msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
  ASSERT_TRUE(srv.waitForBytes(0, msg.size()));
  EXPECT_EQ(srv.received(0), msg);
  srv.closeAll();
  char buf[16];
  // After closeAll the TLS read returns 0 or an error, never data.
  EXPECT_LE(SSL_read(ssl.get(), buf, sizeof buf), 0);
  ::close(fd);
}

TEST(BeastFramesTest, Framing) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"escape doubles 0x1A only", beast::escape("a\x1a\x1a" "b"s), "a\x1a\x1a\x1a\x1a" "b"s},
      {"mode A/C", beast::modeAC(0x010203040506, 0x7f, "\x12\x34"),
       "\x1a" "1\x01\x02\x03\x04\x05\x06\x7f\x12\x34"s},
      {"escaped timestamp, signal and message", beast::modeSShort(0x1a0000000001, 0x1a, "\x1a\0\0\0\0\0\x01"s),
       "\x1a" "2\x1a\x1a\0\0\0\0\x01\x1a\x1a\x1a\x1a\0\0\0\0\0\x01"s},
      {"receiver id", beast::receiverId("\x1a" "bcdefgh"s), "\x1a\xe3\x1a\x1a" "bcdefgh"s},
  };
  // escape doubles each 0x1a, so two become four. In the short Mode S case the timestamp
  // 0x1a0000000001 is written as six bytes, 1a 00 00 00 00 01, and its leading 0x1a is doubled.
  // The signal byte and the message's first byte are doubled too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // With timestamp 1, signal 2 and fourteen 0x01 bytes nothing needs escaping, so the frame is 2 +
  // 6 + 1 + 14 = 23 bytes.
  EXPECT_EQ(beast::modeSLong(1, 2, std::string(14, '\x01')).size(), 2u + 6 + 1 + 14);
  EXPECT_THROW(beast::modeSShort(1, 2, "short"), std::invalid_argument);
  EXPECT_THROW(beast::receiverId("1234567"), std::invalid_argument);

  const std::string s = beast::sampleStream(200);
  std::string joined;
  for (const auto& p : beast::cutRandomly(s, 9)) joined += p;
  EXPECT_EQ(joined, s);
  // cutAt drops offset 0 and the repeated 2 rather than making empty pieces, and 99 past the end
  // adds nothing. The cuts at 2 and 5 give ab, cde, f.
  EXPECT_EQ(beast::cutAt("abcdef", {0, 2, 2, 5, 99}), (std::vector<std::string>{"ab", "cde", "f"}));
}

TEST(BeastSourceTest, PlaysTheWholeStreamToEveryClient) {
  const std::string s = beast::sampleStream(500);
  // closeAfter ends each client with an orderly close after the last piece, so each reader sees
  // EOF; bytesSent counts both full streams.
  BeastSource src({.pieces = beast::cutRandomly(s, 300), .gap = {}, .repeat = false, .closeAfter = true, .sndbuf = 0});
  for (int i = 0; i < 2; ++i) {
    int fd = dial(src.port());
    ASSERT_GE(fd, 0);
    int err = -1;
    EXPECT_EQ(readToEnd(fd, &err), s);
    EXPECT_EQ(err, 0);
    ::close(fd);
  }
  EXPECT_EQ(src.clients(), 2u);
  EXPECT_EQ(src.bytesSent(), 2 * s.size());
}

TEST(BeastSourceTest, HoldsClientsOpenUntilToldAndRepeats) {
  // repeat without closeAfter cycles ab, cd with a 1 ms gap and never closes by itself.
  BeastSource src({.pieces = {"ab", "cd"}, .gap = std::chrono::milliseconds(1), .repeat = true, .closeAfter = false,
                   .sndbuf = 0});
  int fd = dial(src.port());
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[64];
  // Reads loop because the pieces arrive in separate sends; only the first 10 bytes are compared.
  while (got.size() < 10) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.substr(0, 10), "abcdabcdab");
  src.closeClients();
  // Waiting for no open clients before reading keeps the EOF check from racing closeClients.
  EXPECT_TRUE(src.waitForNoOpenClients());
  int err = -1;
  readToEnd(fd, &err);
  EXPECT_EQ(err, 0);
  ::close(fd);
}

}  // namespace
}  // namespace orvane::emu
