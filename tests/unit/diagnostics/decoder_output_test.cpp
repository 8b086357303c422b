#include "diagnostics/decoder_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/dump1090_stats.h"
#include "emu/emu_dirs.h"
#include "receivers/receiver_issues.h"
#include "receivers/usbgate.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The ManualClock starts at midnight UTC, so every ring line of a test that does not advance the
// clock carries this stamp.
constexpr std::string_view kStamp = "00:00:00 ";

std::vector<std::string> unstamped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.starts_with(kStamp) ? l.substr(kStamp.size()) : l);
  return out;
}

// Installs a set of decoder hooks for the life of the object (outputs take the set when created).
class ScopedHooks {
 public:
  explicit ScopedHooks(DecoderHooks h) : prev_(installDecoderHooks(std::make_shared<const DecoderHooks>(std::move(h)))) {}
  ~ScopedHooks() { installDecoderHooks(prev_); }

 private:
  std::shared_ptr<const DecoderHooks> prev_;
};

TEST(DecoderOutputLines, SplittingAndCutting) {
  const std::string longLine(1300, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // CR LF gives one line and an empty segment; the lone LF later ends "def".
      {"crlf then a later lf", {"abc\r\ndef", "\n"}, {"abc", "def"}},
      {"a line across writes", {"ab", "c", "d\n"}, {"abcd"}},
      {"lone cr ends a line", {"one\rtwo\r"}, {"one", "two"}},
      {"blank and white-space lines vanish, lines are trimmed", {"\n\n  \t \r\n  padded  \t\n"}, {"padded"}},
      // Without a line end, more than 1200 bytes are taken as one line, kept to its first 300.
      {"1300 bytes without a line end", {longLine}, {std::string(300, 'x')}},
      {"exactly 1200 bytes wait for their line end", {std::string(1200, 'y')}, {}},
      {"1201 bytes are a line", {std::string(1200, 'y'), "z"}, {std::string(300, 'y')}},
      {"a long line with its end is cut too", {std::string(500, 'w') + "\n"}, {std::string(300, 'w')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto out = std::make_shared<DecoderOutput>("adsb@1-1", fs::path{}, "rid", clock);
    for (const auto& ch : c.chunks) EXPECT_EQ(out->Write(ch), ch.size());
    const auto lines = out->tail(1000);
    EXPECT_EQ(unstamped(lines), c.want);
    for (const auto& l : lines) EXPECT_TRUE(l.starts_with(kStamp)) << l;
  }
}

TEST(DecoderOutputLines, RingKeepsTheNewest200WithTheirTimeOfDay) {
  ManualClock clock;  // 2026-01-01T00:00:00Z
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", fs::path{}, "", clock);
  for (int i = 0; i < 250; ++i) out->Write("line " + std::to_string(i) + "\n");
  clock.advance(3h + 4min + 5s + 900ms);
  out->Write("late\n");
  auto all = out->tail(1000);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "00:00:00 line 51");
  EXPECT_EQ(all.back(), "03:04:05 late");
  EXPECT_EQ(out->tail(2), (std::vector<std::string>{"00:00:00 line 249", "03:04:05 late"}));
  EXPECT_TRUE(out->tail(0).empty());
}

TEST(DecoderOutputClassify, RulesInOrder) {
  struct Case {
    const char* line;
    const char* code;
  };
  const Case cases[] = {
      // Order matters: the specific usb_open errors mean another program holds the device.
      {"usb_open error -3", "in_use"},
      {"usb_open error -6", "in_use"},
      {"usb_open error -12", "open_failed"},
      {"usb_claim_interface error -6", "in_use"},
      {"Failed to open rtlsdr device #0: LIBUSB_ERROR_BUSY", "in_use"},
      {"device lost: Resource busy", "in_use"},
      {"Error opening the listening port 30005 (0.0.0.0): Address already in use", "port_in_use"},
      {"cb transfer status: 1, canceling...", "usb_lost"},
      {"rtlsdr_read_async returned unexpectedly", "usb_lost"},
      {"Async read failed: LIBUSB_ERROR_IO", "usb_lost"},
      {"LIBUSB_ERROR_NO_DEVICE", "usb_lost"},
      {"Error opening the RTLSDR device: Success", "open_failed"},
      {"No supported RTLSDR devices found.", "open_failed"},
      {"No matching devices found.", "open_failed"},
      {"sdrOpen() failed", "open_failed"},
      // A tuner that cannot lock is the tuner watch's business, whatever else the line says.
      {"[E4K] PLL not locked for 1090000000 Hz! failed to open rtlsdr device", ""},
      {"Found 1 device(s):", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyDecoderLine(c.line), c.code) << c.line;
}

TEST(DecoderOutputClassify, Dump1090StatisticsLines) {
  struct Case {
    const char* line;
    bool isStat;
    const char* kind;
    std::int64_t count;
  };
  const Case cases[] = {
      {"Statistics as at Tue Dec 15 08:00:00 2026", true, "", 0},
      {"Statistics as at", false, "", 0},  // the bare header words are not the header
      {"1234 sample blocks processed", true, "processed", 1234},
      {"7 sample blocks dropped", true, "dropped", 7},
      {"0 ModeA/C detected", true, "", 0},
      {"12 DF-?? fields corrected for length", true, "", 12},
      {"3 with 2 bit errors", true, "", 3},
      {"3 with 1 bit error", true, "", 3},
      {"3 with bit errors", false, "", 0},
      {"42 total usable messages", true, "", 42},
      {"1 aircraft in view", false, "", 0},
      {"sample blocks processed", false, "", 0},
      {"12sample blocks processed", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Dump1090Stat st = parseDump1090Stat(c.line);
    EXPECT_EQ(st.isStat, c.isStat);
    EXPECT_EQ(st.kind, c.kind);
    EXPECT_EQ(st.count, c.count);
  }
}

TEST(DecoderOutputRun, MostSevereIssueOfTheRunWins) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* want;
  };
  const Case cases[] = {
      {"usb lost, then in use", {"cb transfer status: 1", "usb_claim_interface error -6"}, "in_use"},
      {"in use, then usb lost", {"usb_claim_interface error -6", "cb transfer status: 1"}, "in_use"},
      {"an open failure never hides a usb loss", {"device lost", "usb_open error -12"}, "usb_lost"},
      {"port clash over open failure", {"usb_open error", "Error opening the listening port 30005"}, "port_in_use"},
      {"nothing", {"Found 1 device(s)", "Tuner gain set to 49.6 dB"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto out = std::make_shared<DecoderOutput>("adsb@run-" + std::string(c.name), fs::path{}, "r", clock);
    out->beginRun("adsb decoder");
    for (const auto& l : c.lines) out->Write(l + "\n");
    EXPECT_EQ(out->runProblem(), c.want);
    EXPECT_EQ(out->endRun("adsb decoder", errorf("exit status 1")), c.want);
  }
}

TEST(DecoderOutputRun, IssueStateIsPerRunAndLoggedOncePerCode) {
  ManualClock clock;
  LogCapture log;
  auto out = std::make_shared<DecoderOutput>("adsb@1-1.4", fs::path{}, "r", clock);
  out->beginRun("adsb decoder");
  out->Write("usb_claim_interface error -6\nusb_claim_interface error -6 again\n");
  // The last words before the exit come without a line end; they still count.
  out->Write("usb_open error -12");
  EXPECT_EQ(out->endRun("adsb decoder", Error{}), "in_use");
  EXPECT_EQ(log.count("decoder adsb@1-1.4: usb_claim_interface error -6"), 1u);
  EXPECT_EQ(log.count("decoder adsb@1-1.4: usb_open error -12"), 1u);

  // A new run starts clean and logs its codes again.
  out->beginRun("adsb decoder");
  EXPECT_EQ(out->runProblem(), "");
  out->Write("usb_claim_interface error -6\n");
  EXPECT_EQ(out->runProblem(), "in_use");
  EXPECT_EQ(log.count("decoder adsb@1-1.4: usb_claim_interface error -6"), 2u);
}

TEST(DecoderOutputRun, IssueMessages) {
  ManualClock clock;
  auto out = std::make_shared<DecoderOutput>("adsb@k", fs::path{}, "r", clock);
  EXPECT_EQ(out->issueMessage("in_use"), standardIssueMessage("in_use"));
  EXPECT_FALSE(out->issueMessage("in_use").empty());
  EXPECT_EQ(out->issueMessage("tuner_cannot_tune"), standardIssueMessage("tuner_cannot_tune"));
  EXPECT_EQ(out->issueMessage("blocked_by_policy"), "");
  EXPECT_EQ(out->issueMessage("whatever"), "");
  out->setTunerState({true, false, false, "This receiver's E4000 tuner cannot tune 978 MHz."});
  EXPECT_EQ(out->issueMessage("tuner_cannot_tune"), "This receiver's E4000 tuner cannot tune 978 MHz.");
  out->beginRun("uat decoder");  // a new run forgets the tune failure
  EXPECT_EQ(out->issueMessage("tuner_cannot_tune"), standardIssueMessage("tuner_cannot_tune"));
}

TEST(DecoderOutputHooks, StatisticsTunerAndRunStartReachTheirWatchers) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
      std::lock_guard lk(mu);
      calls.push_back(std::move(s));
    }
  };
  auto seen = std::make_shared<Seen>();
  ManualClock clock;
  const MonoTime t0 = clock.monoNow();
  auto at = [t0](MonoTime t) { return std::to_string((t - t0) / 1s); };
  DecoderHooks h;
  h.usbRunStarted = [seen](const std::string& key) { seen->add("usb-run " + key); };
  h.livenessRunStarted = [seen, at](const std::string& key, MonoTime t) { seen->add("live-run " + key + " " + at(t)); };
  h.recordUSBWindow = [seen, at](const std::string& key, std::int64_t p, std::int64_t d, MonoTime t) {
    seen->add("window " + key + " " + std::to_string(p) + " " + std::to_string(d) + " " + at(t));
  };
  h.noteDecoderReport = [seen, at](const std::string& key, MonoTime t, bool alive) {
    seen->add("report " + key + " " + at(t) + (alive ? " alive" : " dead"));
  };
  h.noteTunerLine = [seen](DecoderOutput& o, std::string_view line) {
    // Runs under the output's lock: the state is reached without it.
    if (line.find("PLL") != std::string_view::npos) o.tunerLocked().suspect = true;
    seen->add("tuner " + std::string(line));
  };
  ScopedHooks hooks(h);

  auto out = std::make_shared<DecoderOutput>("adsb@1-3", fs::path{}, "rid-1", clock);
  out->beginRun("adsb decoder");
  clock.advance(10s);
  out->Write(
      "Statistics as at Tue Dec 15 08:00:00 2026\n"
      "152 sample blocks processed\n"
      "2 sample blocks dropped\n"
      "0 ModeA/C detected\n");
  out->Write("[R82XX] PLL not locked!\n");
  // A dropped line without a processed one before it: nothing was processed, so not alive.
  out->Write("0 sample blocks dropped\n");

  EXPECT_EQ(seen->calls, (std::vector<std::string>{
                             "usb-run rid-1",
                             "live-run rid-1 0",
                             "window rid-1 152 2 10",
                             "report rid-1 10 alive",
                             "tuner [R82XX] PLL not locked!",
                             "window rid-1 0 0 10",
                             "report rid-1 10 dead",
                         }));
  // Statistics lines are consumed, not kept.
  auto lines = out->tail(10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("--- adsb decoder started "));
  EXPECT_EQ(lines[1], "00:00:10 [R82XX] PLL not locked!");
  EXPECT_TRUE(out->tunerState().suspect);

  // Without a receiver id, the source is the key; every dropped count equal to processed is dead.
  seen->calls.clear();
  auto anon = std::make_shared<DecoderOutput>("adsb@1-4", fs::path{}, "", clock);
  anon->Write("5 sample blocks processed\n5 sample blocks dropped\n");
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"window adsb@1-4 5 5 10", "report adsb@1-4 10 dead"}));
}

