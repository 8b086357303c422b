#pragma once
// A stand-in for a decoder's Beast output port: a loopback TCP server that plays a given byte
// stream to every client that connects, plus helpers that build Beast frames.
//
// Beast framing: 0x1A, a type byte, then the body with every 0x1A doubled. Message bodies are a
// 6-byte timestamp (12 MHz ticks, big-endian), a 1-byte signal level and the message: 2 bytes for
// Mode A/C ('1'), 7 for Mode S short ('2'), 14 for Mode S long ('3'); type '4' carries status data.
// The receiver-identifier frame is 0x1A 0xE3 and the 8 identifier bytes, escaped the same way.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/thread.h"

namespace orvane::emu {

namespace beast {

// Doubles every 0x1A.
std::string escape(std::string_view raw);
// 0x1A, type, then escape(timestamp (6 bytes) + signal + payload).
std::string frame(char type, uint64_t timestamp, uint8_t signal, std::string_view payload);
// The message must have the type's length (2, 7 or 14 bytes); throws std::invalid_argument otherwise.
std::string modeAC(uint64_t timestamp, uint8_t signal, std::string_view msg2);
std::string modeSShort(uint64_t timestamp, uint8_t signal, std::string_view msg7);
std::string modeSLong(uint64_t timestamp, uint8_t signal, std::string_view msg14);
std::string status(uint64_t timestamp, uint8_t signal, std::string_view data);
// 0x1A 0xE3 + escape(id); the identifier must have 8 bytes.
std::string receiverId(std::string_view id8);

// A deterministic mix of all frame types, `frames` long, with 0x1A bytes placed in timestamps,
// signal levels and messages so that escaping is exercised.
std::string sampleStream(size_t frames, uint32_t seed = 1);

// The stream cut at the given offsets (sorted, within the stream) into consecutive pieces.
std::vector<std::string> cutAt(std::string_view stream, const std::vector<size_t>& offsets);
// The stream cut into pieces of pseudo-random length 1..maxPiece.
std::vector<std::string> cutRandomly(std::string_view stream, size_t maxPiece, uint32_t seed = 1);

}  // namespace beast

class BeastSource {
 public:
  struct Options {
    // What each client gets: one send() per piece (a partial send is continued before the next).
    std::vector<std::string> pieces;
    // Real-time pause between pieces, so that the cuts reach the reader as separate reads.
    std::chrono::milliseconds gap{0};
    // Play the pieces again and again (a decoder that never runs dry).
    bool repeat = false;
    // Close the client once the pieces are played; otherwise hold it open until the client closes,
    // closeClients() or destruction.
    bool closeAfter = false;
    // Send buffer of client sockets (0: the system's).
    int sndbuf = 0;
  };

  explicit BeastSource(Options opts);
  ~BeastSource();
  BeastSource(const BeastSource&) = delete;
  BeastSource& operator=(const BeastSource&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;

  // Clients accepted so far.
  size_t clients() const;
  // Clients connected now.
  size_t openClients() const;
  // Bytes handed to the kernel for all clients together.
  size_t bytesSent() const;
  bool waitForClients(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until no client is connected.
  bool waitForNoOpenClients(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Closes every connected client (the decoder dropping its side).
  void closeClients();

 private:
  struct Client;
  void loop(const Context& ctx);
  void wake() const;

  Options opts_;
  uint16_t port_ = 0;
  int listenFd_ = -1;  // used by the loop only after construction
  int wakeFd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t clients_ = 0, open_ = 0, sent_ = 0;
  int closeGen_ = 0;

  Thread thread_;  // last
};

}  // namespace orvane::emu
