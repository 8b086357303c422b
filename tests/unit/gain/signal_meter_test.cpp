/*
 * Tests the signal meter, which reads a Beast-framed byte stream fed in arbitrary pieces, counts
 * Mode S messages by signal byte, and keeps per-address clip counts in 30-second windows. Frames
 * are built with the beast helpers and fed through a MeterFixture whose ManualClock closes windows
 * when it is advanced. The results are compared with hand-written Counts or with referenceCounts,
 * a plain byte-at-a-time reading of the framing. Further tests cover window rolling, stalls,
 * disruption, percentage rounding, the telemetry summary, the registry and the reader wrapper. A
 * replaced global operator new, counting only when a thread-local flag is set, shows that feed()
 * allocates nothing.
 */
#include "gain/signal_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emu/beast_source.h"
#include "util/format.h"
#include "util/json.h"

// Counts allocations of the thread that asks for it, to show that feed() allocates nothing.
// The replacement allocator below pairs malloc with free on purpose; GCC cannot see that once it
// inlines operator new and operator delete into each other's callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Thread-local, so only allocations made on the thread that set the flag are counted, not those of
// other threads.
thread_local bool tCountNews = false;
thread_local long tNews = 0;
}  // namespace

// A zero-size request is raised to one byte so that each call still gets a distinct non-null
// pointer.
void* operator new(std::size_t n) {
  if (tCountNews) ++tNews;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Counted like the throwing form, so an allocation shows up whichever form the meter uses; it
// returns null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (tCountNews) ++tNews;
  return std::malloc(n == 0 ? 1 : n);
}
// Each replacement new takes its memory from malloc, so each delete form hands it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orvane {
namespace {

namespace beast = emu::beast;

// None of this timestamp's bytes is 0x1A, so frames built with it have no escaped bytes before the
// signal byte.
constexpr uint64_t kTs = 0x0102030405ULL;

// Each int is narrowed to char, so values above 127 keep their low byte, e.g. 0x8d stays 0x8d.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Messages: the first byte holds the downlink format; the address follows for DF11/17/18.
std::string shortMsg(int first, uint32_t addr) {
  // Seven bytes: the first byte, the address high byte first, then three filler bytes; 0x4840d6
  // gives 0x48, 0x40, 0xd6.
  return bytes({first, static_cast<int>(addr >> 16) & 0xff, static_cast<int>(addr >> 8) & 0xff,
                static_cast<int>(addr) & 0xff, 0x11, 0x22, 0x33});
}
// Adds seven filler bytes, giving the 14-byte long message.
std::string longMsg(int first, uint32_t addr) {
  return shortMsg(first, addr) + bytes({0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa});
}
std::string df11(uint32_t addr, uint8_t sig) { return beast::modeSShort(kTs, sig, shortMsg(0x5d, addr)); }
std::string df17(uint32_t addr, uint8_t sig) { return beast::modeSLong(kTs, sig, longMsg(0x8d, addr)); }
std::string df4(uint8_t sig) { return beast::modeSShort(kTs, sig, shortMsg(0x20, 0x123456)); }

// Brace order matters in the cases below: msgs, strong, clip, icaoN, topClip, hist.
struct Counts {
  int64_t msgs = 0, strong = 0, clip = 0;
  int icaoN = 0;
  int64_t topClip = 0;
  std::map<int, int64_t> hist;  // non-zero entries
};

struct MeterFixture {
  ManualClock clock;
  // Declared after clock, so the clock is built before the meter that is constructed with it.
  signalMeter meter{clock};

