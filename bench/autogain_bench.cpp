// The simulated RF bench: how the automatic gain control settles on model stations. A station
// model (aircraft at ranges, message rates over the day, the tuner's gains, the 8-bit converter's
// clipping and the messages it loses past full scale, a noise floor that rises with gain, a tuner
// whose own noise matters less as its first amplifier's gain rises) produces the Beast frames of
// every 30 s window with their signal bytes; the real signal meter measures them, and the real
// autogain manager and decisions act on a manual clock, restarting the modelled decoder with each
// new gain. Three days per station take seconds.
//
// Prints, per station, its details and then:
//   autogain_hours_to_band_<station>: simulated hours until the clip share stays in band (or the
//     gain stays at the limit that band asks for)
//   autogain_steps_from_best_<station>: final gain index minus the model's best index
//   autogain_changes_per_day_<station>: gain changes a day after the first day
//   autogain_msgs_of_best_pct_<station>: the model's message rate at the final gain, in percent of
//     the best gain's (near its top the curve is flat over a few steps, where the step count says
//     little)
// Before them, per station, the model's expected messages per busy window at every gain with the
// clipped share autogain would see there, and the rates at the final and the best gain.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "gain/autogain.h"
#include "gain/gain_table.h"
#include "gain/signal_meter.h"
#include "util/clock.h"

namespace orvane {
namespace {

struct Aircraft {
  double rangeKm;
  double rate;  // messages a second it is heard sending when in view
  std::uint32_t addr;
};

struct StationModel {
  const char* name;
  int aircraft;            // in view at the busiest hour
  double minKm, maxKm;     // ranges, uniform over the area (density grows with range)
  double nearShare;        // share of aircraft close in (an airport's approach), 1..20 km
  double transmitterKm;    // a strong nearby transmitter; 0: none
  double transmitterRate;  // its messages a second
  double imd;              // how fast intermodulation lifts the noise floor at high gain
};

// Amplitudes relative to the converter's full scale (1.0 clips).
struct RfChain {
  double quantNoise = 0.004;     // the converter's own noise
  double thermalAt0dB = 0.00012;  // antenna and amplifier noise before gain
  // The tuner's own noise after its first amplifier: it grows with the later stages' gain only
  // (about half the total in dB), so the noise figure improves as the gain rises.
  double tunerAt0dB = 0.001;
  double signalAt1kmAt0dB = 0.25;  // an aircraft at 1 km with the tuner at 0 dB
};

double gainLin(double dB) { return std::pow(10.0, dB / 20); }

double noiseAmp(const RfChain& rf, const StationModel& st, double gainDB) {
  const double g = gainLin(gainDB);
  const double thermal = rf.thermalAt0dB * g;
  // Strong out-of-band signals mix in the tuner: third-order products grow three times as fast.
  const double imd = st.imd * std::pow(g / gainLin(40), 3) * 0.002;
  const double tuner = rf.tunerAt0dB * std::sqrt(g);
  return std::sqrt(rf.quantNoise * rf.quantNoise + thermal * thermal + tuner * tuner + imd * imd);
}

// Fading of each message around its aircraft's mean level, in dB.
constexpr double kFadeSigmaDB = 2.5;

// dump1090's signal byte: the magnitude against full scale, 255 at clipping.
int signalByte(double amp) { return static_cast<int>(255 * std::min(amp, 1.0)); }

// Probability that a message of amplitude a (before clipping) is decoded over noise n.
double decodeProb(double a, double n) {
  const double snrDB = 20 * std::log10(a / n);
  double p = std::clamp((snrDB - 6) / 6, 0.0, 1.0);
  // Past full scale the tuner and converter flatten the pulses: the loss grows with the overdrive,
  // to half the messages at 4.5 dB over, and stays there (a deeply clipped reply still decodes
  // often enough that the strong share keeps rising with the gain, as real stations show).
  if (a > 1.0) p *= std::max(0.5, 1 - 20 * std::log10(a) / 9);
  return p;
}

// Traffic over the day: quiet at night.
double trafficShare(int hour) {
  static const double share[24] = {0.15, 0.1, 0.08, 0.08, 0.1, 0.2, 0.45, 0.75, 0.9, 1, 1, 1,
                                   1,    1,   1,    1,    1,   1,   0.95, 0.85, 0.7, 0.5, 0.35, 0.2};
  return share[hour % 24];
}

class Bench {
 public:
  Bench(const StationModel& st, std::uint32_t seed) : st_(st), rng_(seed) {
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < st.aircraft; ++i) {
      double km;
      if (u(rng_) < st.nearShare) {
        km = 1 + 19 * u(rng_);
      } else {
        // Uniform over the ring: the density of aircraft grows with the range.
        const double r2 = st.minKm * st.minKm + u(rng_) * (st.maxKm * st.maxKm - st.minKm * st.minKm);
        km = std::sqrt(r2);
      }
      fleet_.push_back({km, 2 + 4 * u(rng_), static_cast<std::uint32_t>(0x400000 + i)});
    }
    if (st.transmitterKm > 0) fleet_.push_back({st.transmitterKm, st.transmitterRate, 0xABCDEF});
  }

