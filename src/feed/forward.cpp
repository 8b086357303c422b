#include "feed/forward.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "feed/beast_check.h"
#include "feed/feed_errors.h"
#include "feed/feed_transport.h"
#include "util/format.h"
#include "util/log.h"
#include "util/signal.h"

namespace orvane {

TCPOptions keepAlive() { return TCPOptions{.keepAlive = kKeepAlivePeriod}; }

std::string identifierFrame(std::span<const std::uint8_t> id8) {
  std::string f{'\x1a', '\xe3'};
  for (std::uint8_t b : id8) {
    f.push_back(static_cast<char>(b));
    if (b == 0x1a) f.push_back(static_cast<char>(b));
  }
  return f;
}

IOResult CountWriter::write(const Context& ctx, std::span<const std::byte> data) {
  IOResult r = w_.write(ctx, data, ctx.clock().monoNow() + deadline_);
  if (st_ != nullptr && r.bytes > 0) st_->addFed(static_cast<std::int64_t>(r.bytes));
  return r;
}

Result<StreamPtr> dialLoop(const Context& stop, std::string_view label, std::string_view addr, Duration dialTimeout,
                           Duration retryDelay) {
  for (;;) {
    if (stop.done()) return stop.err();
    auto conn = dialTCP(stop, addr, dialTimeout, keepAlive());
    if (conn.ok()) {
      logf("{}: connected {}", label, addr);
      return conn;
    }
    if (stop.done()) return stop.err();
    logf("{}: dial {} failed: {} (retry {})", label, addr, conn.error(), formatDuration(retryDelay));
    if (!sleepCtx(stop, retryDelay)) return stop.err();
  }
}

namespace {

// The outcome of one copy between the decoder and the feed.
struct CopyResult {
  std::int64_t bytes = 0;
  Error err;             // empty when the decoder closed its side
  bool feedSide = false; // the feed connection failed (not the decoder's)
};

CopyResult copyLink(const Context& ctx, Stream& decoder, CountWriter& out, std::span<std::byte> buf,
                    const BeastSink& meter, const std::string& decoderName, Duration linger) {
  CopyResult res;
  BeastStreamCheck check;
  BatchReader reader(decoder, linger);
  for (;;) {
    IOResult r = reader.read(ctx, buf);
    if (r.bytes > 0) {
      auto chunk = buf.first(r.bytes);
      if (const auto v = check.feed(chunk); v != BeastStreamCheck::Verdict::kGood) {
        res.err = v == BeastStreamCheck::Verdict::kNoFrames
                      ? errorf("{} sends no Beast stream: no valid frame in its first {} KiB", decoderName,
                               kBeastCheckFirst / 1024)
                      : errorf("{} sends no Beast stream: most of its bytes are no valid frame", decoderName);
        return res;
      }
      if (meter.feed) meter.feed({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
      IOResult w = out.write(ctx, chunk);
      res.bytes += static_cast<std::int64_t>(w.bytes);
      if (w.err) {
        res.err = w.err;
        res.feedSide = true;
        return res;
      }
    }
    if (r.err) {
      if (!isEOF(r.err)) res.err = r.err;
      return res;
    }
  }
}

}  // namespace

Error runForward(const Context& stop, std::shared_ptr<Stats> stats, std::string_view decoderAddr,
                 std::string_view feedAddr, Duration dialTimeout, Duration retryDelay,
                 std::span<const std::uint8_t> receiverId, BeastSink meter, EmptyLinkFunc onEmptyLink,
                 const ForwardOptions& opts) {
  Clock& clock = stop.clock();
  FeedLink link(stats);  // set down when the forwarder ends, whatever the reason
  // One relay buffer for the forwarder's whole life: nothing is allocated per buffer or per cycle.
  // Left uninitialised: a quiet decoder's small reads touch only its first pages.
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize);
  const std::string idFrame = receiverId.size() == 8 ? identifierFrame(receiverId) : std::string();
  const std::string decoderName =
      opts.decoderName.empty() ? fmt::format("the decoder at {}", decoderAddr) : opts.decoderName;
  int emptyLinks = 0;
  int quickFailures = 0;  // consecutive links that the feed side broke within the quick-failure time

  for (;;) {
    auto decoder = dialLoop(stop, "decoder", decoderAddr, dialTimeout, retryDelay);
    if (!decoder.ok()) return decoder.error();

    const std::shared_ptr<FeedTransport> transport = opts.transport ? opts.transport : feedTransport();
    FeedDial fed = dialFeedLoopWith(stop, *transport, "orvane", std::string(feedAddr), dialTimeout, retryDelay);
    if (fed.err || !fed.conn) return fed.err ? fed.err : stop.err();  // the decoder connection closes as it goes
    StreamPtr feed = std::move(fed.conn);
    const std::string mode = fed.mode;
    // The signal as it was when the dial began: a switch during the dial moves this link at once.
    const Signal switched = fed.switched;
    const MonoTime upAt = clock.monoNow();
    link.set(true);

    // Both connections are used only under this cycle's context: the stop context ending, or the
    // transport switching mode, cancels it and so interrupts a read or write in progress.
    auto [cycle, cancelCycle] = withCancel(stop);
    ScopedCancel endCycle(cancelCycle);

    // A completed dial proves little: a server (or a middlebox) may accept and reset at once. The
    // link counts as good for its transport only once it has stayed up past the quick-failure time.
    Registration goodLink = clock.after(opts.quickFailure, [transport, mode] { transport->result(mode, true); });

    CountWriter out(*feed, stats.get(), opts.writeDeadline);
    CopyResult copied;
    bool copyRan = false;
    if (!idFrame.empty()) {
      IOResult w = out.write(cycle, std::as_bytes(std::span(idFrame)));
      if (w.err) {
        copied.err = w.err;
        copied.feedSide = true;
      }
    }
    if (!copied.err) {
      copyRan = true;
      Registration watcher = switched.onFire([cancel = cancelCycle] { cancel(); });
      if (meter.disrupted) meter.disrupted();
      copied = copyLink(cycle, **decoder, out, std::span(buf.get(), kRelayBufferSize), meter, decoderName,
                        opts.readLinger);
    }
    goodLink = Registration();
    if (switched.fired() && !stop.done()) copied.err = errorf("feed transport switched; moving the link");

    const bool lasted = clock.monoNow() - upAt >= opts.quickFailure;
    const bool quickFeedFailure = !stop.done() && !lasted && copied.feedSide;
    if (quickFeedFailure) transport->result(mode, false);
    if (lasted) {
      quickFailures = 0;
    } else if (quickFeedFailure) {
      ++quickFailures;
    }

    link.set(false);
    feed->close();
    (*decoder)->close();
    if (!stop.done()) {
      logf("link dropped after {} bytes ({}); reconnecting", copied.bytes, copied.err);
    } else if (rootContext().done()) {
      logf("link closed after {} bytes: the agent is stopping", copied.bytes);
    } else {
      logf("link closed after {} bytes: the forwarder is stopping", copied.bytes);
    }

    // A link that never got to relay (the identifier could not be written) says nothing about the
    // decoder, so it is not an empty link.
    if (copyRan && copied.bytes == 0 && !stop.done()) {
      ++emptyLinks;
      if (onEmptyLink) onEmptyLink(emptyLinks);
    } else if (copyRan) {
      emptyLinks = 0;
    }
    if (copied.err && !stop.done()) noteFeedError("orvane", copied.err, clock);

    if (stop.done()) return stop.err();
    if (!sleepCtx(stop, cyclePauseAfter(opts, quickFeedFailure ? quickFailures : 0))) return stop.err();
  }
}

Duration cyclePauseAfter(const ForwardOptions& opts, int quickFailures) {
  Duration pause = opts.cyclePause;
  for (int i = 1; i < quickFailures && pause < opts.maxCyclePause; ++i) pause *= 2;
  return std::min(pause, opts.maxCyclePause);
}

}  // namespace orvane