  // Closes the window that holds everything fed so far and returns it.
  signalWindowResult close() {
    // Thirty seconds from the window's opening is its end, so exactly one window closes.
    clock.advance(30s);
    auto ws = meter.drainWindows();
    EXPECT_EQ(ws.size(), 1u);
    // Falls back to an empty result so the test goes on past a failed size check.
    return ws.empty() ? signalWindowResult{} : ws.back();
  }
};

signalWindowResult windowOf(const std::vector<std::string>& pieces) {
  MeterFixture f;
  // Opening the window before the feeds puts its end exactly 30 s later, where close() advances
  // to.
  f.meter.drainWindows();  // opens the window
  // Each piece is a separate feed, so parser state must carry across the cuts.
  for (const auto& p : pieces) f.meter.feed(p.data(), p.size());
  return f.close();
}

void expectCounts(const signalWindowResult& w, const Counts& c) {
  EXPECT_EQ(w.Msgs, c.msgs);
  EXPECT_EQ(w.Strong, c.strong);
  EXPECT_EQ(w.Clip, c.clip);
  EXPECT_EQ(w.IcaoN, c.icaoN);
  EXPECT_EQ(w.TopIcaoClip, c.topClip);
  // Values missing from the map must be zero in the meter's 256-entry histogram.
  std::array<int64_t, 256> hist{};
  for (auto [v, n] : c.hist) hist[static_cast<size_t>(v)] = n;
  EXPECT_EQ(w.Hist, hist);
}

struct StreamCase {
  const char* name;
  std::string stream;
  Counts want;
};

std::vector<StreamCase> streamCases() {
  // Neither this timestamp nor address 0xabcdef holds a 0x1A, so cut offsets count plain bytes:
  // escape and type, six timestamp bytes, the signal at offset 8, then the message.
  const std::string frameA = df17(0xabcdef, 200);
  // Strong means a signal above 180 and clip above 244. An address is taken only when the first
  // message byte shifted right by three is 11, or lies in 0x88 to 0x97, so 0x57, 0x60, 0x87 and
  // 0x98 add none. For 0x111111, two clipped frames give top 2; 0x333333 at signal 10 still adds
  // an entry, making IcaoN 3.
  return {
      {"df11 short frame", df11(0x4840d6, 100), {1, 0, 0, 1, 0, {{100, 1}}}},
      {"df17 long frame", df17(0x4840d6, 100), {1, 0, 0, 1, 0, {{100, 1}}}},
      {"df18 upper bound 0x97", beast::modeSLong(kTs, 100, longMsg(0x97, 1)), {1, 0, 0, 1, 0, {{100, 1}}}},
      {"df11 range 0x58 and 0x5f", beast::modeSShort(kTs, 9, shortMsg(0x58, 1)) + beast::modeSShort(kTs, 9, shortMsg(0x5f, 2)),
       {2, 0, 0, 2, 0, {{9, 2}}}},
      {"neighbours of the address formats", beast::modeSShort(kTs, 9, shortMsg(0x57, 1)) + beast::modeSShort(kTs, 9, shortMsg(0x60, 2)) +
           beast::modeSLong(kTs, 9, longMsg(0x87, 3)) + beast::modeSLong(kTs, 9, longMsg(0x98, 4)),
       {4, 0, 0, 0, 0, {{9, 4}}}},
      {"df4 df5 df20 df21 count but add no address",
       beast::modeSShort(kTs, 50, shortMsg(0x20, 1)) + beast::modeSShort(kTs, 50, shortMsg(0x28, 2)) +
           beast::modeSLong(kTs, 50, longMsg(0xa0, 3)) + beast::modeSLong(kTs, 50, longMsg(0xa8, 4)),
       {4, 0, 0, 0, 0, {{50, 4}}}},
      {"strong boundary 180/181", df4(180) + df4(181), {2, 1, 0, 0, 0, {{180, 1}, {181, 1}}}},
      {"clip boundary 244/245 without address", df4(244) + df4(245) + df4(255), {3, 3, 2, 0, 0, {{244, 1}, {245, 1}, {255, 1}}}},
      {"address seen only at 244 has a zero entry", df17(0x111111, 244), {1, 1, 0, 1, 0, {{244, 1}}}},
      {"clipped addresses: top is the largest per address",
       df17(0x111111, 245) + df11(0x111111, 250) + df17(0x222222, 255) + df17(0x333333, 10),
       {4, 3, 3, 3, 2, {{245, 1}, {250, 1}, {255, 1}, {10, 1}}}},
      {"0x1A in timestamp, signal and address", beast::modeSLong(0x1a1a1a1a1a1aULL, 0x1a, longMsg(0x8d, 0x1a1a1a)) +
                                                    beast::modeSLong(kTs, 0x1a, longMsg(0x8d, 0x1a1a1b)) + df17(0x1a1a1a, 1),
       {3, 0, 0, 2, 0, {{0x1a, 2}, {1, 1}}}},
      // The escape shifts the rest of the frame, and the shifted frame still ends on a 0x1A.
      {"0x1A in the address of a frame that ends in 0x1A",
       beast::modeSLong(kTs, 5, shortMsg(0x8d, 0x1a0000) + bytes({1, 2, 3, 4, 5, 6, 0x1a})) + df17(0x1a0000, 5),
       {2, 0, 0, 1, 0, {{5, 2}}}},
      {"0x1A as the first message byte is DF3", beast::modeSShort(kTs, 7, shortMsg(0x1a, 5)), {1, 0, 0, 0, 0, {{7, 1}}}},
      {"mode A/C, status and unknown frames count nothing",
       beast::modeAC(kTs, 255, bytes({0x8d, 0x12})) + beast::status(kTs, 255, longMsg(0x8d, 7)) +
           beast::frame('5', kTs, 255, longMsg(0x8d, 7)) + beast::receiverId("\x8d\xff\xff\xff\xff\xff\xff\xff"),
       {}},
      {"bytes before the first escape are ignored", bytes({'3', 0, 0, 0, 0, 0, 0, 250, 0x8d, 1, 2, 3}) + df4(1),
       {1, 0, 0, 0, 0, {{1, 1}}}},
      {"an escaped 0x1A between frames is data, not a frame start", bytes({0x1a, 0x1a, '3', 0, 0, 0, 0, 0, 0, 250, 0x8d, 1, 2, 3}),
       {}},
      {"0x1A 0x1A 0x1A then a type starts a frame", bytes({0x1a, 0x1a}) + df4(77), {1, 0, 0, 0, 0, {{77, 1}}}},
      {"new frame inside the timestamp abandons the old one", frameA.substr(0, 5) + df17(0x222222, 100),
       {1, 0, 0, 1, 0, {{100, 1}}}},
      {"new frame after the signal byte: counted, but its address is not",
       frameA.substr(0, 2 + 8) + df17(0x222222, 100), {2, 1, 0, 1, 0, {{200, 1}, {100, 1}}}},
      {"new frame inside the address", frameA.substr(0, 2 + 10) + df4(3), {2, 1, 0, 0, 0, {{200, 1}, {3, 1}}}},
      {"a type byte after the frame's end is data", df4(20) + "3" + bytes({0, 0, 0, 0, 0, 0, 250}), {1, 0, 0, 0, 0, {{20, 1}}}},
  };
}

TEST(SignalMeterParse, CountsKnownStreams) {
  for (const auto& c : streamCases()) {
    SCOPED_TRACE(c.name);
    expectCounts(windowOf({c.stream}), c.want);
  }
}

// Parser state carries across buffers: every cut, and a byte at a time, gives the one-feed result.
TEST(SignalMeterParse, SplitBuffersGiveTheSameCounts) {
  for (const auto& c : streamCases()) {
    SCOPED_TRACE(c.name);
    const auto whole = windowOf({c.stream});
    // The cut runs from 0 to the full size, so cuts at both ends are tried as well.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      auto w = windowOf(beast::cutAt(c.stream, {cut}));
      EXPECT_EQ(w.Hist, whole.Hist);
      EXPECT_EQ(w.IcaoN, whole.IcaoN);
      EXPECT_EQ(w.TopIcaoClip, whole.TopIcaoClip);
    }
    std::vector<size_t> all;
    // A cut before every interior byte feeds the stream one byte at a time.
    for (size_t i = 1; i < c.stream.size(); ++i) all.push_back(i);
    auto w = windowOf(beast::cutAt(c.stream, all));
    EXPECT_EQ(w.Hist, whole.Hist);
    EXPECT_EQ(w.IcaoN, whole.IcaoN);
    EXPECT_EQ(w.TopIcaoClip, whole.TopIcaoClip);
  }
}

