// The 1090 MHz decoder choice, its sticky fallback and telemetry, the readsb version check against
// the fake readsb, and the command lines and gain forms handed to dump1090 and readsb.

#include "decoders/decoder1090.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Builds a config naming the 1090 decoder and the folder searched for decoder programs. The
// default folder matches FakeFolder's paths.
DeviceConfig configWith(const std::string& decoder, const std::string& dir = "/opt/decoders") {
  DeviceConfig cfg;
  cfg.Decoder1090 = decoder;
  cfg.DecoderDir = dir;
  return cfg;
}

// Programs present in the decoders folder, and a version probe that answers from a table and
// counts its runs per path.
struct FakeFolder {
  // Maps program name to full path; tests erase entries to make a program missing.
  std::map<std::string, std::string> programs = {{"dump1090", "/opt/decoders/dump1090"},
                                                 {"readsb", "/opt/decoders/readsb"}};
  // Probe answers per path; a path not in the map gets a good readsb version line.
  std::map<std::string, Result<std::string>> versions;
  // Counts probe runs per path so tests can show that a path is checked only once.
  std::map<std::string, int> probes;

  DecoderFinder finder() {
    // The folder argument is ignored; lookup is by program name only.
    return [this](const std::string&, const std::string& name) -> std::optional<std::string> {
      auto it = programs.find(name);
      if (it == programs.end()) return std::nullopt;
      return it->second;
    };
  }
  ReadsbVersionProbe probe() {
    return [this](const std::string& path) -> Result<std::string> {
      ++probes[path];
      auto it = versions.find(path);
      if (it == versions.end()) return std::string("readsb version 3.14");
      return it->second;
    };
  }
};

