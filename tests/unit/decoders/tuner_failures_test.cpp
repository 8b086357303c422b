// Tune failures: what the decoder lines say, the issue a run raises, the remembered failures in
// their file, and the choice of another band for a receiver that cannot tune its own.

#include "decoders/tuner_failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/decoder_hooks.h"
#include "diagnostics/decoder_output.h"
#include "diagnostics/issue_table.h"
#include "emu/emu_dirs.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Three receivers on ports 1-3, 1-4 and 1-5. kFactory's serial 00000001 is the kind the store test
// below knows only in its port, while kE4000's serial also finds it on another port.
const Dongle kE4000{0, "STN00042", "RTL2838UHIDIR", "1-3"};  // a serial that tells sticks apart
const Dongle kFactory{1, "00000001", "RTL2838UHIDIR", "1-4"};
const Dongle kOther{2, "STN00077", "RTL2838UHIDIR", "1-5"};

// Traced from the cases: a line with a tuner tag such as [E4K], in any case, is definitive. A bare
// "PLL not locked!" matches but is not definitive. hz comes from "for N Hz" and is 0 without it.
// Unrelated lines and raw messages match nothing and leave kind empty.
TEST(TunerLine, Classification) {
  struct Case {
    const char* line;
    bool matched, definitive;
    const char* kind;
    std::int64_t hz;
  };
  const Case cases[] = {
      {"[E4K] PLL not locked for 1090000000 Hz!", true, true, "pll", 1090000000},
      {"[e4k]   pll NOT locked", true, true, "pll", 0},
      {"PLL not locked!", true, false, "pll", 0},
      {"rtlsdr: Failed to set center freq.", true, true, "freq", 0},
      {"No supported tuner found", true, true, "notuner", 0},
      {"Found Rafael Micro R820T tuner", false, false, "", 0},
      {"*8d4840d6202cc371c32ce0576098;", false, false, "", 0},
  };
  for (const Case& c : cases) {
    const TunerLine t = classifyTunerLine(c.line);
    EXPECT_EQ(t.matched, c.matched) << c.line;
    EXPECT_EQ(t.definitive, c.definitive) << c.line;
    EXPECT_EQ(t.kind, c.kind) << c.line;
    EXPECT_EQ(t.hz, c.hz) << c.line;
  }
}

// A zero frequency falls back to the band's own: adsb gives 1090 MHz and vdl2 gives 136.975 MHz. A
// given frequency is printed in MHz, so 978500000 becomes 978.5. The cause code picks the words in
// the brackets.
TEST(TunerLine, MessageNamesTheBandTheFrequencyAndTheCause) {
  EXPECT_EQ(tunerIssueMessage("adsb", 0, "pll"),
            "This USB receiver can't tune 1090 MHz (its tuner reports PLL not locked). Use a different receiver for "
            "ADS-B (e.g. an RTL-SDR with an R820T/R828D tuner).");
  EXPECT_EQ(tunerIssueMessage("vdl2", 0, "freq"),
            "This USB receiver can't tune 136.975 MHz (setting the frequency failed). Use a different receiver for "
            "VDL2 (e.g. an RTL-SDR with an R820T/R828D tuner).");
  EXPECT_EQ(tunerIssueMessage("uat", 978500000, "notuner"),
            "This USB receiver can't tune 978.5 MHz (no supported tuner was found). Use a different receiver for "
            "UAT (e.g. an RTL-SDR with an R820T/R828D tuner).");
}

// A decoder output wired to a store of its own, as the agent wires them.
class TunerRunTest : public ::testing::Test {
 protected:
  // Outputs take the hook set when they are created, so the hooks are installed first. Each tuner
  // line goes to noteTunerLocked with this fixture's store. The previous set is kept so TearDown
  // can put it back.
  void SetUp() override {
    auto hooks = std::make_shared<DecoderHooks>();
    hooks->noteTunerLine = [this](DecoderOutput& out, std::string_view line) { noteTunerLocked(out, line, store); };
    previous_ = installDecoderHooks(hooks);
    store.use(file());
  }
  void TearDown() override { installDecoderHooks(previous_); }

  fs::path file() const { return dir_.path() / "agent.json.tuner-failures.json"; }
  // The source is role@key, which here ends in the port, e.g. "adsb@1-3". Only adsb outputs get a
  // tuned frequency, 1090000000 Hz; other roles get 0.
  std::shared_ptr<DecoderOutput> output(const std::string& role, const Dongle& d) {
    auto out = std::make_shared<DecoderOutput>(role + "@" + d.key(), fs::path(), "rid", clock);
    out->setTuner(role, role == "adsb" ? 1090000000 : 0, d);
    return out;
  }
  Json fileJson() const { return Json::parse(emu::readText(file())); }

