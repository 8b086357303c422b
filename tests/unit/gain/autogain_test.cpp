#include "gain/autogain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emu/beast_source.h"
#include "emu/emu_dirs.h"
#include "gain/autogain_decide.h"
#include "gain/autogain_state.h"
#include "gain/gain_table.h"
#include "util/json.h"
#include "util/time.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace beast = emu::beast;

SysTime atTime(const char* rfc3339) { return *parseRFC3339(rfc3339); }

TEST(AgParams, OverridesRangesAndVersion) {
  struct Case {
    const char* name;
    std::map<std::string, double> in;
    double low, high, minGain, maxGain;
    int clipByte;
    const char* version;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, 0.5, 7.0, 20.7, 49.6, 245, "ag1-2026-10-05"},
      {"low not below high: both back", {{"low_pct", 8}}, 0.5, 7.0, 20.7, 49.6, 245, "ag1-2026-10-05+low_pct=8"},
      {"out of range ignored", {{"min_gain", 60}}, 0.5, 7.0, 20.7, 49.6, 245, "ag1-2026-10-05+min_gain=60"},
      {"min above max: both back", {{"max_gain", 25}, {"min_gain", 30}}, 0.5, 7.0, 20.7, 49.6, 245,
       "ag1-2026-10-05+max_gain=25+min_gain=30"},
      {"accepted and unknown keys", {{"clip_byte", 250.7}, {"high_pct", 6}, {"zzz", 1.5}}, 0.5, 6.0, 20.7, 49.6, 250,
       "ag1-2026-10-05+clip_byte=250.7+high_pct=6+zzz=1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agParams p = agParamsFrom(c.in);
    EXPECT_EQ(p.LowPct, c.low);
    EXPECT_EQ(p.HighPct, c.high);
    EXPECT_EQ(p.MinGain, c.minGain);
    EXPECT_EQ(p.MaxGain, c.maxGain);
    EXPECT_EQ(p.ClipByte, c.clipByte);
    EXPECT_EQ(p.Version, c.version);
  }
  const agParams floored = agParamsWithFloor(agParamsFrom({{"max_gain", 30}}), 33.8);
  EXPECT_EQ(floored.MinGain, 33.8);
  EXPECT_EQ(floored.MaxGain, 33.8);
  EXPECT_EQ(floored.Version, "ag1-2026-10-05+max_gain=30+floor=33.8");
  EXPECT_EQ(agParamsWithFloor(agParams{}, 10).MinGain, 20.7);  // below MinGain: no change
}

TEST(AgState, StartGainAndOneAircraftDiscount) {
  const SysTime now = atTime("2026-03-10T12:00:00Z");
  EXPECT_EQ(newAgState("k", "ADSB_1090 stick", now, agParams{}, 0).Gain, 40.2);
  EXPECT_EQ(newAgState("k", "FlightStick", now, agParams{}, 0).Gain, 40.2);
  EXPECT_EQ(newAgState("k", "RTL2838UHIDIR", now, agParams{}, 0).Gain, 43.9);
  EXPECT_EQ(newAgState("k", "RTL2838UHIDIR", now, agParamsFrom({{"max_gain", 40}}), 0).Gain, 38.6);

  agWindow w;
  w.Hist[245] = 60;
  w.Hist[255] = 40;
  w.TopIcaoClip = 80;  // one aircraft made most of the clipping: counts twice the others' 20
  EXPECT_EQ(adjustedClip(w, agParams{}), 40);
  w.TopIcaoClip = 50;
  EXPECT_EQ(adjustedClip(w, agParams{}), 100);
  w.Hist[245] = w.Hist[255] = 0;
  w.Clip = 7;  // no histogram: the meter's own count
  w.TopIcaoClip = 0;
  EXPECT_EQ(adjustedClip(w, agParams{}), 7);
}

// One receiver on the manual clock with its own launch registry and meters; "restart" makes a
// new manager over the same state file, as a new agent process would.
class Station : public ::testing::Test {
 protected:
  Station() {
    cfg.setPath(dir / "agent.json");
    cfg.Gain1090 = "autogain";
    restart();
    inv.push_back(ReceiverInventory{.Key = "1-1", .Serial = "0001", .Product = "RTL2838UHIDIR", .Role = "adsb",
                                    .ReceiverID = "rid-1"});
  }

  void restart() {
    ag = std::make_unique<autogainManager>(clock, launches, meters);
    ag->load(dir / "autogain.json");
  }

  Dongle dongle() const { return Dongle{.Index = 0, .Serial = "0001", .Product = "RTL2838UHIDIR", .Port = "1-1"}; }
  std::string stateKey() const { return "RTL2838UHIDIR|1-1|0001"; }