TEST(DecoderOutputHooks, UsbLossReachesTheGateAfterTheFirstSeconds) {
  ManualClock clock;
  // The gate ignores losses in the first 10 s of a run (the device never worked): a receiver
  // whose decoder reports a loss after 15 s is marked lost, one that reports it at once is not.
  auto late = std::make_shared<DecoderOutput>("adsb@gate-late", fs::path{}, "rid-late", clock);
  auto early = std::make_shared<DecoderOutput>("vdl2@gate-early", fs::path{}, "rid-early", clock);
  late->beginRun("adsb decoder");
  early->beginRun("vdl2 decoder");
  early->Write("rtlsdr_read_async returned -5\n");
  clock.advance(15s);
  late->Write("cb transfer status: 5, canceling...\n");
  const MonoTime now = clock.monoNow();
  // The key is the text after the last "@" of the source, not the receiver id.
  EXPECT_EQ(usbGateSet().lostFirst("gate-late", now), std::optional<Duration>(0s));
  EXPECT_FALSE(usbGateSet().lostFirst("rid-late", now));
  EXPECT_FALSE(usbGateSet().lostFirst("gate-early", now));
  EXPECT_EQ(early->runProblem(), "usb_lost");
}

class DecoderLogFile : public ::testing::Test {
 protected:
  // The file once the timed writes that came due have been made (by their worker).
  std::string file() const {
    decoderLogWriter().drain();
    return emu::readText(path);
  }

