// The agent and the machine's power manager: a private system bus with a stand-in for logind in
// the simulated station. A wake from sleep recycles the decoders once; the sleep lock is held only
// while the station feeds on mains power with the owner's and the server's consent.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_main.h"
#include "emu/station_world.h"
#include "emu/system_bus.h"
#include "emu/wait.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::eventually;
using emu::StationWorld;
using nlohmann::json;
using e2e::countOf;

json powerModesSamples() {
  return {{"generator", "modes"},
          {"args", {{"duration-s", 1}, {"interval-ms", 2}, {"addresses", {"4840d6", "abc123"}}, {"seed", 5}}},
          {"rate", "realtime"},
          {"loop", true},
          {"frequencies", {{1089000000, 1091000000}}}};
}

class PowerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
    ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";
  }

  // One ADS-B receiver with Mode S samples; the station's system bus is the private one.
  void start(const std::string& power, bool consent) {
    StationWorld::Options o;
    o.devices = json::array({{{"name", "1-3"}, {"serial", "PWR00001"}, {"samples", powerModesSamples()}}});
    o.power = power;
    o.systemBus = bus.address();
    if (consent) o.consent = "feed";
    world = std::make_unique<StationWorld>(o);
    world->startAgent();
  }
  std::string log() { return world->agent().output(); }
  std::vector<pid_t> dump1090s() { return StationWorld::processesNamed("dump1090"); }

  void stopAgent() {
    world->agent().signal(SIGTERM);
    const auto code = world->agent().waitExit(30s);
    ASSERT_TRUE(code.has_value()) << log();
    EXPECT_EQ(*code, 0) << log();
  }

  emu::PrivateBus bus;
  emu::FakeLogind logind{bus.address()};
  std::unique_ptr<StationWorld> world;
};

TEST_F(PowerE2E, WakeFromSleepRecyclesTheDecodersOnce) {
  start("none", false);
  ASSERT_TRUE(world->agent().waitForOutput("power: subscribed to logind sleep notifications", 30s)) << log();
  ASSERT_TRUE(eventually([&] { return dump1090s().size() == 1; }, 90s)) << log();
  const pid_t before = dump1090s().at(0);

  logind.prepareForSleep(true);
  logind.prepareForSleep(false);
  ASSERT_TRUE(world->agent().waitForOutput("recycling all decoders and feed links (resume: logind resume event)", 30s))
      << log();
  // A second wake notice within 30 s is the same resume; the suspend notice after it shows that
  // the agent has read it.
  logind.prepareForSleep(false);
  logind.prepareForSleep(true);
  ASSERT_TRUE(eventually([&] { return countOf(log(), "power: system suspending") == 2; }, 30s)) << log();

  ASSERT_TRUE(eventually([&] {
    const auto now = dump1090s();
    return now.size() == 1 && now[0] != before;
  }, 90s)) << "the decoder was not started again\n" << log();
  EXPECT_EQ(countOf(log(), "power: resumed from sleep (logind resume event)"), 1u) << log();
  EXPECT_EQ(countOf(log(), "recycling all decoders and feed links"), 1u) << log();
  EXPECT_EQ(countOf(log(), "receivers: not opening any for 3s (resumed from sleep)"), 1u) << log();
  // Without a consent file there is no keep-awake loop and so no lock.
  EXPECT_TRUE(logind.inhibits().empty());
  stopAgent();
}

TEST_F(PowerE2E, SleepLockFollowsMainsPowerTheServerSwitchAndTheStop) {
  start("ac", true);
  ASSERT_TRUE(logind.waitHeld(1, 90s)) << log();
  const auto first = logind.inhibits().at(0);
  EXPECT_EQ(first.what, "sleep");
  EXPECT_EQ(first.who, "orvane-feed-agent");
  EXPECT_EQ(first.why, "Orvane Feeder is feeding aircraft data (keep feeding while plugged in)");
  EXPECT_EQ(first.mode, "block");

  // On battery the lock goes within one 30 s pass; back on mains it returns.
  world->control("power battery");
  ASSERT_TRUE(logind.waitHeld(0, 35s)) << log();
  world->control("power ac");
  ASSERT_TRUE(logind.waitHeld(1, 35s)) << log();

  // A resume takes the lock again: a new one, the old one given back.
  const size_t calls = logind.inhibits().size();
  logind.prepareForSleep(false);
  ASSERT_TRUE(logind.waitCalls(calls + 1, 30s)) << log();
  ASSERT_TRUE(eventually([&] { return logind.inhibits().at(calls - 1).released; }, 10s));
  EXPECT_EQ(logind.held(), 1u);
  EXPECT_TRUE(world->agent().waitForOutput("keep-awake: re-asserted after resume", 10s)) << log();

  // The server's switch, with the next heartbeat reply.
  world->setServerConfig({{"telemetry_interval_s", 15}, {"switches", {{"keepawake", false}}}});
  ASSERT_TRUE(logind.waitHeld(0, 45s)) << log();
  EXPECT_TRUE(world->agent().waitForOutput("keep-awake: off (server switch keepawake=false)", 5s)) << log();
  world->setServerConfig({{"telemetry_interval_s", 15}, {"switches", {{"keepawake", true}}}});
  ASSERT_TRUE(logind.waitHeld(1, 45s)) << log();

  // A stopping agent lets the machine sleep.
  stopAgent();
  EXPECT_TRUE(logind.waitHeld(0, 10s));
  const auto all = logind.inhibits();
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const auto& i) { return i.released; }));
}

}  // namespace
}  // namespace orvane
