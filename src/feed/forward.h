#pragma once
// The Beast forwarder: copies one decoder's Beast output, byte for byte, to the feed server, over
// one decoder connection and one feed connection that are both dialled again whenever either side
// drops. Each feed connection starts with the receiver's identifier frame; the signal meter sees
// every byte on its way; the bytes fed and the link state go into the feed statistics.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "feed/feed_transport.h"
#include "feed/stats.h"
#include "platform/net.h"
#include "util/context.h"
#include "util/error.h"

namespace orvane {

inline constexpr Duration kKeepAlivePeriod = 30s;
inline constexpr Duration kWriteDeadline = 60s;   // per write to the feed
inline constexpr Duration kCyclePause = 2s;       // between link cycles
inline constexpr Duration kQuickFailure = 20s;    // a feed link broken sooner counts against its transport
inline constexpr Duration kMaxCyclePause = 60s;   // the pause grows up to this after quick feed failures
inline constexpr size_t kRelayBufferSize = 128 * 1024;

// What watches the relayed bytes (the receiver's signal meter). Either part may be empty.
struct BeastSink {
  // A new link starts: the stream is not continuous with what came before.
  std::function<void()> disrupted;
  // Every byte read from the decoder, before it is written to the feed.
  std::function<void(std::span<const std::uint8_t>)> feed;
};

// Called with the number of consecutive links that carried nothing (1, 2, 3...).
using EmptyLinkFunc = std::function<void(int)>;

// Knobs with the production values as defaults; tests shorten them.
struct ForwardOptions {
  std::shared_ptr<FeedTransport> transport;  // the process-wide one (taken per cycle) when empty
  Duration writeDeadline = kWriteDeadline;
  Duration cyclePause = kCyclePause;
  Duration quickFailure = kQuickFailure;
  Duration maxCyclePause = kMaxCyclePause;
  // Names the decoder in messages (e.g. "the ADS-B decoder of receiver 1-1"); empty: its address.
  std::string decoderName{};
  // The decoder's output is read in batches this far apart when it trickles (BatchReader).
  Duration readLinger = kReadBatchLinger;
};

// The pause before the next link cycle: the normal one, doubled for each further consecutive link
// that the feed side broke quickly (a server that accepts and closes is not redialled every 2 s
// for ever), up to the longest.
Duration cyclePauseAfter(const ForwardOptions& opts, int quickFailures);

// Runs link cycles until `stop` ends and returns its error. A link whose decoder side shows no
// Beast stream (BeastStreamCheck) is dropped before the bytes that showed it are written, logged
// with the decoder's name, and tried again after the usual pause (or a dial loop's, which also only
// ends with `stop`). `receiverId` is sent as the identifier frame when it has 8 bytes. `stats`,
// `meter` and `onEmptyLink` may be empty.
Error runForward(const Context& stop, std::shared_ptr<Stats> stats, std::string_view decoderAddr,
                 std::string_view feedAddr, Duration dialTimeout, Duration retryDelay,
                 std::span<const std::uint8_t> receiverId, BeastSink meter, EmptyLinkFunc onEmptyLink,
                 const ForwardOptions& opts = {});

// Dials plain TCP (with keep-alive) until it succeeds or `stop` ends, logging each failure and
// waiting `retryDelay` in between.
Result<StreamPtr> dialLoop(const Context& stop, std::string_view label, std::string_view addr, Duration dialTimeout,
                           Duration retryDelay);

// The dial options that turn TCP keep-alive on with the forwarder's period. (Keep-alive is set
// when the socket is made, so it is an option of the dial rather than a call on the connection.)
TCPOptions keepAlive();

// The identifier frame: 0x1A 0xE3 and the 8 bytes, each 0x1A among them doubled.
std::string identifierFrame(std::span<const std::uint8_t> id8);

// Writes to a feed connection with a fresh deadline per write and counts what was written.
class CountWriter {
 public:
  CountWriter(Stream& w, Stats* st, Duration deadline = kWriteDeadline) : w_(w), st_(st), deadline_(deadline) {}
  IOResult write(const Context& ctx, std::span<const std::byte> data);

 private:
  Stream& w_;
  Stats* st_;
  Duration deadline_;
};

}  // namespace orvane
