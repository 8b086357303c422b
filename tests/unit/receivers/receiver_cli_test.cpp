// The receiver diagnostics of the command line: the watch loop on a test clock, and the agent binary
// running --set-serial, --eeprom-selftest, --eeprom-dump and --watch inside emulated receiver
// worlds. Worlds mount file systems: those tests need root and fail without it.

#include "receivers/receiver_cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/agent_process.h"
#include "emu/emu_dirs.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::ChildProcess;
using emu::fileMode;
using emu::readText;
using emu::TempDir;

// ---- The watch loop ----

// Hands out one scripted receiver list per call and lets the test wait for the calls.
class ScriptedEnumeration {
 public:
  // Keeps the scripted lists by value. Call n gets script[n], and once the script runs out every
  // call repeats the last list.
  explicit ScriptedEnumeration(std::vector<std::vector<Dongle>> script) : script_(std::move(script)) {}
  // Picks the list and counts the call under the lock. For script {{a},{a,b}}, call 0 returns {a},
  // and calls 1, 2 and later all return {a,b}, so a loop that polls past the script sees a steady
  // state.
  std::vector<Dongle> operator()() {
    std::lock_guard lk(mu_);
    std::vector<Dongle> out = calls_ < script_.size() ? script_[calls_] : script_.back();
    ++calls_;
    // Wakes waiters only after the count has grown, so the predicate in awaitCalls sees the new
    // value.
    cv_.notify_all();
    return out;
  }
  // Waits on the real clock, not the test clock, for up to 10 s. It returns false on timeout, so a
  // test can ASSERT instead of hanging.
  bool awaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls_ >= n; });
  }
  // Takes the lock because the watch thread increments calls_ at the same time.
  size_t calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Declared mutable so the const calls() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<Dongle>> script_;
  size_t calls_ = 0;
};

// rfind at position 0 is a prefix test. It keeps only lines that begin with "dongles(" and drops
// the rest of the captured log.
std::vector<std::string> watchLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.lines())
    if (l.rfind("dongles(", 0) == 0) out.push_back(l);
  return out;
}

// The loop must poll once at start, then once per 2 s of the manual clock, and write a line only
// when the list differs from the last one logged.
TEST(WatchDonglesTest, PollsEveryTwoSecondsAndLogsOnlyChanges) {
  const Dongle a{0, "A", "RTL2838UHIDIR", "1-3"};
  const Dongle b{1, "B", "Blog \"V4\"", "1-4"};
  const Dongle bAlone{0, "B", "Blog \"V4\"", "1-4"};
  // Each receiver is written as index, serial, port and quoted product inside brackets, followed
  // by a space. Quotes inside the product keep their backslash escape.
  const std::string aText = R"([#0 serial="A" port="1-3" "RTL2838UHIDIR"] )";
  const std::string bText = R"([#1 serial="B" port="1-4" "Blog \"V4\""] )";
  const std::string bAloneText = R"([#0 serial="B" port="1-4" "Blog \"V4\""] )";

  struct Case {
    const char* label;
    std::vector<std::vector<Dongle>> script;
    std::vector<std::string> want;
  };
  // Trace of the first case: call 1 logs a; call 2 repeats it and logs nothing; call 3 logs both;
  // call 4 logs B alone as #0; call 5 logs the empty list; call 6 logs nothing; call 7 logs a
  // again. That gives five lines. The second case shows that the starting state counts as empty,
  // so a first empty poll is not logged.
  const Case cases[] = {
      {"plug, unplug, all gone, back",
       {{a}, {a}, {a, b}, {bAlone}, {}, {}, {a}},
       {"dongles(1): " + aText, "dongles(2): " + aText + bText, "dongles(1): " + bAloneText, "dongles(0): ",
        "dongles(1): " + aText}},
      {"nothing at first is no change", {{}, {}, {a}}, {"dongles(1): " + aText}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ManualClock clock;
    // The context runs on the manual clock, so the loop's 2 s waits only end when the test
    // advances it. Calling cancel ends the loop.
    auto [ctx, cancel] = withCancel(Context::background(clock));
    ScriptedEnumeration enumerate(c.script);
    LogCapture log;
    // The init-capture copies the context into the thread. std::ref hands the loop this enumerator
    // itself, so its counts and waits are the ones the test reads.
    std::thread loop([&, ctx = ctx] { watchDongles(ctx, std::ref(enumerate)); });

    // The first poll needs no clock advance.
    ASSERT_TRUE(enumerate.awaitCalls(1));
    for (size_t i = 1; i < c.script.size(); ++i) {
      // Waiting until the loop has a timer pending means the 2 s are measured from the loop's own
      // wait. Time advanced before that would not count toward the interval.
      ASSERT_TRUE(clock.awaitPending(1));
      // At 1999 ms no poll may happen. The next 1 ms reaches exactly 2 s and must trigger poll
      // i+1.
      clock.advance(1999ms);
      EXPECT_EQ(enumerate.calls(), i) << "polled before 2 s were up";
      clock.advance(1ms);
      ASSERT_TRUE(enumerate.awaitCalls(i + 1));
    }
    // The loop is made to be waiting again before the stop. The final count then shows that no
    // poll ran after cancel.
    ASSERT_TRUE(clock.awaitPending(1));
    cancel();
    loop.join();
    EXPECT_EQ(enumerate.calls(), c.script.size()) << "polled after the stop";
    EXPECT_EQ(watchLines(log), c.want);
  }
}