  emu::TempDir dir{"orvane-decoder-log"};
  const fs::path path = dir / "logs" / "decoder-adsb-rid.log";
  ManualClock clock;
};

TEST_F(DecoderLogFile, MarkersAndLinesWithCrLf) {
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", path, "rid", clock);
  out->beginRun("adsb decoder");
  // Written at once, with the folder created.
  EXPECT_EQ(file(), "--- adsb decoder started 2026-01-01T00:00:00Z\r\n");
  EXPECT_EQ(emu::fileMode(dir / "logs"), 0755u);
  out->Write("hello\n");
  clock.advance(1s);
  out->endRun("adsb decoder", errorf("exit status 1"));
  EXPECT_EQ(file(),
            "--- adsb decoder started 2026-01-01T00:00:00Z\r\n"
            "00:00:00 hello\r\n"
            "--- adsb decoder exited 2026-01-01T00:00:01Z (exit status 1)\r\n");
  out->beginRun("adsb decoder");
  out->endRun("adsb decoder", Error{});
  EXPECT_TRUE(file().ends_with("--- adsb decoder exited 2026-01-01T00:00:01Z (<nil>)\r\n"));
  EXPECT_FALSE(fs::exists(dir / "logs" / "decoder-adsb-rid.log.tmp"));
}

