// The real agent binary as a station runs it, against the simulated station: the local control
// plane and feed server on the network's names and ports, two emulated receivers (one with Mode S
// samples and no hint, one whose serial says UAT), Debian's dump1090 as the only decoder. The
// configured readsb is missing, so the agent falls back to dump1090 and, with no dumpvdl2, never
// probes.
//
// Every case starts its own station (a few seconds of sample generation and start-up) and ends
// with the orderly stop, checked each time because what has to stop differs.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_main.h"
#include "emu/port_holder.h"
#include "emu/station_world.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::StationWorld;
using nlohmann::json;

// Its receiver id for port 1-3 holds the byte 0x1a, so the identifier frame must be escaped.
constexpr const char* kDeviceID = "dev-e2e-0035";

using e2e::kProduct;
using e2e::decodersOf;
constexpr const char* kPortableSerial = "STN00042";
constexpr const char* kUatSerial = "UAT978-2";

using e2e::eventually;

std::vector<std::string> cmdline(pid_t pid) {
  std::vector<std::string> args;
  const std::string raw = emu::readText(fmt::format("/proc/{}/cmdline", pid));
  for (size_t at = 0; at < raw.size();) {
    const size_t end = raw.find('\0', at);
    args.push_back(raw.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

std::string argAfter(const std::vector<std::string>& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The inventory of a heartbeat in the order of receiver keys (the order it comes in is not the point).
json byKey(json list) {
  if (list.is_array())
    std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a.value("key", "") < b.value("key", ""); });
  return list;
}
json receiversOf(const json& beat) { return byKey(beat.value("/stats/receivers"_json_pointer, json())); }

std::string ridText(std::string_view key) { return emu::receiverIdText(emu::expectedReceiverId(kDeviceID, key)); }

// What the agent must publish for a receiver, in the inventory's own form.
json adsbEntry(const std::string& key, int index, int beastPort, int sbsPort) {
  return {{"key", key},          {"serial", kPortableSerial},      {"product", kProduct},
          {"index", index},      {"role", "adsb"},                 {"frequencyHz", 1090000000},
          {"beastPort", beastPort}, {"sbsPort", sbsPort},          {"receiverId", ridText(key)}};
}
json uatEntry(int index) {
  return {{"key", "1-4"}, {"serial", kUatSerial}, {"product", kProduct}, {"index", index},
          {"role", "uat"}, {"frequencyHz", 978000000}, {"receiverId", ridText("1-4")}};
}

// One second of samples, played in a loop: 500 frames of three aircraft. Kept short because each
// decoder start loads the whole file.
json modesSamples() {
  return {{"generator", "modes"},
          {"args",
           {{"duration-s", 1},
            {"interval-ms", 2},
            {"addresses", {"4840d6", "abc123", "3c6586"}},
            {"levels", {-6, -10, -14}},
            {"noise", -42},
            {"df11-every", 4},
            {"seed", 11}}},
          {"rate", "realtime"},
          {"loop", true},
          {"gain_scaling", true},
          {"frequencies", {{1089000000, 1091000000}}}};
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
    ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";
  }

  // The station: 1-3 with no hint and Mode S samples, 1-4 the UAT stick; with `spare`, the port
  // 1-5 into which the 1-3 stick can be moved. The server's roles put whatever new receiver
  // appears in 1-5 off, so only the agent's memory of the stick can make it "adsb" there.
  // `gain1090` for the configuration's "gain_1090"; `autogainState`, when not null, is written as
  // the agent's autogain state file before it starts.
  void start(bool spare = false, const char* gain1090 = nullptr, const json& autogainState = nullptr) {
    StationWorld::Options o;
    if (gain1090 != nullptr) o.agentConfig["gain_1090"] = gain1090;
    o.deviceID = kDeviceID;
    o.devices = json::array({
        {{"name", "1-3"}, {"serial", kPortableSerial}, {"product", kProduct}, {"samples", modesSamples()}},
        {{"name", "1-4"},
         {"serial", kUatSerial},
         {"product", kProduct},
         {"samples", {{"generator", "noise"}, {"rate", "realtime"}, {"loop", true}}}},
    });
    if (spare) {
      o.devices.push_back(
          {{"name", "1-5"}, {"serial", kPortableSerial}, {"product", kProduct}, {"present", false}, {"samples", modesSamples()}});
      o.agentConfig["roles"] = json::array({{{"serial", "1-5"}, {"role", "off"}}});
    }
    world_ = std::make_unique<StationWorld>(o);
    if (!autogainState.is_null()) emu::writeText(world_->dataDir() / "autogain.json", autogainState.dump(2));
    world_->startAgent();
  }

  StationWorld& w() { return *world_; }
  std::string log() { return w().agent().output(); }
  std::string lastHeartbeat() {
    auto beats = w().heartbeats();
    return beats.empty() ? "none" : beats.back().dump(1);
  }

  // The dump1090 processes now running in this station.
  std::vector<pid_t> dump1090s() { return StationWorld::processesNamed("dump1090"); }

  // Waits for exactly one dump1090, on the receiver index and Beast port given; its process ID.
  pid_t awaitOneDump1090(int index, int beastPort) {
    pid_t found = 0;
    const bool ok = eventually(
        [&] {
          auto pids = dump1090s();
          if (pids.size() != 1) return false;
          auto args = cmdline(pids[0]);
          if (argAfter(args, "--device-index") != std::to_string(index) ||
              argAfter(args, "--net-bo-port") != std::to_string(beastPort))
            return false;
          found = pids[0];
          return true;
        },
        90s);
    EXPECT_TRUE(ok) << "no single dump1090 on receiver #" << index << " with Beast port " << beastPort << " ("
                    << dump1090s().size() << " running)\nlast heartbeat: " << lastHeartbeat() << "\n"
                    << log();
    return found;
  }

  // Waits for a heartbeat, after the first `after`, listing exactly these decoders and receivers
  // (in any order).
  std::optional<json> awaitStation(const std::vector<std::string>& decoders, const json& receivers, size_t after = 0,
                                   std::chrono::milliseconds limit = 90s) {
    const json want = byKey(receivers);
    auto beat = w().waitForHeartbeat(
        [&](const json& b) { return decodersOf(b) == sorted(decoders) && receiversOf(b) == want; }, limit, after);
    const bool ok = beat && decodersOf(*beat) == sorted(decoders) && receiversOf(*beat) == want;
    EXPECT_TRUE(ok) << "no heartbeat with decoders " << json(decoders) << " and receivers " << receivers.dump(1)
                    << "\nlast heartbeat: " << (beat ? beat->dump(1) : "none") << "\n"
                    << log();
    return ok ? beat : std::nullopt;
  }

  json receiversFile() {
    json j = json::parse(emu::readText(w().receiversFile()), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  // The file lists the receivers by role, then key.
  bool receiversFileLists(const json& receivers) { return receiversFile().value("receivers", json()) == receivers; }

  // The first feed connection, from `from` on, whose stream starts with the receiver's identifier
  // frame; -1 when none comes.
  int awaitFeedFrom(std::string_view key, size_t from, std::chrono::milliseconds limit = 90s) {
    const auto i = w().feedServer().waitForStart(emu::receiverIdFrame(emu::expectedReceiverId(kDeviceID, key)), from, limit);
    return i ? static_cast<int>(*i) : -1;
  }

  // SIGTERM: the agent stops its decoders, exits 0 within 15 s and leaves no process behind (the
  // world names any it had to clean up).
  void expectOrderlyStop() {
    const std::vector<pid_t> decoders = dump1090s();
    const auto t0 = std::chrono::steady_clock::now();
    w().agent().signal(SIGTERM);
    const auto code = w().agent().waitExit(30s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(code.has_value()) << "the agent did not stop within 30 s after SIGTERM\n" << log();
    EXPECT_EQ(*code, 0) << log();
    EXPECT_LE(took, 15s) << "stopping took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms\n"
                         << log();
    EXPECT_EQ(log().find("orvane-emu-world: left behind by the command"), std::string::npos) << log();
    for (pid_t p : decoders) EXPECT_TRUE(emu::processGone(p)) << "dump1090 " << p << " outlived the agent";
    EXPECT_TRUE(dump1090s().empty());
  }

  std::unique_ptr<StationWorld> world_;
};

TEST_F(AgentE2E, FeedsTheDecodedFramesAndReportsTheStation) {
  start();
  const pid_t decoder = awaitOneDump1090(0, 30005);
  ASSERT_NE(decoder, 0);

  // The feed: the receiver's identifier frame first (its 0x1a doubled), then dump1090's frames of
  // the generated samples, relayed unchanged.
  const std::string idFrame = emu::receiverIdFrame(emu::expectedReceiverId(kDeviceID, "1-3"));
  ASSERT_EQ(idFrame.size(), 11u) << "the fixture's device ID must give an identifier with a 0x1a in it";
  ASSERT_TRUE(w().feedServer().waitForConnections(1, 90s)) << log();
  std::set<std::string> sent, sent17;
  for (const emu::TruthFrame& t : emu::readTruth(w().truthFile("1-3"))) {
    sent.insert(t.hex);
    if (t.df == 17) sent17.insert(t.hex);
  }
  ASSERT_GT(sent17.size(), 100u);
  std::set<std::string> got17;
  std::string raw;
  eventually(
      [&] {
        raw = w().feedServer().received(0);
        got17.clear();
        for (const emu::BeastFrame& f : emu::parseBeast(raw).frames)
          if (sent17.count(f.messageHex())) got17.insert(f.messageHex());
        return got17.size() >= 100;
      },
      60s);
  ASSERT_TRUE(raw.starts_with(idFrame)) << "the feed does not start with the receiver's identifier frame";
  EXPECT_GE(got17.size(), 100u) << got17.size() << " of " << sent17.size() << " DF17 frames fed\n" << log();
  const emu::BeastStream stream = emu::parseBeast(raw);
  EXPECT_EQ(stream.strayBytes, 0u) << "bytes outside Beast frames";
  size_t idFrames = 0, unknown = 0;
  for (const emu::BeastFrame& f : stream.frames) {
    if (static_cast<unsigned char>(f.type) == 0xe3) {
      ++idFrames;
    } else if (!f.messageHex().empty() && !sent.count(f.messageHex())) {
      ++unknown;
    }
  }
  EXPECT_EQ(idFrames, 1u);
  EXPECT_EQ(unknown, 0u) << "frames fed that the samples never carried";

  // The heartbeat and receivers.json describe the same station, and the station as plugged in.
  const json receivers = json::array({adsbEntry("1-3", 0, 30005, 30003), uatEntry(1)});
  auto beat = awaitStation({"adsb@1-3", "uat@1-4"}, receivers);
  ASSERT_TRUE(beat);
  EXPECT_TRUE(receiversFileLists(receivers)) << receiversFile().dump(1);
  EXPECT_EQ(receiversFile().value("schemaVersion", 0), 1);
  auto feeding = w().waitForHeartbeat([](const json& b) { return b.value("connected", false) && b.value("bytes_fed", 0) > 0; },
                                      60s);
  ASSERT_TRUE(feeding && feeding->value("connected", false)) << (feeding ? feeding->dump(1) : "no heartbeat");
  EXPECT_EQ(feeding->value("device_id", ""), kDeviceID);

  // Signal strength is reported per ADS-B receiver, under its receiver id, once the meter has a
  // window of messages (30 s or more of feeding); the UAT receiver has none.
  const std::string rid13 = ridText("1-3");
  auto strong = w().waitForHeartbeat(
      [&](const json& b) {
        const json by = b.value("/stats/strong_by_receiver"_json_pointer, json());
        return by.is_object() && by.contains(rid13);
      },
      150s);
  ASSERT_TRUE(strong && strong->value("/stats/strong_by_receiver"_json_pointer, json()).contains(rid13))
      << "no strong_by_receiver for " << rid13 << "; last heartbeat: " << (strong ? strong->dump(1) : "none") << "\n"
      << log();
  const json by = (*strong)["stats"]["strong_by_receiver"];
  EXPECT_EQ(by.size(), 1u) << by.dump();
  EXPECT_EQ(receiversOf(*strong), byKey(receivers));
  const json win = by[rid13];
  const long long msgs = win.value("msgs", 0LL), strongMsgs = win.value("strong", -1LL);
  EXPECT_GT(msgs, 0);
  EXPECT_GE(strongMsgs, 0);
  EXPECT_LE(strongMsgs, msgs);
  // Every message of the window was relayed to the feed before the heartbeat was sent.
  size_t fed = 0;
  for (const emu::BeastFrame& f : emu::parseBeast(w().feedServer().received(0)).frames)
    if (f.type == '2' || f.type == '3') ++fed;
  EXPECT_LE(static_cast<size_t>(msgs), fed);
  // The three aircraft of the samples all sent squitters within the window.
  EXPECT_EQ(win.value("icao_n", 0), 3) << win.dump();
  if (msgs > 0) {
    const double pct = std::round(static_cast<double>(strongMsgs) * 10000.0 / static_cast<double>(msgs)) / 100.0;
    ASSERT_TRUE(win["strong_pct"].is_number()) << win.dump();
    EXPECT_DOUBLE_EQ(win["strong_pct"].get<double>(), pct) << win.dump();
    const json overall = (*strong)["stats"]["strong_pct"];
    ASSERT_TRUE(overall.is_number()) << "one receiver with a window: the overall share is its own, not " << overall;
    EXPECT_DOUBLE_EQ(overall.get<double>(), pct);
  }

  expectOrderlyStop();
}

// On "autogain", dump1090 starts with the gain autogain remembers for the receiver (43.9 dB for a
// receiver it has never seen) and the heartbeat carries autogain's and readsb's keys.
TEST_F(AgentE2E, AutogainStartsDump1090WithItsGainAndReportsIt) {
  const std::string stateKey = std::string(kProduct) + "|1-3|" + kPortableSerial;
  struct Case {
    const char* name;
    json state;
    const char* gain;
  };
  const Case cases[] = {
      {"new receiver", nullptr, "43.9"},
      {"remembered gain", json{{"v", 1}, {"dongles", {{stateKey, {{"mode", "steady"}, {"gain", 38.6}, {"idx", 21}}}}}},
       "38.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(false, "autogain", c.state);
    const pid_t decoder = awaitOneDump1090(0, 30005);
    ASSERT_NE(decoder, 0);
    EXPECT_EQ(argAfter(cmdline(decoder), "--gain"), c.gain);
    auto beat = w().waitForHeartbeat(
        [&](const json& b) {
          const json& s = b.value("stats", json::object());
          return s.contains("autogain") && s["autogain"].is_object() && s["autogain"].value("gain", 0.0) > 0;
        },
        120s);
    ASSERT_TRUE(beat) << lastHeartbeat();
    const json& s = (*beat)["stats"];
    EXPECT_EQ(s["autogain"]["gain"], std::stod(c.gain));
    EXPECT_EQ(s["autogain"]["mode"], c.state.is_null() ? "ramp" : "steady");
    EXPECT_EQ(s["gain_1090"], std::string("autogain:") + c.gain);
    EXPECT_EQ(s["receiver_gain"], s["gain_1090"]);
    EXPECT_TRUE(s.contains("readsb") && s["readsb"].is_null());  // dump1090 decodes: no readsb figures
    EXPECT_TRUE(s.contains("usb_drops_total"));
    expectOrderlyStop();
    world_.reset();
  }
}

TEST_F(AgentE2E, UnplugStopsOnlyThatDecoderAndAMovedReceiverKeepsItsRole) {
  start(/*spare=*/true);
  const pid_t first = awaitOneDump1090(0, 30005);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(awaitStation({"adsb@1-3", "uat@1-4"}, json::array({adsbEntry("1-3", 0, 30005, 30003), uatEntry(1)})));
  ASSERT_GE(awaitFeedFrom("1-3", 0), 0) << log();

  // Unplugged: its dump1090 ends and nothing takes its place; the UAT receiver stays as it was
  // (now the first in the enumeration).
  size_t beats = w().heartbeats().size();
  w().unplug("1-3");
  EXPECT_TRUE(emu::waitProcessGone(first, 60s)) << "dump1090 still runs after its receiver was unplugged\n" << log();
  const json uatOnly = json::array({uatEntry(0)});
  EXPECT_TRUE(awaitStation({"uat@1-4"}, uatOnly, beats));
  EXPECT_TRUE(dump1090s().empty());
  EXPECT_TRUE(eventually([&] { return receiversFileLists(uatOnly); }, 30s)) << receiversFile().dump(1);
  EXPECT_TRUE(w().feedServer().waitForEnded(0, 30s)) << "the unplugged receiver's feed link stays up";

  // The same stick in another port: the agent remembers it as the ADS-B receiver, although the
  // port is configured off; it gets the next ports and announces its new receiver id.
  const size_t links = w().feedServer().connections();
  beats = w().heartbeats().size();
  w().plug("1-5");
  const json moved = json::array({adsbEntry("1-5", 1, 30105, 30103), uatEntry(0)});
  EXPECT_TRUE(awaitStation({"adsb@1-5", "uat@1-4"}, moved, beats));
  EXPECT_NE(awaitOneDump1090(1, 30105), 0);
  EXPECT_TRUE(eventually([&] { return receiversFileLists(moved); }, 30s)) << receiversFile().dump(1);
  EXPECT_GE(awaitFeedFrom("1-5", links), 0) << "no feed link announcing the moved receiver\n" << log();

  expectOrderlyStop();
}

TEST_F(AgentE2E, DisableStopsTheDecodersAndEnableBringsThemBack) {
  start();
  const pid_t first = awaitOneDump1090(0, 30005);
  ASSERT_NE(first, 0);
  const json receivers = json::array({adsbEntry("1-3", 0, 30005, 30003), uatEntry(1)});
  ASSERT_TRUE(awaitStation({"adsb@1-3", "uat@1-4"}, receivers));
  ASSERT_GE(awaitFeedFrom("1-3", 0), 0) << log();

  auto acked = [](long long id) {
    return [id](const json& b) {
      const json a = b.value("acked", json::array());
      return a.is_array() && std::find(a.begin(), a.end(), json(id)) != a.end();
    };
  };

  size_t beats = w().heartbeats().size();
  const long long disable = w().queueCommand("disable");
  EXPECT_TRUE(emu::waitProcessGone(first, 90s)) << "dump1090 still runs after \"disable\"\n" << log();
  EXPECT_TRUE(w().waitForHeartbeat([](const json& b) { return decodersOf(b).empty(); }, 60s, beats))
      << "no heartbeat without decoders after \"disable\"";
  EXPECT_TRUE(w().waitForHeartbeat(acked(disable), 60s, beats)) << "\"disable\" never acknowledged";
  EXPECT_TRUE(w().feedServer().waitForEnded(0, 30s)) << "the feed link stays up while disabled";
  EXPECT_TRUE(dump1090s().empty());

  const size_t links = w().feedServer().connections();
  beats = w().heartbeats().size();
  const long long enable = w().queueCommand("enable");
  EXPECT_NE(awaitOneDump1090(0, 30005), 0);
  EXPECT_TRUE(awaitStation({"adsb@1-3", "uat@1-4"}, receivers, beats));
  EXPECT_TRUE(w().waitForHeartbeat(acked(enable), 60s, beats)) << "\"enable\" never acknowledged";
  EXPECT_GE(awaitFeedFrom("1-3", links), 0) << "feeding did not come back after \"enable\"\n" << log();

  expectOrderlyStop();
}

// Another program listens on 127.0.0.1:30005 before the agent starts: the ADS-B receiver moves to
// the first reserved pair, the owner is told which program holds the port, the heartbeat lists the
// move, and dump1090's frames reach the feed server from the new port.
TEST_F(AgentE2E, AnotherProgramOnTheBeastPortMovesTheReceiverAndTheFeedGoesOn) {
  emu::PortHolder other("skyview-srv", {"127.0.0.1:30005"});
  const std::string owner = fmt::format("pid {}, skyview-srv", other.pid());
  start();
  const pid_t decoder = awaitOneDump1090(0, 39150);
  ASSERT_NE(decoder, 0);
  EXPECT_EQ(argAfter(cmdline(decoder), "--net-sbs-port"), "39151");
  EXPECT_NE(log().find(fmt::format("port guard: adsb port 30005 for 1-3 is used by another program ({}; 1 listener(s) "
                                   "on it; found before the decoder started); moving it",
                                   owner)),
            std::string::npos)
      << log();
  EXPECT_NE(log().find(fmt::format("receiver problem (port@1-3): Port 30005 is used by another program ({}); Orvane "
                                   "is moving to another port.",
                                   owner)),
            std::string::npos)
      << log();

  // The feed: a link from the new port that carries dump1090's frames of the samples.
  std::set<std::string> sent17;
  for (const emu::TruthFrame& t : emu::readTruth(w().truthFile("1-3")))
    if (t.df == 17) sent17.insert(t.hex);
  const std::string idFrame = emu::receiverIdFrame(emu::expectedReceiverId(kDeviceID, "1-3"));
  size_t fed = 0;
  eventually(
      [&] {
        for (size_t i = 0; i < w().feedServer().connections(); ++i) {
          const std::string raw = w().feedServer().received(i);
          if (!raw.starts_with(idFrame)) continue;
          size_t n = 0;
          for (const emu::BeastFrame& f : emu::parseBeast(raw).frames) n += sent17.count(f.messageHex());
          fed = std::max(fed, n);
        }
        return fed >= 50;
      },
      90s);
  EXPECT_GE(fed, 50u) << "DF17 frames fed from the moved receiver\n" << log();

  // The heartbeat: the receiver on its new ports, the move, and the note that names the program.
  const json receivers = json::array({adsbEntry("1-3", 0, 39150, 39151), uatEntry(1)});
  ASSERT_TRUE(awaitStation({"adsb@1-3", "uat@1-4"}, receivers));
  auto beat = w().waitForHeartbeat(
      [](const json& b) {
        const json moves = b.value("/stats/port_moves"_json_pointer, json());
        return moves.is_array() && !moves.empty();
      },
      60s);
  ASSERT_TRUE(beat) << lastHeartbeat();
  const json moves = (*beat)["stats"]["port_moves"];
  ASSERT_EQ(moves.size(), 1u) << moves.dump(1);
  json move = moves[0];
  EXPECT_TRUE(move.value("at", "").starts_with("20")) << move.dump();
  move.erase("at");
  EXPECT_EQ(move, (json{{"receiver", "1-3"},
                        {"role", "adsb"},
                        {"from", 30005},
                        {"to", 39150},
                        {"to_sbs", 39151},
                        {"owner_pid", other.pid()},
                        {"owner", "skyview-srv"},
                        {"owners", 1},
                        {"why", "before the decoder started"}}));
  EXPECT_EQ((*beat)["stats"].value("receiver_note", ""),
            fmt::format("Port 30005 is used by another program ({}); Orvane moved to port 39150", owner));
  EXPECT_TRUE(eventually([&] { return receiversFileLists(json::array({adsbEntry("1-3", 0, 39150, 39151), uatEntry(1)})); },
                         30s))
      << receiversFile().dump(1);

  expectOrderlyStop();
}

}  // namespace
}  // namespace orvane
