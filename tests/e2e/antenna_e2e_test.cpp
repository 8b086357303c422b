// Antenna checks on the real agent binary in the simulated station: the companion app's request
// file in the settings folder, the agent's status and result files in its data folder, Debian's
// dump1090 feeding the local feed server from an emulated receiver with Mode S samples at 1090 MHz.
//
// The receiver offers two tuner gains only (29.7 and 44.5 dB), so the gain ladder has two steps of
// five seconds and a whole check takes well under a minute.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_main.h"
#include "emu/agent_process.h"
#include "emu/station_world.h"
#include "util/time.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using emu::StationWorld;
using nlohmann::json;

constexpr const char* kAntennaDeviceID = "dev-e2e-ant-5d0e";
constexpr const char* kKey = "1-3";

bool terminal(const std::string& state) {
  return state == "done" || state == "failed" || state == "cancelled" || state == "refused";
}

class AntennaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
    ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";

    StationWorld::Options o;
    o.deviceID = kAntennaDeviceID;
    o.consent = "feed";
    o.serverConfig = {{"telemetry_interval_s", 15}, {"switches", {{"antenna_check", true}}}};
    o.devices = json::array({{
        {"name", kKey},
        {"serial", "ANT00017"},
        {"product", "RTL2838UHIDIR"},
        {"tuner", "R820T"},
        {"gains", {297, 445}},
        {"samples",
         {{"generator", "modes"},
          {"args",
           {{"duration-s", 1},
            {"interval-ms", 2},
            {"addresses", {"4840d6", "abc123", "3c6586"}},
            {"levels", {-6, -10, -14}},
            {"noise", -42},
            {"df11-every", 4},
            {"seed", 23}}},
          {"rate", "realtime"},
          {"loop", true},
          {"gain_scaling", true},
          {"frequencies", {{1089000000, 1091000000}}}}},
    }});
    world_ = std::make_unique<StationWorld>(o);
    w().startAgent();
  }

  StationWorld& w() { return *world_; }
  std::string log() { return w().agent().output(); }
  fs::path checkDir() { return w().dataDir() / "antenna-check"; }
  fs::path settingsDir() { return w().consentFile().parent_path(); }

  static json readJson(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return nullptr;
    return json::parse(emu::readText(p), nullptr, false);
  }
  json status() { return readJson(checkDir() / "status.json"); }

  // The one dump1090 of the station once it runs; 0 when none comes.
  pid_t awaitDump1090(std::chrono::milliseconds limit = 90s) {
    pid_t pid = 0;
    eventually(
        [&] {
          const auto pids = StationWorld::processesNamed("dump1090");
          pid = pids.size() == 1 ? pids[0] : 0;
          return pid != 0;
        },
        limit);
    return pid;
  }

  // Frames of the generated samples that reached the feed server, over all its connections.
  size_t framesFed() {
    if (placed_.empty()) {  // the world writes the ground truth when it starts
      for (const emu::TruthFrame& t : emu::readTruth(w().truthFile(kKey))) placed_.insert(t.hex);
    }
    size_t n = 0;
    for (size_t i = 0; i < w().feedServer().connections(); ++i)
      for (const emu::BeastFrame& f : emu::parseBeast(w().feedServer().received(i)).frames)
        if (placed_.count(f.messageHex())) ++n;
    return n;
  }
  bool feedGrowsBy(size_t from, size_t by, std::chrono::milliseconds limit) {
    return eventually([&] { return framesFed() >= from + by; }, limit, 250ms);
  }

  // A feeding station whose antenna switch the server has turned on; the decoder's process ID.
  pid_t awaitFeedingStation() {
    const pid_t decoder = awaitDump1090();
    EXPECT_NE(decoder, 0) << "no dump1090\n" << log();
    EXPECT_TRUE(feedGrowsBy(0, 20, 90s)) << "no frames fed\n" << log();
    auto beat = w().waitForHeartbeat(
        [](const json& b) { return b.value("/stats/remote_switches/set/antenna_check"_json_pointer, false) == true; }, 90s);
    EXPECT_TRUE(beat && beat->value("/stats/remote_switches/set/antenna_check"_json_pointer, false) == true)
        << "the antenna switch was never reported on\n"
        << log();
    return decoder;
  }

  // The request file as the companion app writes it (whole, by a rename).
  void request(const std::string& id, const std::string& mode) {
    const json req = {{"requestId", id},
                      {"requestedAtUtc", formatRFC3339(std::chrono::system_clock::now())},
                      {"receiverId", emu::receiverIdText(emu::expectedReceiverId(kAntennaDeviceID, kKey))},
                      {"mode", mode}};
    fs::create_directories(w().dataDir() / "requests");
    const fs::path tmp = w().dataDir() / "requests" / "request.tmp";
    emu::writeText(tmp, req.dump());
    fs::rename(tmp, w().dataDir() / "requests" / "antenna-check-request.json");
  }

  // Every distinct status of request `id` seen until `until` holds for one (or 120 s pass);
  // `onEach` sees each new one as it comes.
  std::vector<json> watchStatus(const std::string& id, const std::function<bool(const json&)>& until,
                                const std::function<void(const json&)>& onEach = {}) {
    std::vector<json> seen;
    eventually(
        [&] {
          const json s = status();
          if (!s.is_object() || s.value("requestId", "") != id) return false;
          if (seen.empty() || seen.back() != s) {
            seen.push_back(s);
            if (onEach) onEach(s);
          }
          return until(s);
        },
        120s, 20ms);
    return seen;
  }

  void expectOrderlyStop() {
    w().agent().signal(SIGTERM);
    const auto code = w().agent().waitExit(30s);
    ASSERT_TRUE(code.has_value()) << "the agent did not stop within 30 s after SIGTERM\n" << log();
    EXPECT_EQ(*code, 0) << log();
  }

  std::unique_ptr<StationWorld> world_;
  std::set<std::string> placed_;
};