  // The frames of one window at a gain and hour, into `out`; returns (decoded, clipped with the
  // one-aircraft discount autogain applies).
  std::pair<std::int64_t, std::int64_t> window(double gainDB, int hour, std::string& out, bool sample) {
    out.clear();
    const double n = noiseAmp(rf_, st_, gainDB);
    const double g = gainLin(gainDB);
    std::normal_distribution<double> fade(0, kFadeSigmaDB);
    std::uniform_real_distribution<double> u(0, 1);
    std::int64_t decoded = 0, clipped = 0;
    const double share = trafficShare(hour);
    std::uint64_t ts = 0;
    std::int64_t top = 0;
    for (size_t i = 0; i < fleet_.size(); ++i) {
      std::int64_t mine = 0;
      const Aircraft& a = fleet_[i];
      const bool fixed = i + 1 == fleet_.size() && st_.transmitterKm > 0;
      const double inView = fixed ? 1 : share;
      const double expected = a.rate * 30 * inView;
      int msgs = static_cast<int>(expected);
      if (u(rng_) < expected - msgs) ++msgs;
      for (int m = 0; m < msgs; ++m) {
        const double amp = rf_.signalAt1kmAt0dB / a.rangeKm * g * std::pow(10.0, fade(rng_) / 20);
        const double p = decodeProb(amp, n);
        if (u(rng_) >= p) continue;
        ++decoded;
        const int sig = signalByte(amp);
        if (sig >= 245) {
          ++clipped;
          ++mine;
        }
        if (sample) putFrame(out, ts += 1000, static_cast<std::uint8_t>(sig), a.addr);
      }
      top = std::max(top, mine);
    }
    if (clipped - top < top) clipped = 2 * (clipped - top);
    return {decoded, clipped};
  }

  // The gain index with the most decoded messages expected at the busiest hour, and the expected
  // clipped share at each gain. The fading is integrated over its normal distribution (-4..4
  // sigma), so the answer does not depend on the random draw.
  int bestIndex(std::vector<double>* perGain, std::vector<double>* clipPct = nullptr) const {
    std::vector<std::pair<double, double>> fades;  // (dB, weight)
    double total = 0;
    for (int k = -40; k <= 40; ++k) {
      const double z = k / 10.0;
      fades.emplace_back(kFadeSigmaDB * z, std::exp(-z * z / 2));
      total += fades.back().second;
    }
    int best = 0;
    double bestMsgs = -1;
    for (int i = 0; i < kGainSteps; ++i) {
      const double gdB = kGainTable[static_cast<size_t>(i)];
      const double n = noiseAmp(rf_, st_, gdB);
      double sum = 0, clipped = 0, top = 0;
      for (const Aircraft& a : fleet_) {
        double mine = 0;
        for (const auto& [fadeDB, w] : fades) {
          const double amp = rf_.signalAt1kmAt0dB / a.rangeKm * gainLin(gdB) * gainLin(fadeDB);
          const double msgs = a.rate * 30 * decodeProb(amp, n) * w / total;
          sum += msgs;
          if (signalByte(amp) >= 245) mine += msgs;
        }
        clipped += mine;
        top = std::max(top, mine);
      }
      // The share autogain sees: with its one-aircraft discount.
      if (clipped - top < top) clipped = 2 * (clipped - top);
      if (perGain) perGain->push_back(sum);
      if (clipPct) clipPct->push_back(sum > 0 ? 100 * clipped / sum : 0);
      if (sum > bestMsgs * 1.0001) {
        bestMsgs = sum;
        best = i;
      }
    }
    return best;
  }

