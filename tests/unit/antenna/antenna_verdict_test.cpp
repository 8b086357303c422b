/*
 * Tests the rules that turn a band sweep and a gain ladder into a verdict: a headline code, title,
 * text, ordered findings and metrics. flatSweep builds a quiet sweep, and each case edits a few
 * steps to plant pulsed peaks, continuous energy or spurs; step and cleanLadder build ladder rows.
 * The cases cover the gain suggestion, parsing of the current-gain label, which findings appear
 * and in what order, and how a disconnected-antenna baseline separates conducted noise from noise
 * picked up by the antenna.
 */
#include "antenna/antenna_verdict.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvane {
namespace {

// A clean sweep: 512 steps from 960.25 to 1215.75 MHz, average -60, peak -57, floor -60.
sweepResult flatSweep() {
  // The peak sits only 3 dB over the floor and the average sits on it, so an unedited sweep
  // triggers no rule.
  sweepResult s;
  for (int i = 0; i < 512; ++i) {
    s.FreqMHz.push_back(960.25 + 0.5 * i);
    s.AvgDB.push_back(-60);
    s.PeakDB.push_back(-57);
  }
  s.FloorDB = -60;
  return s;
}

size_t at(const sweepResult& s, double mhz) {
  for (size_t i = 0; i < s.FreqMHz.size(); ++i) {
    // Exact comparison works because 960.25 + 0.5·i is an exact binary fraction. If no step
    // matches, index 0 is returned.
    if (s.FreqMHz[i] == mhz) return i;
  }
  return 0;
}

ladderStep step(double gain, int64_t msgs, std::optional<double> strong = 0.0, double clip = 0, double noise = -30) {
  ladderStep s;
  s.GainDB = gain;
  s.Msgs = msgs;
  // StrongPct has no value when a step decoded nothing, as it does for ladder steps with no
  // messages.
  s.StrongPct = msgs > 0 ? strong : std::nullopt;
  s.ClipPct = clip;
  s.NoiseDBFS = noise;
  return s;
}

std::vector<ladderStep> cleanLadder() {
  // The best step is 38.6 with 1250 messages; 95% of that is 1187.5, and the lowest gain reaching
  // it is 29.7 (1200), which becomes the suggestion.
  return {step(8.7, 300), step(19.7, 900), step(29.7, 1200), step(38.6, 1250), step(44.5, 1240), step(49.6, 1100)};
}

const char* kHost = "orvane.example";

TEST(AntennaVerdict, SuggestedGain) {
  struct Case {
    const char* name;
    std::vector<ladderStep> ladder;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"lowest gain within 95% of the best clean step",
       {step(19.7, 1200), step(29.7, 1250), step(38.6, 1300, 12.0)},
       19.7},
      {"nothing decoded", {step(19.7, 0), step(29.7, 0)}, std::nullopt},
      {"no clean step: the lowest gain that decoded", {step(29.7, 0), step(38.6, 500, 20.0), step(44.5, 900, 30.0)}, 38.6},
      {"clipping makes a step unclean", {step(29.7, 1000), step(38.6, 1000, 0.0, 0.2)}, 29.7},
      {"a missing strong share counts as clean", {step(29.7, 800, std::nullopt)}, 29.7},
  };
  for (const auto& c : cases) EXPECT_EQ(suggestGain(c.ladder), c.want) << c.name;
}

TEST(AntennaVerdict, CurrentGainFromLabel) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"", 49.6},         {"max", 49.6},           {"default", 49.6}, {"autogain:38.6", 38.6},
      {"autogain", std::nullopt}, {"-3", std::nullopt}, {"40", 40.0},     {"38.6 (auto)", 38.6},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(currentGainDB(label), want) << label;
}