// Any configured value other than dump1090 asks for readsb, including the mixed-case "Dump1090"
// here. dump1090 is used when asked for, even with readsb broken. readsb falls back to dump1090
// with a reason when it is missing or fails its version check. With neither program present, the
// choice still names dump1090 but with an empty path. Telemetry and effective() must agree with
// the choice.
TEST(Decoder1090Choose, PicksByConfigurationAndWhatIsInstalled) {
  struct Case {
    const char* name;
    std::string configured;
    std::vector<std::string> missing;
    std::optional<std::string> versionError;
    Decoder1090Choice want;
  };
  const std::vector<Case> cases = {
      {"readsb by default", "", {}, std::nullopt, {"readsb", "/opt/decoders/readsb", ""}},
      {"anything but dump1090 means readsb", "Dump1090", {}, std::nullopt, {"readsb", "/opt/decoders/readsb", ""}},
      {"dump1090 asked for", "dump1090", {}, std::nullopt, {"dump1090", "/opt/decoders/dump1090", ""}},
      {"dump1090 asked for, readsb broken too", "dump1090", {}, "bad", {"dump1090", "/opt/decoders/dump1090", ""}},
      {"readsb missing", "readsb", {"readsb"}, std::nullopt, {"dump1090", "/opt/decoders/dump1090", "readsb_missing"}},
      {"readsb fails its check", "readsb", {}, "--version printed \"x\"",
       {"dump1090", "/opt/decoders/dump1090", "readsb_version_failed"}},
      {"neither program", "readsb", {"readsb", "dump1090"}, std::nullopt, {"dump1090", "", "readsb_missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFolder folder;
    // Erased names make the finder return nullopt.
    for (const auto& m : c.missing) folder.programs.erase(m);
    // Only the readsb path gets an error; other paths fall through to the good default.
    if (c.versionError) folder.versions.emplace("/opt/decoders/readsb", Error::make(*c.versionError));
    Decoder1090Selector sel(folder.probe());
    const DeviceConfig cfg = configWith(c.configured);
    EXPECT_EQ(sel.choose(cfg, folder.finder()), c.want);
    const OrderedJson t = sel.telemetry(cfg);
    EXPECT_EQ(t["decoder_1090_effective"], c.want.name);
    EXPECT_EQ(t["decoder_1090_fallback_reason"], c.want.reason);
    EXPECT_EQ(sel.effective(cfg), c.want.name);
  }
}

// The selector caches the probe outcome per readsb path, so two choices run the probe once and log
// "unusable" once. A different path is probed afresh, and a good version is used, logged and
// reported as decoder_1090_version.
TEST(Decoder1090Choose, ProbesEachReadsbPathOnceAndLogsTheOutcome) {
  FakeFolder folder;
  folder.versions.emplace("/opt/decoders/readsb", Error::make("--version printed \"dump1090-fa 9.0\""));
  Decoder1090Selector sel(folder.probe());
  const DeviceConfig cfg = configWith("readsb");
  LogCapture logs;

  EXPECT_EQ(sel.choose(cfg, folder.finder()).reason, "readsb_version_failed");
  EXPECT_EQ(sel.choose(cfg, folder.finder()).reason, "readsb_version_failed");
  EXPECT_EQ(folder.probes["/opt/decoders/readsb"], 1) << "the check is not repeated for the same path";
  EXPECT_EQ(logs.count("readsb: /opt/decoders/readsb unusable (--version printed \"dump1090-fa 9.0\"); running dump1090"),
            1u);

  // Another readsb (the decoders folder was updated) is checked afresh, and a good one is used.
  folder.programs["readsb"] = "/opt/new/readsb";
  folder.versions.emplace("/opt/new/readsb", std::string("readsb version: 3.14.1601"));
  EXPECT_EQ(sel.choose(cfg, folder.finder()), (Decoder1090Choice{"readsb", "/opt/new/readsb", ""}));
  EXPECT_EQ(folder.probes["/opt/new/readsb"], 1);
  EXPECT_TRUE(logs.contains("readsb: readsb version: 3.14.1601"));
  EXPECT_EQ(sel.telemetry(cfg)["decoder_1090_version"], "readsb version: 3.14.1601");
}

// Keys come out in a fixed order (OrderedJson, compact dump with -1). Before any choose() the
// effective decoder follows the configuration alone, and neither telemetry nor effective() runs
// the version probe.
TEST(Decoder1090Telemetry, KeysInOrderAndTheConfiguredDecoderBeforeAnyChoice) {
  FakeFolder folder;
  Decoder1090Selector sel(folder.probe());
  const DeviceConfig cfg = configWith("dump1090");
  EXPECT_EQ(dumpJson(sel.telemetry(cfg), -1),
            R"({"decoder_1090":"dump1090","decoder_1090_effective":"dump1090","decoder_1090_fallback_reason":"","decoder_1090_version":""})");
  EXPECT_EQ(sel.effective(configWith("")), "readsb");
  EXPECT_EQ(folder.probes.size(), 0u) << "telemetry never runs the probe";
}

// Exits that carry data do not count, and three counted exits inside ten minutes make the fallback
// stick; noteReadsbExit returns true just on the exit that does it. In the window case, the exit
// at 0 no longer counts at 10 min, so only 11 min, with 6, 10 and 11 min, sticks. Afterwards
// choose() picks dump1090 with the reason readsb_exits_without_data.
TEST(Decoder1090Exits, ThreeExitsWithoutDataWithinTenMinutesMakeTheFallbackStick) {
  const MonoTime t0{};
  struct Exit {
    Duration at;
    bool data;
    std::string issue;
    bool sticks;
  };
  struct Case {
    const char* name;
    std::vector<Exit> exits;
  };
  const std::vector<Case> cases = {
      {"three quick exits", {{0s, false, "", false}, {1min, false, "", false}, {2min, false, "", true}}},
      {"the oldest falls out of the window",
       {{0s, false, "", false}, {6min, false, "", false}, {10min, false, "", false}, {11min, false, "", true}}},
      {"exits with data do not count",
       {{0s, false, "", false}, {1min, true, "", false}, {2min, false, "", false}, {3min, false, "", true}}},
      {"exits the receiver caused do not count",
       {{0s, false, "usb_lost", false},
        {1s, false, "in_use", false},
        {2s, false, "open_failed", false},
        {3s, false, "wrong_driver", false},
        {4s, false, "", false},
        {5s, false, "tuner_cannot_tune", false},
        {6s, false, "usb_lost", false},
        {7s, false, "port_in_use", true}}},
      {"once stuck, later exits report nothing new",
       {{0s, false, "", false}, {1s, false, "", false}, {2s, false, "", true}, {3s, false, "", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFolder folder;
    Decoder1090Selector sel(folder.probe());
    // Each case gets a fresh selector, so exit counts do not carry over between cases.
    for (size_t i = 0; i < c.exits.size(); ++i) {
      const Exit& e = c.exits[i];
      EXPECT_EQ(sel.noteReadsbExit(t0 + e.at, e.data, e.issue), e.sticks) << "exit " << i;
    }
    const DeviceConfig cfg = configWith("readsb");
    EXPECT_EQ(sel.choose(cfg, folder.finder()), (Decoder1090Choice{"dump1090", "/opt/decoders/dump1090",
                                                                   "readsb_exits_without_data"}));
    EXPECT_EQ(sel.telemetry(cfg)["decoder_1090_fallback_reason"], "readsb_exits_without_data");
  }
}

// reset() clears both the stickiness and the exit history: readsb is chosen again with an empty
// reason, and three new exits, not one, are needed to stick again.
TEST(Decoder1090Exits, ResetGivesReadsbAnotherChanceWithAnEmptyCount) {
  FakeFolder folder;
  Decoder1090Selector sel(folder.probe());
  const DeviceConfig cfg = configWith("readsb");
  const MonoTime t0{};
  ASSERT_FALSE(sel.noteReadsbExit(t0, false, ""));
  ASSERT_FALSE(sel.noteReadsbExit(t0 + 1s, false, ""));
  ASSERT_TRUE(sel.noteReadsbExit(t0 + 2s, false, ""));
  ASSERT_EQ(sel.choose(cfg, folder.finder()).name, "dump1090");

  sel.reset();
  EXPECT_EQ(sel.choose(cfg, folder.finder()), (Decoder1090Choice{"readsb", "/opt/decoders/readsb", ""}));
  EXPECT_EQ(sel.telemetry(cfg)["decoder_1090_fallback_reason"], "");
  EXPECT_FALSE(sel.noteReadsbExit(t0 + 3s, false, "")) << "the earlier exits were forgotten";
  EXPECT_FALSE(sel.noteReadsbExit(t0 + 4s, false, ""));
  EXPECT_TRUE(sel.noteReadsbExit(t0 + 5s, false, ""));
}

// The first non-blank line, trimmed including the carriage return, is the version and must name
// readsb in any case. Otherwise the error quotes that line, e.g. "dump1090-fa 9.0", even when a
// later line says readsb; empty output quotes "".
TEST(ReadsbVersion, FirstLineMustNameReadsb) {
  struct Case {
    std::string output;
    std::string want;  // the version, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"readsb version: 3.14.1601 wiedehopf git: abc\nmore text\n", "readsb version: 3.14.1601 wiedehopf git: abc", true},
      {"\n\n   ReadSB 3.8  \r\nx", "ReadSB 3.8", true},
      {"dump1090-fa 9.0\nreadsb", "--version printed \"dump1090-fa 9.0\"", false},
      {"", "--version printed \"\"", false},
  };
  for (const Case& c : cases) {
    auto r = readsbVersionLine(c.output);
    ASSERT_EQ(r.ok(), c.ok) << c.output;
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

// The real probe against the fake readsb: the version run's output, exit status and time limit.
TEST(ReadsbVersion, ProbeRunsTheProgramWithATimeLimit) {
  // The world provides fake decoder programs whose --version output, exit status and hanging are
  // set per test and whose runs are recorded.
  emu::DecoderWorld world;
  const std::string readsb = world.path("readsb").string();

  world.setVersion("readsb", emu::FakeVersion{"readsb version: 3.14.1601 fake", 0, false});
  auto ok = probeReadsbVersion(readsb);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "readsb version: 3.14.1601 fake");
  // Record 1 is the first version run; the probe passes only --version.
  auto rec = world.versionRecord("readsb", 1);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->args(), std::vector<std::string>{"--version"});

  world.setVersion("readsb", emu::FakeVersion{"readsb version: 3.14", 3, false});
  // A nonzero exit fails the probe even with a valid version line.
  auto failed = probeReadsbVersion(readsb);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "--version: exit status 3");

  // A version run that never ends is given 5 s on the probe's clock.
  world.setVersion("readsb", emu::FakeVersion{"readsb version: 3.14", 0, true});
  ManualClock clock;
  const Context ctx = Context::background(clock);
  // Runs the clock-taking probe on another thread, because it blocks until the ManualClock passes
  // its limit.
  auto hung = std::async(std::launch::async, [&] { return probeReadsbVersion(ctx, readsb); });
  ASSERT_TRUE(clock.awaitPending(1)) << "the probe waits on its clock";
  // Let the program get as far as its hang before the time runs out.
  for (int i = 0; i < 2000 && !world.versionRecord("readsb", 3); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(world.versionRecord("readsb", 3).has_value());
  // At 4.9 s the probe must still be waiting; the last 100 ms reaches 5 s and it returns the
  // timeout error.
  clock.advance(4900ms);
  EXPECT_NE(hung.wait_for(50ms), std::future_status::ready);
  clock.advance(100ms);
  auto r = hung.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "--version timed out");
}

// A readsb whose version line does not name it runs dump1090 instead, and is not asked again.
TEST(ReadsbVersion, AnUnusableReadsbIsCheckedOnce) {
  emu::DecoderWorld world;
  world.setVersion("readsb", emu::FakeVersion{"dump1090-fa 9.0", 0, false});
  // The default-constructed selector uses the real probe and finder against the world's folder.
  Decoder1090Selector sel;
  const DeviceConfig cfg = configWith("readsb", world.dir().string());
  LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sel.choose(cfg), (Decoder1090Choice{"dump1090", world.path("dump1090").string(), "readsb_version_failed"}));
  }
  // The second choose reuses the cached outcome, so the fake ran its version only once.
  EXPECT_EQ(world.versionRuns("readsb"), 1);
  EXPECT_EQ(logs.count(fmt::format("readsb: {} unusable (--version printed \"dump1090-fa 9.0\"); running dump1090",
                                   world.path("readsb").string())),
            1u);
}

// Trims whitespace, lowers the case, maps blank and "default" to the empty setting, and gives
// nullopt for names other than readsb and dump1090, such as dump1090-fa or auto.
TEST(Decoder1090Setting, Normalized) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"readsb", "readsb"}, {" ReadSB\t", "readsb"}, {"DUMP1090", "dump1090"}, {"", ""},
      {"  ", ""},           {"Default", ""},         {"dump1090-fa", std::nullopt}, {"auto", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeDecoder1090(in), want) << quote(in);
}

