// Keep-awake: the mains-power check on power-supply folders, the owner's option, and the loop
// against a stand-in for logind on a private system bus, on a manual clock.

#include "station/keep_awake.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/switches.h"
#include "emu/emu_dirs.h"
#include "emu/system_bus.h"
#include "emu/wait.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::eventually;

// Supplies by folder name: {type, online, scope}; an empty text leaves that file out.
struct Supply {
  std::string type, online;
  std::string scope{};
};
using Supplies = std::map<std::string, Supply>;

void writeSupplies(const fs::path& root, const Supplies& supplies) {
  fs::remove_all(root);
  fs::create_directories(root);
  for (const auto& [name, s] : supplies) {
    fs::create_directories(root / name);
    if (!s.type.empty()) emu::writeText(root / name / "type", s.type + "\n");
    if (!s.online.empty()) emu::writeText(root / name / "online", s.online + "\n");
    if (!s.scope.empty()) emu::writeText(root / name / "scope", s.scope + "\n");
  }
}

// The cases fix the rule: any mains supply online means mains power. With none online, it is mains
// power only if no supply could be the machine's battery. A type Battery with scope Device does
// not count as one. A supply with no type file does count.
TEST(OnACPower, MainsOnlineOrNoBatteryAtAll) {
  struct Case {
    const char* name;
    Supplies supplies;
    bool want;
  };
  const std::vector<Case> cases = {
      {"desktop without supplies", {}, true},
      {"laptop plugged in", {{"AC", {"Mains", "1"}}, {"BAT0", {"Battery", ""}}}, true},
      {"laptop on battery", {{"AC", {"Mains", "0"}}, {"BAT0", {"Battery", ""}}}, false},
      {"battery without adapter", {{"BAT1", {"Battery", ""}}}, false},
      {"adapter online, no battery", {{"ADP1", {"Mains", "1"}}}, true},
      {"adapter offline, no battery", {{"ADP1", {"Mains", "0"}}}, true},
      {"desktop with a wireless mouse's battery", {{"hidpp_battery_0", {"Battery", "", "Device"}}}, true},
      {"laptop on battery with a wireless mouse",
       {{"AC", {"Mains", "0"}}, {"BAT0", {"Battery", ""}}, {"hidpp_battery_0", {"Battery", "", "Device"}}},
       false},
      {"a supply of unknown type may be a battery", {{"X", {"", ""}}}, false},
      {"a supply of unknown type beside mains online", {{"X", {"", ""}}, {"AC", {"Mains", "1"}}}, true},
  };
  // One folder serves every case, because writeSupplies wipes and rebuilds the power_supply tree
  // each time.
  emu::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeSupplies(dir / "power_supply", c.supplies);
    EXPECT_EQ(onACPower(dir / "power_supply"), c.want);
  }
  // A tree that cannot be read says nothing, so it is not mains power.
  EXPECT_FALSE(onACPower(dir / "missing"));
  emu::writeText(dir / "file", "");
  EXPECT_FALSE(onACPower(dir / "file"));
}

// The file turns keep-awake off only when it parses as a JSON object whose keepAwakeOnAC is the
// boolean false. A missing file, text that is not JSON, a non-object, other keys, the string "no"
// and true all leave it on. The last case shows that a leading UTF-8 byte-order mark is skipped
// before parsing.
TEST(KeepAwakeEnabled, OnlyAnExplicitFalseTurnsItOff) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"not json", true},
      {"[]", true},
      {R"({"autoUpdate": false})", true},
      {R"({"keepAwakeOnAC": "no"})", true},
      {R"({"keepAwakeOnAC": true})", true},
      {R"({"keepAwakeOnAC": false})", false},
      {"\xEF\xBB\xBF{\"keepAwakeOnAC\": false}", false},
  };
  emu::TempDir dir;
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content.value_or("(no file)"));
    // The file is removed before each case, so the std::nullopt case really has no file and no
    // earlier content carries over.
    fs::remove(dir / "feeder-options.json");
    if (content) emu::writeText(dir / "feeder-options.json", *content);
    EXPECT_EQ(keepAwakeEnabled(dir / "feeder-options.json"), want);
  }
}

// Each test gets its own private bus, FakeLogind, folder and manual clock. The constructor points
// DBUS_SYSTEM_BUS_ADDRESS at that bus before any loop starts, so the loop's inhibit calls reach
// FakeLogind. The constructor also starts the test on mains.
class KeepAwakeLoop : public ::testing::Test {
 public:
  KeepAwakeLoop() {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    onAC(true);
  }
  ~KeepAwakeLoop() override {
    // The loop is stopped before the remote switches go back to their defaults, so a switch set by
    // one test never reaches the next.
    loop.stop();
    const Json defaults = Json::object();
    remoteSwitches().fromServer(&defaults);
  }

  void onAC(bool ac) {
    writeSupplies(supplies(), {{"AC", {"Mains", ac ? "1" : "0"}}, {"BAT0", {"Battery", ""}}});
  }
  fs::path supplies() const { return dir / "power_supply"; }
  fs::path options() const { return dir / "feeder-options.json"; }

  // The loop reads `active` through the lambda on each pass and takes resume pokes from `poke`.
  // awaitPending(1) returns once the loop waits on a timer of the manual clock, so a later
  // advance() always finds it waiting.
  void start() {
    loop = Thread("keep-awake-test", Context::background(clock), [this](const Context& c) {
      keepAwakeLoop(c, options(), [this] { return active.load(); }, poke, supplies());
    });
    ASSERT_TRUE(clock.awaitPending(1));
  }
  // One advance of exactly kKeepAwakeEvery triggers exactly one more pass.
  void nextPass() { clock.advance(kKeepAwakeEvery); }
  void setSwitch(bool on) {
    const Json sw = {{"keepawake", on}};
    remoteSwitches().fromServer(&sw);
  }

