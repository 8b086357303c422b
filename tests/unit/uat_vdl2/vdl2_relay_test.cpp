// The VDL2 relay over real UDP sockets on loopback: what arrives at the feed, the history file and
// the live file.

#include "uat_vdl2/vdl2_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "decoders/liveness.h"
#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"
#include "emu/feed_server.h"
#include "feed/feed_errors.h"
#include "platform/net.h"
#include "platform/process.h"
#include "uat_vdl2/live.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "util/state_file.h"
#include "util/time.h"
#include "emu/wait.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using emu::eventually;

// Reads the whole file as raw bytes; a file that does not exist yet gives an empty string, which
// parseJson rejects, so the polling checks below simply try again.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on '\n' without keeping a final empty piece: "a\nb\n" gives {"a","b"}, an empty text
// gives no lines, and "a\n\nb" keeps the empty middle line, so counting lines counts history
// records.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// A free UDP port on loopback (bound, then let go).
int freeUDPPort() {
  // Port 0 asks the kernel for any free port; the socket closes when s goes out of scope, leaving
  // the number for the relay to bind. On failure the check is recorded and 0 is returned.
  auto s = listenUDP("127.0.0.1:0");
  EXPECT_TRUE(s.ok());
  return s.ok() ? (*s)->localPort() : 0;
}

// Each test gets a bound UDP socket, feed_, that plays the feed endpoint the relay forwards to,
// and local_, the loopback address the relay itself must bind and the senders aim at.
class VDL2RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = listenUDP("127.0.0.1:0");
    ASSERT_TRUE(f.ok()) << f.error().message();
    feed_ = std::move(*f);
    localPort_ = freeUDPPort();
    local_ = "127.0.0.1:" + std::to_string(localPort_);
  }

  // The relay blocks until ctx is canceled or it fails, so it runs on its own thread; ctx and
  // dataDir are captured by value to outlive the caller's locals, and the future yields the Error
  // the relay ends with.
  std::future<Error> start(const Context& ctx, fs::path dataDir) {
    return std::async(std::launch::async, [this, ctx, dataDir] {
      return runVDL2ForwardFor(ctx, local_, feed_->localAddr(), stats_, "rid-vdl2", dataDir);
    });
  }

  // Sends until the relay's socket is bound (the first datagrams may find nobody).
  void sendAll(const std::vector<std::string>& datagrams) {
    // An ASSERT failure here only returns from this helper, so the calling test goes on and fails
    // at its next check.
    auto out = dialUDP(Context::background(), local_, 1s);
    ASSERT_TRUE(out.ok());
    for (const std::string& d : datagrams) {
      // One send per string keeps the datagram boundaries, so each receiveAtFeed below returns
      // exactly one of them.
      IOResult r = (*out)->send(Context::background(), std::as_bytes(std::span(d)));
      ASSERT_FALSE(r.err) << r.err.message();
    }
  }

  // The next datagram at the feed.
  std::string receiveAtFeed() {
    // 65536 bytes hold any UDP payload. An error comes back as "<message>" so a mismatch shows the
    // error in the test output, and the 10 s deadline keeps a lost datagram from hanging the test.
    std::vector<std::byte> buf(65536);
    IOResult r = feed_->receive(Context::background(), buf, systemClock().monoNow() + 10s);
    if (r.err) return "<" + r.err.message() + ">";
    return std::string(reinterpret_cast<const char*>(buf.data()), r.bytes);
  }

  // Waits until the relay listens: its live file says so.
  bool waitListening(const fs::path& dataDir) {
    // The live file's name carries this relay's local port, so its appearance tells that this
    // relay has bound.
    return eventually([&] { return fs::exists(dataDir / ("vdl2-live-" + std::to_string(localPort_) + ".json")); });
  }

  DatagramPtr feed_;
  int localPort_ = 0;
  std::string local_;
  // Shared with the relay, which updates bytesFed and connected as it runs; the tests read them
  // with load().
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
};

