// The real agent binary with receivers on the other bands, in the simulated station: UAT receivers
// run Debian's rtl_sdr on the emulated receiver, piped through the agent into the fake 978 MHz
// demodulators, and feed the local feed server; a VDL2 receiver runs the fake dumpvdl2, whose
// datagrams the agent relays to a local VDL2 feed endpoint.
//
// Expected bytes are written out here from the feed's frame forms, not taken from the agent.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_main.h"
#include "emu/fake_decoders/fake_common.h"
#include "emu/station_world.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using emu::StationWorld;
using nlohmann::json;

constexpr const char* kBandsDeviceID = "dev-e2e-bands-5e21";
using e2e::kProduct;

std::string idFrame(std::string_view key) { return emu::receiverIdFrame(emu::expectedReceiverId(kBandsDeviceID, key)); }
std::string bandsRidText(std::string_view key) { return emu::receiverIdText(emu::expectedReceiverId(kBandsDeviceID, key)); }

// A downlink line of dump978-fa as the feed carries it: 0x1a 0xeb, the line, a line feed.
std::string downlinkFrame(const std::string& line) { return "\x1a\xeb" + line + "\n"; }

// The first n downlink frames of the fake demodulator's lines, which it prints in a cycle.
std::string downlinkFrames(size_t n) {
  const auto lines = emu::fake::builtinUATLines();
  std::string out;
  for (size_t i = 0, taken = 0; taken < n; ++i) {
    const std::string& l = lines[i % lines.size()];
    if (l[0] != '-') continue;
    out += downlinkFrame(l);
    ++taken;
  }
  return out;
}

// The Beast frame of uat2esnt's built-in AVR line "*8D4840D6202CC371C32CE0576098;": untimed, so six
// zero bytes of time and signal 0x80.
std::string avrFrame() {
  std::string f = std::string("\x1a\x33", 2) + std::string(6, '\0') + "\x80";
  for (const auto b : emu::fake::fromHex("8d4840d6202cc371c32ce0576098")) f.push_back(static_cast<char>(b));
  return f;
}

json noiseSamples() { return {{"generator", "noise"}, {"rate", "realtime"}, {"loop", true}}; }

json device(const char* name, const char* serial) {
  return {{"name", name}, {"serial", serial}, {"product", kProduct}, {"samples", noiseSamples()}};
}

class BandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
    ASSERT_TRUE(fs::exists(emu::kRtlSdr)) << "rtl_sdr is not installed (scripts/setup)";
  }

  // A station whose decoders folder has only the 978 MHz programs (or only dumpvdl2), so that a
  // receiver runs only what its configured role asks for.
  static StationWorld::Options options(bool uat) {
    StationWorld::Options o;
    o.deviceID = kBandsDeviceID;
    o.decoders = {.dump1090 = false, .readsb = false, .dumpvdl2 = !uat, .uat = uat};
    return o;
  }

  void start(StationWorld::Options o, const std::function<void(emu::DecoderWorld&)>& prepare = {}) {
    world_ = std::make_unique<StationWorld>(std::move(o));
    if (prepare) prepare(world_->decoders());
    world_->startAgent();
  }

  StationWorld& w() { return *world_; }
  std::string log() { return w().agent().output(); }
  std::string lastHeartbeat() {
    auto beats = w().heartbeats();
    return beats.empty() ? "none" : beats.back().dump(1);
  }

  // The first feed connection, from `from` on, that carries the receiver's id frame and then exactly
  // `frames` (a connection cut short by a recycle does not count); its index. Fails the test with
  // the first bytes of every connection when none comes.
  size_t expectFeed(std::string_view key, const std::string& frames, size_t from = 0) {
    const auto i = w().feedServer().waitForStart(idFrame(key) + frames, from, 90s);
    if (i) return *i;
    std::string seen;
    for (size_t c = 0; c < w().feedServer().connections(); ++c) {
      const std::string got = w().feedServer().received(c);
      seen += fmt::format("\n  connection {}: {} bytes, starting", c, got.size());
      for (const char b : got.substr(0, 40)) seen += fmt::format(" {:02x}", static_cast<unsigned char>(b));
    }
    ADD_FAILURE() << "no feed connection of " << key << " with " << frames.size() << " bytes of frames after its id"
                  << seen << "\n" << log();
    return 0;
  }

  // SIGTERM: exit 0 within 15 s, every program of the chains gone, nothing left for the world to
  // clean up.
  void expectOrderlyStop() {
    const auto t0 = std::chrono::steady_clock::now();
    w().agent().signal(SIGTERM);
    const auto code = w().agent().waitExit(30s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(code.has_value()) << "the agent did not stop within 30 s after SIGTERM\n" << log();
    EXPECT_EQ(*code, 0) << log();
    EXPECT_LE(took, 15s) << log();
    EXPECT_EQ(log().find("orvane-emu-world: left behind by the command"), std::string::npos) << log();
    for (const char* name : {"rtl_sdr", "dump978-fa", "dump978", "uat2esnt", "dumpvdl2"})
      EXPECT_TRUE(StationWorld::processesNamed(name).empty()) << name << " outlived the agent";
  }

  std::unique_ptr<StationWorld> world_;
};