// The byte-at-a-time reading of the framing rules, as a reference for the meter's faster parser.
Counts referenceCounts(std::string_view s) {
  Counts c;
  std::map<uint32_t, int64_t> clip;
  bool esc = false, inFrame = false;
  int typ = 0;
  unsigned pos = 0;
  uint8_t sig = 0, df = 0;
  uint32_t addr = 0;
  for (char ch : s) {
    auto b = static_cast<uint8_t>(ch);
    if (esc) {
      esc = false;
      if (b != 0x1a) {
        typ = b;
        pos = 0;
        // Types other than '1', '2' and '3' leave inFrame false, so their bytes are skipped until
        // the next escape.
        inFrame = b == '1' || b == '2' || b == '3';
        continue;
      }
    } else if (b == 0x1a) {
      esc = true;
      continue;
    }
    if (!inFrame) continue;
    if (typ == '2' || typ == '3') {
      // The message counts as soon as its signal byte arrives, so a frame cut later still counts
      // once.
      if (pos == 6) {
        sig = b;
        ++c.msgs;
        ++c.hist[b];
        if (b > 180) ++c.strong;
        if (b > 244) ++c.clip;
      } else if (pos == 7) {
        df = b;
        addr = 0;
      } else if (pos >= 8 && pos <= 10) {
        addr = addr * 256 + b;
        // 0x8d lies in 0x88 to 0x97 and 0x5d shifted right by three is 11, so both yield an
        // address; 0x20 yields none.
        if (pos == 10 && ((df >> 3) == 11 || (df >= 0x88 && df <= 0x97))) {
          // emplace leaves an existing count untouched, so an address seen only unclipped still
          // adds one entry with zero clips.
          if (sig > 244) ++clip[addr];
          else clip.emplace(addr, 0);
        }
      }
    }
    ++pos;
    // The lengths are 9, 14 and 21 bytes after the type: six timestamp bytes, the signal, then 2,
    // 7 or 14 message bytes. Bytes after the end are ignored until the next escape.
    if (pos == (typ == '1' ? 9u : typ == '2' ? 14u : 21u)) inFrame = false;
  }
  c.icaoN = static_cast<int>(clip.size());
  // The largest per-address clip count; zero when no address was clipped.
  for (auto [a, n] : clip) c.topClip = std::max(c.topClip, n);
  return c;
}