// ---- The agent binary in emulated worlds ----

const fs::path kWithReceiversScript = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/with-receivers";
const fs::path kScenarios = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/scenarios";

// TMPDIR points at the test's own folder, so files the agent writes to the temporary folder, such
// as EEPROM backups, land where the test reads them.
std::vector<std::string> worldEnv(const fs::path& tmp) {
  return {std::string("ORVANE_EMU_LIB_DIR=") + ORVANE_EMU_LIB_DIR,
          std::string("ORVANE_EMU_WORLD=") + ORVANE_EMU_WORLD_BIN, "TMPDIR=" + tmp.string()};
}

// Matches a substring anywhere in a line, so log prefixes in front of the text don't matter.
bool hasLine(const std::vector<std::string>& lines, std::string_view needle) {
  for (const std::string& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

class ReceiverCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failing in SetUp skips the test body, so a missing prerequisite fails with its
    // message instead of an obscure world error.
    ASSERT_EQ(geteuid(), 0u) << "the emulated receiver world mounts file systems: run the tests as root";
    ASSERT_TRUE(fs::exists(fs::path(ORVANE_EMU_LIB_DIR) / "librtlsdr.so.0")) << "emulated libraries not built";
    ASSERT_TRUE(fs::exists("/usr/bin/rtl_eeprom")) << "the rtl-sdr package is not installed (scripts/setup)";
  }

  // The agent command line with this test's own configuration file.
  std::string agent(const std::string& args) const {
    return std::string(ORVANE_AGENT_BIN) + " --config " + (dir_ / "agent.json").string() + " " + args;
  }

  // Runs `script` (sh, output on standard error) inside `scenario`; the temporary folder is dir_.
  emu::AgentRun inWorld(const fs::path& scenario, const std::string& script) {
    // The wrapper takes the scenario, then the command after "--". exec 1>&2 sends the script's
    // echo lines onto standard error together with the agent's log, so one stream keeps their
    // relative order.
    ChildProcess p(kWithReceiversScript.string(), {scenario.string(), "--", "sh", "-c", "exec 1>&2\n" + script},
                   worldEnv(dir_.path()));
    emu::AgentRun run;
    // Each script puts an echo after its agent calls, so the agent's own exit status is checked
    // through the "agent exit" lines rather than through this code.
    run.exitCode = p.waitExit(120s);
    run.err = p.output();
    run.lines = p.lines();
    return run;
  }

  // The same, with the world taking plug and unplug orders written to control() while it runs.
  emu::AgentRun inWorldWithOrders(const fs::path& scenario, const std::string& script) {
    // This starts the world binary directly, rather than the wrapper, so that --control can name
    // the file the script writes plug and unplug orders to.
    ChildProcess p(ORVANE_EMU_WORLD_BIN,
                   {"--lib-dir", ORVANE_EMU_LIB_DIR, "--control", control().string(), scenario.string(), "--", "sh",
                    "-c", "exec 1>&2\n" + script},
                   worldEnv(dir_.path()));
    emu::AgentRun run;
    run.exitCode = p.waitExit(120s);
    run.err = p.output();
    run.lines = p.lines();
    return run;
  }
  fs::path control() const { return dir_ / "control"; }

  // Two sticks of one model with one serial, on noise (nothing to generate before the world starts).
  fs::path twoSticks() {
    return writeScenario(R"({"devices": [
      {"name": "1-3", "manufacturer": "Realtek", "product": "RTL2838UHIDIR", "serial": "00000001"},
      {"name": "1-4", "manufacturer": "Realtek", "product": "RTL2838UHIDIR", "serial": "00000001"}]})");
  }

  // Always writes the same file name, so a second call in one test replaces the first scenario.
  fs::path writeScenario(const std::string& text) {
    const fs::path p = dir_ / "scenario.json";
    emu::writeText(p, text);
    return p;
  }

  // Each test gets its own folder. Configuration, scenario, backups and image copies all live in
  // it.
  TempDir dir_{"receiver-cli"};
};

