// The forwarder over real loopback sockets: a local Beast source stands in for the decoder and a
// local feed server records what arrives.

#include "feed/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/switches.h"
#include "emu/beast_source.h"
#include "emu/feed_server.h"
#include "emu/test_ca.h"
#include "emu/tls_test_server.h"
#include "feed/beast_check.h"
#include "feed/feed_errors.h"
#include "feed/feed_transport.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"
#include "emu/wait.h"

namespace orvane {
namespace {

using emu::BeastSource;
using emu::FeedServer;
using namespace std::string_literals;
using std::chrono::milliseconds;

using emu::eventually;

size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The TCP sockets of this process that are connected to one of `ports`: the client ends of links,
// not the servers' listening or accepted sockets (whose local port is the server's).
size_t socketsConnectedTo(const std::set<uint16_t>& ports) {
  std::map<std::string, uint16_t> remotePortOf;  // socket inode -> its peer's port
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      remotePortOf[inode] = static_cast<uint16_t>(std::stoul(remote.substr(colon + 1), nullptr, 16));
    }
  }
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    auto it = remotePortOf.find(target.substr(8, target.size() - 9));
    if (it != remotePortOf.end() && ports.count(it->second) != 0) ++n;
  }
  return n;
}

struct Resources {
  size_t fds, threads;
  bool operator==(const Resources&) const = default;
};
Resources resources() { return {countEntries("/proc/self/fd"), countEntries("/proc/self/task")}; }
void PrintTo(const Resources& r, std::ostream* os) { *os << r.fds << " fds, " << r.threads << " threads"; }

// A thread that has been joined can still be listed in /proc/self/task for a moment (the kernel
// wakes the joiner before it has done away with the thread): counts are taken once they stay put.
Resources settledResources() {
  Resources r = resources();
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(10ms);
    const Resources now = resources();
    if (now == r) break;
    r = now;
  }
  return r;
}

// What is left once the threads that were joined are gone, compared with `before`.
void expectNothingLeftBehind(const Resources& before) {
  Resources now{};
  EXPECT_TRUE(eventually([&] { return (now = resources()) == before; }, 5s))
      << testing::PrintToString(now) << " left, " << testing::PrintToString(before) << " before";
}

