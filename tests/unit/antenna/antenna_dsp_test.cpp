/*
 * Tests the antenna-check signal code: the FFT plan against a direct DFT, spectrum accumulation
 * into display bins, per-block noise and clipping, the Mode S reply counter with its parity and
 * address-memory rules, and the sweep and gain-ladder runs on an emulated SDR. makeStream builds
 * synthetic unsigned I/Q byte streams with replies at known offsets and levels over Gaussian
 * noise, and its truth list is what the counters are checked against. feedAll cuts a stream into
 * chunks so that replies can straddle chunk boundaries. The sweep and ladder tests set
 * EmuSdrDevice sources and read limits to check both complete results and the partial results kept
 * after the receiver stops.
 */
#include "antenna/antenna_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "emu/emu_sdr_device.h"
#include "emu/modes_iq.h"
#include "receivers/dongles.h"

namespace orvane {
namespace {

using orvane_emu::EmuSdrDevice;
using orvane_emu::Emitter;
using orvane_emu::SourceConfig;

// A stream of replies at known places and levels over Gaussian noise, as unsigned I/Q bytes.
struct Placed {
  std::vector<uint8_t> bytes;
  double dbfs;
};
struct Stream {
  std::vector<uint8_t> iq;
  std::vector<Placed> truth;
};

Stream makeStream(double seconds, const std::vector<Placed>& replies, double gapUs, double noiseDbfs = -45,
                  uint64_t seed = 1) {
  const auto pairs = static_cast<long long>(seconds * 2.4e6);
  std::vector<double> iq(static_cast<size_t>(2 * pairs));
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0, orvane_emu::amplitudeOf(noiseDbfs) / std::sqrt(2.0));
  std::uniform_real_distribution<double> unit(0, 1);
  for (auto& v : iq) v = gauss(rng);
  Stream s;
  double start = 100;
  for (const auto& r : replies) {
    // A reply is placed only if its whole span plus a 10-pair margin fits before the end, so truth
    // can be shorter than replies.
    if (start + orvane_emu::replySpan() + 10 >= static_cast<double>(pairs)) break;
    // Each reply gets a sub-sample start jitter and a random carrier phase, so no two replies line
    // up identically with the sample grid.
    orvane_emu::addReply(iq, 0, pairs, r.bytes,
                         {start + unit(rng), orvane_emu::amplitudeOf(r.dbfs), 2 * std::numbers::pi * unit(rng), 0.01});
    s.truth.push_back(r);
    start += gapUs * 2.4;
  }
  s.iq.resize(iq.size());
  orvane_emu::quantise(iq, s.iq.data(), iq.size());
  return s;
}

// The default chunk of 262144 bytes is 131072 pairs; the last chunk holds whatever remains.
void feedAll(modesCounter& c, const std::vector<uint8_t>& iq, size_t chunk = 262144) {
  for (size_t off = 0; off < iq.size(); off += chunk) {
    c.feed(std::span<const uint8_t>(iq.data() + off, std::min(chunk, iq.size() - off)));
  }
}

// The reference uses the e^(-2πi·jk/n) sign convention and is computed in double. The transform
// works in place on x, and each bin must match within 1e-3.
TEST(AntennaFFT, MatchesDirectDFT) {
  for (int n : {8, 512}) {
    fftPlan plan(n);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<std::complex<float>> x(static_cast<size_t>(n));
    for (auto& v : x) v = {u(rng), u(rng)};
    std::vector<std::complex<double>> want(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      for (int j = 0; j < n; ++j) {
        want[static_cast<size_t>(k)] += std::complex<double>(x[static_cast<size_t>(j)]) *
                                        std::polar(1.0, -2 * std::numbers::pi * j * k / n);
      }
    }
    plan.transform(x.data());
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(std::abs(std::complex<double>(x[static_cast<size_t>(k)]) - want[static_cast<size_t>(k)]), 0, 1e-3)
          << "n=" << n << " bin " << k;
    }
  }
}