// Two UAT receivers, one named by the local roles of agent.json and one by the server's
// configuration: each runs rtl_sdr into dump978-fa and has a feed connection of its own, which
// starts with its id frame and then carries exactly its downlink lines in their envelope (the
// uplink and status lines in between are not fed). The heartbeat reports both.
TEST_F(BandsE2E, UATReceiversFeedTheirDownlinksAfterTheirIdFrame) {
  StationWorld::Options o = options(true);
  o.devices = json::array({device("1-3", "STN00301"), device("1-4", "STN00302")});
  o.agentConfig["local_roles"] = json::array({{{"serial", "1-3"}, {"role", "uat"}}});
  o.serverConfig["roles"] = {{"1-4", "uat"}};
  start(o);

  const size_t local = expectFeed("1-3", downlinkFrames(6));
  const size_t server = expectFeed("1-4", downlinkFrames(6));
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(local, server);

  // rtl_sdr read the emulated receiver at 978 MHz and its samples reached the demodulator.
  // (A run may have been recycled by the server's configuration before it read anything.)
  std::optional<emu::FakeRunRecord> rec;
  ASSERT_TRUE(eventually(
      [&] {
        for (int n = 1; n <= w().decoders().runs("dump978-fa"); ++n) {
          rec = w().decoders().record("dump978-fa", n);
          if (rec && rec->samplesRead > 0) return true;
        }
        return false;
      },
      30s))
      << log();
  EXPECT_EQ(rec->args(), (std::vector<std::string>{"--stdin", "--format", "CU8", "--raw-stdout"}));
  EXPECT_NE(log().find("rtl_sdr -d "), std::string::npos) << log();
  EXPECT_NE(log().find(" -f 978000000 -s 2083334 "), std::string::npos) << log();

  // The heartbeat: both receivers decode with dump978-fa, as configured.
  auto beat = w().waitForHeartbeat(
      [](const json& b) {
        const json u = b.value("/stats/uat"_json_pointer, json());
        if (!u.is_object() || u.size() != 2) return false;
        // Both kinds counted in one window: a loaded machine can end a window between the
        // fake's downlink and uplink lines.
        for (const auto& [rid, win] : u.items())
          if (win.value("downlinks", 0) == 0 || win.value("uplinks", 0) == 0) return false;
        return true;
      },
      90s);
  ASSERT_TRUE(beat) << lastHeartbeat() << "\n" << log();
  const json& s = (*beat)["stats"];
  for (const char* key : {"1-3", "1-4"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(s["uat"].contains(bandsRidText(key))) << s["uat"].dump(1);
    const json win = s["uat"][bandsRidText(key)];
    EXPECT_EQ(win["decoder"], "dump978fa");
    EXPECT_GT(win["uplinks"].get<long long>(), 0);
    EXPECT_EQ(win["addresses"], 1) << "both downlink lines carry the address a9d4a9";
  }
  EXPECT_EQ(s["decoder_978"], "dump978fa");
  EXPECT_EQ(s["decoder_978_effective"], "dump978fa");
  EXPECT_EQ(s["decoder_978_fallback_reason"], "");
  EXPECT_EQ(s["decoder_978_version"], "dump978-fa 9.0~dev (fake)");

  // The companion app's live file of each receiver counts its downlinks.
  for (const char* key : {"1-3", "1-4"}) {
    const fs::path file = w().systemDataDir() / fmt::format("uat-live-{}.json", bandsRidText(key));
    json live;
    EXPECT_TRUE(eventually(
        [&] {
          live = json::parse(emu::readText(file), nullptr, false);
          return live.is_object() && live.value("totalMessages", 0) > 0;
        },
        30s))
        << file << ": " << live.dump();
    EXPECT_EQ(live.value("active", false), true);
    EXPECT_EQ(live.value("role", ""), "uat");
    EXPECT_EQ(live.value("receiverId", ""), bandsRidText(key));
  }

  expectOrderlyStop();
}

// dump978-fa that is missing or fails its version check: the dump978 chain runs (dump978 into
// uat2esnt), uat2esnt's AVR frames reach the feed as Beast frames after the id frame, and the
// heartbeat says which chain runs and why.
TEST_F(BandsE2E, WithoutAUsableDump978FAThe978ChainFallsBackAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(emu::DecoderWorld&)> prepare;
    const char* reason;
    const char* version;
  };
  const Case cases[] = {
      {"missing", [](emu::DecoderWorld& d) { d.remove("dump978-fa"); }, "dump978fa_missing", ""},
      {"version check fails",
       [](emu::DecoderWorld& d) { d.setVersion("dump978-fa", emu::FakeVersion{"usage: dump978-fa [options]", 2, false}); },
       "dump978fa_version_failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationWorld::Options o = options(true);
    o.devices = json::array({device("1-3", "STN00303")});
    o.agentConfig["local_roles"] = json::array({{{"serial", "1-3"}, {"role", "uat"}}});
    start(o, c.prepare);

    const std::string frame = avrFrame();
    expectFeed("1-3", frame + frame + frame);
    ASSERT_FALSE(HasFailure());
    auto beat = w().waitForHeartbeat(
        [](const json& b) { return b.value("/stats/decoder_978_effective"_json_pointer, json()) == "dump978"; }, 90s);
    ASSERT_TRUE(beat) << lastHeartbeat() << "\n" << log();
    const json& s = (*beat)["stats"];
    EXPECT_EQ(s["decoder_978"], "dump978fa");
    EXPECT_EQ(s["decoder_978_fallback_reason"], c.reason);
    EXPECT_EQ(s["decoder_978_version"], c.version);
    auto withWindow = w().waitForHeartbeat(
        [](const json& b) { return b.value("/stats/uat"_json_pointer, json()).is_object(); }, 60s);
    ASSERT_TRUE(withWindow) << lastHeartbeat();
    const json win = (*withWindow)["stats"]["uat"].value(bandsRidText("1-3"), json::object());
    EXPECT_EQ(win.value("decoder", ""), "dump978") << (*withWindow)["stats"]["uat"].dump();

    EXPECT_EQ(w().decoders().runs("dump978-fa"), 0);
    EXPECT_GE(w().decoders().runs("uat2esnt"), 1);
    const std::string said = fmt::format("decoder_978=dump978fa configured; running dump978 instead ({})", c.reason);
    const std::string out = log();
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find(said), out.rfind(said)) << "said once";

    expectOrderlyStop();
    world_.reset();
  }
}

