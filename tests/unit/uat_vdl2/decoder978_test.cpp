// The 978 MHz chain selection and the UAT figures of the heartbeat and the status file.

#include "uat_vdl2/decoder978.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "util/log.h"

namespace orvane {
namespace {

// Only DecoderDir is fixed here; the fake finder ignores the folder argument and answers from
// FakeFolder::programs, so the "/opt/decoders/..." paths come from that map.
DeviceConfig configWith(const std::string& decoder) {
  DeviceConfig cfg;
  cfg.Decoder978 = decoder;
  cfg.DecoderDir = "/opt/decoders";
  return cfg;
}

// Programs present in the decoders folder, and a version probe that answers from a table and
// counts its runs per path.
struct FakeFolder {
  // Maps a program name to the path the finder reports; a test erases an entry to make that
  // program missing from the folder.
  std::map<std::string, std::string> programs = {{"rtl_sdr", "/opt/decoders/rtl_sdr"},
                                                 {"dump978-fa", "/opt/decoders/dump978-fa"},
                                                 {"dump978", "/opt/decoders/dump978"},
                                                 {"uat2esnt", "/opt/decoders/uat2esnt"}};
  // Per-path answers of the version probe; a path without an entry gets the successful "dump978-fa
  // 9.0".
  std::map<std::string, Result<std::string>> versions;
  // Counts probe runs per path, so a test can check that the selector probes a path only once.
  std::map<std::string, int> probes;