  // Members are built in declaration order, so the clock exists before issues and store, which
  // take it at construction.
  ManualClock clock;
  IssueTableTestScope issues{clock};
  TunerFailStore store{clock};
  emu::TempDir dir_;
  std::shared_ptr<const DecoderHooks> previous_;
};

TEST_F(TunerRunTest, DefinitiveFailureOfTheBandRaisesTheIssueAndIsRememberedOnce) {
  LogCapture log;
  auto out = output("adsb", kE4000);
  out->beginRun("adsb decoder");
  // A failure at another frequency is not this band's.
  out->Write("[E4K] PLL not locked for 1000000000 Hz!\n");
  EXPECT_EQ(out->runProblem(), "");
  EXPECT_FALSE(fs::exists(file()));

  // Two definitive lines in one run.
  out->Write("[E4K] PLL not locked for 1090000000 Hz!\n[E4K] PLL not locked for 1090000000 Hz!\n");
  EXPECT_EQ(out->runProblem(), "tuner_cannot_tune");
  const auto issue = currentDecoderIssue();
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->Source, "adsb@1-3");
  EXPECT_EQ(issue->Message, tunerIssueMessage("adsb", 1090000000, "pll"));
  EXPECT_EQ(out->issueMessage("tuner_cannot_tune"), issue->Message);

  // The next run says it again: still one record, one save.
  out->endRun("adsb decoder", Error());
  out->beginRun("adsb decoder");
  out->Write("[E4K] PLL not locked for 1090000000 Hz!\n");
  // Three matching lines over two runs give one "remembered" log line. The raw decoder line is
  // still logged once in each run.
  EXPECT_EQ(log.count("tuner: dongle 1-3 (STN00042|RTL2838UHIDIR) can't tune adsb; remembered"), 1u);
  EXPECT_EQ(log.count("decoder adsb@1-3: [E4K] PLL not locked"), 2u);  // once per run

  const Json j = fileJson();
  // The failure is stored under two keys. One holds port, serial and product; the other holds
  // serial and product only. The value is the time of recording.
  EXPECT_EQ(j.size(), 2u) << j.dump();
  EXPECT_TRUE(j["port:1-3|STN00042|RTL2838UHIDIR"].contains("adsb")) << j.dump();
  EXPECT_EQ(j["id:STN00042|RTL2838UHIDIR"]["adsb"], formatRFC3339(clock.now())) << j.dump();
  // Only the owner may read and write the file.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TunerRunTest, PlainPllLineIsReportedOnlyAfterTenSilentMinutesAndClearedByMessages) {
  auto out = output("adsb", kE4000);
  const MonoTime start = clock.monoNow();
  out->beginRun("adsb decoder");
  // A bare PLL line only marks the run suspect; it raises nothing.
  out->Write("PLL not locked!\n");
  EXPECT_EQ(out->runProblem(), "");
  EXPECT_TRUE(out->tunerState().suspect);

  // The arguments are: output, source, run start, now, time of the last role message (nullopt for
  // none), store. At 9 min 59 s the run is still inside its ten minutes.
  tunerTick(*out, out->source(), start, start + 9min + 59s, std::nullopt, store);
  EXPECT_FALSE(currentDecoderIssue());
  // A message from before the run does not count as decoding.
  tunerTick(*out, out->source(), start, start + 10min, start - 1s, store);
  EXPECT_EQ(out->runProblem(), "tuner_cannot_tune");
  ASSERT_TRUE(currentDecoderIssue());
  EXPECT_EQ(currentDecoderIssue()->Message, tunerIssueMessage("adsb", 0, "pll"));
  // A suspicion is not a remembered failure.
  EXPECT_FALSE(store.failed(kE4000, false, "adsb"));

  // A message at 10 min 30 s, inside the run, clears both the run problem and the issue.
  tunerTick(*out, out->source(), start, start + 11min, start + 10min + 30s, store);
  EXPECT_EQ(out->runProblem(), "");
  EXPECT_FALSE(currentDecoderIssue());
}