  // What the supervisor does: start dump1090 with the gain autogain gives.
  void launch(std::vector<std::string> tail = {}) {
    if (pid > 0) {
      launches.noteDump1090Launch("1-1", pid, std::nullopt, false);
      clock.advance(2s);  // the supervisor's restart delay
    }
    std::vector<std::string> args = {"dump1090", "--device-index", "0"};
    if (tail.empty()) {
      const std::string gain = ag->effectiveGain(cfg.Gain1090, dongle());
      if (!gain.empty()) args.insert(args.end(), {"--gain", gain});
    } else {
      args.insert(args.end(), tail.begin(), tail.end());
    }
    launches.noteDump1090Launch("1-1", ++pid, args, true);
    lastArgs = args;
  }

  // 30 s of Beast traffic from 200 aircraft, `clipPct` percent of it at the top of the range.
  void traffic(int msgs, int clipPct) {
    signalMeter* m = meters.meterFor("rid-1");
    std::string bytes;
    for (int i = 0; i < msgs; ++i) {
      const uint8_t signal = i % 100 < clipPct ? 250 : 120;
      const int a = i % 200;
      std::string msg = {'\x58', static_cast<char>(0x40), static_cast<char>(a >> 8), static_cast<char>(a & 0xff),
                         '\x01', '\x02', '\x03'};
      bytes += beast::modeSShort(static_cast<uint64_t>(i), signal, msg);
    }
    m->feed(bytes.data(), bytes.size());
    clock.advance(30s);
  }

  void tick() {
    ag->tick(cfg, inv, [this](std::string r) { recycles.push_back(std::move(r)); });
  }

  // Traffic and a tick every 30 s for `d`.
  void run(Duration d, int clipPct, int msgs = 2000) {
    for (Duration t{}; t < d; t += 30s) {
      traffic(msgs, clipPct);
      tick();
    }
  }

  std::optional<agState> state() const { return ag->stateOf(stateKey()); }

  emu::TempDir dir;
  ManualClock clock{atTime("2026-03-10T10:00:00Z")};
  agLaunchRegistry launches{clock};
  signalMeterRegistry meters{clock};
  std::unique_ptr<autogainManager> ag;
  DeviceConfig cfg;
  std::vector<ReceiverInventory> inv;
  std::vector<std::string> recycles;
  std::vector<std::string> lastArgs;
  int pid = 0;
};

TEST_F(Station, HeavyClippingRestartsWithLowerGainThatSurvivesARestart) {
  LogCapture log;
  launch();
  EXPECT_EQ(lastArgs, (std::vector<std::string>{"dump1090", "--device-index", "0", "--gain", "43.9"}));

  // 25 % clipping: more than three times the high mark, two steps down at the first evaluation.
  run(5min, 25);
  ASSERT_EQ(recycles, std::vector<std::string>{"autogain 43.9->42.1 dB"});
  ASSERT_TRUE(state()->Pending);
  EXPECT_EQ(state()->Gain, 42.1);
  EXPECT_TRUE(log.contains("autogain: down 43.9->42.1 dB (clip 25.00% strong 25.0% msgs"));

  // The relaunch runs with the new gain; the next tick verifies it.
  launch();
  EXPECT_EQ(lastArgs.back(), "42.1");
  tick();
  EXPECT_TRUE(log.contains("autogain: verified dump1090 pid 2 runs --gain 42.1 (1-1)"));
  EXPECT_FALSE(state()->Pending);
  EXPECT_EQ(state()->Acc.Msgs, 0);

  // A new agent process starts the decoder with the remembered gain.
  restart();
  ASSERT_TRUE(state());
  EXPECT_EQ(state()->Gain, 42.1);
  EXPECT_EQ(ag->effectiveGain("autogain", dongle()), "42.1");
  EXPECT_EQ(state()->History.size(), 1u);
}

// The wall clock steps back 10 minutes during a window (a time sync after a resume): autogain
// counts the same windows with the same lengths and decides as it would have without the step.
TEST_F(Station, ABackwardWallClockStepLeavesTheDecisionUnchanged) {
  struct Outcome {
    std::vector<std::string> recycles;
    std::int64_t windows = 0, msgs = 0;
    double keptS = 0, gain = 0;
    bool operator==(const Outcome&) const = default;
  };
  auto scenario = [&](bool step) {
    recycles.clear();
    pid = 0;
    std::filesystem::remove(dir / "autogain.json");
    restart();
    launch();
    run(2min, 3);
    traffic(2000, 3);  // half-way through a window, the clock is set back
    if (step) clock.setWall(clock.now() - 10min);
    tick();
    run(3min, 3);
    const auto s = state();
    EXPECT_TRUE(s);
    return Outcome{recycles, s->Acc.Windows, s->Acc.Msgs, s->Acc.KeptS, s->Gain};
  };
  const Outcome steady = scenario(false);
  const Outcome stepped = scenario(true);
  EXPECT_GT(steady.windows, 0);
  EXPECT_EQ(stepped, steady) << "windows " << stepped.windows << " vs " << steady.windows << ", kept "
                             << stepped.keptS << " vs " << steady.keptS;
}

