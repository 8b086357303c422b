/*
 * Turns a sweep and a gain ladder into one verdict. sweepFindings and pulsedPeaks measure pulsed
 * energy, the 1090 MHz channel and spurs, and suggestGain picks a gain from the ladder.
 * computeVerdict adds findings in a fixed order. An optional baseline taken with the antenna off
 * separates noise conducted through USB from noise the antenna picks up. The headline is the first
 * warning found in a priority list; without one, the verdict is "quiet".
 */
#include "antenna/antenna_verdict.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orvane {

namespace {

// The ranges are half-open in MHz, so 962 is inside and 1024 is outside.
bool inPulseBand(double f) {
  return (f >= 962 && f < 1024) || (f >= 1151 && f < 1213) || (f >= 1029 && f < 1031);
}

// The index of the step whose gain is nearest to `gain`, the earlier on equal distance.
size_t nearestStep(const std::vector<ladderStep>& ladder, double gain) {
  // Returns 0 for an empty ladder, so callers check for emptiness first. For a ladder of 40 and 44
  // dB and a gain of 42, the tie goes to index 0.
  size_t best = 0;
  for (size_t i = 1; i < ladder.size(); ++i) {
    if (std::abs(ladder[i].GainDB - gain) < std::abs(ladder[best].GainDB - gain)) best = i;
  }
  return best;
}

// An empty list is written as null rather than [].
OrderedJson spurList(const std::vector<double>& spurs) {
  return spurs.empty() ? OrderedJson(nullptr) : OrderedJson(spurs);
}

}  // namespace

OrderedJson toJson(const antennaVerdict& v) {
  OrderedJson findings = OrderedJson::array();
  for (const auto& f : v.Findings) {
    findings.push_back({{"code", f.Code}, {"level", f.Level}, {"title", f.Title}, {"advice", f.Advice}});
  }
  OrderedJson j;
  j["code"] = v.Code;
  j["title"] = v.Title;
  j["text"] = v.Text;
  j["findings"] = findings;
  j["suggested_gain_db"] = numberOrNull(v.SuggestedGain);
  j["current_gain"] = v.CurrentGain;
  j["current_gain_step_db"] = numberOrNull(v.CurrentStep);
  j["metrics"] = v.Metrics;
  j["rules_version"] = v.RulesVersion;
  // The key is left out entirely when no baseline was used.
  if (!v.BaselineUsedAt.empty()) j["baseline_used_at"] = v.BaselineUsedAt;
  return j;
}

// A null sweep yields all zeros and no spurs, and arrays of different lengths are cut to the
// shortest. Pulsed excess starts at 0, so only bins above the floor count, and pulsedAt stays 0
// when there are none.
SweepFindings sweepFindings(const sweepResult* sweep) {
  SweepFindings out;
  if (!sweep) return out;
  const auto& f = sweep->FreqMHz;
  const size_t n = std::min({f.size(), sweep->AvgDB.size(), sweep->PeakDB.size()});
  for (size_t i = 0; i < n; ++i) {
    if (!inPulseBand(f[i])) continue;
    const double excess = sweep->PeakDB[i] - sweep->FloorDB;
    if (excess > out.pulsedExcess) {
      out.pulsedExcess = excess;
      out.pulsedAt = f[i];
    }
  }
  std::vector<double> neighbours;
  for (size_t i = 0; i < n; ++i) {
    neighbours.clear();
    for (size_t k = 0; k < n; ++k) {
      // Each bin is compared with the other bins within 10 MHz of it, which costs n² steps over
      // the sweep.
      if (k != i && std::abs(f[k] - f[i]) <= 10) neighbours.push_back(sweep->AvgDB[k]);
    }
    // At least 4 neighbours are needed for a meaningful median.
    if (neighbours.size() <= 3) continue;
    // For example, a bin averaging -50 dB with a neighbour median of -60 dB has a level of 10.
    // With a peak of -45 dB it is not impulsive, since the peak exceeds its average by less than
    // 12 dB, so outside the excluded ranges it counts as a spur.
    const double level = sweep->AvgDB[i] - acPercentile(neighbours, 0.5);
    const bool impulsive = sweep->PeakDB[i] - sweep->AvgDB[i] >= 12;
    // Bins from 1088 to 1092 MHz count only toward excess1090, never as spurs.
    if (f[i] >= 1088 && f[i] < 1092) {
      if (!impulsive) out.excess1090 = std::max(out.excess1090, level);
      continue;
    }
    if ((f[i] >= 1029 && f[i] < 1031) || (f[i] >= 977 && f[i] < 979)) continue;
    if (level >= 8 && !impulsive) out.spurs.push_back(f[i]);
  }
  std::sort(out.spurs.begin(), out.spurs.end());
  return out;
}