// Raw bytes of a decoder (a terminal escape sequence, bytes that are no UTF-8) are stored escaped,
// as the agent's own log escapes them; the output's tail keeps them as they came.
TEST_F(DecoderLogFile, RawBytesAreStoredEscaped) {
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", path, "rid", clock);
  out->beginRun("adsb decoder");
  const std::string raw = "\x1b[2J\x1b]0;owned\x07tuner \xff\xfe ok";
  out->Write(raw + "\n");
  out->endRun("adsb decoder", Error{});
  const std::string text = file();
  EXPECT_NE(text.find("00:00:00 " + escapeControls(raw) + "\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\xff'), std::string::npos);
  EXPECT_EQ(out->tail(2).front(), "00:00:00 " + raw);
}

TEST_F(DecoderLogFile, SteadyOutputIsWrittenAtMostOnceEveryTwoSeconds) {
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", path, "rid", clock);
  out->beginRun("adsb decoder");  // a forced write at 0 s
  const std::string afterBegin = file();

  // Lines within 2 s of the last write wait for one timed write, 2 s after the first of them.
  clock.advance(100ms);
  out->Write("a\n");
  clock.advance(500ms);
  out->Write("b\n");
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(1s);
  out->Write("c\n");
  clock.advance(400ms);
  EXPECT_EQ(file(), afterBegin);
  clock.advance(100ms);
  EXPECT_TRUE(file().ends_with("00:00:00 a\r\n00:00:00 b\r\n00:00:01 c\r\n")) << file();

  // Steady output: a line every 250 ms, the file watched every 50 ms; never two writes within 2 s
  // (give or take the 50 ms the change may have waited to be seen).
  std::string last = file();
  MonoTime lastChange = clock.monoNow();
  int changes = 0;
  for (int i = 0; i < 200; ++i) {
    if (i % 5 == 0) out->Write("tick " + std::to_string(i / 5) + "\n");
    clock.advance(50ms);
    if (file() != last) {
      EXPECT_GT(clock.monoNow() - lastChange, 2s - 50ms) << "step " << i;
      last = file();
      lastChange = clock.monoNow();
      ++changes;
    }
  }
  EXPECT_GE(changes, 4);  // 10 s of output: the file keeps up
  clock.advance(2s);
  EXPECT_TRUE(file().ends_with("tick 39\r\n"));
  EXPECT_EQ(clock.pending(), 0u);

  // After a quiet spell, a line is written at once.
  clock.advance(10s);
  out->Write("after a pause\n");
  EXPECT_TRUE(file().ends_with("after a pause\r\n"));
}

// The timed write (a folder made, a file renamed) is handed from the timer to a worker: a slow
// disk holds up neither the timer thread nor the other timers. Here the worker is kept busy while
// the timer comes due; the write waits for it, the timer does not.
TEST_F(DecoderLogFile, TheTimedWriteIsMadeOffTheTimerThread) {
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", path, "rid", clock);
  out->beginRun("adsb decoder");  // a forced write at 0 s
  const std::string afterBegin = file();
  clock.advance(100ms);
  out->Write("late line\n");  // within 2 s of the last write: left to the timer

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  decoderLogWriter().post([released] { released.wait(); });
  clock.advance(2s);  // runs the timer on this thread
  EXPECT_EQ(emu::readText(path), afterBegin) << "written by the timer itself";
  release.set_value();
  EXPECT_TRUE(file().ends_with("00:00:00 late line\r\n")) << file();
}

TEST_F(DecoderLogFile, PathAndNoFile) {
  const char* old = std::getenv("ProgramData");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("ProgramData", dir.path().c_str(), 1);
  EXPECT_EQ(decoderLogPath({}, "adsb", "0123456789abcdef"), dir / "Orvane" / "logs" / "decoder-adsb-0123456789ab.log");
  EXPECT_EQ(decoderLogPath({}, "vdl2", "short"), dir / "Orvane" / "logs" / "decoder-vdl2-short.log");
  EXPECT_EQ(decoderLogPath({}, "uat", ""), dir / "Orvane" / "logs" / "decoder-uat-unknown.log");
  // The data folder in use (another --config) wins over the default one.
  EXPECT_EQ(decoderLogPath("/srv/station", "adsb", "r"), fs::path("/srv/station/logs/decoder-adsb-r.log"));
  if (saved) {
    ::setenv("ProgramData", saved->c_str(), 1);
  } else {
    ::unsetenv("ProgramData");
  }
  EXPECT_EQ(decoderLogPath({}, "adsb", "r"), fs::path("/var/lib/orvane/logs/decoder-adsb-r.log"));

  // An empty path: the ring works, nothing is written or scheduled.
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", fs::path{}, "rid", clock);
  out->beginRun("adsb decoder");
  out->Write("x\n");
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(out->tail(5).size(), 2u);

  // A folder that cannot be made: the ring still works.
  emu::writeText(dir / "blocker", "a file, not a folder");
  auto bad = std::make_shared<DecoderOutput>("adsb@1-1", dir / "blocker" / "logs" / "d.log", "rid", clock);
  bad->beginRun("adsb decoder");
  bad->Write("y\n");
  EXPECT_EQ(unstamped(bad->tail(1)), std::vector<std::string>{"y"});
}

// A named pipe at the temporary name (which once held the first write in its open() for as long as
// nobody read the pipe) is neither opened nor written through: the write goes to a file of its own.
TEST_F(DecoderLogFile, APipeAtTheTemporaryNameNeitherHoldsNorReceivesTheWrite) {
  fs::create_directories(dir / "logs");
  const std::string tmp = path.string() + ".tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0);

  auto out = std::make_shared<DecoderOutput>("adsb@1-1", path, "rid", clock);
  std::atomic<bool> returned{false};
  std::thread stdoutReader([&] {
    out->Write("first line\n");  // the first line is written at once
    returned = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!returned && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(returned) << "the write is held by the pipe";
  if (!returned) {
    // Let the held open() go so the test can end.
    const int rfd = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    stdoutReader.join();
    if (rfd >= 0) ::close(rfd);
    return;
  }
  stdoutReader.join();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_NE(emu::readText(path).find("first line"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

// A decoder flooding its console: past 64 KiB in a second its output is skipped (the start of the
// line the limit cuts is kept, its end is not taken for a line), the next second is taken again,
// and the skipped amount is logged once a minute.
TEST(DecoderOutputFlood, OutputPastTheAllowanceOfASecondIsSkippedAndCounted) {
  ManualClock clock;
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", fs::path{}, "rid", clock);
  out->beginRun("adsb decoder");
  LogCapture log;
  // 100-byte lines: the allowance ends 36 bytes into line 655.
  auto line = [](int i) {
    std::string l = fmt::format("line {:05} ", i);
    l.resize(99, 'x');
    return l + "\n";
  };
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += line(i);
  flood += "line 01000 par";
  for (size_t at = 0; at < flood.size(); at += 4096) out->Write(std::string_view(flood).substr(at, 4096));
  ASSERT_GT(flood.size(), kDecoderBytesPerSecond);
  EXPECT_EQ(unstamped(out->tail(2)), (std::vector<std::string>{line(654).substr(0, 99), line(655).substr(0, 36)}));

  // The next second: the rest of the cut line is no line, what follows is taken.
  clock.advance(1s);
  out->Write("tial\nnext second\n");
  EXPECT_EQ(out->tail(2).back(), "00:00:01 next second");
  EXPECT_EQ(out->tail(2).front(), "00:00:00 " + line(655).substr(0, 36));
  EXPECT_EQ(log.count("skipped"), 0u) << "told once a minute";

  clock.advance(59s);
  out->Write("a minute later\n");
  const std::string told = fmt::format("decoder adsb@1-1: skipped {} bytes of its output in 1m0s (more than 65536 bytes a second)",
                                       flood.size() - kDecoderBytesPerSecond);
  EXPECT_TRUE(log.contains(told)) << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_EQ(log.count("skipped"), 1u);
  out->endRun("adsb decoder", Error{});
  EXPECT_EQ(log.count("skipped"), 1u) << "nothing more was skipped";
}

TEST(DecoderOutputConcurrency, BothStreamsAndTheTimerAtOnce) {
  emu::TempDir dir{"orvane-decoder-race"};
  ManualClock clock;
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", dir / "d.log", "rid", clock);
  out->beginRun("adsb decoder");
  auto writer = [&](const std::string& name) {
    for (int i = 0; i < 500; ++i) out->Write(name + " " + std::to_string(i) + "\n");
  };
  std::thread a(writer, "out"), b(writer, "err");
  for (int i = 0; i < 20; ++i) {
    clock.advance(1s);
    (void)out->tail(5);
  }
  a.join();
  b.join();
  out->endRun("adsb decoder", Error{});
  const auto lines = out->tail(1000);
  ASSERT_EQ(lines.size(), 200u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string l = lines[i].substr(9);
    EXPECT_TRUE(l.starts_with("out ") || l.starts_with("err ")) << l;
  }
  std::string want;
  for (const auto& l : lines) want += l + "\r\n";
  decoderLogWriter().drain();
  EXPECT_EQ(emu::readText(dir / "d.log"), want);
}

}  // namespace
}  // namespace orvane