TEST(AntennaVerdict, HeadlineAndFindings) {
  struct Case {
    const char* name;
    std::function<void(sweepResult&)> sweepEdit;  // null: no sweep
    std::vector<ladderStep> ladder;
    std::string label;
    std::string code;
    std::string title;  // checked when not empty
    std::vector<std::string> findings;
  };
  auto peakAt = [](std::vector<std::pair<double, double>> peaks) {
    return [peaks](sweepResult& s) {
      // Only the peak is raised, to floor + excess, while the average stays on the floor, so the
      // step looks pulsed.
      for (auto [mhz, excess] : peaks) s.PeakDB[at(s, mhz)] = s.FloorDB + excess;
    };
  };
  const std::vector<Case> cases = {
      {"quiet", [](sweepResult&) {}, cleanLadder(), "29.7", "quiet", "Quiet: no interference found", {"quiet"}},
      {"no traffic", [](sweepResult&) {}, {step(29.7, 0), step(49.6, 0)}, "40", "no_traffic",
       "No aircraft messages at any gain", {"no_traffic"}},
      {"one pulsed peak just under 30 dB", peakAt({{1000.25, 29.9}}), cleanLadder(), "29.7", "quiet", "", {"quiet"}},
      {"one pulsed peak of 30 dB", peakAt({{1000.25, 30}}), cleanLadder(), "29.7", "radar_dme",
       "Airport radar/DME energy (strong, 30 dB over the floor near 1000 MHz)", {"radar_dme"}},
      {"two peaks, adjacent bins merged", peakAt({{1000.25, 26}, {1000.75, 36}, {1180.25, 27}}), cleanLadder(), "29.7",
       "radar_dme", "Airport radar/DME energy (very strong, 36 dB over the floor 2 peaks, strongest near 1001 MHz)",
       {"radar_dme"}},
      {"a pulse outside the pulse bands is not radar", peakAt({{1100.25, 40}}), cleanLadder(), "29.7", "quiet", "",
       {"quiet"}},
      {"continuous interference on 1090",
       [](sweepResult& s) {
         // The average sits 7 dB over the floor and the peak only 3 dB above the average, so the
         // energy is continuous.
         s.AvgDB[at(s, 1089.75)] = -53;
         s.PeakDB[at(s, 1089.75)] = -50;
       },
       cleanLadder(), "29.7", "channel_interference", "Continuous interference on 1090 MHz (7 dB)",
       {"channel_interference"}},
      {"impulsive 1090 traffic is not interference",
       [](sweepResult& s) {
         s.AvgDB[at(s, 1089.75)] = -53;
         // The peak is 23 dB above the average, so this reads as impulsive replies rather than
         // interference.
         s.PeakDB[at(s, 1089.75)] = -30;
       },
       cleanLadder(), "29.7", "quiet", "", {"quiet"}},
      {"three spurs: local noise",
       [](sweepResult& s) {
         // Each spur's average is 9 dB over the floor; three spurs are needed for local noise.
         for (double f : {1100.25, 1120.25, 1140.25}) s.AvgDB[at(s, f)] = -51;
       },
       cleanLadder(), "29.7", "local_noise", "Local noise: 3 interference spikes in the 960-1215 MHz band",
       {"local_noise"}},
      {"two spurs are not enough; 978 and 1030 are ignored",
       [](sweepResult& s) {
         // With the 977.75 and 1029.75 steps ignored, only two spurs count.
         for (double f : {1100.25, 1120.25, 977.75, 1029.75}) s.AvgDB[at(s, f)] = -51;
       },
       cleanLadder(), "29.7", "quiet", "", {"quiet"}},
      {"overload at the current gain", [](sweepResult&) {},
       {step(19.7, 1200), step(29.7, 1250), step(38.6, 1300, 12.0, 0.3)}, "autogain:38.6", "overload",
       "Overload at 38.6 dB (12% strong messages, 0.30% clipped samples)", {"overload", "gain"}},
      {"no sweep: ladder findings still apply", nullptr, {step(29.7, 0), step(49.6, 0)}, "", "no_traffic", "",
       {"no_traffic"}},
      {"gain far from the suggestion", [](sweepResult&) {}, cleanLadder(), "19.7", "quiet", "", {"gain", "quiet"}},
  };
  for (const auto& c : cases) {
    std::optional<sweepResult> sweep;
    if (c.sweepEdit) {
      sweep = flatSweep();
      c.sweepEdit(*sweep);
    }
    // A case without a sweep passes a null sweep, and every case here passes no baseline.
    const auto v = computeVerdict(sweep ? &*sweep : nullptr, c.ladder, c.label, nullptr, kHost);
    EXPECT_EQ(v.Code, c.code) << c.name;
    if (!c.title.empty()) {
      EXPECT_EQ(v.Title, c.title) << c.name;
    }
    std::vector<std::string> codes;
    for (const auto& f : v.Findings) codes.push_back(f.Code);
    EXPECT_EQ(codes, c.findings) << c.name;
    // The floor metric exists only when a sweep was given.
    EXPECT_EQ(v.Metrics.contains("sweep_floor_db"), sweep.has_value()) << c.name;
  }
}

