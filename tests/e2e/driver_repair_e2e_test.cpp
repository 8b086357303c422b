// A receiver that the kernel's DVB-T driver holds: the agent reports it, holds the receiver, has
// its helper unbind and blacklist the driver, checks the result and gives the receiver back to its
// decoder; with the server's "driver_repair" switch off it only reports.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/e2e_main.h"
#include "emu/emu_dirs.h"
#include "emu/station_world.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::StationWorld;
using nlohmann::json;

constexpr const char* kIssueLine =
    "receiver problem (driver): USB receiver is using a TV-tuner driver - switching to the feeder driver.";

class DriverRepairE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
    ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";
  }

  // With a consent file unless told otherwise: the repair is for stations with the companion app.
  void start(bool repairOn, bool consent = true, json modprobe = json::object()) {
    StationWorld::Options o;
    if (consent) o.consent = "feed";
    o.modprobe = std::move(modprobe);
    o.devices = json::array({{{"name", "1-3"},
                              {"serial", "00000001"},
                              {"driver", "dvb_usb_rtl28xxu"},
                              {"samples",
                               {{"generator", "modes"},
                                {"args", {{"duration-s", 1}, {"interval-ms", 2}, {"addresses", {"4840d6"}}}},
                                {"rate", "realtime"},
                                {"loop", true},
                                {"frequencies", {{1089000000, 1091000000}}}}}}});
    o.serverConfig = {{"telemetry_interval_s", 15}, {"switches", {{"driver_repair", repairOn}}}};
    world_ = std::make_unique<StationWorld>(o);
    world_->startAgent();
  }

  std::string log() { return world_->agent().output(); }
  // Waits for the last of these lines, then finds each of them in the log, in this order.
  template <size_t N>
  void expectLogInOrder(const std::string (&steps)[N]) {
    ASSERT_TRUE(world_->agent().waitForOutput(steps[N - 1], 120s)) << log();
    const std::string text = log();
    size_t at = 0;
    for (const std::string& step : steps) {
      const size_t found = text.find(step, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << step << "\n" << text;
      at = found;
    }
  }
  // A file as the world (and so the agent and its helper) sees it.
  fs::path inWorld(const fs::path& p) { return fs::path("/proc") / std::to_string(world_->agent().pid()) / "root" / p.relative_path(); }
  fs::path reportFile() { return world_->dataDir() / "receiver-driver-repair.json"; }

  std::unique_ptr<StationWorld> world_;
};

TEST_F(DriverRepairE2E, UnbindsTheTvDriverAndGivesTheReceiverToItsDecoder) {
  start(true);
  const std::string steps[] = {
      "receiver driver: server switches checked before the first repair",
      kIssueLine,
      "receiver 1-3: held closed (driver repair)",
      "receiver driver: 1-3 uses \"dvb_usb_rtl28xxu\" (TV-tuner driver); switching it to usbfs",
      "unbind 1-3:1.0 from dvb_usb_rtl28xxu",
      "receiver driver: kept the TV-tuner driver module(s) off the receivers: dvb_usb_rtl28xxu",
      "receiver driver: verified (usbfs, device reset, receiver opens); releasing it to its decoders",
      "receiver 1-3: released for decoders",
  };
  ASSERT_NO_FATAL_FAILURE(expectLogInOrder(steps));
  const std::string text = log();
  EXPECT_EQ(text.find("still faulty"), std::string::npos) << text;

  // What the helper left behind: the blacklist in the world's /etc, and its report.
  const std::string blacklist = emu::readText(inWorld("/etc/modprobe.d/orvane-rtl-sdr-blacklist.conf"));
  EXPECT_NE(blacklist.find("blacklist dvb_usb_rtl28xxu\n"), std::string::npos) << blacklist;
  EXPECT_TRUE(fs::exists(inWorld("/etc/udev/rules.d/60-orvane-rtl-sdr.rules")));
  ASSERT_TRUE(fs::exists(reportFile())) << text;
  const json report = json::parse(emu::readText(reportFile()));
  EXPECT_EQ(report["outcomes"][0]["interface"], "1-3:1.0") << report.dump(1);
  EXPECT_EQ(report["outcomes"][0]["result"], "unbound") << report.dump(1);

  // The decoder now opens the receiver and feeds.
  EXPECT_TRUE(world_->feedServer().waitForBytes(0, 100, 90s)) << log();
  const auto beat = world_->waitForHeartbeat(
      [](const json& b) { return b.dump().find("wrong_driver") == std::string::npos; }, 60s,
      world_->heartbeats().size());
  EXPECT_TRUE(beat && beat->dump().find("wrong_driver") == std::string::npos) << "the issue is cleared\n" << log();
}