// A state file written by hand or by an older agent may lack any of its times: they read as never
// set, and every decision over them runs without an overflow (the sanitizers watch this) and treats
// them as long past.
TEST_F(Station, AStateFileWithoutItsTimesLoadsAndDecides) {
  launch();
  run(1min, 0);
  ASSERT_TRUE(state());
  OrderedJson doc = toJson(*state());
  for (const char* key : {"since", "last_nightly", "last_emergency", "suspect_since"}) doc.erase(key);
  for (const char* key : {"started", "paused_until", "last_eval"}) doc["ramp"].erase(key);
  doc["history"] = OrderedJson::array({{{"phase", "ramp"}, {"action", "down"}, {"from", 44.5}, {"to", 43.9}}});
  doc["per_gain"]["43.9"] = {{"msgs", 1000}, {"kept_s", 600}, {"windows", 20}};
  agState s = agStateFromJson(Json::parse(doc.dump()));
  ASSERT_TRUE(isZero(s.Ramp.LastEval));
  ASSERT_TRUE(isZero(s.History.at(0).TS));
  s.Acc.Msgs = 10000;
  s.Acc.Clip = 2500;  // heavy clipping: a ramp that was never evaluated steps down now
  s.Acc.KeptS = 600;
  const auto d = agDecide(s, clock.now(), agParams{});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Action, "down");
}

TEST_F(Station, FixedGainIsNeverTouched) {
  cfg.Gain1090 = "38.6";
  launch();
  EXPECT_EQ(lastArgs.back(), "38.6");
  run(20min, 40);
  EXPECT_TRUE(recycles.empty());
  EXPECT_FALSE(state());
  EXPECT_FALSE(std::filesystem::exists(dir / "autogain.json"));
}

TEST_F(Station, WindowsCountOnlyAfterTheDecoderSettled) {
  launch();
  // The first window begins at the launch: not counted; from 60 s on they are.
  traffic(1000, 0);
  tick();
  traffic(1000, 0);
  tick();
  EXPECT_EQ(state()->Acc.Windows, 0);
  traffic(1000, 0);
  tick();
  EXPECT_EQ(state()->Acc.Windows, 1);
  EXPECT_EQ(state()->Acc.Msgs, 1000);
}

TEST_F(Station, UnverifiedChangeRetriesOnceThenReverts) {
  LogCapture log;
  launch();
  run(5min, 25);
  ASSERT_EQ(recycles.size(), 1u);
  recycles.clear();
  // No new dump1090 comes up.
  for (int i = 0; i < 3; ++i) {
    clock.advance(30s);
    tick();
  }
  clock.advance(1s);
  tick();
  EXPECT_EQ(recycles, std::vector<std::string>{"autogain retry 42.1 dB"});
  EXPECT_TRUE(log.contains("autogain: apply 43.9->42.1 dB not verified (no new dump1090); retrying once"));
  EXPECT_EQ(state()->Pending->Attempts, 2);

  // The retry brings one up, but with another gain: the change is given up at once.
  launch({"--gain", "40.2"});
  tick();
  EXPECT_EQ(recycles.back(), "autogain revert 43.9 dB");
  const agState s = *state();
  EXPECT_FALSE(s.Pending);
  EXPECT_EQ(s.Gain, 43.9);
  ASSERT_TRUE(s.Last);
  EXPECT_EQ(s.Last->Reason, "apply_failed");
  EXPECT_EQ(s.Last->Guard, "dump1090 pid 2 has --gain 40.2");
  EXPECT_EQ(s.History.back().Action, "hold");
}

TEST_F(Station, GainMismatchAsksForARestartAtMostEveryHalfHour) {
  // "--gain" as the last argument: dump1090 runs at its maximum, which is no gain autogain knows.
  launch({"--gain"});
  ASSERT_EQ(launches.dump1090Launch("1-1")->Gain, "max");
  for (int i = 0; i < 6; ++i) {
    clock.advance(30s);
    tick();
  }
  EXPECT_TRUE(recycles.empty());  // 180 s is not more than 180 s
  clock.advance(1s);
  tick();
  EXPECT_EQ(recycles, std::vector<std::string>{"autogain gain mismatch max vs 43.9"});
  for (int i = 0; i < 59; ++i) {
    clock.advance(30s);
    tick();
  }
  EXPECT_EQ(recycles.size(), 1u);
  clock.advance(30s);
  tick();
  EXPECT_EQ(recycles.size(), 1u);  // 30 min is not more than 30 min
  clock.advance(30s);
  tick();
  EXPECT_EQ(recycles.size(), 2u);
  EXPECT_EQ(state()->Acc.Windows, 0);
}