// The progress the app shows never goes back, runs from the first to the last status, and the
// measuring states report fractions in between.
void expectProgress(const std::vector<json>& seen) {
  std::set<std::string> states;
  double last = 0;
  bool between = false;
  for (const json& s : seen) {
    const double p = s.value("progress", -1.0);
    states.insert(s.value("state", ""));
    EXPECT_GE(p, last) << "progress went back: " << s.dump();
    if (p > 0.05 && p < 0.95) between = true;
    last = p;
  }
  EXPECT_TRUE(states.count("sweep")) << "no sweep status seen";
  EXPECT_TRUE(states.count("ladder")) << "no ladder status seen";
  EXPECT_TRUE(between) << "no progress between start and end";
  EXPECT_EQ(last, 1.0);
}

TEST_F(AntennaE2E, CheckPausesTheDecoderMeasuresAndFeedingResumes) {
  const pid_t decoder = awaitFeedingStation();
  ASSERT_NE(decoder, 0);

  const std::string id = "e2e-check-0001";
  request(id, "check");
  bool pausedWhileMeasuring = false;
  size_t fedAtEnd = 0;
  const auto seen = watchStatus(
      id, [](const json& s) { return terminal(s.value("state", "")); },
      [&](const json& s) {
        const std::string st = s.value("state", "");
        if ((st == "sweep" || st == "ladder") && emu::processGone(decoder) &&
            StationWorld::processesNamed("dump1090").empty())
          pausedWhileMeasuring = true;
        if (terminal(st)) fedAtEnd = framesFed();
      });
  ASSERT_FALSE(seen.empty()) << "no status for the request\n" << log();
  const json& last = seen.back();
  ASSERT_EQ(last.value("state", ""), "done") << last.dump(1) << "\n" << log();
  EXPECT_TRUE(pausedWhileMeasuring) << "dump1090 kept running while the receiver was measured";
  expectProgress(seen);
  EXPECT_EQ(last.value("message", ""), "Done. Feeding resumed on this receiver.");
  EXPECT_EQ(last.value("resultFile", ""), "last-check.json");
  EXPECT_EQ(last.value("decoderRestored", false), true);
  EXPECT_EQ(last.value("receiverId", ""), emu::receiverIdText(emu::expectedReceiverId(kAntennaDeviceID, kKey)));

  const json res = readJson(checkDir() / "last-check.json");
  ASSERT_TRUE(res.is_object()) << "no result file";
  SCOPED_TRACE("ladder " + res.value("ladder", json()).dump() + "\nverdict " + res.value("verdict", json()).dump());
  EXPECT_EQ(res.value("status", ""), "ok") << res.value("error", "");
  EXPECT_EQ(res.value("request_id", ""), id);
  EXPECT_EQ(res.value("decoder_restored", false), true);
  EXPECT_EQ(res.value("/receiver/tuner"_json_pointer, ""), "R820T");
  EXPECT_EQ(res.value("/receiver/gains_db"_json_pointer, 0), 2);
  EXPECT_EQ(res.value("/sweep/freq_mhz"_json_pointer, json()).size(), 512u);
  EXPECT_EQ(res.value("/sweep/gain_db"_json_pointer, 0.0), 29.7);
  const json ladder = res.value("ladder", json::array());
  ASSERT_EQ(ladder.size(), 2u) << ladder.dump(1);
  EXPECT_EQ(ladder[0].value("gain_db", 0.0), 29.7);
  EXPECT_EQ(ladder[1].value("gain_db", 0.0), 44.5);
  // The samples carry about 500 replies a second of three aircraft at 1090 MHz.
  EXPECT_GT(ladder[1].value("msgs", 0), 1000) << ladder[1].dump();
  EXPECT_GT(ladder[1].value("df17", 0), 0) << ladder[1].dump();
  EXPECT_TRUE(res.value("/verdict/code"_json_pointer, json()).is_string()) << res.value("verdict", json()).dump(1);
  EXPECT_FALSE(fs::exists(checkDir() / "in-progress.json"));

  // The decoder is a new process, and its frames reach the feed server again.
  const pid_t again = awaitDump1090(30s);
  EXPECT_NE(again, 0);
  EXPECT_NE(again, decoder);
  EXPECT_TRUE(feedGrowsBy(fedAtEnd, 20, 60s)) << "no frames fed after the check (" << framesFed() << " in all, "
                                              << fedAtEnd << " at the end of the check)\n"
                                              << log();
  expectOrderlyStop();
}

