#pragma once
// Network streams: plain TCP and TLS connections, and a TCP listener for local ports.
//
// Every blocking step (name lookup, connect, TLS handshake, read, write, accept) waits on the
// connection, the context's end and the deadline together, so cancelling the context interrupts
// it at once. Deadlines are instants on the context's clock. Only the owner of a stream closes it;
// to stop a read or write running on another thread, cancel the context it was given.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

// The outcome of one read or write: the bytes moved and the error that ended the call, if any.
struct IOResult {
  size_t bytes = 0;
  Error err;
};

// The orderly end of the peer's data ("EOF").
Error errEOF();
bool isEOF(const Error& err);
// A per-call deadline that passed ("i/o timeout"); anywhere in the chain.
bool isTimeout(const Error& err);

class Stream {
 public:
  virtual ~Stream() = default;  // closes the stream when still open

  // Reads up to buf.size() bytes. Returns at least one byte and no error, or no byte and an error:
  // errEOF() when the peer finished sending, the context's error when it ended, an "i/o timeout"
  // when `deadline` (on ctx.clock()) passed first. Never 0 bytes without an error (for a non-empty
  // buffer).
  virtual IOResult read(const Context& ctx, std::span<std::byte> buf,
                        std::optional<MonoTime> deadline = std::nullopt) = 0;

  // Writes all of data unless an error comes first; the result holds the bytes written before it.
  virtual IOResult write(const Context& ctx, std::span<const std::byte> data,
                         std::optional<MonoTime> deadline = std::nullopt) = 0;

  // Tells the peer that no more data follows (TCP: half-close; TLS: close-notify and half-close).
  virtual Error closeWrite() = 0;
  // Releases the connection; later calls fail. Calling it again does nothing.
  virtual void close() = 0;

  // Waits `d` in real time, or less when the context ends first; false when it has ended. Reads in
  // batches wait with it (BatchReader).
  virtual bool linger(const Context& ctx, Duration d) {
    std::this_thread::sleep_for(d);
    return !ctx.done();
  }

  // "tcp" or "tls".
  virtual std::string_view transport() const = 0;
  // The peer's address as "host:port" ("[v6]:port" for IPv6), numeric.
  virtual const std::string& remoteAddr() const = 0;
  // The local end, numeric.
  virtual const std::string& localAddr() const = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// How long a batched reader lets a trickle gather: the Beast feed tolerates tens of milliseconds,
// the message counters of the SBS port a quarter of a second. A decoder's output is then read some
// tens of times (or four times) a second rather than once per message.
inline constexpr Duration kReadBatchLinger = 50ms;
inline constexpr Duration kCountBatchLinger = 250ms;

// Reads a stream in batches: after a read that found the stream empty (it returned less than asked),
// the next read first lingers (Stream::linger), so what arrives meanwhile comes in one read. A busy
// stream, whose reads fill the buffer, is read at once. The linger is in real time whatever the
// context's clock: it only lets bytes gather on the wire. Zero linger: plain reads.
class BatchReader {
 public:
  BatchReader(Stream& s, Duration linger) : s_(s), linger_(linger) {}
  IOResult read(const Context& ctx, std::span<std::byte> buf) {
    if (drained_ && linger_ > Duration::zero() && !s_.linger(ctx, linger_)) return {0, ctx.err()};
    IOResult r = s_.read(ctx, buf);
    drained_ = r.bytes < buf.size();
    return r;
  }

 private:
  Stream& s_;
  Duration linger_;
  bool drained_ = false;
};

struct TCPOptions {
  // TCP keep-alive: idle time before the first probe and the interval between probes; zero leaves
  // keep-alive off.
  Duration keepAlive{0};
};

// Dials "host:port" over TCP within `timeout` (zero: no limit beyond the context's). A host name is
// looked up first; every address it has is tried in turn within the same time.
Result<StreamPtr> dialTCP(const Context& ctx, std::string_view addr, Duration timeout, TCPOptions opts = {});

struct TLSOptions {
  // Trusted roots as PEM text and/or a PEM file; both empty means the system's trusted roots.
  std::string rootCAsPem;
  std::string rootCAsFile;
  TCPOptions tcp;
};

// Dials "host:port" over TCP and makes a TLS connection (TLS 1.2 at least) that sends serverName
// as SNI and verifies the certificate chain and that the certificate names serverName. Connect and
// handshake share `timeout`. A verification failure is a dial error that says why.
Result<StreamPtr> dialTLS(const Context& ctx, std::string_view addr, std::string_view serverName, Duration timeout,
                          const TLSOptions& opts = {});

// The server side of TLS on an accepted connection (local servers and test servers). The key and
// certificate chain (leaf first) are PEM texts.
struct TLSServerOptions {
  std::string certChainPem;
  std::string keyPem;
};
Result<StreamPtr> acceptTLS(const Context& ctx, StreamPtr conn, const TLSServerOptions& opts, Duration timeout);

class Listener {
 public:
  virtual ~Listener() = default;  // closes the listener
  // Waits for the next connection, or for the context to end.
  virtual Result<StreamPtr> accept(const Context& ctx) = 0;
  // The bound address, numeric, with the real port when 0 was asked for.
  virtual const std::string& addr() const = 0;
  virtual uint16_t port() const = 0;
  virtual void close() = 0;
};
using ListenerPtr = std::unique_ptr<Listener>;

// Listens on "host:port" (numeric host or "localhost"; port 0 picks a free one). `backlog` is the
// accept queue's length.
Result<ListenerPtr> listenTCP(std::string_view addr, int backlog = 128);

// A UDP socket: bound to a local address (listenUDP), or connected to one peer (dialUDP).
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;  // closes the socket
  // Receives one datagram (cut to buf.size()); the bytes may be 0 for an empty datagram. Errors as
  // for Stream::read: the context's error, "i/o timeout" when `deadline` passed first.
  virtual IOResult receive(const Context& ctx, std::span<std::byte> buf,
                           std::optional<MonoTime> deadline = std::nullopt) = 0;
  // Sends data as one datagram to the connected peer.
  virtual IOResult send(const Context& ctx, std::span<const std::byte> data) = 0;
  virtual void close() = 0;
  // The bound address, numeric, with the real port.
  virtual const std::string& localAddr() const = 0;
  virtual uint16_t localPort() const = 0;
};
using DatagramPtr = std::unique_ptr<DatagramSocket>;

// Binds a UDP socket to "host:port" (numeric host or "localhost"; port 0 picks a free one).
Result<DatagramPtr> listenUDP(std::string_view addr);
// A UDP socket connected to "host:port" (a host name is looked up within `timeout`).
Result<DatagramPtr> dialUDP(const Context& ctx, std::string_view addr, Duration timeout);

}  // namespace orvane
