// A new station that has never seen a receiver: the real agent, not yet registered, starts with its
// only receiver unplugged. It must tell the companion app that it waits for a receiver, send nothing
// to the control plane, and start feeding once the receiver is plugged in.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "control/device.h"
#include "e2e/e2e_main.h"
#include "emu/station_world.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::StationWorld;
using nlohmann::json;

using e2e::eventually;

json readJson(const fs::path& p) {
  json j = json::parse(emu::readText(p), nullptr, false);
  return j.is_object() ? j : json::object();
}

TEST(ReceiverWaitE2E, WaitsVisiblyForAFirstReceiverAndFeedsOncePlugged) {
  ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
  ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";

  StationWorld::Options o;
  o.consent = "feed";
  o.devices = json::array({{{"name", "1-3"},
                            {"serial", "STN00042"},
                            {"present", false},
                            {"samples", {{"generator", "noise"}, {"rate", "realtime"}, {"loop", true}}}}});
  StationWorld w(o);
  const fs::path location = w.consentFile().parent_path() / "receiver-location.json";
  emu::writeText(location, R"({"latitude": 47.4647, "longitude": 8.5492, "antennaHeightAglFeet": 20})");
  const fs::path status = w.dataDir() / "feed-status.json";
  auto log = [&] { return w.agent().output(); };
  w.startAgent();

  ASSERT_TRUE(eventually([&] { return readJson(status).value("waiting_for_receiver", false); }, 60s))
      << "no status file saying the agent waits for a receiver: " << emu::readText(status) << "\n"
      << log();
  EXPECT_EQ(readJson(status)["mode"], "feeding");
  EXPECT_EQ(readJson(status)["connected"], false);
  // The self-updater runs while the station waits (its folder is made private when it starts, and
  // the status file carries its state); nothing but its check may go to the control plane.
  ASSERT_TRUE(eventually([&] { return readJson(status).contains("update_state"); }, 60s)) << emu::readText(status);
  EXPECT_EQ(emu::fileMode(w.dataDir() / "update"), 0700u);
  for (const emu::RecordedRequest& r : w.controlPlane().requests()) {
    EXPECT_EQ(r.path, "/update/feeder/linux.json") << "nothing else goes to the control plane before a receiver came: "
                                                   << r.target;
  }

  w.plug("1-3");
  auto beat = w.waitForHeartbeat(
      [](const json& b) {
        const json d = b.value("/stats/decoders"_json_pointer, json());
        return d == json::array({"adsb@1-3"});
      },
      120s);
  ASSERT_TRUE(beat && (*beat)["stats"]["decoders"] == json::array({"adsb@1-3"}))
      << "no heartbeat with the plugged receiver's decoder\n" << log();
  EXPECT_EQ(w.controlPlane().count(kRegisterPath), 1u);
  EXPECT_NE(log().find("receiver present; registering with"), std::string::npos) << log();
  EXPECT_TRUE(eventually([&] { return readJson(status).value("waiting_for_receiver", true) == false; }, 30s))
      << emu::readText(status);

  // The station report of the feeding mode carries the location the app saved.
  auto report = w.controlPlane().waitFor(1, kStationPath, 150s);
  ASSERT_TRUE(report) << "no station report\n" << log();
  const OrderedJson body = report->json();
  EXPECT_EQ(body["lat"], 47.4647);
  EXPECT_EQ(body["lon"], 8.5492);
  EXPECT_EQ(body["antenna_ft"], 20.0);
  EXPECT_EQ(body["receivers"].size(), 1u);
  EXPECT_EQ(report->header("X-Device-ID"), w.options().deviceID);

  w.agent().signal(SIGTERM);
  const auto code = w.agent().waitExit(30s);
  ASSERT_TRUE(code.has_value()) << log();
  EXPECT_EQ(*code, 0) << log();
  EXPECT_EQ(log().find("orvane-emu-world: left behind by the command"), std::string::npos) << log();
}

}  // namespace
}  // namespace orvane
