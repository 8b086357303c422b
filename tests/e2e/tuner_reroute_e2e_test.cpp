// A receiver whose tuner cannot reach 1090 MHz, end to end: two receivers that the server puts on
// ADS-B, the fake readsb's first run printing the E4000's PLL line. The agent reports the
// receiver's problem, remembers the failure beside its configuration, moves that receiver to VDL2
// while the other covers ADS-B, and after a restart starts it on VDL2 straight away.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_main.h"
#include "emu/decoder_world.h"
#include "emu/station_world.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::StationWorld;
using nlohmann::json;

using e2e::kProduct;
using e2e::decodersOf;

class TunerRerouteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
    ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";
  }

  std::string log() { return w_->agent().output(); }
  json failuresFile() {
    json j = json::parse(emu::readText(w_->dataDir() / "agent.json.tuner-failures.json"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  // Waits for a heartbeat, after the first `after`, with exactly these decoders.
  bool awaitDecoders(std::vector<std::string> want, size_t after) {
    std::sort(want.begin(), want.end());
    auto beat = w_->waitForHeartbeat([&](const json& b) { return decodersOf(b) == want; }, 120s, after);
    const bool ok = beat && decodersOf(*beat) == want;
    EXPECT_TRUE(ok) << "no heartbeat with decoders " << json(want) << "; last: " << (beat ? beat->dump(1) : "none")
                    << "\n"
                    << log();
    return ok;
  }
  void stopAgent() {
    w_->agent().signal(SIGTERM);
    const auto code = w_->agent().waitExit(30s);
    ASSERT_TRUE(code.has_value()) << "the agent did not stop within 30 s after SIGTERM\n" << log();
    EXPECT_EQ(*code, 0) << log();
  }

  std::unique_ptr<StationWorld> w_;
};

TEST_F(TunerRerouteE2E, AReceiverThatCannotTuneADSBMovesToVDL2AndStaysThereAfterARestart) {
  StationWorld::Options o;
  o.decoders = {.dump1090 = true, .readsb = true, .dumpvdl2 = true};
  o.devices = json::array({
      {{"name", "1-3"}, {"serial", "STN00042"}, {"product", kProduct}, {"tuner", "E4000"},
       {"samples", {{"generator", "noise"}, {"rate", "realtime"}, {"loop", true}}}},
      {{"name", "1-4"}, {"serial", "STN00077"}, {"product", kProduct},
       {"samples", {{"generator", "noise"}, {"rate", "realtime"}, {"loop", true}}}},
  });
  o.agentConfig["roles"] = json::array({{{"serial", "1-3"}, {"role", "adsb"}}, {{"serial", "1-4"}, {"role", "adsb"}}});
  w_ = std::make_unique<StationWorld>(o);
  // The first readsb to start cannot lock its PLL; every later one runs as it should.
  emu::FakeRun pll;
  pll.lines = emu::decoder_lines::kTunerPll;
  pll.linesAfter = 300ms;
  w_->decoders().setRuns("readsb", {pll, emu::FakeRun{}});
  w_->startAgent();

  // Which receiver got that run is up to the start order: the remembered failure names it.
  std::string failedKey, otherKey, failedSerial;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (failedKey.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& [key, serial, other] : {std::tuple{"1-3", "STN00042", "1-4"}, std::tuple{"1-4", "STN00077", "1-3"}}) {
      const json roles = failuresFile().value(std::string("port:") + key + "|" + serial + "|" + kProduct, json());
      if (roles.is_object() && roles.contains("adsb")) {
        failedKey = key;
        failedSerial = serial;
        otherKey = other;
      }
    }
    if (failedKey.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(failedKey.empty()) << "no tune failure remembered\n" << log();
  EXPECT_TRUE(failuresFile().value(std::string("id:") + failedSerial + "|" + kProduct, json()).contains("adsb"))
      << failuresFile().dump(1);
  EXPECT_TRUE(w_->agent().waitForOutput("receiver problem (adsb@" + failedKey + "): This USB receiver can't tune 1090 MHz",
                                        30s))
      << log();
  EXPECT_TRUE(w_->agent().waitForOutput("can't tune adsb and another receiver covers it; using it for vdl2", 60s))
      << log();
  ASSERT_TRUE(awaitDecoders({"adsb@" + otherKey, "vdl2@" + failedKey}, 0));

  stopAgent();
  const json remembered = failuresFile();
  const size_t beats = w_->heartbeats().size();

  // A new process: the failure is read back and the receiver goes to VDL2 at once.
  w_->restartAgent();
  EXPECT_TRUE(w_->agent().waitForOutput("can't tune adsb and another receiver covers it; using it for vdl2", 60s))
      << log();
  ASSERT_TRUE(awaitDecoders({"adsb@" + otherKey, "vdl2@" + failedKey}, beats));
  EXPECT_EQ(log().find("receiver problem (adsb@" + failedKey), std::string::npos)
      << "the receiver ran ADS-B again after the restart\n"
      << log();
  EXPECT_EQ(failuresFile(), remembered);
  stopAgent();
}

}  // namespace
}  // namespace orvane