TEST(AntennaFFT, RefusesSizesThatAreNotPowersOfTwo) {
  // Size 1 is refused along with 0 and non-powers of two.
  for (int n : {0, 1, 3, 500}) EXPECT_THROW(fftPlan{n}, std::invalid_argument) << n;
}

TEST(AntennaSpectrum, ToneLandsInItsDisplayBinAtItsPower) {
  // A tone 64 bins above the centre, amplitude 0.5 in levels: power 0.25 in its bin.
  spectrumAccum acc(512);
  // 1074 pairs make two 512-pair blocks; the 50 pairs left over are not counted as a block.
  std::vector<uint8_t> chunk(2 * 1024 + 100);  // two blocks and a partial one that is dropped
  for (size_t i = 0; i < chunk.size() / 2; ++i) {
    // The phase advances 2π·64/512 per pair, which puts the tone exactly on bin +64 with no
    // leakage.
    const double ph = 2 * std::numbers::pi * 64.0 * static_cast<double>(i) / 512;
    chunk[2 * i] = static_cast<uint8_t>(std::lround(127.4 + 64 * std::cos(ph)));
    chunk[2 * i + 1] = static_cast<uint8_t>(std::lround(127.4 + 64 * std::sin(ph)));
  }
  acc.add(chunk);
  EXPECT_EQ(acc.blocks(), 2);
  // Display bins put the centre at 256, so +64 is bin 320; dividing by the two blocks gives the
  // mean power per block.
  EXPECT_NEAR(acc.binSum(256 + 64) / 2, 0.25, 0.01);
  EXPECT_LT(acc.binSum(256 - 64) / 2, 1e-4);
  // Each bin is 2.4 MHz / 512 = 4687.5 Hz wide.
  const double width = 2400000.0 / 512;
  auto g = acc.group(2, 2400000, 60 * width, 70 * width);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->peak, 0.25, 0.01);
  // The range from -1 to +2 bins covers only the bins around the centre that group leaves out, so
  // no group is found.
  EXPECT_FALSE(acc.group(2, 2400000, -1 * width, 2 * width)) << "only excluded centre bins in range";
  EXPECT_FALSE(spectrumAccum(512).group(2, 2400000, -1e6, 1e6)) << "no block added";
}

TEST(AntennaStats, BlockNoiseAndClipping) {
  struct Case {
    const char* name;
    std::vector<uint8_t> chunk;
    int64_t clipped, pairs;
  };
  // A block is 2048 bytes (1024 pairs): "shorter than a block" has 2047 bytes and counts no pairs,
  // and 3000 bytes count one block. Both 0 and 255 count as clipped.
  std::vector<uint8_t> quietThenLoud(4 * 2048, 127);
  // Block means in order 0, 3, 1, 2 (by loudness): the upper median is block 3's.
  for (size_t i = 2048; i < 4096; ++i) quietThenLoud[i] = 200;
  for (size_t i = 4096; i < 6144; ++i) quietThenLoud[i] = 140;
  for (size_t i = 6144; i < 8192; ++i) quietThenLoud[i] = 160;
  const std::vector<Case> cases = {
      {"all zero: every pair clipped", std::vector<uint8_t>(262144, 0), 131072, 131072},
      {"shorter than a block", std::vector<uint8_t>(2047, 0), 0, 0},
      {"one block and a rest", std::vector<uint8_t>(3000, 255), 1024, 1024},
      {"no clipping", quietThenLoud, 0, 4096},
  };
  for (const auto& c : cases) {
    const auto bn = blockNoise(c.chunk);
    EXPECT_EQ(bn.clipped, c.clipped) << c.name;
    EXPECT_EQ(bn.pairs, c.pairs) << c.name;
  }
  const float l = sampleLevel(160);
  EXPECT_NEAR(blockNoise(quietThenLoud).noise, 2 * l * l, 1e-6) << "upper median of four blocks";

  iqStats st;
  // With no samples the noise reads -200 dB, the same floor toDB applies to tiny powers.
  EXPECT_EQ(st.noiseDB(), -200);
  st.add(cases[0].chunk);
  EXPECT_EQ(st.clipPct(), 100);
}