// The UAT receiver unplugged: rtl_sdr ends, the run ends with it, the receiver's feed link goes;
// plugged back in, the chain runs again and feeds from a new link that starts with the id frame.
TEST_F(BandsE2E, UATReceiverUnpluggedAndBackFeedsAgain) {
  StationWorld::Options o = options(true);
  o.devices = json::array({device("1-3", "STN00304")});
  o.agentConfig["local_roles"] = json::array({{{"serial", "1-3"}, {"role", "uat"}}});
  start(o);

  const size_t first = expectFeed("1-3", downlinkFrames(2));
  ASSERT_FALSE(HasFailure());
  std::vector<pid_t> rtl = StationWorld::processesNamed("rtl_sdr");
  ASSERT_EQ(rtl.size(), 1u);

  w().unplug("1-3");
  EXPECT_TRUE(emu::waitProcessGone(rtl[0], 60s)) << "rtl_sdr still runs on an unplugged receiver\n" << log();
  EXPECT_TRUE(w().feedServer().waitForEnded(static_cast<size_t>(first), 60s)) << "the feed link stays up\n" << log();
  EXPECT_TRUE(eventually([] { return StationWorld::processesNamed("dump978-fa").empty(); }, 30s));

  const size_t links = w().feedServer().connections();
  w().plug("1-3");
  expectFeed("1-3", downlinkFrames(2), links);
  ASSERT_FALSE(HasFailure());
  EXPECT_GE(w().decoders().runs("dump978-fa"), 2);
  rtl = StationWorld::processesNamed("rtl_sdr");
  EXPECT_EQ(rtl.size(), 1u);

  expectOrderlyStop();
}