// Unplugged while the ladder listens: the run fails with the library's read error and keeps what it
// measured; plugged back in, the receiver gets its decoder again and feeds.
TEST_F(AntennaE2E, UnplugMidRunFailsTheRunAndTheReceiverFeedsAgainWhenItReturns) {
  const pid_t decoder = awaitFeedingStation();
  ASSERT_NE(decoder, 0);

  const std::string id = "e2e-unplug-0002";
  request(id, "check");
  bool unplugged = false, replugged = false;
  size_t fedAtEnd = 0;
  const auto seen = watchStatus(
      id, [](const json& s) { return terminal(s.value("state", "")); },
      [&](const json& s) {
        const std::string st = s.value("state", "");
        if (st == "ladder" && !unplugged) {
          w().unplug(kKey);
          unplugged = true;
        }
        if (st == "restoring" && unplugged && !replugged) {
          w().plug(kKey);
          replugged = true;
        }
        if (terminal(st)) fedAtEnd = framesFed();
      });
  ASSERT_TRUE(unplugged && replugged) << "the run never reached the ladder and the restore\n" << log();
  ASSERT_FALSE(seen.empty());
  const json& last = seen.back();
  EXPECT_EQ(last.value("state", ""), "failed") << last.dump(1);
  EXPECT_EQ(last.value("message", ""),
            "The antenna check could not finish: rtlsdr_read_sync failed rc=-4. Feeding resumed on this receiver.")
      << log();
  EXPECT_EQ(last.value("decoderRestored", false), true);

  const json res = readJson(checkDir() / "last-check.json");
  ASSERT_TRUE(res.is_object()) << "no result file";
  EXPECT_EQ(res.value("status", ""), "failed");
  EXPECT_EQ(res.value("error", ""), "rtlsdr_read_sync failed rc=-4");
  EXPECT_EQ(res.value("/sweep/freq_mhz"_json_pointer, json()).size(), 512u) << "the finished sweep is kept";
  EXPECT_TRUE(res.value("/verdict/code"_json_pointer, json()).is_string());
  EXPECT_FALSE(fs::exists(checkDir() / "in-progress.json"));

  const pid_t again = awaitDump1090(60s);
  EXPECT_NE(again, 0) << "no decoder after the receiver came back\n" << log();
  EXPECT_NE(again, decoder);
  EXPECT_TRUE(feedGrowsBy(fedAtEnd, 20, 60s)) << "no frames fed after the receiver came back\n" << log();
  expectOrderlyStop();
}

