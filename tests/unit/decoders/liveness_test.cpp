// The liveness watchdog's evidence and verdicts on a manual clock: role messages, decoder reports,
// readsb's statistics file, the silence verdicts and the restart allowance.

#include "decoders/liveness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/switches.h"
#include "emu/emu_dirs.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const MonoTime kT0 = MonoTime(1000h);

std::string verdictOf(const SilenceVerdict& v) { return (v.restart ? "restart: " : "keep: ") + v.reason; }

TEST(SilenceAction, JudgesSilenceByTheEvidence) {
  struct Case {
    const char* name;
    Liveness liveness;
    std::optional<Duration> lastAfterStart;  // none: the role never produced a message
    Duration now;                            // after the start
    std::string want;
  };
  const Duration limit = 180s;
  const std::vector<Case> cases = {
      {"never a message, stalled", Liveness::kStalled, std::nullopt, 10h, "keep: "},
      {"never a message, no evidence", Liveness::kNoEvidence, std::nullopt, 10h, "keep: "},
      {"heard within the limit", Liveness::kStalled, 100s, 280s, "keep: "},
      {"just at the limit", Liveness::kStalled, 100s, 280s + 1ns, "restart: decoder stalled (no sample progress)"},
      {"alive but silent", Liveness::kAlive, 10s, 2h, "keep: quiet sky"},
      {"no evidence, under the backstop", Liveness::kNoEvidence, 10s, 3610s, "keep: "},
      {"no evidence, past the backstop", Liveness::kNoEvidence, 10s, 3610s + 1ns,
       "restart: no liveness signal; 1h0m0s backstop"},
      // A message from before this run counts from the start of the run.
      {"old message, new run", Liveness::kStalled, -1h, 180s, "keep: "},
      {"old message, new run, silent", Liveness::kStalled, -1h, 181s, "restart: decoder stalled (no sample progress)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MonoTime> last;
    if (c.lastAfterStart) last = kT0 + *c.lastAfterStart;
    EXPECT_EQ(verdictOf(silenceAction(c.liveness, kT0 + c.now, kT0, limit, last)), c.want);
  }
}

TEST(SilenceAction, TheBackstopFollowsItsSwitch) {
  const Json j = Json::parse(R"({"watchdog_backstop_s": 600})");
  (void)remoteSwitches().fromServer(&j);
  EXPECT_EQ(verdictOf(silenceAction(Liveness::kNoEvidence, kT0 + 601s, kT0, 180s, kT0)),
            "restart: no liveness signal; 10m0s backstop");
  const Json none = Json::parse("{}");
  (void)remoteSwitches().fromServer(&none);
}

// A receiver that stays silent is restarted at most after 10, 20, 40, 60, 60 minutes; messages
// after a restart bring the cool-down back to 10 minutes.
TEST(WatchdogState, TheCooldownGrowsWhileRestartsDoNotHelpAndFallsBackWhenTheyDo) {
  watchdogState ws;
  const std::optional<MonoTime> heard = kT0 - 1h;
  MonoTime now = kT0;
  ASSERT_TRUE(ws.allow(now, heard));
  for (Duration wait : {10min, 20min, 40min, 60min, 60min}) {
    EXPECT_FALSE(ws.allow(now + wait - 1s, heard)) << formatDuration(wait);
    now += wait;
    EXPECT_TRUE(ws.allow(now, heard)) << formatDuration(wait);
  }
  // Messages came after the last restart: 10 minutes again, and the next denial does not grow it.
  const std::optional<MonoTime> heardAgain = now + 1min;
  EXPECT_FALSE(ws.allow(now + 9min, heardAgain));
  EXPECT_TRUE(ws.allow(now + 10min, heardAgain));
  EXPECT_EQ(ws.cooldown, 10min);
}

TEST(LivenessReports, TellAliveStalledAndNoEvidenceApart) {
  ManualClock clock;
  LivenessReports r(clock);
  const MonoTime t = clock.monoNow();
  EXPECT_EQ(r.liveness("rid", t), Liveness::kNoEvidence) << "no entry";
  r.runStarted("rid", t);
  EXPECT_EQ(r.liveness("rid", t + 200s), Liveness::kNoEvidence) << "a run without reports";

  // Reports without progress: stalled once the run is older than 90 s.
  for (Duration d = 10s; d <= 100s; d += 10s) r.noteReport("rid", t + d, false);
  EXPECT_EQ(r.liveness("rid", t + 90s), Liveness::kAlive);
  EXPECT_EQ(r.liveness("rid", t + 100s), Liveness::kStalled);
  // Progress again.
  r.noteReport("rid", t + 110s, true);
  EXPECT_EQ(r.liveness("rid", t + 150s), Liveness::kAlive);
  // Reports that stop: stalled after 90 s of nothing, even though the last one was alive.
  EXPECT_EQ(r.liveness("rid", t + 200s), Liveness::kAlive);
  EXPECT_EQ(r.liveness("rid", t + 200s + 1ns), Liveness::kStalled);
  // A report out of order never moves the times back.
  r.noteReport("rid", t + 20s, true);
  EXPECT_EQ(r.entry("rid")->lastAlive, t + 110s);

  // A new run forgets the old one's progress.
  r.runStarted("rid", t + 300s);
  EXPECT_EQ(r.liveness("rid", t + 310s), Liveness::kNoEvidence);
  // A report for a key never started makes an entry of its own.
  r.noteReport("uat@1-2", t + 5s, true);
  EXPECT_EQ(r.entry("uat@1-2")->runStart, t + 5s);
  EXPECT_EQ(r.liveness("uat@1-2", t + 50s), Liveness::kAlive);
}

// readsb's statistics file as a liveness report, on a small fixture whose modification time the
// test sets on the manual clock's wall time.
class ReadsbPoll : public ::testing::Test {
 protected:
  void write(double now, std::int64_t processed, std::int64_t dropped, std::int64_t lost, Duration age = 0s) {
    Json doc = {{"now", now},
                {"total", {{"start", 1.0}, {"local", {{"samples_processed", processed}, {"samples_dropped", dropped},
                                                      {"samples_lost", lost}}}}}};
    writeRaw(doc.dump(), age);
  }
  void writeRaw(const std::string& text, Duration age = 0s) {
    emu::writeText(path_, text);
    const SysTime at = clock_.now() - age;
    fs::last_write_time(path_, std::chrono::file_clock::from_sys(at));
  }

  emu::TempDir dir_;
  fs::path path_ = dir_ / "stats.json";
  ManualClock clock_;
  LivenessReports r_{clock_};
};

TEST_F(ReadsbPoll, SampleProgressBetweenDocumentsIsLiveness) {
  const MonoTime t = clock_.monoNow();
  r_.pollReadsb("rid", path_);  // no entry, no file
  write(100, 5000, 0, 0, 5s);
  r_.pollReadsb("rid", path_);
  EXPECT_FALSE(r_.entry("rid")) << "no run: nothing to report on";

  r_.runStarted("rid", t);
  write(100, 5000, 0, 0, 5s);  // written before this run started
  r_.pollReadsb("rid", path_);
  EXPECT_EQ(r_.liveness("rid", t), Liveness::kNoEvidence);

  struct Step {
    const char* name;
    double now;
    std::int64_t processed, dropped, lost;
    bool alive;
  };
  const std::vector<Step> steps = {
      {"first document with samples", 110, 5000, 0, 0, true},
      {"progress", 120, 9000, 100, 0, true},
      {"only drops and losses", 130, 9000, 400, 300, false},
      {"progress smaller than the new drops", 140, 9500, 1000, 300, false},
      {"progress at least the new drops", 150, 10500, 1500, 400, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock_.advance(10s);
    write(s.now, s.processed, s.dropped, s.lost);
    r_.pollReadsb("rid", path_);
    const auto e = r_.entry("rid");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->lastReport, clock_.monoNow());
    EXPECT_EQ(e->lastAlive == clock_.monoNow(), s.alive);
  }
  // The same document again is not a new report.
  clock_.advance(10s);
  fs::last_write_time(path_, std::chrono::file_clock::from_sys(clock_.now()));
  r_.pollReadsb("rid", path_);
  EXPECT_EQ(r_.entry("rid")->lastReport, clock_.monoNow() - 10s);
}

TEST_F(ReadsbPoll, ABadFileChangesNothingAndIsReportedOncePerRun) {
  const MonoTime t = clock_.monoNow();
  r_.runStarted("rid", t);
  LogCapture log;
  for (const char* text : {"{not json", R"({"now": 5, "total": {"start": 1}})", R"({"total": {}})"}) {
    SCOPED_TRACE(text);
    clock_.advance(10s);
    writeRaw(text);
    r_.pollReadsb("rid", path_);
    EXPECT_FALSE(r_.entry("rid")->lastReport);
  }
  EXPECT_EQ(log.count("watchdog: " + path_.string() + ": "), 1u);
  // A good document afterwards counts from scratch.
  clock_.advance(10s);
  write(200, 10, 0, 0);
  r_.pollReadsb("rid", path_);
  EXPECT_EQ(r_.entry("rid")->lastAlive, clock_.monoNow());
  r_.pollReadsb("rid", "");
  r_.pollReadsb("rid", dir_ / "missing.json");
  EXPECT_EQ(r_.entry("rid")->lastAlive, clock_.monoNow());
}

TEST(RoleMessages, KeepTheLastTimePerRoleAndReceiverUnderConcurrentWriters) {
  RoleMessages m;
  EXPECT_FALSE(m.last("adsb", "r1"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&m, w] {
      const std::string rid = "r" + std::to_string(w % 2);
      for (int i = 1; i <= 2000; ++i) m.note(w < 2 ? "adsb" : "vdl2", rid, kT0 + std::chrono::seconds(i));
    });
  }
  std::thread reader([&] {
    while (!stop) (void)m.last("adsb", "r0");
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(m.last("adsb", "r0"), kT0 + 2000s);
  EXPECT_EQ(m.last("vdl2", "r1"), kT0 + 2000s);
  EXPECT_FALSE(m.last("adsb", "r2"));
  EXPECT_FALSE(m.last("uat", "r0")) << "role and receiver name one time together";
}

}  // namespace
}  // namespace orvane