TEST(AntennaVerdict, OverloadAdviceAndQuietText) {
  const auto v = computeVerdict(nullptr, {step(19.7, 1200), step(29.7, 1250), step(38.6, 1300, 12.0)}, "38.6",
                                nullptr, kHost);
  ASSERT_EQ(v.Code, "overload");
  EXPECT_EQ(v.Text, "Strong nearby aircraft or transmitters overload the receiver at this gain. Lower the gain to "
                    "about 19.7 dB.");
  EXPECT_EQ(v.Metrics["current_strong_pct"], 12.0);
  EXPECT_EQ(*v.CurrentStep, 38.6);
  ASSERT_EQ(v.Findings.size(), 2u);
  EXPECT_EQ(v.Findings[1].Advice,
            "This gain decoded the most messages without overload in this check. Gain is set from orvane.example "
            "support for now; send the result with diagnostics.");

  const auto q = computeVerdict(nullptr, cleanLadder(), "29.7", nullptr, kHost);
  EXPECT_EQ(q.Text, "The band around 1090 MHz is clean and the receiver is not overloaded. This is a good spot. "
                    "Best gain in this check: 29.7 dB.");
  const auto j = toJson(q);
  // Without a sweep the spur list is null, and without a baseline there is no field naming when it
  // was taken.
  EXPECT_EQ(j["rules_version"], 2);
  EXPECT_FALSE(j.contains("baseline_used_at"));
  EXPECT_TRUE(j["metrics"]["spurs_mhz"].is_null());
}

TEST(AntennaVerdict, BaselineTellsConductedFromRadiatedNoise) {
  auto spurs = [](sweepResult& s) {
    for (double f : {1100.25, 1120.25, 1140.25}) s.AvgDB[at(s, f)] = -51;
  };
  sweepResult noisy = flatSweep();
  spurs(noisy);
  const auto ladder = cleanLadder();

  // The baseline sweep has the same three spurs with the antenna disconnected, so the spurs are
  // conducted. Noise is compared at 49.6 dB: -30 here against -29 disconnected gives -1.0.
  verdictBaseline conducted{"2026-12-15T10:00:00Z", noisy, {step(29.7, 0, 0.0, 0, -40), step(49.6, 0, 0.0, 0, -29)}};
  auto v = computeVerdict(&noisy, ladder, "38.6", &conducted, kHost);
  EXPECT_EQ(v.Code, "conducted_noise");
  EXPECT_EQ(v.Title, "Noise comes from the PC or USB, not the antenna (3 spurs with the antenna off)");
  EXPECT_EQ(v.BaselineUsedAt, "2026-12-15T10:00:00Z");
  EXPECT_EQ(v.Metrics["noise_over_disconnected_db"], -1.0);
  EXPECT_EQ(v.Metrics["disconnected_spurs_mhz"].size(), 3u);

  const sweepResult clean = flatSweep();
  // The disconnected sweep is clean, and at 49.6 dB the noise is -30 against -34.5, a rise of 4.5
  // dB with the antenna on.
  verdictBaseline radiated{"2026-12-15T10:00:00Z", clean, {step(49.6, 0, 0.0, 0, -34.5)}};
  v = computeVerdict(&noisy, ladder, "38.6", &radiated, kHost);
  EXPECT_EQ(v.Code, "local_noise");
  EXPECT_EQ(v.Title, "Broadband local noise picked up by the antenna (+4.5 dB with the antenna on)");

  // The baseline has only a 29.7 step; with none at 49.6 there is no noise comparison.
  verdictBaseline otherGain{"2026-12-15T10:00:00Z", noisy, {step(29.7, 0)}};
  v = computeVerdict(&noisy, ladder, "38.6", &otherGain, kHost);
  EXPECT_EQ(v.Code, "local_noise") << "no step at the same gain: only the spur count decides";
  EXPECT_EQ(v.Title, "Local noise: 3 interference spikes in the 960-1215 MHz band");
  EXPECT_FALSE(v.Metrics.contains("noise_over_disconnected_db"));
}

}  // namespace
}  // namespace orvane
