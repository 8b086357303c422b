// The run modes that do not feed, on the real agent binary in the simulated station: what runs
// beside them. The preview mode answers the companion app's antenna checks; the preview and the
// deleted-station mode keep the self-updater (its update folder, made private when it starts, and
// its section of the local status file show it runs; its first manifest check comes twenty minutes
// or more after the start, which the updater's own tests show on a manual clock).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/switches.h"
#include "e2e/e2e_main.h"
#include "emu/station_world.h"
#include "util/time.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using emu::StationWorld;
using nlohmann::json;

constexpr const char* kModesDeviceID = "dev-e2e-modes-41c2";
constexpr const char* kModesKey = "1-3";

json readJsonFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return nullptr;
  return json::parse(emu::readText(p), nullptr, false);
}

class ModesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
    ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";
  }

  // A station that registered once (its device ID is stored, no token), with one receiver of
  // Mode S samples at 1090 MHz and two tuner gains, so an antenna check is short.
  static StationWorld::Options station(const std::string& consent) {
    StationWorld::Options o;
    o.consent = consent;
    o.agentConfig = {{"device_id", kModesDeviceID}};
    o.devices = json::array({{
        {"name", kModesKey},
        {"serial", "MOD00031"},
        {"product", "RTL2838UHIDIR"},
        {"tuner", "R820T"},
        {"gains", {297, 445}},
        {"samples",
         {{"generator", "modes"},
          {"args", {{"duration-s", 1}, {"interval-ms", 2}, {"addresses", {"4840d6", "abc123"}}, {"levels", {-6, -12}}}},
          {"rate", "realtime"},
          {"loop", true},
          {"gain_scaling", true},
          {"frequencies", {{1089000000, 1091000000}}}}},
    }});
    return o;
  }

  // The self-updater has started: it made its folder private and the status file carries its state.
  static void expectUpdaterRuns(StationWorld& w) {
    const fs::path status = w.dataDir() / "feed-status.json";
    EXPECT_TRUE(eventually([&] { return readJsonFile(status).contains("update_state"); }, 60s))
        << "no update section in the status file: " << emu::readText(status) << "\n"
        << w.agent().output();
    EXPECT_EQ(readJsonFile(status).value("/update_state/max_failures"_json_pointer, 0), 3);
    EXPECT_EQ(emu::fileMode(w.dataDir() / "update"), 0700u);
  }

  // Nothing but the signed-update check may leave a station that does not feed.
  static void expectOnlyUpdateChecks(StationWorld& w) {
    for (const emu::RecordedRequest& r : w.controlPlane().requests()) {
      EXPECT_EQ(r.path, "/update/feeder/linux.json") << r.method << " " << r.target;
      EXPECT_EQ(r.target.find("d="), std::string::npos) << "an update check with a device id: " << r.target;
    }
  }

  static void expectOrderlyStop(StationWorld& w) {
    w.agent().signal(SIGTERM);
    const auto code = w.agent().waitExit(30s);
    ASSERT_TRUE(code.has_value()) << "no stop within 30 s of SIGTERM\n" << w.agent().output();
    EXPECT_EQ(*code, 0) << w.agent().output();
  }
};

// The preview mode runs the companion app's antenna checks, for the owner alone. It talks to no
// server, so the switches cached by the last feeding run decide (a feeding station needs a fresh
// answer instead); before, the request lay unanswered, and then was refused for want of a server.
TEST_F(ModesE2E, PreviewAnswersAntennaChecksAndRunsTheUpdater) {
  StationWorld w(station("preview"));
  emu::writeText(w.dataDir() / "remote-switches.json",
                 json{{"schema", 1},
                      {"saved_at", formatRFC3339(std::chrono::system_clock::now())},
                      {"switches", {{"antenna_check", true}}}}
                     .dump());
  w.startAgent();
  auto log = [&] { return w.agent().output(); };
  ASSERT_TRUE(w.agent().waitForOutput("feeding is off (preview chosen in the app", 60s)) << log();
  expectUpdaterRuns(w);

  const std::string rid = emu::receiverIdText(emu::expectedReceiverId(kModesDeviceID, kModesKey));
  ASSERT_TRUE(eventually([&] { return emu::readText(w.receiversFile()).find(rid) != std::string::npos; }, 60s))
      << "the receiver never reached the inventory\n" << log();

  // The companion app asks for a check, as it writes its files (whole, by a rename).
  const std::string id = "e2e-preview-0001";
  const fs::path settings = w.consentFile().parent_path();
  const json req = {{"requestId", id},
                    {"requestedAtUtc", formatRFC3339(std::chrono::system_clock::now())},
                    {"receiverId", rid},
                    {"mode", "check"}};
  emu::writeText(settings / "request.tmp", req.dump());
  fs::rename(settings / "request.tmp", settings / "antenna-check-request.json");

  const fs::path statusFile = w.dataDir() / "antenna-check" / "status.json";
  json st;
  const auto finished = [](const std::string& state) {
    return state == "done" || state == "failed" || state == "cancelled" || state == "refused";
  };
  ASSERT_TRUE(eventually(
      [&] {
        st = readJsonFile(statusFile);
        return st.is_object() && st.value("requestId", "") == id && finished(st.value("state", ""));
      },
      120s, 50ms))
      << "the check did not end: " << st.dump() << "\n" << log();
  EXPECT_EQ(st.value("state", ""), "done") << st.dump(1) << "\n" << log();
  EXPECT_FALSE(fs::exists(settings / "antenna-check-request.json")) << "the request is taken";
  const json res = readJsonFile(w.dataDir() / "antenna-check" / "last-check.json");
  ASSERT_TRUE(res.is_object()) << "no result file";
  EXPECT_EQ(res.value("request_id", ""), id);
  EXPECT_EQ(res.value("status", ""), "ok") << res.value("error", "");

  expectOnlyUpdateChecks(w);
  EXPECT_EQ(w.feedServer().connections(), 0u) << "the preview feeds nothing";
  expectOrderlyStop(w);
}

TEST_F(ModesE2E, DeletedStationRunsTheUpdater) {
  StationWorld w(station("feed"));
  emu::writeText(w.dataDir() / "station-deleted.json",
                 json{{"deleted_at", "2026-11-02T08:00:00Z"}, {"device_id", kModesDeviceID}}.dump());
  w.startAgent();
  ASSERT_TRUE(w.agent().waitForOutput("this station was deleted at the owner's request", 60s)) << w.agent().output();
  expectUpdaterRuns(w);
  EXPECT_EQ(readJsonFile(w.dataDir() / "feed-status.json").value("mode", ""), "deleted");
  expectOnlyUpdateChecks(w);
  expectOrderlyStop(w);
}

}  // namespace
}  // namespace orvane