// Adjacent qualifying bins, those inside a pulse band with an excess of at least 25 dB, merge into
// one peak that keeps its highest bin. With BinMHz 1 and bins at 1000, 1001 and 1002 MHz at 26, 31
// and 27 dB, the result is one peak of 31 dB at 1001 MHz covering 3 bins. A non-qualifying bin in
// between starts a new peak.
std::vector<pulsedPeak> pulsedPeaks(const sweepResult* sweep) {
  std::vector<pulsedPeak> peaks;
  if (!sweep) return peaks;
  const auto& f = sweep->FreqMHz;
  const size_t n = std::min({f.size(), sweep->AvgDB.size(), sweep->PeakDB.size()});
  bool prevQualified = false;
  double prevF = 0;
  for (size_t i = 0; i < n; ++i) {
    const double excess = sweep->PeakDB[i] - sweep->FloorDB;
    const bool q = inPulseBand(f[i]) && excess >= 25;
    if (q) {
      const bool adjacent = sweep->BinMHz <= 0 || std::abs(f[i] - prevF) <= 1.01 * sweep->BinMHz;
      if (prevQualified && adjacent && !peaks.empty()) {
        auto& p = peaks.back();
        ++p.Bins;
        if (excess > p.ExcessDB) {
          p.ExcessDB = excess;
          p.AtMHz = f[i];
        }
      } else {
        peaks.push_back({excess, f[i], 1});
      }
    }
    prevQualified = q;
    prevF = f[i];
  }
  return peaks;
}

// A step is clean when it decoded messages, at most 5% of them strong (a missing value counts as
// 0) and at most 0.1% of samples clipped. Among clean steps, the lowest gain reaching 95% of the
// best message count wins: 950 messages at 30 dB against 1000 at 40 dB picks 30. Without a clean
// step, the lowest gain with any messages wins; with none, the result is empty.
std::optional<double> suggestGain(const std::vector<ladderStep>& ladder) {
  auto clean = [](const ladderStep& s) { return s.Msgs > 0 && s.StrongPct.value_or(0) <= 5 && s.ClipPct <= 0.1; };
  const ladderStep* best = nullptr;
  for (const auto& s : ladder) {
    if (clean(s) && (!best || s.Msgs > best->Msgs)) best = &s;
  }
  std::optional<double> out;
  if (best) {
    for (const auto& s : ladder) {
      if (clean(s) && static_cast<double>(s.Msgs) >= 0.95 * static_cast<double>(best->Msgs) &&
          (!out || s.GainDB < *out)) {
        out = s.GainDB;
      }
    }
    return out;
  }
  for (const auto& s : ladder) {
    if (s.Msgs > 0 && (!out || s.GainDB < *out)) out = s.GainDB;
  }
  return out;
}