TEST(AntennaModeS, AcceptsByParityAndAddressMemory) {
  std::mt19937_64 rng(5);
  const uint32_t icao = 0x4840d6;
  auto df17 = orvane_emu::makeDF17(icao, rng);
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    bool ok;
  };
  std::vector<Case> cases = {{"DF17", df17, true},
                             {"DF11 with interrogator code 0x55", orvane_emu::makeDF11(0x3c6586, 0x55), true},
                             {"DF4 from a known address", orvane_emu::makeDF4(icao), true},
                             {"DF4 from an unknown address", orvane_emu::makeDF4(0x123456), false}};
  // Byte 0 holds the DF field, so flips start at bit 8 to keep the message a DF17. Bit 111 is the
  // last bit of the 112-bit message. Bits are counted MSB first within each byte.
  for (int bit : {0 + 8, 40, 87, 111}) {
    auto bad = df17;
    bad[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    cases.push_back({"DF17 with one bit flipped", bad, false});
  }
  auto df11 = orvane_emu::makeDF11(0x3c6586);
  df11[4] ^= 0x00;
  df11[5] ^= 0x01;  // parity bit 8: beyond the interrogator code
  cases.push_back({"DF11 off beyond the low 7 bits", df11, false});
  // 0xC0 >> 3 is DF 24, a 14-byte message that is refused and not counted.
  cases.push_back({"DF24 (not counted)", {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, false});

  modesCounter c;
  for (const auto& cs : cases) {
    // Order matters: the DF4 from 0x4840d6 is accepted only because the DF17 earlier in the list
    // stored its address.
    EXPECT_EQ(c.accept(cs.msg.data(), static_cast<int>(cs.msg.size())), cs.ok) << cs.name;
  }
  // None of the four bit-flipped DF17 copies or the corrupted DF11 reach the counts.
  EXPECT_EQ(c.DF17, 1);
  EXPECT_EQ(c.DF11, 1);
  EXPECT_EQ(c.Other, 1);
}

TEST(AntennaModeS, CountsGeneratedTrafficAgainstItsTruth) {
  std::mt19937_64 rng(9);
  std::vector<Placed> replies;
  const double levels[] = {0, -12, -25, -6, -18};
  for (int k = 0; k < 400; ++k) {
    // Seven addresses cycle with k. Addresses 0–2 and 4–6 first appear as DF17s at k = 0–2 and
    // 4–6, and address 3 first appears as the DF11 at k = 3, so every address is stored before its
    // first DF4 (k = 9, address 2).
    const uint32_t icao = 0x400000u + static_cast<uint32_t>(k % 7);
    const double lvl = levels[k % 5];
    if (k % 4 == 3) {
      replies.push_back({orvane_emu::makeDF11(icao, static_cast<uint32_t>(k % 16)), lvl});
    } else if (k % 10 == 9) {
      replies.push_back({orvane_emu::makeDF4(icao), lvl});
    } else {
      replies.push_back({orvane_emu::makeDF17(icao, rng), lvl});
    }
  }
  // Replies every 2 ms, as from a busy sky: some straddle the chunk boundaries.
  const Stream s = makeStream(0.81, replies, 2000);
  ASSERT_EQ(s.truth.size(), 400u);
  iqStats st;
  for (size_t off = 0; off < s.iq.size(); off += 262144) {
    st.add(std::span<const uint8_t>(s.iq.data() + off, std::min<size_t>(262144, s.iq.size() - off)));
  }
  const auto& c = st.ctr;
  int df17 = 0, df11 = 0, df4 = 0, strong = 0;
  for (const auto& p : s.truth) {
    // The DF field is the top five bits of the first byte; anything neither 17 nor 11 here is a
    // DF4.
    const int df = p.bytes[0] >> 3;
    (df == 17 ? df17 : df == 11 ? df11 : df4)++;
    if (p.dbfs == 0) ++strong;
  }
  EXPECT_EQ(c.DF17, df17);
  EXPECT_EQ(c.DF11, df11);
  EXPECT_EQ(c.Other, df4) << "every DF4 follows a DF17 or DF11 of its address";
  EXPECT_EQ(c.Msgs, 400);
  // The half-bit estimate reads box-filtered pulses a little low: only full-scale replies reach the
  // strong mark, and no weaker one does.
  EXPECT_GT(c.Strong, 0);
  EXPECT_LE(c.Strong, strong);
  EXPECT_NEAR(toDB(c.MaxSig), 0, 3);
  // The clock follows samples fed, not wall time: 1,944,000 pairs / 2.4 MHz = 0.81 s.
  EXPECT_NEAR(c.clock(), 0.81, 1e-6);
}

TEST(AntennaModeS, RemembersAddressesForSixtySecondsOfSampleTime) {
  std::mt19937_64 rng(2);
  const uint32_t icao = 0xabc123;
  const Stream heard = makeStream(0.01, {{orvane_emu::makeDF17(icao, rng), -10}}, 400);
  const Stream df4 = makeStream(0.01, {{orvane_emu::makeDF4(icao), -10}}, 400);
  // 240000 pairs of mid-scale bytes, which is 0.1 s of silence.
  const std::vector<uint8_t> quiet(2 * 240000, 127);  // 0.1 s

  modesCounter c;
  feedAll(c, heard.iq);
  ASSERT_EQ(c.DF17, 1);
  const double heardAt = c.clock();
  auto runTo = [&](double seconds) {
    while (c.clock() + 0.1 + 0.01 < heardAt + seconds) c.feed(quiet);
    feedAll(c, df4.iq);
  };
  runTo(59);
  // Msgs now counts the DF17 and this one DF4.
  EXPECT_EQ(c.Other, 1) << "59 s after the address was heard";
  runTo(61);
  // The second DF4 arrives about 61 s after the DF17; the accepted DF4 at 59 s did not restart the
  // 60 s window, so it is refused.
  EXPECT_EQ(c.Other, 1) << "61 s: the memory is not refreshed by the DF4";
  EXPECT_EQ(c.Msgs, 2);

  // After resetCounts and forgetting old addresses, feeding the same DF17 stream again starts the
  // counts from zero.
  c.resetCounts();
  c.forgetOlderThan(60);
  feedAll(c, heard.iq);
  c.clearSamples();
  EXPECT_EQ(c.DF17, 1) << "counts start again from zero";
}

TEST(AntennaModeS, OneCorruptedBitInTheAirIsRefused) {
  std::mt19937_64 rng(4);
  auto msg = orvane_emu::makeDF17(0x4840d6, rng);
  msg[6] ^= 0x10;
  const Stream s = makeStream(0.01, {{msg, -8}}, 400);
  modesCounter c;
  feedAll(c, s.iq);
  // Msgs counts only accepted replies, so a corrupted one leaves it at zero.
  EXPECT_EQ(c.Msgs, 0);
}

TEST(AntennaSweep, FindsCarrierAndPulsesWhereTheAirHasThem) {
  SourceConfig cfg;
  cfg.kind = SourceConfig::Kind::Noise;
  cfg.noiseSigma = 20;
  Emitter carrier;
  carrier.freqHz = 1100.3e6;
  carrier.dbfs = -5;
  Emitter dme;
  dme.kind = Emitter::Kind::Pulsed;
  dme.freqHz = 1180.2e6;
  dme.dbfs = 12;  // a beacon near the airport: clips at the reference gain
  dme.rateHz = 2700;
  cfg.emitters = {carrier, dme};
  EmuSdrDevice dev(cfg);
  std::vector<double> progress;
  // Gains are in tenths of a dB: 297 is 29.7 dB.
  const auto out = runSweep(Context::background(), dev, 297, [&](double p) { progress.push_back(p); });
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_TRUE(out.sweep);
  const auto& s = *out.sweep;
  ASSERT_EQ(s.FreqMHz.size(), 512u);
  ASSERT_EQ(s.AvgDB.size(), 512u);
  ASSERT_EQ(s.PeakDB.size(), 512u);
  // The sweep has 512 steps of 0.5 MHz from 960.25 to 1215.75 MHz. Progress is reported 128 times,
  // once per centre, with 4 steps per centre.
  EXPECT_DOUBLE_EQ(s.FreqMHz.front(), 960.25);
  EXPECT_DOUBLE_EQ(s.FreqMHz.back(), 1215.75);
  EXPECT_DOUBLE_EQ(s.GainDB, 29.7);
  EXPECT_EQ(progress.size(), 128u);
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);

  // stepAt returns the step within 0.26 MHz of mhz, or size() when none is that close.
  auto stepAt = [&](double mhz) {
    for (size_t i = 0; i < s.FreqMHz.size(); ++i) {
      if (std::abs(s.FreqMHz[i] - mhz) < 0.26) return i;
    }
    return s.FreqMHz.size();
  };
  // The 1100.3 MHz carrier falls in the 1100.25 step, and the 1180.2 MHz beacon falls in the
  // 1180.25 step.
  const size_t cs = stepAt(1100.25), ds = stepAt(1180.25);
  // Noise of 20 steps per component at the reference gain, 19.9 dB lower at 29.7 dB, shared out
  // over 512 bins with the Hann window's noise bandwidth of 1.5 bins.
  const double floor = s.FloorDB;
  // The noise σ is in full-scale units: 20 steps scaled by the gain difference and divided by the
  // 128-step half range.
  const double sigma = 20 * std::pow(10, -19.9 / 20) / 128;
  // The expected floor is the complex noise power 2σ² times 1.5 bins over 512 bins, checked within
  // 1.5 dB.
  EXPECT_NEAR(floor, 10 * std::log10(2 * sigma * sigma * 1.5 / 512), 1.5);
  EXPECT_GT(s.AvgDB[cs] - floor, 10) << "the carrier";
  EXPECT_GT(s.PeakDB[cs] - floor, 30) << "the carrier";
  EXPECT_GT(s.PeakDB[ds] - floor, 25) << "the DME pulses";
  EXPECT_GT(s.PeakDB[ds] - s.AvgDB[ds], 6) << "pulses: peak well above the average";
  for (size_t i = 0; i < s.FreqMHz.size(); ++i) {
    // The two signal steps and their neighbours within 1.1 MHz (two steps on each side) are
    // skipped because they can hold leakage.
    if (i == cs || i == ds || std::abs(s.FreqMHz[i] - 1100.25) < 1.1 || std::abs(s.FreqMHz[i] - 1180.25) < 1.1) continue;
    EXPECT_LT(s.AvgDB[i] - floor, 6) << s.FreqMHz[i];
  }
}