// A VDL2 receiver: the datagrams dumpvdl2 sends reach the VDL2 feed endpoint byte for byte and in
// the order sent; the port's live file counts them and the history file keeps each one.
TEST_F(BandsE2E, VDL2DatagramsAreRelayedUnchangedAndCounted) {
  // The network's VDL2 feed: the feed host's port 5552, on this station's loopback.
  emu::VDL2FeedServer vdl2(5552);
  std::vector<json> messages;
  for (int i = 0; i < 5; ++i) {
    messages.push_back({{"vdl2",
                         {{"app", {{"name", "dumpvdl2"}, {"ver", "2.3.0"}}},
                          {"freq", 136975000},
                          {"idx", i},
                          {"t", {{"sec", 1765800000 + i}, {"usec", 250000}}},
                          {"avlc", {{"src", {{"addr", fmt::format("ABC12{}", i)}, {"type", "Aircraft"}}}, {"note", "<&>"}}}}}});
  }
  std::vector<std::string> sent;
  for (const json& m : messages) sent.push_back(m.dump());

  StationWorld::Options o = options(false);
  o.devices = json::array({device("1-3", "STN00305")});
  o.agentConfig["local_roles"] = json::array({{{"serial", "1-3"}, {"role", "vdl2"}}});
  start(o, [&](emu::DecoderWorld& d) {
    emu::FakeRun run;
    run.vdl2Messages = messages;
    d.setRuns("dumpvdl2", {run});
  });

  ASSERT_TRUE(vdl2.waitForDatagrams(12, 90s)) << vdl2.datagrams().size() << " datagrams\n" << log();
  // Each datagram is one of the messages as sent, and each follows the one sent before it.
  const std::vector<std::string> got = vdl2.datagrams();
  auto indexOf = [&](const std::string& d) {
    return static_cast<int>(std::find(sent.begin(), sent.end(), d) - sent.begin());
  };
  for (size_t k = 0; k < got.size(); ++k) {
    const int at = indexOf(got[k]);
    ASSERT_LT(at, static_cast<int>(sent.size())) << "datagram " << k << " was changed: " << got[k];
    if (k > 0) {
      EXPECT_EQ(at, (indexOf(got[k - 1]) + 1) % static_cast<int>(sent.size())) << "datagram " << k;
    }
  }

  // The port the agent listens on, as dumpvdl2 was told.
  auto rec = w().decoders().record("dumpvdl2", 1);
  ASSERT_TRUE(rec) << log();
  const std::string output = rec->arg("--output").value_or("");
  const size_t portAt = output.rfind("port=");
  ASSERT_NE(portAt, std::string::npos) << output;
  const int port = std::stoi(output.substr(portAt + 5));

  const fs::path liveFile = w().systemDataDir() / fmt::format("vdl2-live-{}.json", port);
  json live;
  EXPECT_TRUE(eventually(
      [&] {
        live = json::parse(emu::readText(liveFile), nullptr, false);
        return live.is_object() && live.value("totalMessages", 0) >= static_cast<int>(got.size());
      },
      30s))
      << liveFile << ": " << live.dump();
  EXPECT_EQ(live.value("localPort", 0), port);
  EXPECT_EQ(live.value("active", false), true);
  EXPECT_GT(live.value("messagesPerSecond", 0.0), 0.0);

  // The history: one record per relayed message, in the order relayed, the payload as it came.
  std::vector<json> history;
  std::istringstream lines(emu::readText(w().systemDataDir() / "vdl2-history.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    history.push_back(json::parse(line, nullptr, false));
    ASSERT_TRUE(history.back().is_object()) << line;
    EXPECT_EQ(line.find('<'), std::string::npos) << "markup characters are escaped: " << line;
  }
  ASSERT_GE(history.size(), got.size() - 1);
  for (size_t k = 0; k < std::min(history.size(), got.size()); ++k) {
    EXPECT_EQ(history[k]["payload"], json::parse(got[k])) << "record " << k;
    EXPECT_TRUE(history[k]["receivedAt"].is_string());
  }

  expectOrderlyStop();
}

}  // namespace
}  // namespace orvane