TEST_F(VDL2RelayTest, DatagramsReachTheFeedUnchangedAndInOrderAndValidOnesAreKept) {
  emu::TempDir dir("vdl2-relay");
  // The manual clock is never advanced here, so every receivedAt and lastMessageAt below carries
  // this one instant.
  ManualClock clock(SysTime(std::chrono::seconds(1'700'000'000)));
  auto [ctx, cancel] = withCancel(Context::background(clock));
  auto done = start(ctx, dir.path());
  ASSERT_TRUE(waitListening(dir.path()));

  // A valid object with < > & in a string, a text that is not JSON, and a valid document spread
  // over lines with spaces and a number written 2.50.
  const std::vector<std::string> sent = {
      R"({"vdl2": {"t": 1, "msg": "a<b>&c", "freq": 136975000}})",
      "not json at all",
      "{\n  \"vdl2\" : [1, 2.50, \"x y\"]\n}",
  };
  sendAll(sent);
  // All three arrive byte for byte, the invalid one too: forwarding does not depend on parsing.
  for (const std::string& want : sent) EXPECT_EQ(receiveAtFeed(), want);
  // bytesFed counts every forwarded byte, so the expected total includes the invalid datagram; it
  // is polled with eventually rather than read once.
  const auto total = static_cast<std::int64_t>(sent[0].size() + sent[1].size() + sent[2].size());
  ASSERT_TRUE(eventually([&] { return stats_->bytesFed.load() == total; })) << stats_->bytesFed.load();
  // connected is 1 while the relay runs; the check after cancel finds it back at 0.
  EXPECT_EQ(stats_->connected.load(), 1);

  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // A relay stopped by cancel reports the cancellation as its Error rather than success.
  EXPECT_TRUE(isCanceled(done.get()));
  EXPECT_EQ(stats_->connected.load(), 0);

  // Only the valid documents, compacted in their own form, < > & escaped.
  const auto history = linesOf(readFile(dir.path() / "vdl2-history.jsonl"));
  ASSERT_EQ(history.size(), 2u) << readFile(dir.path() / "vdl2-history.jsonl");
  // The non-JSON datagram leaves no record; key order and the literal 2.50 are kept while all
  // whitespace is dropped.
  EXPECT_EQ(history[0], R"({"receivedAt":"2023-11-14T22:13:20Z","payload":{"vdl2":{"t":1,"msg":"a\u003cb\u003e\u0026c","freq":136975000}}})");
  EXPECT_EQ(history[1], R"({"receivedAt":"2023-11-14T22:13:20Z","payload":{"vdl2":[1,2.50,"x y"]}})");

  // The last live file: stopped, two messages counted.
  auto live = parseJson(readFile(dir.path() / ("vdl2-live-" + std::to_string(localPort_) + ".json")));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ((*live)["active"], false);
  EXPECT_EQ((*live)["localPort"], localPort_);
  // Only the two valid documents count, so totalMessages is 2, not 3; the rate is 2 messages over
  // the 10 s window, 2 / 10 = 0.2.
  EXPECT_EQ((*live)["totalMessages"], 2);
  EXPECT_EQ((*live)["messagesPerSecond"], 0.2);
  EXPECT_EQ((*live)["lastMessageAt"], "2023-11-14T22:13:20Z");
  // The relay also notes its last message under the receiver id given to start.
  EXPECT_TRUE(lastRoleMessage("vdl2", "rid-vdl2").has_value());
}

TEST_F(VDL2RelayTest, ABigHistoryMovesAsideAndNoDataFolderWritesNothing) {
  emu::TempDir dir("vdl2-rotate");
  {
    std::ofstream big(dir.path() / "vdl2-history.jsonl");
    // One byte over the rotation threshold, so the relay moves this file aside as it starts,
    // before any datagram arrives.
    big << std::string(kVDL2HistoryRotateAt + 1, 'x');
  }
  // An existing previous copy is replaced, not appended to: afterwards it holds exactly the big
  // file's bytes.
  std::ofstream(dir.path() / "vdl2-history.jsonl.previous") << "older";
  auto [ctx, cancel] = withCancel(Context::background());
  auto done = start(ctx, dir.path());
  ASSERT_TRUE(waitListening(dir.path()));
  sendAll({"{}"});
  EXPECT_EQ(receiveAtFeed(), "{}");
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fs::file_size(dir.path() / "vdl2-history.jsonl.previous"), kVDL2HistoryRotateAt + 1);
  // The new history holds only the record for "{}".
  EXPECT_EQ(linesOf(readFile(dir.path() / "vdl2-history.jsonl")).size(), 1u);

  // Without a data folder the relay still relays.
  auto [ctx2, cancel2] = withCancel(Context::background());
  // With an empty data folder there is no live file to wait on, so the check resends "[]" on every
  // attempt until one arrives: datagrams sent before the relay binds are lost.
  auto done2 = start(ctx2, fs::path());
  EXPECT_TRUE(eventually([&] {
    sendAll({"[]"});
    // 16 bytes hold "[]"; the 20 ms receive deadline keeps each attempt short so eventually can
    // retry.
    std::vector<std::byte> buf(16);
    IOResult r = feed_->receive(Context::background(), buf, systemClock().monoNow() + 20ms);
    return !r.err && r.bytes == 2;
  }));
  cancel2();
  ASSERT_EQ(done2.wait_for(10s), std::future_status::ready);
}

// A relay that runs for weeks: the history moves aside while it runs, not only when it starts.
TEST_F(VDL2RelayTest, AHistoryThatFillsUpWhileTheRelayRunsMovesAside) {
  emu::TempDir dir("vdl2-rotate-running");
  // The filler and its newline come to kVDL2HistoryRotateAt − 19 bytes, under the threshold, so
  // nothing moves at start; the first record is longer than 19 bytes, so appending it would pass
  // the limit.
  const std::string filler = std::string(kVDL2HistoryRotateAt - 20, 'x') + "\n";
  {
    std::ofstream almost(dir.path() / "vdl2-history.jsonl");
    almost << filler;
  }
  auto [ctx, cancel] = withCancel(Context::background());
  auto done = start(ctx, dir.path());
  ASSERT_TRUE(waitListening(dir.path()));
  sendAll({R"({"n": 1})", R"({"n": 2})"});
  EXPECT_EQ(receiveAtFeed(), R"({"n": 1})");
  EXPECT_EQ(receiveAtFeed(), R"({"n": 2})");
  // The relay appends after it sends: both records are in once the file holds two lines.
  const bool both = eventually([&] { return linesOf(readFile(dir.path() / "vdl2-history.jsonl")).size() == 2; }, 5s);
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(both) << readFile(dir.path() / "vdl2-history.jsonl").substr(0, 200);
  std::error_code ec;
  // The previous copy is exactly the filler: it was moved aside before the first record was
  // written, so both new records sit in the fresh file. The error_code form returns a failing
  // value instead of throwing if the copy is missing.
  EXPECT_EQ(fs::file_size(dir.path() / "vdl2-history.jsonl.previous", ec), filler.size());
}

// A simulated week of records at one every 30 s, then of one an hour: the file never passes its
// size limit while busy, never holds a record older than a day while quiet, and its previous copy
// keeps the same bounds.
TEST(VDL2History, AWeekOfRecordsStaysWithinTheSizeAndAgeLimits) {
  // One stretch of the simulation: a record every `every` for `lasts`, and the fewest rotations
  // that stretch must cause.
  struct Phase {
    const char* name;
    Duration every;
    Duration lasts;
    int rotationsAtLeast;
  };
  emu::TempDir dir("vdl2-history-week");
  const fs::path current = dir.path() / "vdl2-history.jsonl";
  const fs::path previous = dir.path() / "vdl2-history.jsonl.previous";
  constexpr std::uintmax_t kLimit = 32 * 1024;
  // VDL2History is driven directly, with no sockets: a 32 KiB size limit and a 24 h age limit.
  VDL2History history(dir.path(), kLimit, 24h);
  SysTime now = SysTime(std::chrono::seconds(1'700'000'000));
  const std::string payload = R"({"vdl2":{"station":"test","freq":136975000,"avlc":{"src":{"addr":"ABCDEF"}}}})";
  std::uintmax_t written = 0;
  // Busy: about 130 bytes a record fill 32 KiB every 250 records, 34 times in three days. Quiet:
  // a new file every day.
  for (const Phase& p : {Phase{"busy", 30s, 72h, 30}, Phase{"quiet", 1h, 96h, 3}}) {
    SCOPED_TRACE(p.name);
    int rotations = 0;
    // Quiet: 96 records of about 130 bytes, some 12.5 KB, never reach 32 KiB, so every quiet
    // rotation comes from the 24 h age limit.
    for (Duration t{}; t < p.lasts; t += p.every) {
      now += p.every;
      const std::string record = vdl2HistoryRecord(now, payload);
      // Before the first append the file does not exist and file_size would throw, so the size is
      // taken as 0.
      const std::uintmax_t sizeBefore = written == 0 ? 0 : fs::file_size(current);
      history.append(now, record);
      written += record.size() + 1;
      const std::uintmax_t size = fs::file_size(current);
      // A file smaller than before means it was moved aside and restarted.
      if (size < sizeBefore) ++rotations;
      // After each append the file is either the new record alone, just rotated, or the old size
      // plus the record and its newline; nothing else is written.
      ASSERT_EQ(size, size < sizeBefore ? record.size() + 1 : sizeBefore + record.size() + 1);
      ASSERT_LE(size, kLimit);
      if (fs::exists(previous)) {
        ASSERT_LE(fs::file_size(previous), kLimit);
      }
      std::ifstream in(current);
      std::string firstLine;
      ASSERT_TRUE(std::getline(in, firstLine));
      const auto first = parseJson(firstLine);
      ASSERT_TRUE(first.ok());
      const auto firstAt = parseRFC3339((*first)["receivedAt"].get<std::string>());
      ASSERT_TRUE(firstAt);
      // The first line is the oldest record, so its receivedAt bounds the age of the whole file.
      ASSERT_LE(now - *firstAt, 24h);
    }
    EXPECT_GE(rotations, p.rotationsAtLeast);
  }
  // The busy days alone write 8640 records (72 h / 30 s), over a megabyte, against the 640 KiB
  // this checks.
  EXPECT_GT(written, 20 * kLimit) << "the busy days wrote many times the limit";
}

// Live files are rewritten every second; none of those writes forces anything to disk, while
// state files still do.
TEST(VDLLiveTest, LiveFilesAreReplacedEverySecondWithoutASyncToDisk) {
  emu::TempDir dir("live-no-sync");
  ManualClock clock(SysTime(std::chrono::seconds(1'700'000'000)));
  auto [ctx, cancel] = withCancel(Context::background(clock));
  // stateFileSyncs is a process-wide count, so the test compares against its value at the start
  // rather than zero.
  const std::uint64_t syncsBefore = stateFileSyncs();
  const fs::path file = dir.path() / "uat-live-rid-sync.json";
  {
    // Writes uat-live-rid-sync.json on a one-second timer of the manual clock.
    receiverLive live(ctx, "uat", "rid-sync", dir.path());
    for (int second = 1; second <= 60; ++second) {
      // Waiting until the writer's timer is pending on the clock makes each advance fire it,
      // instead of moving time before the timer is set.
      ASSERT_TRUE(clock.awaitPending(1));
      clock.advance(1s);
      // Each rewrite stamps updatedAt with the clock's new time, so matching it proves that
      // second's write landed.
      const std::string want = formatRFC3339Nano(clock.now());
      ASSERT_TRUE(eventually([&] {
        auto j = parseJson(readFile(file));
        return j.ok() && (*j)["updatedAt"] == want;
      })) << second << ": " << readFile(file);
    }
    live.stop();
  }
  (void)writeVDLLive(dir.path() / "vdl2-live-5555.json", vdlCounter().snapshot(clock.now(), 5555, true));
  // Neither the sixty live rewrites nor the VDL2 live file written just above synced anything.
  EXPECT_EQ(stateFileSyncs(), syncsBefore);
  // writeStateFile returns an Error, false on success.
  ASSERT_FALSE(writeStateFile(dir.path() / "state.json", "{}"));
  EXPECT_EQ(stateFileSyncs(), syncsBefore + 2) << "a state file: the file and its folder";
}

TEST_F(VDL2RelayTest, ErrorsEndTheRelay) {
  // The local port taken by someone else.
  auto taken = listenUDP(local_);
  // Holding local_ first makes the relay's bind fail; the relay then returns at once, so it is
  // called on this thread.
  ASSERT_TRUE(taken.ok());
  auto [ctx, cancel] = withCancel(Context::background());
  const Error bind = runVDL2ForwardFor(ctx, local_, feed_->localAddr(), stats_, "", fs::path());
  ASSERT_TRUE(bind);
  EXPECT_NE(bind.message().find("bind"), std::string::npos) << bind.message();
  // Releasing the port lets the next call get past bind to the dial.
  taken->reset();

  // A feed address that cannot be dialled.
  const Error dial = runVDL2ForwardFor(ctx, local_, "127.0.0.1", stats_, "", fs::path());
  ASSERT_TRUE(dial);
  EXPECT_NE(dial.message().find("missing port"), std::string::npos) << dial.message();
}

TEST(VDLLiveTest, TheRateCountsTheLastTenSecondsAndTheFileNameNeedsAPort) {
  const SysTime t0 = SysTime(std::chrono::seconds(1'700'000'000));
  vdlCounter c;
  // Events land at second i % 10 plus i ms: seconds 0 to 4 get three each (i, i+10, i+20), seconds
  // 5 to 9 two each, 25 in all.
  for (int i = 0; i < 25; ++i) c.add(t0 + std::chrono::seconds(i % 10) + std::chrono::milliseconds(i));
  // At t0+9s all 25 are in the 10 s window: 25 / 10 = 2.5.
  EXPECT_EQ(c.rate(t0 + 9s), 2.5);
  EXPECT_EQ(c.rate(t0 + 10s), 2.2) << "the three of the first second are out of the window";
  // After 30 s nothing is in the window, while total keeps all 25.
  EXPECT_EQ(c.rate(t0 + 30s), 0);
  EXPECT_EQ(c.total(), 25);
  const OrderedJson snap = c.snapshot(t0 + 9s, 5555, true);
  // The snapshot keeps its field order: updatedAt, then localPort, then active.
  EXPECT_EQ(snap.dump().substr(0, 60), R"({"updatedAt":"2023-11-14T22:13:29Z","localPort":5555,"active)");

  struct Case {
    const char* addr;
    int port;
  };
  // A port of 0, a missing port or one past 65535 give port 0 and an empty path; a bracketed IPv6
  // address parses.
  for (const Case& k : {Case{"127.0.0.1:5555", 5555}, Case{"127.0.0.1:0", 0}, Case{"127.0.0.1", 0},
                        Case{"127.0.0.1:70000", 0}, Case{"[::1]:65535", 65535}}) {
    SCOPED_TRACE(k.addr);
    const auto [path, port] = vdlLivePath("/data", k.addr);
    EXPECT_EQ(port, k.port);
    EXPECT_EQ(path, k.port ? fs::path("/data") / ("vdl2-live-" + std::to_string(k.port) + ".json") : fs::path());
  }
  // An empty data folder gives no path even for a good address.
  EXPECT_EQ(vdlLivePath("", "127.0.0.1:5555").first, fs::path());
}

// The fake dumpvdl2 sends its messages to the relay's port; the VDL2 feed endpoint gets each one
// unchanged and in order, and the live file and the history show them.
TEST(VDL2RelayWorld, FakeDumpvdl2MessagesReachTheFeedEndpointInOrder) {
  // Only the fake dumpvdl2 is set up.
  emu::DecoderWorld world(emu::DecoderWorld::Options{.dump1090 = false, .readsb = false, .dumpvdl2 = true});
  emu::VDL2FeedServer feed;
  std::vector<nlohmann::json> messages;
  // Five messages whose text holds < and >, which the history must escape.
  for (int i = 0; i < 5; ++i) messages.push_back({{"vdl2", {{"idx", i}, {"text", "<msg " + std::to_string(i) + ">"}}}});
  emu::FakeRun run;
  run.vdl2Messages = messages;
  // 10 ms apart and sent once, so exactly five datagrams go out.
  run.vdl2Interval = 10ms;
  run.vdl2Repeat = false;
  world.setRuns("dumpvdl2", {run});

  const int port = freeUDPPort();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  auto [ctx, cancel] = withCancel(Context::background());
  auto stats = std::make_shared<Stats>();
  auto relay = std::async(std::launch::async, [&, ctx = ctx] {
    return runVDL2ForwardFor(ctx, local, feed.address(), stats, "rid-world", world.scratch());
  });
  // The relay must be bound before the decoder starts, or its first datagrams would be lost.
  ASSERT_TRUE(eventually([&] { return fs::exists(world.scratch() / ("vdl2-live-" + std::to_string(port) + ".json")); }));

  ProcessSpec spec;
  // A dumpvdl2-style command line; the --output spec points the fake at the relay's port.
  spec.argv = {world.path("dumpvdl2").string(), "--rtlsdr", "0", "--gain", "33.8", "--output",
               "decoded:json:udp:address=127.0.0.1,port=" + std::to_string(port), "136975000"};
  auto decoder = startProcess(spec);
  ASSERT_TRUE(decoder.ok()) << decoder.error().message();
  // Waits for all five at the feed; the fake is then killed, its result ignored.
  ASSERT_TRUE(feed.waitForDatagrams(messages.size()));
  (void)(*decoder)->kill();
  cancel();
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);

  const auto got = feed.datagrams();
  ASSERT_EQ(got.size(), messages.size());
  // Each datagram equals the message's compact dump, so the fake sends that form and the relay
  // passes it on unchanged.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], messages[i].dump()) << i;
  const auto history = linesOf(readFile(world.scratch() / "vdl2-history.jsonl"));
  ASSERT_EQ(history.size(), messages.size());
  EXPECT_NE(history[4].find(R"("payload":{"vdl2":{"idx":4,"text":"\u003cmsg 4\u003e"}})"), std::string::npos)
      << history[4];
  auto live = parseJson(readFile(world.scratch() / ("vdl2-live-" + std::to_string(port) + ".json")));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ((*live)["totalMessages"], 5);
  EXPECT_EQ((*live)["active"], false);
}

// The observer of an ADS-B decoder's SBS port counts "MSG," lines only, and says in its file
// whether it is connected.
TEST(ObserveADSBTest, CountsMessageLinesOnly) {
  emu::TempDir dir("adsb-live");
  // The observer writes its live file to this process-wide folder; it is cleared at the end.
  setLiveDataDir(dir.path());
  auto listener = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto [ctx, cancel] = withCancel(Context::background());
  // observeADSB dials the listener as a client of the decoder's SBS port; the test plays the
  // decoder side.
  std::thread observer([&, ctx = ctx] { observeADSB(ctx, (*listener)->port(), "rid-adsb"); });
  auto conn = (*listener)->accept(Context::background());
  ASSERT_TRUE(conn.ok());
  // Of four lines only the two starting with "MSG," count, the one ending in \r\n too; "STA," and
  // lowercase "msg," do not, so totalMessages is 2.
  const std::string lines = "MSG,3,1,1,4840D6,1,,,,,,,35000\nSTA,,,,4840D6\nMSG,4,1,1,4840D6\r\nmsg,1\n";
  ASSERT_FALSE((*conn)->write(Context::background(), std::as_bytes(std::span(lines))).err);
  const fs::path file = dir.path() / "adsb-live-rid-adsb.json";
  EXPECT_TRUE(eventually([&] {
    auto j = parseJson(readFile(file));
    return j.ok() && (*j)["totalMessages"] == 2 && (*j)["active"] == true;
  })) << readFile(file);
  EXPECT_TRUE(lastRoleMessage("adsb", "rid-adsb").has_value());
  (*conn)->close();
  // Closing the connection and canceling make the observer return; its last write marks it
  // inactive.
  cancel();
  observer.join();
  auto last = parseJson(readFile(file));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)["active"], false);
  EXPECT_EQ((*last)["role"], "adsb");
  EXPECT_EQ((*last)["receiverId"], "rid-adsb");
  // The ADS-B file carries no port: its name uses the receiver id and localPort is 0.
  EXPECT_EQ((*last)["localPort"], 0);
  setLiveDataDir({});
}

}  // namespace
}  // namespace orvane