TEST(AntennaSweep, ReceiverThatStopsKeepsThePartialSweep) {
  SourceConfig cfg;
  EmuSdrDevice dev(cfg);
  dev.readsLeft = 20;  // 1 settle + 1 chunk per centre, 32 KiB transfers: a few centres
  // When reads run out, the result keeps the error and only whole centres, so the step count is a
  // multiple of 4.
  const auto out = runSweep(Context::background(), dev, 297, nullptr);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(), "receiver returned no samples");
  ASSERT_TRUE(out.sweep);
  EXPECT_GT(out.sweep->FreqMHz.size(), 0u);
  EXPECT_LT(out.sweep->FreqMHz.size(), 512u);
  EXPECT_EQ(out.sweep->FreqMHz.size() % 4, 0u);
}

TEST(AntennaLadder, StepsPerGainWithNoiseRisingAndMessagesCounted) {
  std::mt19937_64 rng(11);
  std::vector<Placed> replies;
  for (int k = 0; k < 400; ++k) replies.push_back({orvane_emu::makeDF17(0x400000u + static_cast<uint32_t>(k % 5), rng), -25});
  // 1.0 s is 2.4e6 pairs, and a 3000 µs gap is 7200 pairs, so only about a third of a second's
  // worth per 1000 ms of the 400 replies fit, roughly 333.
  const Stream s = makeStream(1.0, replies, 3000, -45);
  SourceConfig cfg;
  cfg.kind = SourceConfig::Kind::File;
  cfg.samples = std::make_shared<std::vector<uint8_t>>(s.iq);
  cfg.frequencies = {{1089000000u, 1091000000u}};
  EmuSdrDevice dev(cfg);
  // The repeated 297 appears only once in the result.
  const auto gains = ladderGains(dev.Gains(), {297, 297, 496});
  ASSERT_EQ(gains, (std::vector<int>{297, 496}));
  std::vector<std::pair<int, double>> progress;
  const auto out = runLadder(Context::background(), dev, gains,
                             [&](int i, double p) { progress.emplace_back(i, p); }, 1);
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.steps.size(), 2u);
  // The 1089–1091 MHz file source leaves the device tuned to 1090 MHz after the ladder.
  EXPECT_EQ(dev.freq(), 1090000000);
  const auto& lo = out.steps[0];
  const auto& hi = out.steps[1];
  EXPECT_DOUBLE_EQ(lo.GainDB, 29.7);
  EXPECT_DOUBLE_EQ(hi.GainDB, 49.6);
  // A step reads 18 chunks of 131072 pairs: 2,359,296 / 2.4e6 = 0.983 s, rounded to 0.98.
  EXPECT_DOUBLE_EQ(hi.Seconds, round2(18 * 131072 / 2.4e6));
  EXPECT_GT(hi.NoiseDBFS, lo.NoiseDBFS) << "the noise rises with the gain";
  // 333 replies a second, read for 0.98 s (the stream repeats).
  EXPECT_GT(hi.Msgs, 300);
  EXPECT_LT(lo.Msgs, hi.Msgs / 2) << "at 29.7 dB the replies sink into the converter's steps";
  EXPECT_EQ(hi.DF17, hi.Msgs);
  ASSERT_TRUE(hi.MeanSigDB);
  EXPECT_NEAR(*hi.MeanSigDB, -25, 3);
  // The last progress call is step index 1 at fraction 1.0.
  EXPECT_EQ(progress.back(), std::make_pair(1, 1.0));
  const auto j = toJson(lo);
  if (lo.Msgs == 0) {
    // With no messages, the strong share has no value and is written as null.
    EXPECT_TRUE(j["strong_pct"].is_null());
  }
  EXPECT_FALSE(j.contains("samples_short"));
}