// Frames with random bytes, so 0x1A is about as rare as on the air and most frames have none.
std::string airlikeStream(size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  auto randomBytes = [&](size_t n) {
    std::string b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<char>(rng() & 0xff));
    return b;
  };
  // A mix of first bytes that carry an address and ones that do not.
  const char firsts[] = {'\x8d', '\x90', '\x5d', '\x20', '\x28', '\xa0', '\xa8'};
  std::string s;
  for (size_t i = 0; i < frames; ++i) {
    // Random timestamps can hold 0x1A bytes, so the escaping of the timestamp field is exercised
    // too.
    const uint64_t ts = (uint64_t{rng()} << 16) ^ rng();
    const auto sig = static_cast<uint8_t>(rng());
    const char first = firsts[rng() % sizeof firsts];
    // One address in four is random; the rest come from 64 values, so addresses repeat within the
    // stream.
    const std::string addr = rng() % 4 == 0 ? randomBytes(3) : bytes({0x40, 0x12, static_cast<int>(rng() % 64)});
    // One frame in five is Mode A/C, one is short, and three are long.
    switch (rng() % 5) {
      case 0: s += beast::modeAC(ts, sig, randomBytes(2)); break;
      case 1: s += beast::modeSShort(ts, sig, first + addr + randomBytes(3)); break;
      default: s += beast::modeSLong(ts, sig, first + addr + randomBytes(10)); break;
    }
  }
  return s;
}

TEST(SignalMeterParse, MatchesByteAtATimeReadingOnMixedStreams) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::string s = seed % 2 ? beast::sampleStream(3000, seed) : airlikeStream(3000, seed);
    // Some garbage: frames cut short by new ones, lone escapes, doubled escapes between frames.
    s.insert(s.size() / 3, bytes({0x1a, '3', 1, 2, 0x1a, 0x1a, 3}));
    // An escaped pair followed by a lone escape, which pairs with whatever byte comes next.
    s.insert(s.size() / 2, bytes({0x1a, 0x1a, 0x1a}));
    const Counts want = referenceCounts(s);
    // Guards that the stream is rich enough for the comparison to mean something.
    ASSERT_GT(want.msgs, 1000);
    ASSERT_GT(want.icaoN, 10);
    expectCounts(windowOf({s}), want);
    for (size_t maxPiece : {1, 3, 17, 700}) {
      SCOPED_TRACE(maxPiece);
      expectCounts(windowOf(beast::cutRandomly(s, maxPiece, seed)), want);
    }
  }
}

TEST(SignalMeterParse, FeedAllocatesNothingPerBuffer) {
  std::string stream;
  for (uint32_t i = 0; stream.size() < 64 * 1024; ++i) {
    // 300 and 100 distinct addresses give 400 entries; the 0x1A signal and the Mode A/C data make
    // feed handle escapes as well.
    stream += df17(0x400000 + i % 300, static_cast<uint8_t>(i * 7)) + df11(0x500000 + i % 100, 250) + df4(0x1a) +
              beast::modeAC(0x1a1a, 3, "\x1a\x01");
  }
  MeterFixture f;
  // Fed once before counting, so any growth of the address table happens outside the measured
  // loop.
  f.meter.feed(stream.data(), stream.size());
  tNews = 0;
  tCountNews = true;
  // Starting each feed one byte later cuts frames at different points, and every address is
  // already known.
  for (int i = 0; i < 50; ++i) f.meter.feed(stream.data() + i, stream.size() - static_cast<size_t>(i));
  tCountNews = false;
  EXPECT_EQ(tNews, 0);
  EXPECT_EQ(f.close().IcaoN, 400);
}