// Starts the process-wide helpers that live for the whole run (the system clock's timer thread), so
// that they do not count as left behind.
void warmUp() {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  Registration r = systemClock().after(1ms, [&] {
    std::lock_guard lk(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait_for(lk, 5s, [&] { return ran; });
}

// A forwarder on a thread of its own, with its result.
class Running {
 public:
  Running(const Context& parent, std::function<Error(const Context&)> fn) {
    thread_ = Thread("forward-test", parent, [this, fn = std::move(fn)](const Context& ctx) {
      Error e = fn(ctx);
      {
        std::lock_guard lk(mu_);
        err_ = e;
        done_ = true;
      }
      cv_.notify_all();
    });
  }
  ~Running() { thread_.stop(); }
  void cancel() { thread_.cancel(); }
  bool waitDone(milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return done_; });
  }
  Error err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  void join() { thread_.join(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  Thread thread_;  // last
};

// Collects what the forwarder shows the meter.
struct MeterLog {
  std::mutex mu;
  std::string bytes;
  int disruptions = 0;
  BeastSink sink() {
    return BeastSink{
        .disrupted =
            [this] {
              std::lock_guard lk(mu);
              ++disruptions;
            },
        .feed =
            [this](std::span<const std::uint8_t> s) {
              std::lock_guard lk(mu);
              bytes.append(reinterpret_cast<const char*>(s.data()), s.size());
            },
    };
  }
  std::string seen() {
    std::lock_guard lk(mu);
    return bytes;
  }
  int disrupted() {
    std::lock_guard lk(mu);
    return disruptions;
  }
};

std::span<const std::uint8_t> idSpan(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kId = "\x01\x1a\x02\x03\x1a\x1a\x04\x05"s;

// Short pauses, so reconnects take milliseconds; the production values are tested where they matter.
ForwardOptions fastOptions(std::shared_ptr<FeedTransport> t) {
  return ForwardOptions{.transport = std::move(t), .writeDeadline = 5s, .cyclePause = 5ms, .quickFailure = 20s};
}

TEST(ForwardTest, IdentifierFrameDoublesEscapeBytes) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"ABCDEFGH", "\x1a\xe3" "ABCDEFGH"s},
      {kId, "\x1a\xe3\x01\x1a\x1a\x02\x03\x1a\x1a\x1a\x1a\x04\x05"s},
      {std::string(8, '\x1a'), "\x1a\xe3"s + std::string(16, '\x1a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identifierFrame(idSpan(c.id)), c.want);
    EXPECT_EQ(identifierFrame(idSpan(c.id)), emu::beast::receiverId(c.id));
  }
}

TEST(ForwardTest, RelaysTheStreamUnchangedAfterTheIdentifier) {
  const std::string stream = emu::beast::sampleStream(2000, 7);
  struct Case {
    const char* name;
    std::string id;
    std::string prefix;
  } cases[] = {
      {"identifier with escape bytes", kId, emu::beast::receiverId(kId)},
      {"no identifier", "", ""},
      {"identifier of the wrong length is not sent", "1234567", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedServer feed;
    BeastSource dec({.pieces = emu::beast::cutRandomly(stream, 900, 3), .gap = 1ms, .repeat = false,
                     .closeAfter = false, .sndbuf = 0});
    auto stats = std::make_shared<Stats>();
    MeterLog meter;
    auto [ctx, cancel] = withCancel(Context::background());
    auto transport = newFeedTransport("");
    Running fwd(ctx, [&](const Context& c2) {
      return runForward(c2, stats, dec.address(), feed.address(), 2s, 20ms, idSpan(c.id), meter.sink(), nullptr,
                        fastOptions(transport));
    });
    const std::string want = c.prefix + stream;
    ASSERT_TRUE(feed.waitForBytes(0, want.size()));
    EXPECT_TRUE(feed.received(0) == want) << "the feed got something else than the identifier and the stream";
    EXPECT_TRUE(meter.seen() == stream);
    EXPECT_EQ(meter.disrupted(), 1);
    // Counted once the write returns, which can be just after the server has the bytes.
    EXPECT_TRUE(eventually([&] { return stats->bytesFed.load() == static_cast<std::int64_t>(want.size()); }))
        << stats->bytesFed.load();
    EXPECT_EQ(stats->connected.load(), 1);
    EXPECT_TRUE(stats->changed.tryReceive().has_value());

    cancel();
    ASSERT_TRUE(fwd.waitDone(1s));
    EXPECT_TRUE(isCanceled(fwd.err()));
    EXPECT_EQ(stats->connected.load(), 0);
    EXPECT_EQ(feed.connections(), 1u);
    EXPECT_TRUE(feed.waitForEnded(0));
  }
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(BeastCheck, TellsABeastStreamFromOtherBytes) {
  const std::string good = emu::beast::sampleStream(60000, 3);  // over a MiB of frames
  std::string text;
  while (text.size() < 200 * 1024) text += "sample rate 2.4 MHz, gain 49.6 dB\n";
  using V = BeastStreamCheck::Verdict;
  struct Case {
    const char* name;
    std::string stream;
    V want;
    std::int64_t decidedBy;  // at most this many bytes read when the verdict is not kGood
  } cases[] = {
      {"a decoder's Beast stream", good, V::kGood, 0},
      {"random bytes", randomBytes(1 << 20, 7), V::kNoFrames, kBeastCheckFirst},
      {"text", text, V::kNoFrames, kBeastCheckFirst},
      {"one frame, then random bytes", good.substr(0, 30) + randomBytes(1 << 20, 8), V::kStray, kBeastCheckFirst},
      {"a good start, then random bytes", good.substr(0, 300 * 1024) + randomBytes(1 << 20, 9), V::kStray,
       kBeastCheckFirst + 3 * kBeastCheckBlock},
      {"one bad block among good ones", good.substr(0, 300 * 1024) + randomBytes(kBeastCheckBlock, 10) + good,
       V::kGood, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeastStreamCheck check;
    // In relay-sized reads, as the forwarder feeds it.
    for (size_t at = 0; at < c.stream.size() && check.verdict() == V::kGood; at += kRelayBufferSize) {
      (void)check.feed(bytesOf(c.stream.substr(at, kRelayBufferSize)));
    }
    EXPECT_EQ(check.verdict(), c.want);
    if (c.want != V::kGood) {
      EXPECT_LE(check.bytes(), c.decidedBy);
    } else {
      EXPECT_GT(check.frames(), 1000);
    }
    // Frames and escapes cut anywhere by the reads: the same frames, the same verdict after the
    // same bytes.
    for (const size_t piece : {size_t{1}, size_t{5}, size_t{23}}) {
      SCOPED_TRACE(piece);
      BeastStreamCheck cut;
      const size_t upTo = std::min(c.stream.size(), static_cast<size_t>(check.bytes()));
      for (size_t at = 0; at < upTo && cut.verdict() == V::kGood; at += piece) {
        (void)cut.feed(bytesOf(c.stream.substr(at, std::min(piece, upTo - at))));
      }
      EXPECT_EQ(cut.verdict(), c.want);
      EXPECT_EQ(cut.frames(), check.frames());
      EXPECT_EQ(cut.bytes(), check.bytes());
    }
  }
}

// A program on the decoder's port that sends no Beast stream: each link attempt gives the feed
// server at most the first 64 KiB (less: the read that shows it is not written), the log names
// the decoder, and the forwarder tries again after its pause.
TEST(ForwardTest, ADecoderPortWithoutABeastStreamIsDroppedWithinItsFirst64KiB) {
  LogCapture log;
  FeedServer feed;
  BeastSource dec({.pieces = {randomBytes(16 * 1024, 5)}, .gap = 0ms, .repeat = true, .closeAfter = false, .sndbuf = 0});
  auto [ctx, cancel] = withCancel(Context::background());
  ForwardOptions opts = fastOptions(newFeedTransport(""));
  opts.decoderName = "the ADS-B decoder of receiver 1-1";
  Running fwd(ctx, [&](const Context& c2) {
    return runForward(c2, nullptr, dec.address(), feed.address(), 2s, 20ms, idSpan(kId), {}, nullptr, opts);
  });
  ASSERT_TRUE(feed.waitForConnections(4, 20s));
  cancel();
  ASSERT_TRUE(fwd.waitDone(5s));
  const size_t idSize = emu::beast::receiverId(kId).size();
  for (size_t i = 0; i < feed.connections(); ++i) {
    EXPECT_LE(feed.received(i).size(), idSize + kBeastCheckFirst) << "link " << i;
  }
  EXPECT_TRUE(log.contains("(the ADS-B decoder of receiver 1-1 sends no Beast stream: no valid frame in its first 64 "
                           "KiB); reconnecting"))
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

TEST(ForwardTest, ReconnectsBothSidesAfterADrop) {
  LogCapture log;
  const std::string stream = emu::beast::sampleStream(50, 11);
  FeedServer feed;
  // A decoder that keeps sending, so that a dead feed connection is noticed at the next write.
  BeastSource dec({.pieces = emu::beast::cutRandomly(stream, 40, 5), .gap = 1ms, .repeat = true, .closeAfter = false,
                   .sndbuf = 0});
  auto stats = std::make_shared<Stats>();
  auto [ctx, cancel] = withCancel(Context::background());
  auto transport = newFeedTransport("");
  Running fwd(ctx, [&](const Context& c2) {
    return runForward(c2, stats, dec.address(), feed.address(), 2s, 20ms, idSpan(kId), {}, nullptr,
                      fastOptions(transport));
  });
  const std::string start = emu::beast::receiverId(kId) + stream;
  ASSERT_TRUE(feed.waitForBytes(0, start.size()));

  // The feed server drops the link: both sides are dialled again, and the new feed connection
  // starts over with the identifier and the decoder's stream from a new decoder connection.
  const SysTime errorBefore = lastFeedErrors().feedErrorAt;
  feed.closeAll();
  ASSERT_TRUE(feed.waitForBytes(1, start.size()));
  EXPECT_EQ(feed.received(1).substr(0, start.size()), start);
  EXPECT_EQ(dec.clients(), 2u);
  EXPECT_TRUE(eventually([&] { return dec.openClients() == 1; })) << "the first decoder connection stays open";
  EXPECT_NE(lastFeedErrors().feedErrorAt, errorBefore) << "the feed error was not recorded";

  // The decoder drops its side: the feed link is closed and both come back.
  dec.closeClients();
  ASSERT_TRUE(feed.waitForEnded(1));
  ASSERT_TRUE(feed.waitForBytes(2, start.size()));
  EXPECT_EQ(feed.received(2).substr(0, start.size()), start);
  EXPECT_EQ(log.count("link dropped after"), 2u);
  EXPECT_EQ(log.count("bytes (<nil>); reconnecting"), 1u) << "a decoder closing its side is no error";
  EXPECT_EQ(stats->connected.load(), 1);

  // A stop is no drop: the link closes without a word of reconnecting.
  cancel();
  ASSERT_TRUE(fwd.waitDone(1s));
  EXPECT_EQ(stats->connected.load(), 0);
  EXPECT_EQ(log.count("reconnecting"), 2u) << log.lines().back();
  EXPECT_EQ(log.count("link closed after "), 1u);
  EXPECT_TRUE(log.contains(" bytes: the forwarder is stopping")) << log.lines().back();
}

// Builds a transport whose TLS mode reaches a local TLS server under the fallback host's name.
struct TlsFallback {
  emu::TestCA ca = emu::TestCA::create();
  FeedServer tls{FeedServer::Options{.tls = ca.issue({hostOf(defaultTLSFallbackAddr())}), .rcvbuf = 0}};
  std::shared_ptr<FeedTransport> transport = newFeedTransport("");

  static std::string hostOf(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }
  TlsFallback() {
    FeedDialer d = FeedDialer::platform();
    d.tls = [plat = d.tls, to = tls.address()](const Context& c, std::string_view, std::string_view name, Duration t,
                                                const TLSOptions& o) { return plat(c, to, name, t, o); };
    transport->setDialer(std::move(d));
    transport->setRootCAs(ca.caCertPem());
  }
};

TEST(ForwardTest, AQuickFeedFailureCountsAgainstTheTransportADecoderCloseDoesNot) {
  // The link ends, then the feed port refuses: the transport switches at the third failure, so the
  // number of refused dials logged before the switch (the one that switches logs after it) tells
  // whether the link's end was counted.
  struct Case {
    const char* name;
    bool feedResets;
    size_t refusedDialsBeforeSwitch;
  } cases[] = {
      {"the feed server resets the link", true, 1},
      {"the decoder closes its side", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TlsFallback fb;
    FeedServer feed;
    const std::string stream = emu::beast::sampleStream(20, 3);
    if (c.feedResets) feed.resetAfter(1);
    BeastSource dec({.pieces = {stream}, .gap = 2ms, .repeat = c.feedResets, .closeAfter = !c.feedResets,
                     .sndbuf = 0});
    auto [ctx, cancel] = withCancel(Context::background());
    Running fwd(ctx, [&](const Context& c2) {
      return runForward(c2, nullptr, dec.address(), feed.address(), 2s, 20ms, idSpan(kId), {}, nullptr,
                        ForwardOptions{.transport = fb.transport, .writeDeadline = 5s, .cyclePause = 300ms});
    });
    ASSERT_TRUE(eventually([&] { return log.contains("link dropped after"); }));
    feed.refuse();  // within the pause between cycles

    const std::string start = emu::beast::receiverId(kId) + stream;
    ASSERT_TRUE(fb.tls.waitForBytes(0, start.size()));
    EXPECT_EQ(fb.tls.received(0).substr(0, start.size()), start);
    EXPECT_EQ(fb.transport->status().mode, kModeTLS443);
    size_t refused = 0;
    bool switched = false;
    for (const auto& line : log.lines()) {
      if (line.find("feed transport: tcp30004 -> tls443") != std::string::npos) switched = true;
      if (!switched && line.find("orvane: dial " + feed.address() + " (tcp30004) failed") != std::string::npos) ++refused;
    }
    EXPECT_TRUE(switched);
    EXPECT_EQ(refused, c.refusedDialsBeforeSwitch);
    cancel();
    ASSERT_TRUE(fwd.waitDone(1s));
  }
}

// A feed server (or a middlebox) that accepts on the direct port and resets at once: every dial
// completes, and completed dials used to clear the failure count, so the agent never moved to TLS.
TEST(ForwardTest, AFeedServerThatAcceptsThenResetsMovesTheLinkToTLS) {
  LogCapture log;
  TlsFallback fb;
  FeedServer feed;
  feed.resetAfter(0);
  const std::string stream = emu::beast::sampleStream(20, 3);
  BeastSource dec({.pieces = {stream}, .gap = 2ms, .repeat = true, .closeAfter = false, .sndbuf = 0});
  auto [ctx, cancel] = withCancel(Context::background());
  Running fwd(ctx, [&](const Context& c2) {
    return runForward(c2, nullptr, dec.address(), feed.address(), 2s, 20ms, idSpan(kId), {}, nullptr,
                      ForwardOptions{.transport = fb.transport, .writeDeadline = 5s, .cyclePause = 5ms,
                                     .quickFailure = 20s, .maxCyclePause = 20ms});
  });
  const std::string start = emu::beast::receiverId(kId);
  ASSERT_TRUE(fb.tls.waitForBytes(0, start.size()));
  EXPECT_EQ(fb.tls.received(0).substr(0, start.size()), start);
  EXPECT_EQ(fb.transport->status().mode, kModeTLS443);
  EXPECT_EQ(feed.connections(), static_cast<size_t>(kFailuresToSwitch));
  EXPECT_TRUE(log.contains("feed transport: tcp30004 -> tls443 (direct port 30004 failed 3 times)"));
  cancel();
  ASSERT_TRUE(fwd.waitDone(1s));
}

// The other half of the rule: a link that stays up past the quick-failure time is a success, so
// failures from before it do not add up with later ones.
TEST(ForwardTest, ALinkThatStaysUpPastTheQuickFailureTimeClearsEarlierFailures) {
  ManualClock clock;
  TlsFallback fb;
  FeedServer feed;
  for (int i = 0; i < kFailuresToSwitch - 1; ++i) fb.transport->result(kModeTCP30004, false);
  BeastSource dec({.pieces = {emu::beast::sampleStream(2, 1)}, .gap = {}, .repeat = false, .closeAfter = false,
                   .sndbuf = 0});
  auto [ctx, cancel] = withCancel(Context::background(clock));
  Running fwd(ctx, [&](const Context& c2) {
    return runForward(c2, nullptr, dec.address(), feed.address(), 2s, 20ms, idSpan(kId), {}, nullptr,
                      ForwardOptions{.transport = fb.transport, .writeDeadline = 1h, .cyclePause = 5ms,
                                     .quickFailure = 20s});
  });
  ASSERT_TRUE(feed.waitForBytes(0, emu::beast::receiverId(kId).size()));
  clock.advance(20s);
  fb.transport->result(kModeTCP30004, false);
  EXPECT_EQ(fb.transport->status().mode, kModeTCP30004);
  cancel();
  ASSERT_TRUE(fwd.waitDone(1s));
}

// A feed server that accepts and then closes used to be redialled every 2 s for ever.
TEST(ForwardTest, AFeedServerThatAcceptsThenClosesIsRedialledLessAndLessOften) {
  const Json off = {{"feed_tls_fallback", false}};  // stays on the direct port: only the pause grows
  (void)remoteSwitches().fromServer(&off);
  struct Restore {
    ~Restore() {
      const Json none = Json::object();
      (void)remoteSwitches().fromServer(&none);
    }
  } restore;
  ManualClock clock;
  LogCapture log;
  // Closes rather than resets: a reset can reach the dial before it completes, and a failed dial
  // is retried at the dial loop's own pace.
  emu::TestStreamServer feed({emu::TestStreamServer::Behaviour::kClose, std::nullopt});
  auto transport = newFeedTransport("");
  BeastSource dec({.pieces = {emu::beast::sampleStream(20, 3)}, .gap = 2ms, .repeat = true, .closeAfter = false,
                   .sndbuf = 0});
  auto [ctx, cancel] = withCancel(Context::background(clock));
  Running fwd(ctx, [&](const Context& c2) {
    return runForward(c2, nullptr, dec.address(), feed.addr(), 2s, 20ms, idSpan(kId), {}, nullptr,
                      ForwardOptions{.transport = transport, .writeDeadline = 1h});
  });
  auto accepted = [&](int n, milliseconds limit) { return eventually([&] { return feed.accepted() >= n; }, limit); };
  const Duration pauses[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (size_t k = 0; k < std::size(pauses); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(eventually([&] { return log.count("link dropped after") >= k + 1; }));
    ASSERT_TRUE(clock.awaitPending(1));  // the pause between cycles
    const int next = static_cast<int>(k) + 2;
    clock.advance(pauses[k] - 1ms);
    EXPECT_FALSE(accepted(next, 100ms)) << "redialled before " << formatDuration(pauses[k]);
    clock.advance(1ms);
    ASSERT_TRUE(accepted(next, 10s));
  }
  EXPECT_EQ(transport->status().mode, kModeTCP30004);
  cancel();
  ASSERT_TRUE(fwd.waitDone(1s));
}

TEST(ForwardTest, QuickFeedFailuresGrowThePauseBetweenCyclesUpToAMinute) {
  const ForwardOptions prod;
  const struct {
    int quickFailures;
    Duration pause;
  } cases[] = {{0, 2s}, {1, 2s}, {2, 4s}, {3, 8s}, {5, 32s}, {6, 60s}, {1000, 60s}};
  for (const auto& c : cases) EXPECT_EQ(cyclePauseAfter(prod, c.quickFailures), c.pause) << c.quickFailures;
}

TEST(ForwardTest, ATransportSwitchMovesAnIdleLinkAtOnce) {
  TlsFallback fb;
  FeedServer feed;
  // The decoder sends one frame and then nothing: only the switch can end this link.
  const std::string frame = emu::beast::modeSShort(1, 2, "\x5d\x1a\x2b\x3c\x4d\x5e\x6f"s);
  BeastSource dec({.pieces = {frame}, .gap = {}, .repeat = false, .closeAfter = false, .sndbuf = 0});
  auto stats = std::make_shared<Stats>();
  auto [ctx, cancel] = withCancel(Context::background());
  Running fwd(ctx, [&](const Context& c2) {
    return runForward(c2, stats, dec.address(), feed.address(), 2s, 20ms, idSpan(kId), {}, nullptr,
                      fastOptions(fb.transport));
  });
  const std::string want = emu::beast::receiverId(kId) + frame;
  ASSERT_TRUE(feed.waitForBytes(0, want.size()));
  for (int i = 0; i < kFailuresToSwitch; ++i) fb.transport->result(kModeTCP30004, false);
  ASSERT_EQ(fb.transport->status().mode, kModeTLS443);
  EXPECT_TRUE(feed.waitForEnded(0));
  ASSERT_TRUE(fb.tls.waitForBytes(0, want.size()));
  EXPECT_EQ(fb.tls.received(0), want);
  EXPECT_EQ(stats->connected.load(), 1);
  cancel();
  ASSERT_TRUE(fwd.waitDone(1s));
}

TEST(ForwardTest, StalledFeedServerHoldsTheRelayAndTheWriteDeadlineEndsTheLink) {
  LogCapture log;
  ManualClock clock;
  FeedServer feed(FeedServer::Options{.tls = std::nullopt, .rcvbuf = 4096});
  feed.stallReading(true);
  BeastSource dec({.pieces = {emu::beast::sampleStream(200, 9)}, .gap = {}, .repeat = true, .closeAfter = false,
                   .sndbuf = 4096});
  auto [ctx, cancel] = withCancel(Context::background(clock));
  auto transport = std::make_shared<FeedTransport>("", clock);
  Running fwd(ctx, [&](const Context& c2) {
    // Production timings, on the manual clock.
    return runForward(c2, nullptr, dec.address(), feed.address(), 10s, 5s, idSpan(kId), {}, nullptr,
                      ForwardOptions{.transport = transport});
  });
  ASSERT_TRUE(feed.waitForConnections(1));

  // The relay reads no more than it can write: what the decoder gets rid of levels off at what the
  // sockets' buffers hold.
  size_t last = 0;
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(200ms);
    const size_t now = dec.bytesSent();
    return std::exchange(last, now) == now && now > 0;
  }, 30s));
  EXPECT_LT(last, 32u << 20);

  // The write waits on its deadline; just before it nothing happens, at it the link ends.
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(kWriteDeadline - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(feed.ended(0));
  EXPECT_EQ(log.count("link dropped"), 0u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return log.count("link dropped") == 1; }));
  EXPECT_TRUE(log.contains("timeout")) << log.lines().back();
  EXPECT_EQ(transport->status().mode, kModeTCP30004);  // a link that lasted 60 s is not a quick failure
  cancel();
  ASSERT_TRUE(fwd.waitDone(1s));
}

TEST(ForwardTest, EmptyLinksAreCountedConsecutively) {
  FeedServer feed;
  BeastSource dec({.pieces = {}, .gap = {}, .repeat = false, .closeAfter = true, .sndbuf = 0});
  std::mutex mu;
  std::vector<int> calls;
  auto [ctx, cancel] = withCancel(Context::background());
  auto transport = newFeedTransport("");
  Running fwd(ctx, [&](const Context& c2) {
    return runForward(
        c2, nullptr, dec.address(), feed.address(), 2s, 20ms, idSpan(kId), {},
        [&](int n) {
          std::lock_guard lk(mu);
          calls.push_back(n);
        },
        fastOptions(transport));
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return calls.size() >= 3;
  }));
  cancel();
  ASSERT_TRUE(fwd.waitDone(1s));
  std::lock_guard lk(mu);
  EXPECT_EQ(std::vector<int>(calls.begin(), calls.begin() + 3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(transport->status().mode, kModeTCP30004);  // empty links are the decoder's, not the feed's
}

TEST(ForwardTest, DialLoopRetriesUntilThePortListens) {
  LogCapture log;
  FeedServer srv;
  srv.refuse();
  const std::string addr = srv.address();
  Result<StreamPtr> got = errorf("not yet");
  auto [ctx, cancel] = withCancel(Context::background());
  Running dialing(ctx, [&](const Context& c2) {
    got = dialLoop(c2, "decoder", addr, 1s, 10ms);
    return got.error();
  });
  ASSERT_TRUE(eventually([&] { return log.count("decoder: dial " + addr + " failed: ") >= 2; }));
  EXPECT_TRUE(log.contains("(retry 10ms)"));
  srv.accept();
  ASSERT_TRUE(dialing.waitDone(5s));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(log.contains("decoder: connected " + addr));
  EXPECT_TRUE(srv.waitForConnections(1));
}

// Where the forwarder is when it is stopped.
enum class Phase { kDialingDecoder, kDialingFeed, kIdle, kBlockedWriting };

TEST(ForwardTest, CancelEndsTheForwarderWithinASecondLeavingNothingBehind) {
  warmUp();
  struct Case {
    const char* name;
    Phase phase;
  } cases[] = {
      {"waiting to redial the decoder", Phase::kDialingDecoder},
      {"waiting to redial the feed", Phase::kDialingFeed},
      {"reading an idle decoder", Phase::kIdle},
      {"blocked writing to a stalled feed", Phase::kBlockedWriting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Resources before = settledResources();
    {
      FeedServer feed(FeedServer::Options{.tls = std::nullopt, .rcvbuf = 4096});
      BeastSource dec({.pieces = {emu::beast::sampleStream(100, 1)}, .gap = {},
                       .repeat = c.phase == Phase::kBlockedWriting, .closeAfter = false, .sndbuf = 0});
      if (c.phase == Phase::kBlockedWriting) feed.stallReading(true);
      if (c.phase == Phase::kDialingFeed) feed.refuse();
      // A decoder address that refuses: a listener that is closed again.
      std::string decAddr = dec.address();
      std::unique_ptr<FeedServer> gone;
      if (c.phase == Phase::kDialingDecoder) {
        gone = std::make_unique<FeedServer>();
        gone->refuse();
        decAddr = gone->address();
      }
      auto stats = std::make_shared<Stats>();
      auto [ctx, cancel] = withCancel(Context::background());
      auto transport = newFeedTransport("");
      // Production timings: the 5 s retry wait and the 60 s write deadline must not hold up a stop.
      Running fwd(ctx, [&](const Context& c2) {
        return runForward(c2, stats, decAddr, feed.address(), 10s, 5s, idSpan(kId), {}, nullptr,
                          ForwardOptions{.transport = transport});
      });
      switch (c.phase) {
        case Phase::kDialingDecoder:
          ASSERT_TRUE(eventually([&] { return log.contains("decoder: dial"); }));
          break;
        case Phase::kDialingFeed:
          ASSERT_TRUE(eventually([&] { return log.contains("orvane: dial"); }));
          break;
        case Phase::kIdle:
          ASSERT_TRUE(feed.waitForBytes(0, 11));
          break;
        case Phase::kBlockedWriting: {
          ASSERT_TRUE(feed.waitForConnections(1));
          size_t last = 0;
          ASSERT_TRUE(eventually([&] {
            std::this_thread::sleep_for(100ms);
            return std::exchange(last, dec.bytesSent()) == last && last > 0;
          }));
          break;
        }
      }
      const auto t0 = std::chrono::steady_clock::now();
      cancel();
      ASSERT_TRUE(fwd.waitDone(1s));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
      EXPECT_TRUE(isCanceled(fwd.err()));
      EXPECT_EQ(stats->connected.load(), 0);
      fwd.join();
    }
    expectNothingLeftBehind(before);
  }
}

TEST(ForwardTest, AThousandLinkCyclesLeaveNoThreadOrSocketBehind) {
  warmUp();
  const Resources before = settledResources();
  {
    LogCapture quiet;
    FeedServer feed;
    // Each decoder connection carries one frame and closes: one link cycle per connection.
    BeastSource dec({.pieces = {emu::beast::modeAC(5, 6, "\x12\x1a")}, .gap = {}, .repeat = false, .closeAfter = true,
                     .sndbuf = 0});
    auto stats = std::make_shared<Stats>();
    auto [ctx, cancel] = withCancel(Context::background());
    auto transport = newFeedTransport("");
    Running fwd(ctx, [&](const Context& c2) {
      // Reads not batched: each link's one short read would otherwise wait out the linger before
      // it sees the end, a thousand times.
      return runForward(c2, stats, dec.address(), feed.address(), 2s, 20ms, idSpan(kId), {}, nullptr,
                        ForwardOptions{.transport = transport, .writeDeadline = 5s, .cyclePause = 0s,
                                       .readLinger = 0s});
    });
    // While it cycles, the forwarder holds two links at most: one to the decoder, one to the feed.
    // (The servers' own sockets are theirs to close, in their own time.)
    size_t mostHeld = 0;
    for (size_t n : {250, 500, 750, 1000}) {
      ASSERT_TRUE(feed.waitForConnections(n, 120s));
      mostHeld = std::max(mostHeld, socketsConnectedTo({feed.port(), dec.port()}));
    }
    cancel();
    ASSERT_TRUE(fwd.waitDone(1s));
    fwd.join();
    EXPECT_LE(mostHeld, 2u);
    EXPECT_EQ(stats->connected.load(), 0);
    EXPECT_EQ(transport->status().mode, kModeTCP30004);
  }
  expectNothingLeftBehind(before);
}

}  // namespace
}  // namespace orvane