 private:
  static void put(std::string& out, std::uint8_t b) {
    out.push_back(static_cast<char>(b));
    if (b == 0x1a) out.push_back(static_cast<char>(b));
  }
  static void putFrame(std::string& out, std::uint64_t ts, std::uint8_t sig, std::uint32_t addr) {
    out.push_back(0x1a);
    out.push_back('2');
    for (int i = 5; i >= 0; --i) put(out, static_cast<std::uint8_t>(ts >> (8 * i)));
    put(out, sig);
    put(out, 0x58);  // DF11 all-call reply: the address in bytes 1..3
    put(out, static_cast<std::uint8_t>(addr >> 16));
    put(out, static_cast<std::uint8_t>(addr >> 8));
    put(out, static_cast<std::uint8_t>(addr));
    put(out, 0x12);
    put(out, 0x34);
    put(out, 0x56);
  }

  StationModel st_;
  RfChain rf_;
  std::mt19937 rng_;
  std::vector<Aircraft> fleet_;
};

struct BenchFigures {
  double hoursToBand;
  int stepsFromBest;
  double changesPerDay;
  double msgsOfBestPct;
};

BenchFigures simulate(const StationModel& st, int days) {
  const SysTime start = *parseRFC3339("2026-06-01T09:00:00Z");
  ManualClock clock(start);
  agLaunchRegistry launches(clock);
  signalMeterRegistry meters(clock);
  autogainManager ag(clock, launches, meters);
  DeviceConfig cfg;
  cfg.Gain1090 = "autogain";
  const Dongle dongle{.Index = 0, .Serial = "00000001", .Product = "RTL2838UHIDIR", .Port = "1-1"};
  const std::vector<ReceiverInventory> inv = {
      {.Key = "1-1", .Serial = "00000001", .Product = "RTL2838UHIDIR", .Role = "adsb", .ReceiverID = "rid"}};
  Bench model(st, 1090);
  std::vector<double> perGain;
  std::vector<double> clipPct;
  const int best = model.bestIndex(&perGain, &clipPct);
  std::printf("%s: expected messages per busy 30 s window by gain (clipped share):", st.name);
  for (int i = 0; i < kGainSteps; ++i) {
    const auto g = static_cast<size_t>(i);
    std::printf(" %s:%.0f(%.1f%%)", agGainArg(kGainTable[g]).c_str(), perGain[g], clipPct[g]);
  }
  std::printf("\n");

  int pid = 0;
  std::string gain;
  auto launch = [&] {
    if (pid > 0) launches.noteDump1090Launch("1-1", pid, std::nullopt, false);
    gain = ag.effectiveGain(cfg.Gain1090, dongle);
    launches.noteDump1090Launch("1-1", ++pid, std::vector<std::string>{"dump1090", "--gain", gain}, true);
  };
  launch();
  bool restart = false;
  signalMeter* meter = meters.meterFor("rid");
  std::string frames;
  // Clip share per simulated hour at the gain in force.
  std::vector<std::pair<std::int64_t, std::int64_t>> hourly;
  std::vector<double> hourlyGain;
  const int windows = days * 24 * 120;
  for (int w = 0; w < windows; ++w) {
    const SysTime now = clock.now();
    const int hour = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(now - start).count()) + 9;
    const auto [decoded, clipped] = model.window(std::stod(gain), hour, frames, true);
    if (static_cast<size_t>(w / 120) >= hourly.size()) {
      hourly.emplace_back(0, 0);
      hourlyGain.push_back(std::stod(gain));
    }
    hourly.back().first += decoded;
    hourly.back().second += clipped;
    meter->feed(frames.data(), frames.size());
    clock.advance(30s);
    ag.tick(cfg, inv, [&](const std::string&) { restart = true; });
    if (restart) {
      restart = false;
      clock.advance(2s);
      launch();
    }
  }
  const agParams p;
  // In band, or at the limit the band asks for (the top gain still below it, the floor above it).
  auto settled = [&](size_t h) {
    const double pct = hourly[h].first > 0 ? 100.0 * static_cast<double>(hourly[h].second) / static_cast<double>(hourly[h].first) : 0;
    const int idx = nearestGainIndex(hourlyGain[h]);
    if (pct >= p.LowPct && pct <= p.HighPct) return true;
    if (pct < p.LowPct && idx == ceilingGainIndex(p.MaxGain)) return true;
    if (pct > p.HighPct && idx == floorGainIndex(p.MinGain)) return true;
    return false;
  };
  size_t first = hourly.size();
  while (first > 0 && settled(first - 1)) --first;