  emu::PrivateBus bus;
  // Kept in an optional, so a test can take logind off the bus with reset() and bring it back on
  // the same address with emplace().
  std::optional<emu::FakeLogind> logind{std::in_place, bus.address()};
  emu::TempDir dir;
  ManualClock clock;
  std::atomic<bool> active{true};
  KeepAwakePokeQueue poke;
  Thread loop;
};

TEST_F(KeepAwakeLoop, HeldWhileFeedingOnMainsAndGivenBackAsConditionsChange) {
  LogCapture logs;
  start();
  // waitHeld counts the locks currently held, not the inhibit calls made so far.
  ASSERT_TRUE(logind->waitHeld(1, 10s));
  const auto first = logind->inhibits().at(0);
  EXPECT_EQ(first.what, "sleep");
  EXPECT_EQ(first.who, "orvane-feed-agent");
  EXPECT_EQ(first.why, "Orvane Feeder is feeding aircraft data (keep feeding while plugged in)");
  EXPECT_EQ(first.mode, "block");
  EXPECT_TRUE(eventually([&] { return logs.contains("keep-awake: on (AC power, feeding)"); }));

  // Unplugged: released at the next pass.
  onAC(false);
  nextPass();
  ASSERT_TRUE(logind->waitHeld(0, 10s));
  EXPECT_TRUE(eventually([&] { return logs.contains("keep-awake: off"); }));
  onAC(true);
  nextPass();
  ASSERT_TRUE(logind->waitHeld(1, 10s));

  // A resume: a new lock is taken and the old one given back.
  ASSERT_TRUE(poke.trySend({}));
  // Three inhibit calls by now: the first take, the take after plugging back in, and the one for
  // the resume. Index 1, from the re-plug, must then be released, while the resume's lock stays
  // held.
  ASSERT_TRUE(logind->waitCalls(3, 10s));
  ASSERT_TRUE(eventually([&] { return logind->inhibits().at(1).released; }));
  EXPECT_EQ(logind->held(), 1u);
  EXPECT_TRUE(eventually([&] { return logs.contains("keep-awake: re-asserted after resume"); }));

  // The server's switch acts at once, without waiting for the tick.
  setSwitch(false);
  // No nextPass here: the switch change alone must wake the loop.
  ASSERT_TRUE(logind->waitHeld(0, 10s));
  EXPECT_TRUE(eventually([&] { return logs.contains("keep-awake: off (server switch keepawake=false)"); }));
  EXPECT_TRUE(logs.contains("keep-awake: server switch keepawake=false"));
  setSwitch(true);
  ASSERT_TRUE(logind->waitHeld(1, 10s));

  // The feeding stops with the loop: the machine may sleep again.
  loop.stop();
  EXPECT_TRUE(logind->waitHeld(0, 10s));
  // Four locks were taken in all: the first, after re-plugging, after the resume, and after the
  // switch came back on. Stopping the loop gives the last one back.
  EXPECT_EQ(logind->inhibits().size(), 4u);
}

// Each case spoils one condition, starts the loop, lets one pass run, then mends it and runs
// another. FakeLogind outlives the cases, so the count is taken relative to `before`. Exactly one
// new inhibit shows that no call was made while the condition was spoilt.
TEST_F(KeepAwakeLoop, EachConditionKeepsItOff) {
  struct Case {
    const char* name;
    std::function<void(KeepAwakeLoop&)> spoil, mend;
  };
  const std::vector<Case> cases = {
      {"owner's option off",
       [](KeepAwakeLoop& t) { emu::writeText(t.options(), R"({"keepAwakeOnAC": false})"); },
       [](KeepAwakeLoop& t) { emu::writeText(t.options(), R"({"keepAwakeOnAC": true})"); }},
      {"not feeding", [](KeepAwakeLoop& t) { t.active = false; }, [](KeepAwakeLoop& t) { t.active = true; }},
      {"on battery", [](KeepAwakeLoop& t) { t.onAC(false); }, [](KeepAwakeLoop& t) { t.onAC(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = logind->inhibits().size();
    c.spoil(*this);
    start();
    nextPass();
    // Mended, the next pass takes the lock: the only call, so none was made while spoilt.
    c.mend(*this);
    nextPass();
    ASSERT_TRUE(logind->waitHeld(1, 10s));
    EXPECT_EQ(logind->inhibits().size(), before + 1);
    // The loop is stopped and its lock is seen released, so the next case's start() begins from
    // nothing held.
    loop.stop();
    ASSERT_TRUE(logind->waitHeld(0, 10s));
  }
}

// With logind gone from the bus, the failed inhibit is logged and keepAwakeHeld() stays false.
// After emplace, the next pass tries again and succeeds, so a failure does not stop later
// attempts.
TEST_F(KeepAwakeLoop, WithoutLogindTheFailureIsLoggedAndRetried) {
  logind.reset();
  LogCapture logs;
  start();
  ASSERT_TRUE(eventually([&] { return logs.contains("keep-awake: logind inhibit: "); }));
  EXPECT_FALSE(keepAwakeHeld());
  logind.emplace(bus.address());
  nextPass();
  ASSERT_TRUE(logind->waitHeld(1, 10s));
  EXPECT_TRUE(keepAwakeHeld());
}

}  // namespace
}  // namespace orvane