TEST(SignalMeterParse, ManyAddressesInOneWindowThenFewInTheNext) {
  MeterFixture f;
  std::string s;
  // Odd addresses are fed at 250, so 2500 of the 5000 are clipped once.
  for (uint32_t a = 0; a < 5000; ++a) s += df17(0x700000 + a, a % 2 ? 250 : 100);
  // 0x700007 is odd, so with these two clipped frames it reaches 3.
  s += df11(0x700007, 245) + df11(0x700007, 245);
  f.meter.feed(s.data(), s.size());
  auto w = f.close();
  EXPECT_EQ(w.IcaoN, 5000);
  EXPECT_EQ(w.TopIcaoClip, 3);  // counts survive the table's growth
  // Address 1 gets one clip, and 0x700007 at signal 1 gets none; IcaoN 3 shows the previous
  // window's 5000 entries were cleared.
  s = df17(1, 250) + df17(2, 1) + df17(0x700007, 1);
  f.meter.feed(s.data(), s.size());
  w = f.close();
  EXPECT_EQ(w.IcaoN, 3);
  EXPECT_EQ(w.TopIcaoClip, 1);
}

TEST(SignalMeterParse, EmptyBufferDoesNothing) {
  MeterFixture f;
  // Because this feed does not open the window, the next feed opens it 30 s later, so nothing has
  // closed when it is drained.
  f.meter.feed(nullptr, 0);  // does not open the window either
  f.clock.advance(30s);
  f.meter.feed(df4(1).data(), df4(1).size());
  EXPECT_TRUE(f.meter.drainWindows().empty());
}