TEST(AntennaLadder, ReadErrorKeepsFinishedSteps) {
  SourceConfig cfg;
  EmuSdrDevice dev(cfg);
  dev.transfer = 262144;
  // Reads are 262144 bytes, and the limit runs out inside the second step; the finished first step
  // is still returned with the error.
  dev.readsLeft = 2 + 18 + 5;  // the first step and part of the second
  const auto out = runLadder(Context::background(), dev, {197, 297}, nullptr, 1);
  EXPECT_EQ(out.err.message(), "receiver returned no samples");
  EXPECT_EQ(out.steps.size(), 1u);
}

TEST(AntennaHelpers, PercentileAndDb) {
  EXPECT_TRUE(std::isnan(acPercentile({}, 0.5)));
  // Values are sorted and the one at index round(p·(n−1)) is returned; an empty list gives NaN.
  EXPECT_EQ(acPercentile({5, 1, 3, 2, 4}, 0.2), 2);  // index round(0.8) = 1
  EXPECT_EQ(acPercentile({4, 1, 3, 2}, 0.5), 3);     // index round(1.5) = 2
  EXPECT_EQ(toDB(1e-21), -200);
  EXPECT_DOUBLE_EQ(toDB(0.01), -20);
  // 386 and 402 are both 8 away from 394. With an empty list, the requested gain is returned as
  // is.
  EXPECT_EQ(snapGain({386, 402}, 394), 386) << "the earlier on a tie";
  EXPECT_EQ(snapGain({}, 297), 297);
}

}  // namespace
}  // namespace orvane