TEST_F(ReceiverCommandsTest, SetSerialWritesTheReceiverThatRtlEepromThenReads) {
  // Two receivers with one serial: only #1 changes.
  const auto run = inWorld(twoSticks(), agent("--set-serial ' 1 = ABC123 '") + R"(
    echo "agent exit $?"
    rtl_eeprom -d 1 2>&1 | grep 'Serial number:'
    rtl_eeprom -d 0 2>&1 | grep 'Serial number:'
    )" + agent("--set-serial 7=XYZ") + R"(
    echo "agent exit $?"
  )");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(hasLine(run.lines, R"(dongle #1 serial set to "ABC123")")) << run.err;
  const std::string& out = run.err;
  // A single find over the joined text checks the order: the agent exits 0, then receiver #1 reads
  // the new serial and #0 keeps 00000001. The tabs are part of the expected rtl_eeprom lines.
  const size_t first = out.find("agent exit 0\nSerial number:\t\tABC123\nSerial number:\t\t00000001\n");
  EXPECT_NE(first, std::string::npos) << out;
  // Only indexes 0 and 1 exist, so opening #7 fails and the agent exits 1.
  EXPECT_TRUE(hasLine(run.lines, "set-serial: rtlsdr_open(7) failed rc=")) << out;
  EXPECT_TRUE(hasLine(run.lines, "agent exit 1")) << out;
}

TEST_F(ReceiverCommandsTest, ASetSerialShowsOnceTheReceiverIsPluggedInAgain) {
  // The stick loads its USB strings from the EEPROM when it powers up: the new serial is in the
  // EEPROM at once, but every program sees it only after an unplug and plug.
  const std::string order = "echo \"$1\" >" + control().string() + "\n";
  const auto run = inWorldWithOrders(twoSticks(), agent("--set-serial 1=ABC123") + R"X(
    echo "agent exit $?"
    rtl_test -t 2>&1 | sed -n 's/^ *\([0-9]\):.*SN: /before replug \1 /p'
    order() { )X" + order + R"X( }
    waitfor() { i=0; while [ $i -lt 200 ] && ! eval "$1"; do sleep 0.05; i=$((i + 1)); done; }
    order "unplug 1-4"; waitfor '[ ! -e /sys/bus/usb/devices/1-4 ]'
    order "plug 1-4"; waitfor '[ -e /sys/bus/usb/devices/1-4 ]'
    rtl_test -t 2>&1 | sed -n 's/^ *\([0-9]\):.*SN: /after replug \1 /p'
  )X");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(hasLine(run.lines, R"(dongle #1 serial set to "ABC123")")) << run.err;
  // Before the replug, both receivers still report the factory serial even though the agent
  // reported success.
  EXPECT_NE(run.err.find("agent exit 0\nbefore replug 0 00000001\nbefore replug 1 00000001\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("after replug 0 00000001\nafter replug 1 ABC123\n"), std::string::npos) << run.err;
}

TEST_F(ReceiverCommandsTest, SetSerialRefusesMalformedArguments) {
  struct Case {
    const char* arg;
    const char* message;
  } cases[] = {
      {"1", "--set-serial expects idx=serial (e.g. 1=ORVANE001)"},
      {"one=ABC", R"(--set-serial bad index: strconv.Atoi: parsing "one": invalid syntax)"},
      {"=ABC", R"(--set-serial bad index: strconv.Atoi: parsing "": invalid syntax)"},
      {"99999999999999999999=ABC",
       R"(--set-serial bad index: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // Runs the agent outside any world, because these arguments are refused while parsing.
    auto run = emu::runAgent({"--config", (dir_ / "agent.json").string(), "--set-serial", c.arg}, 30s);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    ASSERT_FALSE(run.lines.empty()) << run.err;
    // The message is matched with ends_with because the last line carries the log prefix that
    // isLogLine checks.
    EXPECT_TRUE(emu::isLogLine(run.lines.back())) << run.lines.back();
    EXPECT_TRUE(run.lines.back().ends_with(c.message)) << run.err;
  }
}

TEST_F(ReceiverCommandsTest, SelfTestPassesAndLeavesTheImageUnchanged) {
  // Copies receiver #0's image (port 1-3) before and after the self-test, so the bytes can be
  // compared outside the world.
  const auto run = inWorld(twoSticks(),
                           "cp /run/orvane-emu/dev/1-3/eeprom.bin " + (dir_ / "before.bin").string() + "\n" +
                               agent("--eeprom-selftest 0") + "\necho \"agent exit $?\"\ncp /run/orvane-emu/dev/1-3/eeprom.bin " +
                               (dir_ / "after.bin").string());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "agent exit 0")) << run.err;
  // The backup name combines the receiver index and its serial, in the temporary folder set by
  // TMPDIR.
  const fs::path backup = dir_ / "orvane-eeprom-0-00000001.bak";
  EXPECT_TRUE(hasLine(run.lines, R"(selftest #0: current serial="00000001" (backup )" + backup.string() + ")"))
      << run.err;
  // The self-test writes a test serial, reads it back and compares it with what it wanted, and
  // only then restores the old serial.
  EXPECT_TRUE(hasLine(run.lines, R"(selftest #0: after write serial="ORVANE0" (wanted "ORVANE0") -> true)")) << run.err;
  EXPECT_TRUE(
      hasLine(run.lines, R"(selftest #0 PASS: wrote "ORVANE0", verified, restored "00000001" -- dongle unchanged)"))
      << run.err;

  const std::string before = readText(dir_ / "before.bin");
  // The image is 256 bytes. The exact-equality checks that follow depend on this size check having
  // passed first.
  ASSERT_EQ(before.size(), 256u);
  EXPECT_EQ(readText(dir_ / "after.bin"), before) << "the self-test changed the image";
  EXPECT_EQ(readText(backup), before);
  // Backups are readable and writable by the owner only.
  EXPECT_EQ(fileMode(backup), 0600u);
}

TEST_F(ReceiverCommandsTest, DumpPrintsAndBacksUpReceiverZero) {
  // The dump takes no index and works on receiver #0, the stick on port 1-3.
  const auto run = inWorld(twoSticks(),
                           agent("--eeprom-dump") + "\necho \"agent exit $?\"\ncp /run/orvane-emu/dev/1-3/eeprom.bin " +
                               (dir_ / "image.bin").string());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "agent exit 0")) << run.err;
  const fs::path backup = dir_ / "orvane-eeprom-backup.bin";
  EXPECT_TRUE(hasLine(run.lines, "EEPROM backed up to " + backup.string())) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "EEPROM (256 bytes):")) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "  000: 28 32 da 0b 38 28 a5 ")) << run.err;
  // With 16 bytes per row, 256 bytes make 16 rows. Their decimal offsets run 000, 016, … 240, so
  // "240" is the last row.
  EXPECT_TRUE(hasLine(run.lines, "  240: ")) << run.err;
  EXPECT_TRUE(hasLine(run.lines, R"(parsed strings: manufacturer="Realtek" product="RTL2838UHIDIR" serial="00000001")"))
      << run.err;
  // The backup must hold exactly the bytes the device has.
  EXPECT_EQ(readText(backup), readText(dir_ / "image.bin"));
  EXPECT_EQ(fileMode(backup), 0600u);
}