// The TV driver is blacklisted but its module is still loaded, so it binds again on every reset of
// the device: the repair unbinds it through the helper as for a wrong driver (a reset alone never
// gave the receiver back).
TEST_F(DriverRepairE2E, ABlacklistedModuleStillBoundIsUnbound) {
  start(true, true, {{"local-blacklist.conf", "blacklist dvb_usb_rtl28xxu\n"}});
  const std::string steps[] = {
      "receiver driver: server switches checked before the first repair",
      "receiver 1-3: held closed (driver repair)",
      "receiver driver: 1-3 is on \"dvb_usb_rtl28xxu\" although it is blacklisted; unbinding it",
      "unbind 1-3:1.0 from dvb_usb_rtl28xxu",
      "receiver driver: verified (usbfs, device reset, receiver opens); releasing it to its decoders",
      "receiver 1-3: released for decoders",
  };
  ASSERT_NO_FATAL_FAILURE(expectLogInOrder(steps));
  const std::string text = log();
  EXPECT_EQ(text.find("still restart"), std::string::npos) << text;
  EXPECT_TRUE(world_->feedServer().waitForBytes(0, 100, 90s)) << log();
}

TEST_F(DriverRepairE2E, WithTheSwitchOffTheFaultIsOnlyReported) {
  start(false);
  ASSERT_TRUE(world_->agent().waitForOutput(
      "receiver driver: driver_repair disabled by server switch (faults are still detected and reported)", 90s))
      << log();
  ASSERT_TRUE(world_->agent().waitForOutput(kIssueLine, 30s)) << log();
  const auto beat = world_->waitForHeartbeat(
      [](const json& b) { return b.dump().find("wrong_driver") != std::string::npos; }, 60s);
  EXPECT_TRUE(beat.has_value()) << "the heartbeat reports the driver fault\n" << log();
  // Two more rounds of the loop: still nothing repaired.
  std::this_thread::sleep_for(16s);
  const std::string text = log();
  for (const char* never : {"held closed (driver repair)", "unbind 1-3:1.0", "switching it to usbfs"})
    EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
  EXPECT_FALSE(fs::exists(reportFile()));
  EXPECT_FALSE(fs::exists(inWorld("/etc/modprobe.d/orvane-rtl-sdr-blacklist.conf")));
}

// Without a consent file the agent feeds but leaves the receivers' drivers alone: the repair's
// reports are for the companion app, whose folder it does not know.
TEST_F(DriverRepairE2E, WithoutAConsentFileNoRepairRuns) {
  start(true, /*consent=*/false);
  ASSERT_TRUE(world_->agent().waitForOutput("orvane feed agent ", 60s)) << log();
  // The repair's first pass waits for the server's first reply; by the next heartbeat it would
  // long have come.
  const auto second = world_->waitForHeartbeat([](const json&) { return true; }, 90s, 1);
  ASSERT_TRUE(second.has_value()) << log();
  const std::string text = log();
  for (const char* never : {"receiver driver:", "receiver problem (driver)", "held closed (driver repair)"})
    EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
  EXPECT_FALSE(fs::exists(reportFile()));
}

}  // namespace
}  // namespace orvane