// Leading whitespace is rejected explicitly because strtod would skip it. "autogain:42.1" gives
// 42.1 and "38.6 dB" gives 38.6, while "auto" and "-1" give nothing.
std::optional<double> currentGainDB(const std::string& label) {
  if (label.empty() || label == "max" || label == "default") return 49.6;
  std::string_view s = label;
  if (s.starts_with("autogain:")) s.remove_prefix(9);
  const std::string text(s);
  const char* begin = text.c_str();
  if (*begin == '\0' || std::isspace(static_cast<unsigned char>(*begin))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

antennaVerdict computeVerdict(const sweepResult* sweep, const std::vector<ladderStep>& ladder,
                              const std::string& gainLabel, const verdictBaseline* baseline,
                              const std::string& controlHost) {
  antennaVerdict v;
  v.CurrentGain = gainLabel;
  auto add = [&](const char* code, const char* level, std::string title, std::string advice) {
    v.Findings.push_back({code, level, std::move(title), std::move(advice)});
  };

  // 1. Metrics.
  const SweepFindings sf = sweepFindings(sweep);
  const auto peaks = pulsedPeaks(sweep);
  int64_t total = 0;
  for (const auto& s : ladder) total += s.Msgs;
  v.SuggestedGain = suggestGain(ladder);
  auto& m = v.Metrics;
  m["pulsed_excess_db"] = round1(sf.pulsedExcess);
  m["pulsed_at_mhz"] = sf.pulsedAt;
  m["pulsed_peaks"] = peaks.size();
  m["spurs_mhz"] = spurList(sf.spurs);
  m["channel_1090_excess_db"] = round1(sf.excess1090);
  if (sweep) m["sweep_floor_db"] = round1(sweep->FloorDB);
  m["ladder_msgs_total"] = total;

  // 2. No traffic.
  bool anyMsgs = false;
  // no_traffic needs a non-empty ladder on which every step decoded nothing.
  for (const auto& s : ladder) anyMsgs = anyMsgs || s.Msgs > 0;
  if (!ladder.empty() && !anyMsgs) {
    add("no_traffic", "warn", "No aircraft messages at any gain",
        "Check that the antenna is connected to the receiver and the cable is not damaged. If it is night or no "
        "aircraft are near, run the check again later.");
  }

  // 3. Current step and overload.
  const auto current = currentGainDB(gainLabel);
  // Overload is judged at the ladder step nearest the configured gain. The advice names the
  // suggested gain only when it is below that step.
  if (current && !ladder.empty()) {
    const ladderStep& cs = ladder[nearestStep(ladder, *current)];
    v.CurrentStep = cs.GainDB;
    m["current_strong_pct"] = numberOrNull(cs.StrongPct);
    m["current_clip_pct"] = cs.ClipPct;
    if (cs.Msgs > 0 && (cs.StrongPct.value_or(0) > 10 || cs.ClipPct > 0.5)) {
      std::string advice = "Strong nearby aircraft or transmitters overload the receiver at this gain.";
      if (v.SuggestedGain && *v.SuggestedGain < cs.GainDB) {
        advice += fmt::format(" Lower the gain to about {:.1f} dB.", *v.SuggestedGain);
      } else {
        advice += " Lower the gain.";
      }
      add("overload", "warn",
          fmt::format("Overload at {:.1f} dB ({:.0f}% strong messages, {:.2f}% clipped samples)", cs.GainDB,
                      cs.StrongPct.value_or(0), cs.ClipPct),
          std::move(advice));
    }
  }

  // 4. Radar and DME.
  if (peaks.size() >= 2 || (peaks.size() == 1 && peaks[0].ExcessDB >= 30)) {
    // The finding needs two peaks, or one of at least 30 dB; the dB shown is the band's highest
    // excess from sweepFindings, and "very strong" starts at 35 dB.
    const std::string where = peaks.size() == 1
                                  ? fmt::format("near {:.0f} MHz", sf.pulsedAt)
                                  : fmt::format("{} peaks, strongest near {:.0f} MHz", peaks.size(), sf.pulsedAt);
    add("radar_dme", "warn",
        fmt::format("Airport radar/DME energy ({}, {:.0f} dB over the floor {})",
                    sf.pulsedExcess >= 35 ? "very strong" : "strong", sf.pulsedExcess, where),
        "Nearby radar or DME beacons send strong pulses next to 1090 MHz. A 1090 MHz band-pass filter, or a "
        "receiver with a built-in filter (for example the AirNav FlightStick), keeps them out.");
  }

  // 5. Continuous interference on the channel.
  if (sf.excess1090 >= 6) {
    // Continuous channel energy must be at least 6 dB above the median of its neighbours.
    add("channel_interference", "warn", fmt::format("Continuous interference on 1090 MHz ({:.0f} dB)", sf.excess1090),
        "Something near the antenna transmits or radiates on the ADS-B channel. Move the antenna away from the PC, "
        "monitors, chargers and USB 3 devices and run the check again.");
  }

  // 6, 7. Local noise, and the baseline.
  bool localNoise = sf.spurs.size() > 2;
  // The baseline is used only when its nearest step is within 0.5 dB of this run's top step. More
  // than 2 spurs with the antenna off is reported as conducted noise. Otherwise, at least 3 dB
  // more noise with the antenna on, together with more than 2 spurs, becomes local noise with the
  // difference shown. Either finding suppresses the generic local-noise finding below.
  if (baseline && !baseline->ladder.empty() && !ladder.empty()) {
    v.BaselineUsedAt = baseline->finishedAt;
    const ladderStep& top = ladder.back();
    const ladderStep& base = baseline->ladder[nearestStep(baseline->ladder, top.GainDB)];
    if (std::abs(top.GainDB - base.GainDB) < 0.5) {
      const double diff = top.NoiseDBFS - base.NoiseDBFS;
      m["noise_over_disconnected_db"] = round1(diff);
      const SweepFindings bf = sweepFindings(baseline->sweep ? &*baseline->sweep : nullptr);
      m["disconnected_spurs_mhz"] = spurList(bf.spurs);
      if (bf.spurs.size() > 2) {
        add("conducted_noise", "warn",
            fmt::format("Noise comes from the PC or USB, not the antenna ({} spurs with the antenna off)", bf.spurs.size()),
            "The receiver picks up noise through USB even without an antenna. Use a USB 2 port (not USB 3), a short "
            "USB extension cable or a powered hub, and keep the receiver away from the PC case.");
        localNoise = false;
      } else if (diff >= 3 && localNoise) {
        add("local_noise", "warn",
            fmt::format("Broadband local noise picked up by the antenna (+{:.1f} dB with the antenna on)", diff),
            "Move the antenna away from the PC, monitors, LED lights and USB 3 devices, ideally to a window or "
            "outside, and use a USB extension cable so the receiver is not next to the PC.");
        localNoise = false;
      }
    }
  }

  // 8.
  if (localNoise) {
    // Reached only when the baseline produced no noise finding, so at most one local_noise finding
    // is added.
    add("local_noise", "warn",
        fmt::format("Local noise: {} interference spikes in the 960-1215 MHz band", sf.spurs.size()),
        "Move the antenna away from the PC, monitors, LED lights and USB 3 devices, and use a USB extension cable "
        "so the receiver is not next to the PC. Run the check again with the antenna disconnected to tell PC "
        "noise from radio noise.");
  }

  // 9. Suggested gain.
  if (v.SuggestedGain && (!current || std::abs(*current - *v.SuggestedGain) >= 3)) {
    // Added when the configured gain cannot be parsed or differs from the suggestion by at least 3
    // dB.
    add("gain", "info", fmt::format("Suggested gain: {:.1f} dB", *v.SuggestedGain),
        "This gain decoded the most messages without overload in this check. Gain is set from " + controlHost +
            " support for now; send the result with diagnostics.");
  }

  // 10. Headline.
  for (const char* code :
       {"no_traffic", "conducted_noise", "channel_interference", "overload", "radar_dme", "local_noise", "gain"}) {
    // Priority follows this list, not the order the findings were added in. Only "warn" findings
    // can become the headline, so a verdict with just the gain finding still gets the quiet
    // headline.
    auto it = std::find_if(v.Findings.begin(), v.Findings.end(),
                           [&](const verdictFinding& f) { return f.Code == code && f.Level == "warn"; });
    if (it != v.Findings.end()) {
      v.Code = it->Code;
      v.Title = it->Title;
      v.Text = it->Advice;
      return v;
    }
  }

  // 11. Quiet.
  v.Code = "quiet";
  v.Title = "Quiet: no interference found";
  v.Text = "The band around 1090 MHz is clean and the receiver is not overloaded. This is a good spot.";
  if (v.SuggestedGain) v.Text += fmt::format(" Best gain in this check: {:.1f} dB.", *v.SuggestedGain);
  // The quiet finding repeats the headline so the findings list is never empty on this path.
  add("quiet", "ok", v.Title, v.Text);
  return v;
}

}  // namespace orvane