TEST_F(ReceiverCommandsTest, EepromCommandsOnABusyReceiverFailWithoutTouchingIt) {
  // The only receiver is marked busy, so opening it must fail.
  const fs::path scenario = writeScenario(R"({"devices": [{"name": "1-3", "serial": "HELD", "busy": true}]})");
  const auto run = inWorld(scenario, "cp /run/orvane-emu/dev/1-3/eeprom.bin " + (dir_ / "before.bin").string() + "\n" +
                                         agent("--eeprom-dump") + "\necho \"dump exit $?\"\n" +
                                         agent("--eeprom-selftest 0") + "\necho \"selftest exit $?\"\n" +
                                         "cp /run/orvane-emu/dev/1-3/eeprom.bin " + (dir_ / "after.bin").string());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "eeprom dump: rtlsdr_open(0) failed rc=")) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "eeprom selftest: rtlsdr_open(0) failed rc=")) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "(device busy?)")) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "dump exit 1")) << run.err;
  EXPECT_TRUE(hasLine(run.lines, "selftest exit 1")) << run.err;
  // Neither command may write the image, and the failed dump must not leave a backup behind.
  EXPECT_EQ(readText(dir_ / "after.bin"), readText(dir_ / "before.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "orvane-eeprom-backup.bin"));
}

TEST_F(ReceiverCommandsTest, WatchLogsEveryPlugAndUnplug) {
  // hotplug.json: WATCH-A in 1-3 from the start; WATCH-B plugged into 1-4 at 4 s; 1-3 unplugged at
  // 8 s and 1-4 at 12 s.
  ChildProcess p(kWithReceiversScript.string(),
                 {(kScenarios / "hotplug.json").string(), "--", ORVANE_AGENT_BIN, "--config",
                  (dir_ / "agent.json").string(), "--watch"},
                 worldEnv(dir_.path()));
  // "dongles(0): " is the last state in the scenario, after the 12 s unplug. The watch only ends
  // when killed, so it is then killed outright.
  ASSERT_TRUE(p.waitForOutput("dongles(0): ", 60s)) << p.output();
  p.signal(SIGKILL);
  (void)p.waitExit(10s);

  const std::string a = R"([#0 serial="WATCH-A" port="1-3" "RTL2838UHIDIR"] )";
  const std::vector<std::string> want = {
      "dongles(1): " + a,
      "dongles(2): " + a + R"([#1 serial="WATCH-B" port="1-4" "Blog V4"] )",
      R"(dongles(1): [#0 serial="WATCH-B" port="1-4" "Blog V4"] )",
      "dongles(0): ",
  };
  std::vector<std::string> got;
  const std::vector<std::string> lines = p.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with(" watch: polling every 2s; plug/unplug dongles to see changes (kill to stop)"))
      << p.output();
  for (const std::string& l : lines) {
    EXPECT_TRUE(emu::isLogLine(l)) << l;
    // Cuts each line just after the space before "dongles(", dropping the log prefix so it can be
    // compared with want.
    const size_t at = l.find(" dongles(");
    if (at != std::string::npos) got.push_back(l.substr(at + 1));
  }
  // An enumeration that races a plug event may come back empty once; what matters is that every
  // state shows up, in order, and that nothing is logged twice in a row.
  size_t next = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      EXPECT_NE(got[i], got[i - 1]) << "logged without a change";
    }
    // next advances only when a line equals the next wanted state. Extra states in between are
    // tolerated, but all four must appear in order.
    if (next < want.size() && got[i] == want[next]) ++next;
  }
  EXPECT_EQ(next, want.size()) << p.output();
}

}  // namespace
}  // namespace orvane