TEST(DecoderArgs, Dump1090CommandLine) {
  const std::vector<std::string> base = {"--device-index", "2",     "--net",         "--net-bind-address", "127.0.0.1",
                                         "--net-http-port", "0",    "--net-ri-port", "0",                  "--net-ro-port",
                                         "0",               "--net-bi-port", "0",    "--net-beast",        "--net-bo-port",
                                         "30105",           "--net-sbs-port", "30103", "--quiet",          "--stats-every",
                                         "30"};
  EXPECT_EQ(dump1090Args(2, 30105, 30103, ""), base);
  EXPECT_EQ(base.size(), 21u);
  auto withGain = base;
  withGain.insert(withGain.end(), {"--gain", "-10"});
  EXPECT_EQ(dump1090Args(2, 30105, 30103, "-10"), withGain);
}

// readsb always gets --gain: max becomes 49.6, automatic forms that pass validation go through
// unchanged, and empty, default, autogain, plain auto and invalid text all become auto. An auto
// form with a floor above the top gain, or a noise-high threshold not below loud, is invalid and
// also becomes auto. A JSON folder appends --write-json with that folder and --write-json-every
// 10.
TEST(DecoderArgs, ReadsbCommandLineAndGain) {
  const std::vector<std::string> head = {"--device-type", "rtlsdr",        "--device", "1",     "--net",
                                         "--net-bind-address", "127.0.0.1", "--net-bo-port", "30005",
                                         "--net-sbs-port", "30003",        "--quiet", "--gain"};
  struct Case {
    std::string gain1090;
    std::string want;
  };
  const std::vector<Case> gains = {
      {"max", "49.6"},
      {"", "auto"},
      {"default", "auto"},
      {"autogain", "auto"},
      {"auto", "auto"},
      {"auto-verbose,30,20,25,200", "auto-verbose,30,20,25,200"},
      {"auto,12.5", "auto,12.5"},
      {"-10", "-10"},
      {"0", "0"},
      {"33.8", "33.8"},
      {"auto,50", "auto"},         // floor above the top gain
      {"auto,10,30,40,40", "auto"},  // noise high not below loud
      {"loud", "auto"},
  };
  for (const Case& c : gains) {
    auto want = head;
    want.push_back(c.want);
    EXPECT_EQ(readsbArgs(1, 30005, 30003, c.gain1090, ""), want) << quote(c.gain1090);
  }

  auto withJson = head;
  withJson.insert(withJson.end(), {"49.6", "--write-json", "/var/lib/orvane/readsb/1f3a9c0b-77d", "--write-json-every", "10"});
  EXPECT_EQ(readsbArgs(1, 30005, 30003, "max", "/var/lib/orvane/readsb/1f3a9c0b-77d"), withJson);
}

