#pragma once
// A local feed server for tests: listens on loopback over plain TCP or TLS, records every byte of
// every connection, and misbehaves on request (refuses connections, resets a connection after a
// number of bytes, stops reading so the sender's buffers fill, closes connections).
//
// Written on raw sockets and OpenSSL, independently of the agent's network layer, so that a fault
// there is not mirrored here. One thread serves the listener and every connection; it is joined on
// destruction.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/test_ca.h"
#include "util/thread.h"

namespace orvane::emu {

// A listening TCP socket on 127.0.0.1 or another loopback address (port 0: a free one),
// non-blocking and close-on-exec. `rcvbuf` > 0 sets the receive buffer that accepted sockets
// inherit. Throws std::system_error.
int listenLoopback(uint16_t port, int rcvbuf = 0, const std::string& address = "127.0.0.1");
// The port a socket is bound to.
uint16_t boundPort(int fd);

class FeedServer {
 public:
  struct Options {
    // Serve TLS with this certificate; plain TCP when absent.
    std::optional<ServerCert> tls;
    // Receive buffer of accepted connections (0: the system's); small values make a stalled
    // server push back on the sender sooner.
    int rcvbuf = 0;
    // Where to listen (a loopback address; port 0: a free one).
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;
  };

  FeedServer();
  explicit FeedServer(Options opts);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  uint16_t port() const { return port_; }
  // "<bind address>:<port>".
  std::string address() const;

  // Connections accepted so far, in accept order (TLS: including failed handshakes).
  size_t connections() const;
  // Everything received on connection i (in accept order); empty for an unknown i.
  std::string received(size_t i) const;
  // Bytes received on all connections together.
  size_t totalReceived() const;
  // Whether connection i has ended (the peer closed it, or this server closed or reset it).
  bool ended(size_t i) const;
  // The size of received(i), without copying it.
  size_t receivedSize(size_t i) const;
  // When connection i was accepted and when it ended (nullopt while it is open); nullopt for an
  // unknown i.
  struct Lifetime {
    std::chrono::steady_clock::time_point accepted;
    std::optional<std::chrono::steady_clock::time_point> ended;
  };
  std::optional<Lifetime> lifetime(size_t i) const;

  // Real-time waits; false when the limit passed first.
  bool waitForConnections(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForBytes(size_t i, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForEnded(size_t i, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The first connection, in accept order from the from-th on, whose bytes start with `prefix`;
  // nullopt when none does before the limit.
  std::optional<size_t> waitForStart(std::string_view prefix, size_t from = 0,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Closes the listener, so new connections are refused; accept() opens it again on the same port.
  void refuse();
  void accept();
  // Each connection, present and future, is reset (closed with SO_LINGER 0) once it has received n
  // bytes (0: at once after accepting); nullopt turns it off. What it keeps of the connection ends
  // there: bytes of the same read past the cut are dropped, as a server that died at that point
  // never saw them. With `insideAFrame` the cut moves on to two bytes into the first Beast frame
  // that starts at or after byte n, so the recorded stream ends in the middle of a frame.
  void resetAfter(std::optional<size_t> n, bool insideAFrame = false);
  // Stops (true) or resumes (false) reading from every connection.
  void stallReading(bool stall);
  // Closes every open connection in an orderly way (TLS: close-notify first).
  void closeAll();
  // Resets every open connection.
  void resetAll();

 private:
  struct Conn;
  void loop(const Context& ctx);
  void wake() const;
  void acceptOne();
  void service(Conn& c);
  void finish(Conn& c, bool reset);

  Options opts_;
  SslCtxPtr sslCtx_;
  uint16_t port_ = 0;
  int wakeFd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;  // guarded by mu_; fds are touched only by the loop
  int listenFd_ = -1;                         // owned by the loop once it runs
  bool wantListening_ = true;
  struct ResetPoint {
    size_t bytes = 0;
    bool insideAFrame = false;
  };
  std::optional<ResetPoint> resetAfter_;
  bool stall_ = false;
  int closeAllGen_ = 0, resetAllGen_ = 0;

  Thread thread_;  // last: stops before the rest goes away
};

// The VDL2 feed endpoint: a UDP socket on 127.0.0.1 (port 0: a free one) that keeps every datagram
// it receives, in order, with its bytes as they came. Raw sockets too; one thread, joined on
// destruction.
class VDL2FeedServer {
 public:
  explicit VDL2FeedServer(uint16_t port = 0);
  ~VDL2FeedServer();
  VDL2FeedServer(const VDL2FeedServer&) = delete;
  VDL2FeedServer& operator=(const VDL2FeedServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::vector<std::string> datagrams() const;
  // Real-time wait until n datagrams have come; false when the limit passed first.
  bool waitForDatagrams(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void loop(const Context& ctx);

  int fd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> datagrams_;
  Thread thread_;  // last
};

}  // namespace orvane::emu