TEST_F(Station, FloorOfAnAutoFormRaisesTheGain) {
  LogCapture log;
  cfg.Gain1090 = "auto,30";
  // The launcher already gives the floor; the state follows at the first tick.
  EXPECT_EQ(ag->effectiveGain(cfg.Gain1090, dongle()), "43.9");
  cfg.Gain1090 = "auto,45";
  EXPECT_EQ(ag->effectiveGain(cfg.Gain1090, dongle()), "48.0");
  launch({"--gain", "43.9"});
  tick();
  EXPECT_EQ(state()->Gain, 48.0);
  EXPECT_EQ(recycles, std::vector<std::string>{"autogain floor 48.0 dB"});
  EXPECT_TRUE(log.contains("autogain: floor 45.0 dB raises 43.9->48.0 dB (1-1)"));
}

TEST_F(Station, StateFileFallsBackPerReceiver) {
  struct Case {
    const char* name;
    const char* text;
    bool logged;
    size_t states;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"v\":1,\"dongles\":{", true, 0},
      {"no dongles map", "{\"v\":1,\"dongles\":[]}", true, 0},
      {"one damaged state, one good",
       R"({"v":1,"dongles":{"a|1|x":7,"b|2|y":{"mode":"steady","gain":"high","idx":3},
           "c|3|z":{"mode":"steady","gain":38.6,"idx":99,"per_gain":null,"history":[{"action":"up","from":1}]}}})",
       false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::writeText(dir / "autogain.json", c.text);
    LogCapture log;
    autogainManager m(clock, launches, meters);
    m.load(dir / "autogain.json");
    EXPECT_EQ(log.contains("autogain: ignoring unreadable state file"), c.logged);
    EXPECT_EQ(m.stateOf("a|1|x").has_value(), false);
    if (c.states == 2) {
      // The wrong-typed gain is lost alone; the index always follows the gain.
      EXPECT_EQ(m.stateOf("b|2|y")->Mode, "steady");
      EXPECT_EQ(m.stateOf("b|2|y")->Idx, 0);
      EXPECT_EQ(m.stateOf("c|3|z")->Gain, 38.6);
      EXPECT_EQ(m.stateOf("c|3|z")->Idx, 21);
      EXPECT_EQ(m.stateOf("c|3|z")->History.size(), 1u);
    }
  }
}

TEST_F(Station, StateFileRoundTripAndTelemetry) {
  launch();
  run(5min, 25);
  launch();
  tick();
  const std::string text = emu::readText(dir / "autogain.json");
  EXPECT_NE(text.find("{\n  \"v\": 1,\n  \"dongles\": {\n    \"RTL2838UHIDIR|1-1|0001\": {\n      \"v\": 1,"),
            std::string::npos);
  EXPECT_NE(text.find("\"last_nightly\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(text.find("\"pin_until\": null"), std::string::npos);
  restart();
  // What was written is what is read back.
  const auto parsed = parseJson(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(toJson(*state()), toJson(agStateFromJson((*parsed)["dongles"][stateKey()])));

  tick();  // learns the receiver ID again
  OrderedJson t = ag->telemetry("autogain", inv);
  EXPECT_EQ(t["mode"], "ramp");
  EXPECT_EQ(t["gain"], 42.1);
  EXPECT_EQ(t["decision"]["action"], "down");
  EXPECT_EQ(t["changes_24h"], 1);
  EXPECT_FALSE(t.contains("pending"));
  EXPECT_EQ(ag->gainLabel("autogain", inv), "autogain:42.1");
  // A change made exactly 24 h ago still counts.
  const SysTime changed = state()->History.back().TS;
  clock.setWall(changed + 24h);
  EXPECT_EQ(ag->telemetry("autogain", inv)["changes_24h"], 1);
  clock.setWall(changed + 24h + 1s);
  EXPECT_EQ(ag->telemetry("autogain", inv)["changes_24h"], 0);

  EXPECT_EQ(ag->telemetry("38.6", inv)["mode"], "manual");
  EXPECT_EQ(ag->gainLabel("", inv), "max");
  autogainManager fresh(clock, launches, meters);
  EXPECT_TRUE(fresh.telemetry("", inv).is_null());
  EXPECT_EQ(fresh.telemetry("autogain", inv), OrderedJson({{"mode", "ramp"}}));
}

TEST_F(Station, ReadsbReceiversAreLeftAlone) {
  launches.noteDump1090Launch("1-1", 7, std::vector<std::string>{"readsb", "--device-type", "rtlsdr"}, true);
  traffic(1000, 50);
  tick();
  EXPECT_FALSE(state());
  EXPECT_TRUE(recycles.empty());
}

}  // namespace
}  // namespace orvane