  const auto st8 = ag.stateOf(agStateKey(dongle.Product, dongle.key(), dongle.Serial));
  int changesAfterDay1 = 0;
  for (const auto& r : st8->History) {
    if ((r.Action == "up" || r.Action == "down") && r.TS >= start + 24h) ++changesAfterDay1;
  }
  std::printf("%s: start 43.9 dB, final %s dB (index %d, mode %s), best %s dB (index %d), changes %zu\n", st.name,
              agGainArg(st8->Gain).c_str(), st8->Idx, st8->Mode.c_str(), agGainArg(kGainTable[static_cast<size_t>(best)]).c_str(),
              best, st8->History.size());
  const auto fin = static_cast<size_t>(st8->Idx), top = static_cast<size_t>(best);
  std::printf("%s: busy-hour rate at the final gain %.1f/s (clipped %.1f%%), "
              "at the best %.1f/s (clipped %.1f%%)\n",
              st.name, perGain[fin] / 30, clipPct[fin], perGain[top] / 30, clipPct[top]);
  for (const auto& r : st8->History) {
    std::printf("  %s %s %s %s->%s (%s, clip %.2f%%)\n", formatRFC3339(r.TS).c_str(), r.Phase.c_str(), r.Action.c_str(),
                agGainArg(r.From).c_str(), agGainArg(r.To).c_str(), r.Reason.c_str(), r.Pct);
  }
  return {static_cast<double>(first), st8->Idx - best, static_cast<double>(changesAfterDay1) / (days - 1),
          100 * perGain[static_cast<size_t>(st8->Idx)] / perGain[static_cast<size_t>(best)]};
}

}  // namespace
}  // namespace orvane

int main() {
  using namespace orvane;
  // Local time decides the nightly evaluation: the bench runs in UTC wherever it runs.
  setenv("TZ", "UTC", 1);
  tzset();
  const StationModel stations[] = {
      {"quiet_rural", 40, 30, 350, 0.0, 0, 0, 0.2},
      // About 26 aircraft within 20 km at the busiest hour: a large airport's approach and ground.
      {"busy_airport", 220, 5, 300, 0.12, 0, 0, 1.0},
      {"strong_transmitter", 90, 15, 320, 0.02, 0.3, 40, 0.6},
  };
  constexpr int kDays = 3;
  std::vector<std::pair<std::string, BenchFigures>> results;
  for (const auto& st : stations) results.emplace_back(st.name, simulate(st, kDays));
  for (const auto& [name, r] : results) {
    std::printf("autogain_hours_to_band_%s: %.0f\n", name.c_str(), r.hoursToBand);
    std::printf("autogain_steps_from_best_%s: %d\n", name.c_str(), r.stepsFromBest);
    std::printf("autogain_changes_per_day_%s: %.2f\n", name.c_str(), r.changesPerDay);
    std::printf("autogain_msgs_of_best_pct_%s: %.1f\n", name.c_str(), r.msgsOfBestPct);
  }
  return 0;
}