TEST(SignalMeterDisruption, CutStreamResumesAtNextEscape) {
  const std::string cutFrame = df17(0xabcdef, 250);
  struct Case {
    const char* name;
    std::string before;  // the old stream, cut
    std::string after;   // the new stream
    Counts want;
  };
  const std::vector<Case> cases = {
      // Without the reset, the new stream's first bytes would be read as the cut frame's signal
      // and address.
      {"cut in the timestamp", cutFrame.substr(0, 4), bytes({9, 9, 9, 9, 0xff, 0x8d, 1, 2, 3}) + df4(5),
       {1, 0, 0, 0, 0, {{5, 1}}}},
      // Without the reset, the new stream's escape would pair with the pending one.
      {"cut after an escape byte", cutFrame.substr(0, 5) + bytes({0x1a}), df4(5), {1, 0, 0, 0, 0, {{5, 1}}}},
      {"cut after the signal byte", cutFrame.substr(0, 9), bytes({1, 2, 3}) + df11(0x77, 5),
       {2, 1, 1, 1, 0, {{250, 1}, {5, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeterFixture f;
    f.meter.feed(c.before.data(), c.before.size());
    // After this the parser drops its partial frame and waits for the next escape, and the current
    // window is flagged Disrupted.
    f.meter.markDisrupted();
    f.meter.feed(c.after.data(), c.after.size());
    auto w = f.close();
    expectCounts(w, c.want);
    EXPECT_TRUE(w.Disrupted);
    // The flag belongs to the window it was set in, so the following window is clear.
    f.meter.feed(c.after.data(), c.after.size());
    EXPECT_FALSE(f.close().Disrupted);
  }
}

TEST(SignalMeterWindows, RollsAfterThirtySeconds) {
  MeterFixture f;
  const SysTime t0 = f.clock.now();
  EXPECT_TRUE(f.meter.drainWindows().empty());  // opens the window at t0
  f.clock.advance(10s);
  auto s = df17(1, 200) + df4(250) + df4(10);
  f.meter.feed(s.data(), s.size());
  // One nanosecond short of 30 s, nothing closes, and lastWindow has no closed window to return.
  f.clock.advance(20s - 1ns);
  EXPECT_TRUE(f.meter.drainWindows().empty());
  EXPECT_FALSE(f.meter.lastWindow());
  f.clock.advance(1ns);
  auto ws = f.meter.drainWindows();
  ASSERT_EQ(ws.size(), 1u);
  const auto& w = ws[0];
  EXPECT_EQ(w.StartedAt, t0);
  EXPECT_EQ(w.EndedAt, t0 + 30s);
  EXPECT_FALSE(w.Stalled);
  EXPECT_FALSE(w.Disrupted);
  EXPECT_EQ(w.Msgs, 3);
  EXPECT_EQ(w.Strong, 2);
  // Two of three is 66.666…, rounded to two decimals.
  EXPECT_EQ(w.StrongPct, 66.67);
  EXPECT_EQ(w.Clip, 1);
  EXPECT_EQ(w.ClipPct, 33.33);
  EXPECT_EQ(w.IcaoN, 1);
  EXPECT_EQ(toJson(w).dump(), R"({"msgs":3,"strong":2,"strong_pct":66.67,"clip":1,"clip_pct":33.33,"icao_n":1})");

  // The next window starts empty at the close; a frame cut across the close counts in it.
  f.clock.advance(29s);
  // The first five bytes reach only into the timestamp; the signal byte at offset 8 arrives after
  // the close, so the message counts in the later window.
  f.meter.feed(s.data(), 5);
  f.clock.advance(1s);
  f.meter.feed(s.data() + 5, s.size() - 5);
  ws = f.meter.drainWindows();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].StartedAt, t0 + 30s);
  EXPECT_EQ(ws[0].Msgs, 0);
  // With no messages, the percentage is 0 rather than a division by zero.
  EXPECT_EQ(ws[0].StrongPct, 0);
  EXPECT_EQ(f.close().Msgs, 3);
}

// The wall clock stepping back (or on) during a window changes none of its figures: windows age on
// the monotonic clock, and only their labels come from the wall clock.
TEST(SignalMeterWindows, AWallClockStepDuringAWindowChangesNoFigure) {
  for (Duration step : {Duration(-10min), Duration(10min)}) {
    SCOPED_TRACE(step.count());
    MeterFixture f;
    EXPECT_TRUE(f.meter.drainWindows().empty());  // opens the window
    const auto s = df17(1, 200) + df4(250) + df4(10);
    f.clock.advance(10s);
    f.meter.feed(s.data(), s.size());
    // Only the wall clock jumps; the monotonic clock that ages windows keeps its pace.
    f.clock.setWall(f.clock.now() + step);
    f.clock.advance(20s);
    f.meter.feed(s.data(), s.size());
    const auto ws = f.meter.drainWindows();
    ASSERT_EQ(ws.size(), 1u) << "the window closes 30 s after it opened, whatever the wall clock did";
    EXPECT_EQ(ws[0].Length, 30s);
    EXPECT_EQ(ws[0].Msgs, 3);
    EXPECT_FALSE(ws[0].Stalled);
    EXPECT_TRUE(f.meter.lastWindow()) << "it ended just now";
  }
}

TEST(SignalMeterWindows, StalledAfterAMinuteWithoutCalls) {
  // Just under a minute, exactly a minute, and far beyond it.
  for (Duration gap : {Duration(59s + 999ms), Duration(60s), Duration(3h)}) {
    SCOPED_TRACE(formatDuration(gap));
    MeterFixture f;
    const SysTime t0 = f.clock.now();
    f.meter.markDisrupted();
    auto s = df17(1, 250);
    f.meter.feed(s.data(), s.size());
    // No call arrives during the gap, so the window opened at t0 ends only at the next call, at t0
    // + gap.
    f.clock.advance(gap);
    auto ws = f.meter.drainWindows();
    ASSERT_EQ(ws.size(), 1u);  // one window, however long the gap
    EXPECT_EQ(ws[0].StartedAt, t0);
    EXPECT_EQ(ws[0].EndedAt, t0 + gap);
    const bool stalled = gap >= 60s;
    EXPECT_EQ(ws[0].Stalled, stalled);
    EXPECT_EQ(ws[0].Msgs, stalled ? 0 : 1);
    EXPECT_EQ(ws[0].Clip, stalled ? 0 : 1);
    EXPECT_EQ(ws[0].IcaoN, stalled ? 0 : 1);
    EXPECT_EQ(ws[0].TopIcaoClip, stalled ? 0 : 1);
    EXPECT_EQ(ws[0].Hist[250], stalled ? 0 : 1);
    // A stalled window drops its counts and the Disrupted flag along with them.
    EXPECT_EQ(ws[0].Disrupted, !stalled);
  }
}

TEST(SignalMeterWindows, KeepsAtMost240Undrained) {
  MeterFixture f;
  const SysTime t0 = f.clock.now();
  f.meter.drainWindows();
  for (int i = 0; i < 241; ++i) {
    // lastWindow also closes due windows, so 241 windows close, one per loop.
    f.clock.advance(30s);
    (void)f.meter.lastWindow();
  }
  auto ws = f.meter.drainWindows();
  ASSERT_EQ(ws.size(), 240u);
  // Only the newest 240 are kept, so the oldest window is dropped.
  EXPECT_EQ(ws.front().StartedAt, t0 + 30s);  // the first window was pushed out
  EXPECT_EQ(ws.back().EndedAt, t0 + 241 * 30s);
  EXPECT_TRUE(f.meter.drainWindows().empty());
}

TEST(SignalMeterWindows, LastWindowOnlyWithRecentMessages) {
  MeterFixture f;
  EXPECT_FALSE(f.meter.lastWindow());
  auto s = df4(200) + df4(1);
  f.meter.feed(s.data(), s.size());
  f.clock.advance(30s);
  auto w = f.meter.lastWindow();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Msgs, 2);
  EXPECT_EQ(w->StrongPct, 50);
  f.clock.advance(29s);
  EXPECT_TRUE(f.meter.lastWindow());
  EXPECT_EQ(f.meter.drainWindows().size(), 1u);  // draining does not forget the last window
  EXPECT_TRUE(f.meter.lastWindow());
  f.clock.advance(1s);  // the next window closes without messages
  EXPECT_FALSE(f.meter.lastWindow());
  f.meter.feed(s.data(), s.size());
  // 91 s without calls is past the one-minute stall limit, so the window is discarded and
  // lastWindow has nothing to return.
  f.clock.advance(91s);  // a stalled window: nothing
  EXPECT_FALSE(f.meter.lastWindow());
}

TEST(SignalMeterWindows, RoundsPercentagesHalfAwayFromZero) {
  struct Case {
    int64_t count, total;
    double want;
  };
  // 1/20000 is 0.005 %, rounded up to 0.01; 3/20000 is 0.015 %, rounded to 0.02; 1/20001 falls
  // just below 0.005 % and gives 0. A zero total gives 0.
  for (auto c : std::vector<Case>{{0, 0, 0}, {5, 0, 0}, {0, 7, 0}, {1, 3, 33.33}, {2, 3, 66.67}, {1, 8, 12.5},
                                  {1, 20000, 0.01}, {3, 20000, 0.02}, {1, 20001, 0}, {7, 7, 100}}) {
    SCOPED_TRACE(fmt::format("{}/{}", c.count, c.total));
    EXPECT_EQ(roundedPct(c.count, c.total), c.want);
  }
}

struct InventoryEntry {
  // Only Role and ReceiverID are read by signalTelemetry.
  std::string Role;
  std::string ReceiverID;
};

TEST(SignalTelemetry, OverallAndPerReceiver) {
  ManualClock clock;
  signalMeterRegistry reg(clock);
  auto feed = [&](const std::string& id, int strong, int weak) {
    std::string s;
    for (int i = 0; i < strong; ++i) s += df4(200);
    for (int i = 0; i < weak; ++i) s += df4(100);
    reg.meterFor(id)->feed(s.data(), s.size());
  };
  // Opened before feeding, so the 30 s advance closes each window; "e" gets no messages.
  for (const char* id : {"a", "b", "c", "e"}) reg.meterFor(id)->drainWindows();  // open the windows
  feed("b", 1, 3);
  feed("a", 2, 2);
  feed("c", 4, 0);  // a vdl2 receiver: left out
  clock.advance(30s);
  const std::vector<InventoryEntry> inv = {
      {"adsb", "b"}, {"vdl2", "c"}, {"adsb", ""}, {"adsb", "d"} /* no meter */, {"adsb", "e"} /* no messages */, {"adsb", "a"}};
  auto t = signalTelemetry(inv, reg);
  ASSERT_TRUE(t.strongPct);
  // Counts are summed over "a" and "b": 3 strong out of 8 is 37.5.
  EXPECT_EQ(*t.strongPct, 37.5);
  ASSERT_EQ(t.byReceiver.size(), 2u);
  EXPECT_EQ(t.byReceiver.at("a").Strong, 2);
  EXPECT_EQ(t.byReceiver.at("b").StrongPct, 25);
  EXPECT_EQ(reg.find("d"), nullptr);  // looking up does not create

  Json j = t.byReceiver;
  EXPECT_EQ(j["b"].dump(), R"({"clip":0,"clip_pct":0.0,"icao_n":0,"msgs":4,"strong":1,"strong_pct":25.0})");

  // Without an adsb receiver there is no overall figure, not a zero.
  auto none = signalTelemetry(std::vector<InventoryEntry>{{"vdl2", "c"}, {"uat", "a"}}, reg);
  EXPECT_FALSE(none.strongPct);
  EXPECT_TRUE(none.byReceiver.empty());
}

TEST(SignalMeterRegistry, OneMeterPerReceiverForTheProcess) {
  // Process-wide registry, created on demand; the ids are distinct from those in other tests so
  // the shared meters do not mix.
  signalMeter* m = signalMeterFor("meter-test-1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(signalMeterFor("meter-test-1"), m);
  EXPECT_EQ(meterRegistry().find("meter-test-1"), m);
  EXPECT_NE(signalMeterFor("meter-test-2"), m);
  EXPECT_EQ(meterRegistry().find("meter-test-3"), nullptr);
}

struct FakeReader {
  // Each read hands out the next chunk, then returns zero bytes with lastErr; the caller's buffer
  // must hold each chunk, here 64 bytes.
  explicit FakeReader(std::vector<std::string> c) : chunks(std::move(c)) {}
  std::vector<std::string> chunks;
  Error lastErr = errEOF();
  size_t next = 0;
  std::optional<MonoTime> seenDeadline;
  IOResult read(const Context&, std::span<std::byte> buf, std::optional<MonoTime> deadline) {
    seenDeadline = deadline;
    if (next == chunks.size()) return {0, lastErr};
    const auto& c = chunks[next++];
    std::memcpy(buf.data(), c.data(), c.size());
    return {c.size(), Error{}};
  }
};

TEST(MeterReader, FeedsWhatItReadsAndPassesResultsOn) {
  const std::string s = df17(1, 250) + df4(3);
  MeterFixture f;
  const Context ctx = Context::background(f.clock);
  // The cut at 7 falls inside the first frame's timestamp, so the meter sees it split across two
  // reads.
  FakeReader r{beast::cutAt(s, {7})};
  meterReader mr(r, &f.meter);
  // Filled with escapes, so feeding past the returned count would change the parse.
  std::vector<std::byte> buf(64, std::byte{0x1a});  // stale bytes past the count must not be fed
  auto a = mr.read(ctx, buf, f.clock.monoNow() + 5s);
  EXPECT_EQ(a.bytes, 7u);
  EXPECT_TRUE(a.err.ok());
  EXPECT_EQ(r.seenDeadline, f.clock.monoNow() + 5s);
  auto b = mr.read(ctx, buf);
  EXPECT_EQ(b.bytes, s.size() - 7);
  auto c = mr.read(ctx, buf);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_TRUE(c.err.is(r.lastErr));
  // The df17 frame at 250 is strong and clipped, and it clips address 1 once; df4 at 3 adds only
  // to the histogram.
  expectCounts(f.close(), {2, 1, 1, 1, 1, {{250, 1}, {3, 1}}});

  FakeReader r2({s});
  // With a null meter, reads pass through without being counted.
  meterReader passThrough(r2, nullptr);
  EXPECT_EQ(passThrough.read(ctx, buf).bytes, s.size());
}

// Relay, autogain and telemetry on separate threads (for the thread sanitizer).
TEST(SignalMeterConcurrency, FeedDrainAndTelemetryTogether) {
  ManualClock clock;
  signalMeterRegistry reg(clock);
  const std::string s = beast::sampleStream(200);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const char* id : {"x", "y"}) {
    threads.emplace_back([&, id] {
      signalMeter* m = reg.meterFor(id);
      for (int i = 0; i < 300; ++i) {
        // A disruption every 50 feeds resets the parser while the other threads read the windows.
        if (i % 50 == 0) m->markDisrupted();
        m->feed(s.data(), s.size());
      }
    });
  }
  threads.emplace_back([&] {
    const std::vector<InventoryEntry> inv = {{"adsb", "x"}, {"adsb", "y"}};
    while (!stop) {
      (void)signalTelemetry(inv, reg);
      if (auto* m = reg.find("x")) (void)m->drainWindows();
      // Each advance of 7 s makes windows close, and sometimes stall, while the feeders run.
      clock.advance(7s);
    }
  });
  threads[0].join();
  threads[1].join();
  // The telemetry thread is stopped only after both feeders have finished.
  stop = true;
  threads[2].join();
  SUCCEED();
}

}  // namespace
}  // namespace orvane
