#pragma once
// The measurements of an antenna check, taken with the receiver opened directly: the spectrum sweep
// around 1090 MHz, the gain ladder, the chunk statistics the live meter shares, and a small Mode S
// demodulator that counts the messages it can decode. Levels are dB relative to the full scale of
// the 8-bit samples (dBFS). Samples are interleaved unsigned bytes I, Q at 2.4 MS/s.

#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "receivers/sdrdev.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

typedef struct fftwf_plan_s* fftwf_plan;

namespace orvane {

inline constexpr uint32_t kAcSampleRate = 2400000;

// Level of one sample byte, (v - 127.4) / 128.
float sampleLevel(uint8_t v);
// Power and magnitude of a pair, indexed by I * 256 + Q. Built once.
const float* pairPowerTable();
const float* pairMagTable();

// 10*log10(power), or -200 at or below 1e-20.
double toDB(double power);
double round1(double x);
double round2(double x);
// The value at index round(q * (n - 1)) of a sorted copy; NaN for an empty list.
double acPercentile(std::vector<double> values, double q);
// A number, or null when absent (the result files' optional figures).
OrderedJson numberOrNull(const std::optional<double>& v);

// Fills the whole buffer by repeated reads. Checks ctx before each read; a read of no bytes fails
// with "receiver returned no samples".
Error readChunk(const Context& ctx, sdrDevice& dev, std::span<uint8_t> buf);

// A forward complex FFT of a power-of-two size with a periodic Hann window. The plan is made once.
class fftPlan {
 public:
  explicit fftPlan(int n);
  ~fftPlan();
  fftPlan(const fftPlan&) = delete;
  fftPlan& operator=(const fftPlan&) = delete;

  int size() const { return n_; }
  const std::vector<float>& window() const { return win_; }
  double windowPowerGain() const { return winPG_; }
  // In place: x[k] = sum_j x[j] * e^(-2 pi i jk / n).
  void transform(std::complex<float>* x);

 private:
  int n_;
  std::vector<float> win_;
  double winPG_ = 0;
  std::complex<float>* buf_ = nullptr;  // FFTW-aligned work buffer the plan was made on
  fftwf_plan plan_ = nullptr;
};

// Windowed power spectra of 512-pair blocks, summed and peak-held per display bin (bin n/2 is the
// centre frequency).
class spectrumAccum {
 public:
  explicit spectrumAccum(int n = 512);
  void add(std::span<const uint8_t> chunk);
  void reset();
  int blocks() const { return blocks_; }
  // Mean power and peak over the bins whose offset lies in [loHz, hiHz), leaving out the bins within
  // `exclude` of the centre. Nothing when no block was added or no bin is in range.
  struct Group {
    double avg = 0;
    double peak = 0;
  };
  std::optional<Group> group(int exclude, double sampleRate, double loHz, double hiHz) const;
  // Power sum of a display bin (for tests).
  double binSum(int i) const { return sum_[static_cast<size_t>(i)]; }

 private:
  fftPlan plan_;
  std::vector<std::complex<float>> work_;
  std::vector<double> sum_;
  std::vector<double> peak_;
  int blocks_ = 0;
};

// (clipped pairs, pairs examined, noise power): the median of the mean pair power of 1024-pair blocks.
struct BlockNoise {
  int64_t clipped = 0;
  int64_t pairs = 0;
  double noise = 0;
};
BlockNoise blockNoise(std::span<const uint8_t> chunk);

// Counts the Mode S messages it can decode, with parity checks, across chunks of one stream.
class modesCounter {
 public:
  modesCounter();

  void feed(std::span<const uint8_t> chunk);
  // Tries a message at sample i: the samples to skip after a decoded one, else 0.
  int tryAt(int i);
  // Checks the parity of 7 or 14 bytes and counts the message when it fits.
  bool accept(const uint8_t* msg, int len);

  // Zeroes the counts (not the remembered addresses).
  void resetCounts();
  // Forgets addresses last confirmed more than `seconds` of sample time ago.
  void forgetOlderThan(double seconds);
  // Drops the samples carried over from the last chunk.
  void clearSamples() { carry_ = 0; }

  int64_t Msgs = 0, DF17 = 0, DF11 = 0, Other = 0, Strong = 0;
  double sumSig = 0;
  double MaxSig = 0;
  double noiseMag = 0;
  double clock() const { return clock_; }

 private:
  float at(double base, double us) const;

  std::vector<float> mag_;
  size_t carry_ = 0;  // samples at the front of mag_ kept from the previous chunk
  std::unordered_map<uint32_t, double> known_;
  double clock_ = 0;
  uint8_t bytes_[14] = {};
};

// The Mode S parity (CRC-24, polynomial 0xFFF409) over the bytes.
uint32_t modesParity(const uint8_t* data, size_t len);

struct iqStats {
  double noiseSum = 0;
  int64_t chunks = 0;
  int64_t clipped = 0;
  int64_t samples = 0;
  modesCounter ctr;

  void add(std::span<const uint8_t> chunk);
  // Mean chunk noise power in dB, 1 decimal; -200 with no chunks.
  double noiseDB() const;
  // Clipped pairs as a percentage, 2 decimals; 0 with no pairs.
  double clipPct() const;
};

struct bandMark {
  std::string name;
  double lo = 0, hi = 0;
};
const std::vector<bandMark>& bandMarks();

struct sweepResult {
  double StartMHz = 960, StopMHz = 1216, StepMHz = 2, BinMHz = 0.5;
  double GainDB = 0;
  int SampleRate = static_cast<int>(kAcSampleRate);
  int FFTSize = 512;
  std::vector<double> FreqMHz, AvgDB, PeakDB;
  double FloorDB = 0;
  double Seconds = 0;
};
OrderedJson toJson(const sweepResult& s);
std::optional<sweepResult> sweepFromJson(const Json& j);

struct ladderStep {
  double GainDB = 0;
  double Seconds = 0;
  double NoiseDBFS = 0;
  double ClipPct = 0;
  int64_t Msgs = 0;
  double MsgsPerS = 0;
  int64_t DF17 = 0, DF11 = 0, Other = 0;
  std::optional<double> StrongPct, MeanSigDB, MaxSigDB;
};
OrderedJson toJson(const ladderStep& s);
std::optional<ladderStep> ladderStepFromJson(const Json& j);

// Progress is the fraction done.
using SweepProgress = std::function<void(double)>;
// Step index and the fraction of that step done.
using LadderProgress = std::function<void(int, double)>;

struct SweepOutcome {
  std::optional<sweepResult> sweep;  // none when the gain could not be set
  Error err;
};
SweepOutcome runSweep(const Context& ctx, sdrDevice& dev, int gainTenths, const SweepProgress& progress,
                      Clock& clock = systemClock());

struct LadderOutcome {
  std::vector<ladderStep> steps;
  Error err;
};
LadderOutcome runLadder(const Context& ctx, sdrDevice& dev, const std::vector<int>& gains,
                        const LadderProgress& progress, double secondsPerStep = 5);

// The gain the tuner offers nearest to `tenths` (the earlier on a tie); `tenths` with no gains.
int snapGain(const std::vector<int>& gains, int tenths);

}  // namespace orvane