  DecoderFinder finder() {
    // The lambdas capture this, so the FakeFolder must outlive the selector that holds them, and
    // later edits to programs or versions are seen by the next call.
    return [this](const std::string&, const std::string& name) -> std::optional<std::string> {
      auto it = programs.find(name);
      if (it == programs.end()) return std::nullopt;
      return it->second;
    };
  }
  Dump978FAVersionProbe probe() {
    return [this](const std::string& path) -> Result<std::string> {
      ++probes[path];
      auto it = versions.find(path);
      if (it == versions.end()) return std::string("dump978-fa 9.0");
      return it->second;
    };
  }
};

const std::vector<std::string> kFAChain = {"/opt/decoders/rtl_sdr", "/opt/decoders/dump978-fa"};
const std::vector<std::string> kOldChain = {"/opt/decoders/rtl_sdr", "/opt/decoders/dump978",
                                            "/opt/decoders/uat2esnt"};

TEST(Decoder978Choose, PicksByConfigurationAndWhatIsInstalled) {
  struct Case {
    const char* label;
    std::string configured;
    std::vector<std::string> missing;
    bool versionFails;
    std::string name;
    std::vector<std::string> paths;
    std::string reason;
  };
  // A missing rtl_sdr leaves both chains unresolved: the name is dump978 with empty paths, and the
  // reason still names the dump978-fa problem. A missing uat2esnt under a configured dump978 also
  // gives empty paths, but no reason, because nothing fell back.
  const std::vector<Case> cases = {
      {"default runs dump978-fa", "", {}, false, "dump978fa", kFAChain, ""},
      {"anything but dump978 counts as dump978fa", "whatever", {}, false, "dump978fa", kFAChain, ""},
      {"dump978 configured", "dump978", {}, false, "dump978", kOldChain, ""},
      {"dump978-fa missing", "dump978fa", {"dump978-fa"}, false, "dump978", kOldChain, "dump978fa_missing"},
      {"rtl_sdr missing: neither chain resolves", "", {"rtl_sdr"}, false, "dump978", {}, "dump978fa_missing"},
      {"version check fails", "", {}, true, "dump978", kOldChain, "dump978fa_version_failed"},
      {"uat2esnt missing under dump978", "dump978", {"uat2esnt"}, false, "dump978", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFolder folder;
    for (const auto& m : c.missing) folder.programs.erase(m);
    // Any error from the probe counts as a failed version check, whatever its message.
    if (c.versionFails) folder.versions.emplace("/opt/decoders/dump978-fa", Error::make("--version printed \"x\""));
    decoder978Selector sel(folder.probe());
    const Decoder978Choice got = sel.choose(configWith(c.configured), folder.finder());
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.paths, c.paths);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(Decoder978Choose, ChecksEachPathOnceAndLogsEachChangeOfChoiceOnce) {
  FakeFolder folder;
  folder.programs.erase("dump978-fa");
  decoder978Selector sel(folder.probe());
  const DeviceConfig cfg = configWith("");
  LogCapture log;
  for (int i = 0; i < 3; ++i) (void)sel.choose(cfg, folder.finder());
  // Three choose calls with the same missing program log the fallback once, not once per call.
  EXPECT_EQ(log.count("decoder_978=dump978fa configured; running dump978 instead (dump978fa_missing)"), 1u);

  folder.programs["dump978-fa"] = "/opt/decoders/dump978-fa";
  folder.versions.emplace("/opt/decoders/dump978-fa", std::string("dump978-fa v9.0"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sel.choose(cfg, folder.finder()).name, "dump978fa");
  // Three choices after the install ran the probe once: its result for a path is kept.
  EXPECT_EQ(folder.probes["/opt/decoders/dump978-fa"], 1);
  EXPECT_EQ(log.count("dump978-fa: dump978-fa v9.0"), 1u);
  EXPECT_EQ(log.count("uat decoder: dump978fa"), 1u);

  // OrderedJson keeps the insertion order of the keys, so the whole dump can be compared as one
  // string.
  const OrderedJson t = sel.telemetry(cfg);
  EXPECT_EQ(t.dump(), R"({"decoder_978":"dump978fa","decoder_978_effective":"dump978fa",)"
                      R"("decoder_978_fallback_reason":"","decoder_978_version":"dump978-fa v9.0"})");
}

// noteExit takes the time, the number of lines parsed, a problem code and whether the watchdog
// ended the run, and returns true only on the exit that triggers the fallback.
TEST(Decoder978Exits, ThreeEmptyExitsWithinTenMinutesMakeTheFallbackStickUntilTheSettingChanges) {
  FakeFolder folder;
  decoder978Selector sel(folder.probe());
  const MonoTime t0{};

  // Exits that say nothing about the program do not count.
  EXPECT_FALSE(sel.noteExit(t0, 5, "", false)) << "lines were parsed";
  EXPECT_FALSE(sel.noteExit(t0, 0, "", true)) << "the watchdog ended it";
  for (const char* problem : {"in_use", "usb_lost", "open_failed", "wrong_driver", "blocked_by_policy"}) {
    EXPECT_FALSE(sel.noteExit(t0, 0, problem, false)) << problem;
  }
  // Two exits, then one more than ten minutes after the first: only two within the window.
  EXPECT_FALSE(sel.noteExit(t0, 0, "", false));
  EXPECT_FALSE(sel.noteExit(t0 + 1min, 0, "", false));
  EXPECT_FALSE(sel.noteExit(t0 + 10min + 1s, 0, "", false));
  EXPECT_TRUE(sel.noteExit(t0 + 10min + 2s, 0, "tuner_cannot_tune", false));
  EXPECT_FALSE(sel.noteExit(t0 + 10min + 3s, 0, "", false)) << "already fallen back";

  const DeviceConfig fa = configWith("dump978fa");
  EXPECT_EQ(sel.choose(fa, folder.finder()).reason, "dump978fa_exits_without_data");
  EXPECT_EQ(sel.effective(fa), "dump978");

  // A changed setting, and the server's setting back: dump978-fa gets a new chance.
  (void)sel.choose(configWith("dump978"), folder.finder());
  const Decoder978Choice again = sel.choose(fa, folder.finder());
  EXPECT_EQ(again.name, "dump978fa");
  EXPECT_EQ(again.reason, "");

  // reset does the same.
  for (int i = 0; i < 3; ++i) (void)sel.noteExit(t0 + 20min, 0, "", false);
  EXPECT_EQ(sel.choose(fa, folder.finder()).name, "dump978");
  sel.reset();
  EXPECT_EQ(sel.choose(fa, folder.finder()).name, "dump978fa");
}

// Leading and trailing white space of the output is dropped before the first line is taken, the
// name is matched without regard to case, and the error quotes that first line.
TEST(Dump978FAVersion, TheFirstLineMustNameTheProgram) {
  struct Case {
    std::string output;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\n  dump978-fa 9.0~dev  \nusage...\n", true, "dump978-fa 9.0~dev"},
      {"DUMP978-FA 8.2\n", true, "DUMP978-FA 8.2"},
      {"dump978 1.0\n", false, "--version printed \"dump978 1.0\""},
      {"", false, "--version printed \"\""},
  };
  for (const Case& c : cases) {
    auto r = dump978FAVersionLine(c.output);
    ASSERT_EQ(r.ok(), c.ok) << c.output;
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

TEST(UATFigures, PercentileIndexAndRounding) {
  EXPECT_EQ(percentile({}, 0.5), Json(nullptr));
  // Over three values, 0.5 picks the middle one and 0.9 the largest; results are rounded to one
  // decimal.
  EXPECT_EQ(percentile({-30, -20, -10}, 0.5), Json(-20.0));
  EXPECT_EQ(percentile({-30, -20, -10}, 0.9), Json(-10.0));
  EXPECT_EQ(percentile({1.25}, 0.0), Json(1.3)) << "index not below 0; half away from zero";
  EXPECT_EQ(percentile({-1.25}, 0.5), Json(-1.3));
}

// The UAT figures are process-wide; each test uses receiver ids of its own and stops its runs.
TEST(UATFigures, AWindowReportsItsIntervalAndStartsAnew) {
  // Expected figures: 30 downlinks over a 60 s window give 0.5 per second, 3 corrected of 30 give
  // 10 %, byte 3 cycling through five values gives five addresses, and RSSI only on the first
  // three lines (-20, -10, -30) gives p50 -20 and p90 -10. The '+' line is the one uplink; the '!'
  // line counts as neither.
  const SysTime t0 = SysTime(std::chrono::seconds(1'700'000'000));
  const std::string rid = "figures-1";
  uatRunStarted(rid, "dump978fa", t0);
  std::vector<std::uint8_t> payload(18, 0);
  for (int i = 0; i < 30; ++i) {
    payload[3] = static_cast<std::uint8_t>(i % 5);  // five addresses
    const bool corrected = i < 3;
    const bool withRSSI = i < 3;
    noteUATLine(rid, "dump978fa", t0 + std::chrono::seconds(i), '-', payload, corrected ? 2 : 0,
                withRSSI ? std::vector<double>{-20, -10, -30}[static_cast<size_t>(i)] : 0, withRSSI);
  }
  noteUATLine(rid, "dump978fa", t0 + 31s, '+', std::vector<std::uint8_t>(432, 0), 0, 0, false);
  noteUATLine(rid, "dump978fa", t0 + 32s, '!', {}, 0, 0, false);

  const Json doc = uatTelemetry(t0 + 60s);
  ASSERT_TRUE(doc.contains(rid)) << doc.dump();
  const Json& w = doc[rid];
  EXPECT_EQ(w["decoder"], "dump978fa");
  EXPECT_EQ(w["downlinks"], 30);
  EXPECT_EQ(w["uplinks"], 1);
  EXPECT_EQ(w["window_s"], 60);
  EXPECT_EQ(w["addresses"], 5);
  EXPECT_EQ(w["downlinks_per_s"], 0.5);
  EXPECT_EQ(w["rs_corrected_pct"], 10.0);
  EXPECT_EQ(w["rssi_p50"], -20.0);
  EXPECT_EQ(w["rssi_p90"], -10.0);

  // The next beat reports only its own interval.
  const Json next = uatTelemetry(t0 + 60s);
  EXPECT_EQ(next[rid]["downlinks"], 0);
  EXPECT_EQ(next[rid]["downlinks_per_s"], nullptr) << "a window of no length";
  EXPECT_EQ(next[rid]["rs_corrected_pct"], nullptr);
  EXPECT_EQ(next[rid]["rssi_p50"], nullptr);

  // A stopped run drops its receiver from the report.
  uatRunStopped(rid);
  const Json after = uatTelemetry(t0 + 61s);
  EXPECT_TRUE(after.is_null() || !after.contains(rid));
}

TEST(UATFigures, NothingRunningGivesNull) {
  // No other test leaves a run behind.
  EXPECT_EQ(uatTelemetry(SysTime(std::chrono::seconds(1))), Json(nullptr));
  EXPECT_EQ(uatLocalRate(SysTime(std::chrono::seconds(1))), Json(nullptr));
}

TEST(UATFigures, TheLocalRateCountsDownlinksOfAllReceivers) {
  const SysTime t0 = SysTime(std::chrono::seconds(1'800'000'000));
  uatRunStarted("rate-a", "dump978fa", t0);
  uatRunStarted("rate-b", "dump978", t0);
  const std::vector<std::uint8_t> payload(18, 0);
  for (int i = 0; i < 10; ++i) noteUATLine("rate-a", "dump978fa", t0 + std::chrono::seconds(i), '-', payload, 0, 0, false);
  for (int i = 0; i < 15; ++i) noteUATLine("rate-b", "dump978", t0 + std::chrono::seconds(i % 10), '-', payload, 0, 0, false);
  // 10 plus 15 downlinks give 2.5 per second; the uplink of rate-b does not add to the rate.
  noteUATLine("rate-b", "dump978", t0 + 9s, '+', std::vector<std::uint8_t>(432, 0), 0, 0, false);
  EXPECT_EQ(uatLocalRate(t0 + 9s), Json(2.5));
  uatRunStopped("rate-a");
  uatRunStopped("rate-b");
}

}  // namespace
}  // namespace orvane