TEST_F(TunerRunTest, DecodingTheRoleForgetsTheFailure) {
  // Two remembered failures; only the role this output decodes is at stake.
  store.record(kE4000, "adsb");
  store.record(kE4000, "vdl2");
  auto out = output("adsb", kE4000);
  const MonoTime start = clock.monoNow();
  out->beginRun("adsb decoder");
  // Thirty seconds without a message keep the record. A message at 45 s, seen at the 60 s tick,
  // removes the adsb record and rewrites the file.
  tunerTick(*out, out->source(), start, start + 30s, std::nullopt, store);
  EXPECT_TRUE(store.failed(kE4000, false, "adsb"));
  tunerTick(*out, out->source(), start, start + 60s, start + 45s, store);
  EXPECT_FALSE(store.failed(kE4000, false, "adsb"));
  // The other role stays, under both keys.
  EXPECT_EQ(fileJson(), Json::parse(R"({"port:1-3|STN00042|RTL2838UHIDIR": {"vdl2": ")" +
                                    formatRFC3339(clock.now()) + R"("}, "id:STN00042|RTL2838UHIDIR": {"vdl2": ")" +
                                    formatRFC3339(clock.now()) + R"("}})"));
}

TEST_F(TunerRunTest, TheWatchTicksOnTheOutputsClockUntilStopped) {
  auto out = output("adsb", kE4000);
  const MonoTime start = clock.monoNow();
  out->beginRun("adsb decoder");
  out->Write("PLL not locked!\n");
  // The watch starts with the run already suspect; nullptr is passed where a fifth argument would
  // go.
  auto stop = watchTunerRun(out, out->source(), "rid", start, nullptr, store);
  // The watch's ticker starts on its own thread: keep the clock moving until it has reported.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The manual clock only moves when told to, so it is stepped 30 s at a time. The loop gives up
  // after ten real seconds.
  while (out->runProblem().empty() && std::chrono::steady_clock::now() < until) {
    clock.advance(30s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(out->runProblem(), "tuner_cannot_tune");
  stop();
  stop();  // a second call does nothing
}

TEST(TunerStore, KeepsItsFailuresAcrossARestartAndKnowsAPortableStickOnAnotherPort) {
  emu::TempDir dir;
  const fs::path file = dir.path() / "agent.json.tuner-failures.json";
  ManualClock clock;
  {
    TunerFailStore store(clock);
    store.use(file);
    store.record(kE4000, "adsb");
    store.record(kFactory, "uat");
  }
  TunerFailStore store(clock);
  store.use(file);
  EXPECT_TRUE(store.failed(kE4000, false, "adsb"));
  EXPECT_FALSE(store.failed(kE4000, false, "uat"));
  EXPECT_TRUE(store.failed(kFactory, false, "uat"));

  Dongle moved = kE4000;
  moved.Port = "2-1";
  // With false, the serial-and-product key finds the stick on port 2-1. With true, the serial
  // counts as shared, only the port key is looked up, and 2-1 has no record.
  EXPECT_TRUE(store.failed(moved, false, "adsb"));
  EXPECT_FALSE(store.failed(moved, true, "adsb"));  // its serial is shared: the port decides
  // A factory serial is known only in its port.
  Dongle movedFactory = kFactory;
  movedFactory.Port = "2-1";
  EXPECT_FALSE(store.failed(movedFactory, false, "uat"));
}

TEST(TunerStore, BadOrOversizedFilesLeaveAnEmptyStoreThatStillWorks) {
  emu::TempDir dir;
  ManualClock clock;
  // A 70000-character value makes this file the oversized case. The other two cases are
  // unparseable text and an array where an object is expected.
  const std::string big = R"({"port:x|a|b": {"adsb": ")" + std::string(70000, '2') + R"("}})";
  for (const std::string& text : {std::string("{not json"), std::string("[1,2]"), big}) {
    const fs::path file = dir.path() / "f.json";
    emu::writeText(file, text);
    TunerFailStore store(clock);
    store.use(file);
    EXPECT_TRUE(store.failures().empty()) << text.substr(0, 20);
    // Even after a bad file, recording works and rewrites the file with the new key.
    store.record(kE4000, "adsb");
    EXPECT_TRUE(store.failed(kE4000, false, "adsb"));
    EXPECT_TRUE(Json::parse(emu::readText(file)).contains("id:STN00042|RTL2838UHIDIR"));
  }
  // No file at all: memory only.
  TunerFailStore memoryOnly(clock);
  // An empty path keeps the store in memory only.
  memoryOnly.use({});
  memoryOnly.record(kFactory, "adsb");
  EXPECT_TRUE(memoryOnly.failed(kFactory, false, "adsb"));
}

TEST(TunerStore, StoresAtMostTheLimitOfReceivers) {
  ManualClock clock;
  TunerFailStore store(clock);
  store.use({});
  // The receivers differ only by port, so each one is new until the limit is reached.
  for (size_t i = 0; i < kTunerStoreMaxKeys; ++i) store.record(Dongle{0, "00000001", "P", "9-" + std::to_string(i)}, "adsb");
  // One more new receiver past the limit is not kept.
  store.record(kE4000, "adsb");
  EXPECT_EQ(store.failures().size(), kTunerStoreMaxKeys);
  EXPECT_FALSE(store.failed(kE4000, false, "adsb"));
  // A role more for a receiver already there is still kept.
  store.record(Dongle{0, "00000001", "P", "9-0"}, "vdl2");
  EXPECT_TRUE(store.failed(Dongle{0, "00000001", "P", "9-0"}, false, "vdl2"));
}

// tunerAlternative takes: the store, the index of the failing receiver, all receivers, their
// provisional roles in the same order, the failing role, the decoders available, and a map of
// ambiguous identities. It returns "" when the failing receiver stays. The cases show that it
// moves only if another receiver covers adsb without a failure of its own. It prefers UAT to VDL2
// unless UAT is already covered, and a band the receiver has failed is never chosen.
TEST(TunerReroute, MovesTheFailingReceiverOnlyWhenAnotherCoversItsRole) {
  using Avail = std::map<std::string, bool>;
  const Avail all = {{"adsb", true}, {"uat", true}, {"vdl2", true}};
  const Avail noUAT = {{"adsb", true}, {"uat", false}, {"vdl2", true}};
  struct Case {
    const char* name;
    std::vector<std::string> provisional;  // kE4000, kFactory, kOther
    Avail available;
    std::vector<std::pair<const Dongle*, const char*>> failed;
    std::string want;
  };
  const Case cases[] = {
      {"uncovered UAT first", {"adsb", "adsb", "off"}, all, {{&kE4000, "adsb"}}, "uat"},
      {"no UAT decoder: VDL2", {"adsb", "adsb", "off"}, noUAT, {{&kE4000, "adsb"}}, "vdl2"},
      {"failed UAT: VDL2", {"adsb", "adsb", "off"}, all, {{&kE4000, "adsb"}, {&kE4000, "uat"}}, "vdl2"},
      {"UAT covered, VDL2 free", {"adsb", "adsb", "uat"}, all, {{&kE4000, "adsb"}}, "vdl2"},
      {"everything covered: UAT", {"adsb", "adsb", "uat", "vdl2"}, all, {{&kE4000, "adsb"}}, "uat"},
      {"nobody else on ADS-B", {"adsb", "vdl2", "off"}, all, {{&kE4000, "adsb"}}, ""},
      {"the other failed ADS-B too", {"adsb", "adsb", "off"}, all, {{&kE4000, "adsb"}, {&kFactory, "adsb"}}, ""},
      {"nothing else to tune", {"adsb", "adsb", "off"}, noUAT, {{&kE4000, "adsb"}, {&kE4000, "vdl2"}}, ""},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    TunerFailStore store(clock);
    store.use({});
    // Each case starts from an empty, memory-only store with its own failures.
    for (const auto& [d, role] : c.failed) store.record(*d, role);
    std::vector<Dongle> receivers = {kE4000, kFactory, kOther};
    // A fourth provisional role needs a fourth receiver, on port 1-6.
    if (c.provisional.size() > 3) receivers.push_back(Dongle{3, "STN00099", "RTL2838UHIDIR", "1-6"});
    EXPECT_EQ(tunerAlternative(store, 0, receivers, c.provisional, "adsb", c.available, {}), c.want) << c.name;
  }
}

TEST(TunerReroute, AnAmbiguousCoveringStickIsJudgedByItsPortOnly) {
  // The covering stick failed ADS-B under its identity in another port; its serial is shared now,
  // so that record says nothing about this one.
  ManualClock clock;
  TunerFailStore store(clock);
  store.use({});
  Dongle elsewhere = kOther;
  elsewhere.Port = "3-1";
  // kOther's record is made on port 3-1, not on 1-5 where it now sits.
  store.record(elsewhere, "adsb");
  store.record(kE4000, "adsb");
  const std::vector<Dongle> receivers = {kE4000, kOther};
  const std::map<std::string, bool> available = {{"adsb", true}, {"uat", true}, {"vdl2", true}};
  // Without the ambiguity map, the serial-and-product key matches that old record. kOther then
  // counts as having failed adsb, and kE4000 stays.
  EXPECT_EQ(tunerAlternative(store, 0, receivers, {"adsb", "adsb"}, "adsb", available, {}), "");
  // With kOther's identity marked ambiguous, only port 1-5 is looked up, which has no record.
  // kOther then covers adsb and kE4000 moves to uat.
  EXPECT_EQ(tunerAlternative(store, 0, receivers, {"adsb", "adsb"}, "adsb", available,
                             {{kOther.identity(), true}}),
            "uat");
}

}  // namespace
}  // namespace orvane