// The owner's console asks for the check: it writes the request, shows the progress the agent
// reports, and prints the verdict and the plots of the run once it is done.
TEST_F(AntennaE2E, OwnerConsoleRunsTheCheckShowsProgressAndPrintsTheVerdict) {
  ASSERT_NE(awaitFeedingStation(), 0);
  // Its standard output goes with its errors into what the test reads.
  emu::ChildProcess console("/bin/sh", {"-c", "exec \"$0\" \"$@\" 1>&2", ORVANE_STATION_BIN, "--data-dir",
                                        w().dataDir().string(), "--settings-dir", settingsDir().string(),
                                        "antenna-check"});
  const auto code = console.waitExit(150s);
  const std::string out = console.output();
  ASSERT_TRUE(code.has_value()) << "the console did not finish\n" << out << "\n" << log();
  EXPECT_EQ(*code, 0) << out << "\n" << log();
  EXPECT_NE(out.find("Antenna check of receiver ANT00017 (port 1-3) requested"), std::string::npos) << out;
  // Progress lines of the sweep and the ladder, then the end.
  EXPECT_NE(out.find("Scanning 960-1215 MHz for radar, DME and local noise"), std::string::npos) << out;
  EXPECT_NE(out.find("Listening on 1090 MHz at 44.5 dB gain (2 of 2)"), std::string::npos) << out;
  EXPECT_NE(out.find("[##############################] 100%  Done. Feeding resumed on this receiver."),
            std::string::npos)
      << out;
  const json res = readJson(checkDir() / "last-check.json");
  ASSERT_TRUE(res.is_object());
  EXPECT_EQ(res.value("status", ""), "ok");
  EXPECT_NE(out.find("Verdict: " + res.value("/verdict/title"_json_pointer, std::string("?"))), std::string::npos)
      << out;
  EXPECT_NE(out.find("Spectrum 960-1216 MHz"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("{:5.1f} dB |", 44.5)), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("{} msgs", res.value("/ladder/1/msgs"_json_pointer, -1))), std::string::npos) << out;

  // The station in plain words, from the agent's own files.
  emu::ChildProcess status("/bin/sh", {"-c", "exec \"$0\" \"$@\" 1>&2", ORVANE_STATION_BIN, "--data-dir",
                                       w().dataDir().string(), "--settings-dir", settingsDir().string(), "status"});
  ASSERT_EQ(status.waitExit(30s), 0) << status.output();
  const std::string st = status.output();
  EXPECT_NE(st.find(std::string("registered as ") + kAntennaDeviceID), std::string::npos) << st;
  EXPECT_NE(st.find("Consent:   feed: feeding the network"), std::string::npos) << st;
  EXPECT_NE(st.find("Feed:      feeding, "), std::string::npos) << st;  // connected again, or about to be
  EXPECT_NE(st.find("ANT00017 (RTL2838UHIDIR, id " +
                    emu::receiverIdText(emu::expectedReceiverId(kAntennaDeviceID, kKey)) + ") port 1-3: adsb"),
            std::string::npos)
      << st;
  expectOrderlyStop();
}

}  // namespace
}  // namespace orvane