// The folder is a readsb folder beside the config file, named by the id cut to its first 12
// characters. An empty id gives "unknown" and a shorter id is kept as is. Without a config path
// the data folder is used instead.
TEST(DecoderArgs, ReadsbStatisticsFolder) {
  DeviceConfig cfg;
  cfg.setPath("/etc/orvane/agent.json");
  EXPECT_EQ(readsbJSONDir(cfg, "1f3a9c0b-77d2-e401"), fs::path("/etc/orvane/readsb/1f3a9c0b-77d"));
  EXPECT_EQ(readsbJSONDir(cfg, ""), fs::path("/etc/orvane/readsb/unknown"));
  EXPECT_EQ(readsbJSONDir(cfg, "short"), fs::path("/etc/orvane/readsb/short"));

  // Without a configuration path: the data folder.
  DeviceConfig noPath;
  EXPECT_EQ(readsbJSONDir(noPath, "1f3a9c0b-77d2-e401"), defaultDataDir() / "readsb" / "1f3a9c0b-77d");
}

// Logs once per distinct text, giving the floor the agent's ladder uses (0 when none is given) and
// which readsb-only parts are ignored. Forms with no readsb-only part, such as auto,12.5, autogain
// or a fixed number, log nothing.
TEST(DecoderArgs, AutoFormUnderDump1090IsExplainedOncePerText) {
  LogCapture logs;
  noteDump1090AutoForm("auto-verbose,25,20,30,200");
  noteDump1090AutoForm("auto-verbose,25,20,30,200");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"gain_1090 \"auto-verbose,25,20,30,200\" under dump1090: agent autogain ladder "
                                     "(floor 25 dB); -verbose and noise/loud thresholds are readsb-only and ignored"});

  logs.clear();
  noteDump1090AutoForm("auto-verbose");
  noteDump1090AutoForm("auto,12.5,30");
  noteDump1090AutoForm("auto,12.5");   // nothing readsb-only in it
  noteDump1090AutoForm("autogain");
  noteDump1090AutoForm("33.8");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "gain_1090 \"auto-verbose\" under dump1090: agent autogain ladder (floor 0 dB); -verbose are "
                "readsb-only and ignored",
                "gain_1090 \"auto,12.5,30\" under dump1090: agent autogain ladder (floor 12.5 dB); noise/loud "
                "thresholds are readsb-only and ignored"}));
}

}  // namespace
}  // namespace orvane
