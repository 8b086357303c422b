/*
 * Implements the antenna-check measurements on raw interleaved I/Q bytes from a directly opened
 * receiver. Lookup tables built on first use turn byte pairs into level, power and magnitude, and
 * both the FFT spectrum and the Mode S counter read from them. runSweep tunes across the band,
 * feeds each chunk to a spectrumAccum and keeps four half-megahertz groups per tuning. runLadder
 * stays at 1090 MHz and steps through the gains. At each gain an iqStats takes the block noise,
 * the clipping and a modesCounter's message counts. Any read or tuning error ends the run, and the
 * results gathered up to that point are still returned.
 */
#include "antenna/antenna_dsp.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace orvane {

namespace {

// Tables shared by every caller. Power and magnitude are indexed by I * 256 + Q. For example, I =
// 3 and Q = 5 gives 773, so one lookup replaces two level conversions and a square root per pair.
struct SampleTables {
  std::array<float, 256> level{};
  std::vector<float> power = std::vector<float>(65536);
  std::vector<float> mag = std::vector<float>(65536);
  SampleTables() {
    // The byte 0 maps to about -0.995, 255 to about 0.997 and 127 to -0.003, so a mid-scale byte
    // reads as near zero.
    for (int v = 0; v < 256; ++v) level[static_cast<size_t>(v)] = (static_cast<float>(v) - 127.4f) / 128.0f;
    for (int i = 0; i < 256; ++i) {
      for (int q = 0; q < 256; ++q) {
        const float li = level[static_cast<size_t>(i)];
        const float lq = level[static_cast<size_t>(q)];
        const float p = li * li + lq * lq;
        power[static_cast<size_t>(i * 256 + q)] = p;
        mag[static_cast<size_t>(i * 256 + q)] = std::sqrt(p);
      }
    }
  }
};

// A function-local static, built once on first call and built safely under concurrent first use.
const SampleTables& tables() {
  static const SampleTables t;
  return t;
}

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& fftwPlannerMutex() {
  static std::mutex mu;
  return mu;
}

inline size_t pairIndex(const uint8_t* p) { return static_cast<size_t>(p[0]) * 256u + p[1]; }

// Byte-at-a-time table for the 24-bit parity. Each entry is the remainder of one byte placed in
// the top 8 of 24 bits, shifted through 8 rounds.
const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 16;
      for (int b = 0; b < 8; ++b) c = (c & 0x800000u) ? ((c << 1) ^ 0xFFF409u) : (c << 1);
      t[i] = c & 0xFFFFFFu;
    }
    return t;
  }();
  return table;
}

constexpr double kSamplesPerUs = 2.4;
constexpr double kStrongPower = 0.501187;  // -3 dBFS
constexpr double kAddressMemoryS = 60;
constexpr size_t kSweepChunk = 65536;
constexpr size_t kSettleBytes = 32768;
constexpr size_t kLadderChunk = 262144;

}  // namespace

float sampleLevel(uint8_t v) { return tables().level[v]; }
const float* pairPowerTable() { return tables().power.data(); }
const float* pairMagTable() { return tables().mag.data(); }

double toDB(double power) { return power <= 1e-20 ? -200.0 : 10.0 * std::log10(power); }
double round1(double x) { return std::round(x * 10.0) / 10.0; }
double round2(double x) { return std::round(x * 100.0) / 100.0; }

double acPercentile(std::vector<double> values, double q) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  auto idx = static_cast<long>(std::round(q * static_cast<double>(values.size() - 1)));
  idx = std::clamp<long>(idx, 0, static_cast<long>(values.size()) - 1);
  return values[static_cast<size_t>(idx)];
}

OrderedJson numberOrNull(const std::optional<double>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

int snapGain(const std::vector<int>& gains, int tenths) {
  if (gains.empty()) return tenths;
  int best = gains.front();
  for (int g : gains) {
    if (std::abs(g - tenths) < std::abs(best - tenths)) best = g;
  }
  return best;
}

Error readChunk(const Context& ctx, sdrDevice& dev, std::span<uint8_t> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    if (Error e = ctx.err()) return e;
    auto r = dev.ReadSync(buf.subspan(off));
    if (r.err) return r.err;
    if (r.n == 0) return errorf("receiver returned no samples");
    // The min keeps off from within the buffer even if a read reports more bytes than were asked
    // for.
    off += std::min(r.n, buf.size() - off);
  }
  return {};
}

// ---- FFT ----

fftPlan::fftPlan(int n) : n_(n) {
  // Rejects sizes that are not a power of two. For example, 512 & 511 is 0 and passes, while 500
  // fails.
  if (n < 2 || (n & (n - 1)) != 0) throw std::invalid_argument("fft size must be a power of two");
  win_.resize(static_cast<size_t>(n));
  double sum = 0;
  for (int j = 0; j < n; ++j) {
    win_[static_cast<size_t>(j)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / static_cast<double>(n)));
    sum += win_[static_cast<size_t>(j)];
  }
  // The square of the window sum. For n = 512 the periodic Hann window sums to 256, so this is
  // 65536. Dividing |X|^2 by it makes a tone centred on a bin read at its own power.
  winPG_ = sum * sum;
  // Plan creation and destruction share one process-wide lock, so several plans may be made from
  // different threads.
  std::lock_guard<std::mutex> lock(fftwPlannerMutex());
  buf_ = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(static_cast<size_t>(n)));
  auto* fb = reinterpret_cast<fftwf_complex*>(buf_);
  // FFTW_ESTIMATE builds the plan without timing trial transforms, so construction does not read
  // or overwrite buf_ while measuring.
  plan_ = fftwf_plan_dft_1d(n, fb, fb, FFTW_FORWARD, FFTW_ESTIMATE);
}

fftPlan::~fftPlan() {
  std::lock_guard<std::mutex> lock(fftwPlannerMutex());
  if (plan_) fftwf_destroy_plan(plan_);
  if (buf_) fftwf_free(buf_);
}

void fftPlan::transform(std::complex<float>* x) {
  // The plan is fixed to buf_, so input is copied in and the result copied back, and the caller's
  // array needs no FFTW alignment.
  std::copy(x, x + n_, buf_);
  fftwf_execute(plan_);
  std::copy(buf_, buf_ + n_, x);
}

// ---- spectrum ----

spectrumAccum::spectrumAccum(int n)
    : plan_(n), work_(static_cast<size_t>(n)), sum_(static_cast<size_t>(n)), peak_(static_cast<size_t>(n)) {}

void spectrumAccum::reset() {
  std::fill(sum_.begin(), sum_.end(), 0.0);
  std::fill(peak_.begin(), peak_.end(), 0.0);
  blocks_ = 0;
}

void spectrumAccum::add(std::span<const uint8_t> chunk) {
  const auto n = static_cast<size_t>(plan_.size());
  const auto& level = tables().level;
  const auto& win = plan_.window();
  const double pg = plan_.windowPowerGain();
  const size_t pairs = chunk.size() / 2;
  // Only whole blocks of n pairs are transformed, and trailing pairs are dropped. A 65536-byte
  // chunk is 32768 pairs, which is 64 blocks of 512.
  for (size_t start = 0; start + n <= pairs; start += n) {
    const uint8_t* p = chunk.data() + 2 * start;
    for (size_t i = 0; i < n; ++i) {
      work_[i] = std::complex<float>(level[p[2 * i]] * win[i], level[p[2 * i + 1]] * win[i]);
    }
    plan_.transform(work_.data());
    for (size_t i = 0; i < n; ++i) {
      const double pw = static_cast<double>(std::norm(work_[i])) / pg;
      // Swaps the halves so the lowest negative frequency lands in bin 0. DC (i = 0) goes to bin
      // n/2 and i = n/2 goes to bin 0.
      const size_t bin = (i + n / 2) % n;
      sum_[bin] += pw;
      if (pw > peak_[bin]) peak_[bin] = pw;
    }
    ++blocks_;
  }
}

std::optional<spectrumAccum::Group> spectrumAccum::group(int exclude, double sampleRate, double loHz,
                                                         double hiHz) const {
  if (blocks_ == 0) return std::nullopt;
  const int n = plan_.size();
  // Bin width in Hz. For 2.4 MS/s and 512 bins this is 4687.5 Hz, so offset 0.5 MHz is about 107
  // bins from the centre.
  const double width = sampleRate / n;
  double sum = 0;
  double peak = 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const int g = i - n / 2;
    // With exclude = 2 the five bins around the centre are left out of every group.
    if (-exclude <= g && g <= exclude) continue;
    const double off = g * width;
    if (off < loHz || off >= hiHz) continue;
    // The average is taken per bin over blocks, then over the bins in range. The peak is the
    // largest single-block value.
    sum += sum_[static_cast<size_t>(i)] / blocks_;
    peak = std::max(peak, peak_[static_cast<size_t>(i)]);
    ++count;
  }
  if (count == 0) return std::nullopt;
  return Group{sum / count, peak};
}

// ---- chunk statistics ----

BlockNoise blockNoise(std::span<const uint8_t> chunk) {
  constexpr size_t kBlockBytes = 2048;
  // A chunk shorter than one 1024-pair block yields all zeros.
  if (chunk.size() < kBlockBytes) return {};
  const float* power = tables().power.data();
  const size_t blocks = chunk.size() / kBlockBytes;
  // Up to 128 blocks on the stack covers every chunk the agent reads; larger chunks fall back to
  // a heap buffer.
  std::array<double, 128> local{};
  std::vector<double> heap;
  double* means = local.data();
  if (blocks > local.size()) {
    heap.resize(blocks);
    means = heap.data();
  }
  BlockNoise out;
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* p = chunk.data() + b * kBlockBytes;
    double sum = 0;
    for (size_t k = 0; k < kBlockBytes; k += 2) {
      sum += power[pairIndex(p + k)];
      if (p[k] == 0 || p[k] == 255 || p[k + 1] == 0 || p[k + 1] == 255) ++out.clipped;
    }
    means[b] = sum / 1024.0;
  }
  std::sort(means, means + blocks);
  // chunk.size() / 4096 is half the block count, so the sorted means give the median. For 65536
  // bytes there are 32 blocks and index 16. The min keeps the index in range.
  const size_t idx = std::min(chunk.size() / 4096, blocks - 1);
  out.noise = means[idx];
  out.pairs = static_cast<int64_t>(blocks * 1024);
  return out;
}

void iqStats::add(std::span<const uint8_t> chunk) {
  const BlockNoise bn = blockNoise(chunk);
  // Sets the noise magnitude before feeding, so the counter's detection threshold follows this
  // chunk's noise.
  ctr.noiseMag = std::sqrt(bn.noise);
  ctr.feed(chunk);
  noiseSum += bn.noise;
  ++chunks;
  clipped += bn.clipped;
  samples += bn.pairs;
}

double iqStats::noiseDB() const {
  if (chunks == 0) return -200;
  return round1(toDB(noiseSum / static_cast<double>(chunks)));
}

double iqStats::clipPct() const {
  if (samples == 0) return 0;
  return round2(static_cast<double>(clipped) * 100.0 / static_cast<double>(samples));
}

// ---- Mode S ----

uint32_t modesParity(const uint8_t* data, size_t len) {
  const auto& t = crcTable();
  uint32_t crc = 0;
  // Standard MSB-first table CRC kept to 24 bits. The top byte of the running value is combined
  // with the next data byte to pick the table entry.
  for (size_t i = 0; i < len; ++i) crc = ((crc << 8) ^ t[((crc >> 16) ^ data[i]) & 0xFFu]) & 0xFFFFFFu;
  return crc;
}

modesCounter::modesCounter() {
  // Room for one ladder chunk's pairs plus the carried tail, so feed rarely reallocates.
  mag_.reserve(kLadderChunk / 2 + 4096);
  known_.reserve(1024);
}

float modesCounter::at(double base, double us) const {
  // Linear interpolation between neighbouring samples at `us` microseconds past base. For example,
  // us = 1.25 lies 3 samples further on.
  const double x = base + kSamplesPerUs * us;
  const auto i0 = static_cast<size_t>(x);
  const auto f = static_cast<float>(x - static_cast<double>(i0));
  return mag_[i0] * (1.0f - f) + mag_[i0 + 1] * f;
}

void modesCounter::feed(std::span<const uint8_t> chunk) {
  const size_t pairs = chunk.size() / 2;
  mag_.resize(carry_ + pairs);
  const float* magT = tables().mag.data();
  for (size_t k = 0; k < pairs; ++k) mag_[carry_ + k] = magT[pairIndex(chunk.data() + 2 * k)];
  // Detection threshold of twice the noise magnitude. When no noise is known yet, a fixed 0.02 is
  // used.
  const float h = noiseMag > 0 ? static_cast<float>(2.0 * noiseMag) : 0.02f;
  const auto len = static_cast<long>(mag_.size());
  long i = 0;
  const float* m = mag_.data();
  // Stops 294 samples short of the end. The longest candidate reads up to about 292 samples past
  // i, so every read stays inside mag_.
  while (i < len - 294) {
    // A cheap check on four pulse positions before the full test in tryAt.
    if (m[i + 1] >= h && m[i + 12] >= h && std::max(m[i + 3], m[i + 4]) >= h &&
        std::max(m[i + 9], m[i + 10]) >= h) {
      const int skip = tryAt(static_cast<int>(i));
      // After a decoded message the whole message is skipped, so its own pulses are not tried
      // again as a new start.
      i += skip > 0 ? skip : 1;
    } else {
      ++i;
    }
  }
  // The sample-time clock used to age remembered addresses. A 262144-byte chunk advances it by
  // 131072 / 2.4e6 ≈ 0.055 s.
  clock_ += static_cast<double>(pairs) / kAcSampleRate;
  if (i < len) {
    // Samples from the stop point on are kept at the front, so a message crossing the chunk
    // boundary is tried once the next chunk arrives.
    std::copy(mag_.begin() + i, mag_.end(), mag_.begin());
    carry_ = static_cast<size_t>(len - i);
  } else {
    carry_ = 0;
  }
  mag_.resize(carry_);
}

int modesCounter::tryAt(int i) {
  static constexpr double kPulses[] = {0.25, 1.25, 3.75, 4.75};
  static constexpr double kQuiet[] = {2.25, 2.75, 5.75, 6.5, 7.25};
  // Five sub-sample phases, 0 to 0.8 samples in steps of 0.2. The first phase that decodes and
  // passes parity wins.
  for (int k = 0; k < 5; ++k) {
    const double b = i + 0.2 * k;
    float m = std::numeric_limits<float>::max();
    float s = 0;
    for (double p : kPulses) {
      const float v = at(b, p);
      m = std::min(m, v);
      s += v;
    }
    float q = 0;
    for (double p : kQuiet) q = std::max(q, at(b, p));
    const float z = std::max(at(b, 0.75), at(b, 4.25));
    // Rejected unless the weakest pulse is at least 1.6 times the loudest quiet point and above
    // both the 0.75 and 4.25 µs points. The mean pulse must also be at least 2.2 times the noise
    // magnitude.
    if (m < 1.6f * q || m <= z || 2.2 * noiseMag > s / 4.0) continue;

    int bits = 56;
    double energy = 0;
    std::fill(std::begin(bytes_), std::end(bytes_), uint8_t{0});
    for (int l = 0; l < bits; ++l) {
      const double t = 8.0 + l;
      // Bit l starts 8 µs after the preamble. Its value is 1 when the first half-microsecond is
      // stronger than the second.
      const float first = at(b, t + 0.15) + at(b, t + 0.35);
      const float second = at(b, t + 0.65) + at(b, t + 0.85);
      const float win = std::max(first, second);
      energy += (win / 2.0) * (win / 2.0);
      if (first > second) bytes_[l / 8] |= static_cast<uint8_t>(0x80u >> (l % 8));
      // The message length is fixed from the first bit of byte 0: set gives 112 bits, clear gives
      // 56.
      if (l == 4 && (bytes_[0] & 0x80u)) bits = 112;
    }
    if (!accept(bytes_, bits / 8)) continue;
    ++Msgs;
    // Mean power per bit, taken from the average magnitude of the stronger half, and compared with
    // kStrongPower.
    const double power = energy / bits;
    sumSig += power;
    MaxSig = std::max(MaxSig, power);
    if (power >= kStrongPower) ++Strong;
    // Skips preamble plus data. That is 2.4 * 64 = 153 samples for a short message and 2.4 * 120 =
    // 288 for a long one.
    return static_cast<int>(kSamplesPerUs * (bits + 8));
  }
  return 0;
}

bool modesCounter::accept(const uint8_t* msg, int len) {
  if (len != 7 && len != 14) return false;
  // The parity covers all but the last three bytes, which carry the transmitted parity.
  const uint32_t parity = modesParity(msg, static_cast<size_t>(len - 3));
  const uint32_t p = (static_cast<uint32_t>(msg[len - 3]) << 16) | (static_cast<uint32_t>(msg[len - 2]) << 8) |
                     msg[len - 1];
  const uint8_t b0 = msg[0];
  const uint32_t addr = (static_cast<uint32_t>(msg[1]) << 16) | (static_cast<uint32_t>(msg[2]) << 8) | msg[3];
  if (b0 >= 0x88 && b0 <= 0x97) {
    if (parity != p) return false;
    ++DF17;
    // A message that passes parity records its address with the current sample-clock time. Later
    // addressed replies are checked against these addresses.
    known_[addr] = clock_;
    return true;
  }
  if (b0 >= 0x58 && b0 <= 0x5F) {
    // Only the low seven bits of the parity may differ here. Any difference in the upper bits
    // rejects the message.
    if (((parity ^ p) & ~0x7Fu) != 0) return false;
    ++DF11;
    known_[addr] = clock_;
    return true;
  }
  const bool addressed = b0 <= 0x07 || (b0 >= 0x20 && b0 <= 0x2F) || (b0 >= 0x80 && b0 <= 0x87) ||
                         (b0 >= 0xA0 && b0 <= 0xAF);
  if (!addressed) return false;
  // For these messages, parity XOR the transmitted field must equal an address seen within the
  // last 60 s of sample time. Any other value is rejected.
  const auto it = known_.find(parity ^ p);
  if (it == known_.end() || clock_ - it->second >= kAddressMemoryS) return false;
  ++Other;
  return true;
}

void modesCounter::resetCounts() {
  Msgs = DF17 = DF11 = Other = Strong = 0;
  sumSig = 0;
  MaxSig = 0;
}

void modesCounter::forgetOlderThan(double seconds) {
  // Ages by the sample clock, not the wall clock, so paused reading does not expire addresses.
  std::erase_if(known_, [&](const auto& kv) { return clock_ - kv.second > seconds; });
}

// ---- sweep and ladder ----

const std::vector<bandMark>& bandMarks() {
  // Named frequency ranges in MHz, written into each sweep result as "marks". The list is built
  // once.
  static const std::vector<bandMark> marks = {
      {"DME ground replies", 962, 1024},   {"1030 SSR interrogations", 1029, 1031},
      {"DME air interrogations", 1025, 1150}, {"1090 ADS-B", 1089, 1091},
      {"DME ground replies", 1151, 1213},  {"978 UAT", 977, 979},
  };
  return marks;
}

OrderedJson toJson(const sweepResult& s) {
  OrderedJson marks = OrderedJson::array();
  for (const auto& m : bandMarks()) marks.push_back({{"name", m.name}, {"lo_mhz", m.lo}, {"hi_mhz", m.hi}});
  OrderedJson j;
  j["start_mhz"] = s.StartMHz;
  j["stop_mhz"] = s.StopMHz;
  j["step_mhz"] = s.StepMHz;
  j["bin_mhz"] = s.BinMHz;
  j["gain_db"] = s.GainDB;
  j["sample_rate"] = s.SampleRate;
  j["fft_size"] = s.FFTSize;
  j["freq_mhz"] = s.FreqMHz;
  j["avg_db"] = s.AvgDB;
  j["peak_db"] = s.PeakDB;
  j["floor_db"] = s.FloorDB;
  j["marks"] = marks;
  j["seconds"] = s.Seconds;
  return j;
}

namespace {
std::vector<double> numbers(const Json& j, const char* key) {
  std::vector<double> out;
  if (const Json* v = jsonField(j, key); v && v->is_array()) {
    for (const auto& x : *v) {
      if (auto d = jsonNumber(x)) out.push_back(*d);
    }
  }
  return out;
}
}  // namespace

std::optional<sweepResult> sweepFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  sweepResult s;
  s.BinMHz = getNumber(j, "bin_mhz").value_or(0);
  s.GainDB = getNumber(j, "gain_db").value_or(0);
  s.FreqMHz = numbers(j, "freq_mhz");
  s.AvgDB = numbers(j, "avg_db");
  s.PeakDB = numbers(j, "peak_db");
  // Arrays must be the same length. Missing scalar numbers read as 0 and the band limits keep
  // their defaults.
  if (s.AvgDB.size() != s.FreqMHz.size() || s.PeakDB.size() != s.FreqMHz.size()) return std::nullopt;
  s.FloorDB = getNumber(j, "floor_db").value_or(0);
  s.Seconds = getNumber(j, "seconds").value_or(0);
  return s;
}

OrderedJson toJson(const ladderStep& s) {
  OrderedJson j;
  j["gain_db"] = s.GainDB;
  j["seconds"] = s.Seconds;
  j["noise_dbfs"] = s.NoiseDBFS;
  j["clip_pct"] = s.ClipPct;
  j["msgs"] = s.Msgs;
  j["msgs_per_s"] = s.MsgsPerS;
  j["df17"] = s.DF17;
  j["df11"] = s.DF11;
  j["other"] = s.Other;
  j["strong_pct"] = numberOrNull(s.StrongPct);
  j["mean_signal_dbfs"] = numberOrNull(s.MeanSigDB);
  j["max_signal_dbfs"] = numberOrNull(s.MaxSigDB);
  return j;
}

std::optional<ladderStep> ladderStepFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ladderStep s;
  s.GainDB = getNumber(j, "gain_db").value_or(0);
  s.Seconds = getNumber(j, "seconds").value_or(0);
  // A missing noise value reads as the -200 floor. The optional signal figures stay empty when
  // absent.
  s.NoiseDBFS = getNumber(j, "noise_dbfs").value_or(-200);
  s.ClipPct = getNumber(j, "clip_pct").value_or(0);
  s.Msgs = getInt<int64_t>(j, "msgs").value_or(0);
  s.MsgsPerS = getNumber(j, "msgs_per_s").value_or(0);
  s.DF17 = getInt<int64_t>(j, "df17").value_or(0);
  s.DF11 = getInt<int64_t>(j, "df11").value_or(0);
  s.Other = getInt<int64_t>(j, "other").value_or(0);
  s.StrongPct = getNumber(j, "strong_pct");
  s.MeanSigDB = getNumber(j, "mean_signal_dbfs");
  s.MaxSigDB = getNumber(j, "max_signal_dbfs");
  return s;
}

SweepOutcome runSweep(const Context& ctx, sdrDevice& dev, int gainTenths, const SweepProgress& progress,
                      Clock& clock) {
  const MonoTime start = clock.monoNow();
  SweepOutcome out;
  auto g = dev.SetGain(gainTenths);
  if (g.err) {
    out.err = g.err;
    return out;
  }
  sweepResult s;
  // Reports the gain the device actually set, which can differ from the request.
  s.GainDB = g.gain / 10.0;
  s.FreqMHz.reserve(512);
  s.AvgDB.reserve(512);
  s.PeakDB.reserve(512);
  std::vector<uint8_t> buf(kSweepChunk);
  spectrumAccum acc(512);
  // Used on both success and error, so a failed sweep still returns the points gathered so far,
  // with floor and duration.
  auto finish = [&] {
    // The floor is the 20th-percentile average level. With 512 points that is the value at index
    // round(0.2 * 511) = 102.
    s.FloorDB = s.AvgDB.empty() ? 0 : round1(acPercentile(s.AvgDB, 0.2));
    s.Seconds = round1(std::chrono::duration<double>(clock.monoNow() - start).count());
    out.sweep = std::move(s);
  };
  // 128 tunings from 961 to 1215 MHz in 2 MHz steps. Each covers ±1 MHz, so together they span 960
  // to 1216 MHz.
  for (int i = 0; i < 128; ++i) {
    const int centre = 961 + 2 * i;
    if (Error e = dev.SetCenterFreq(static_cast<int64_t>(centre) * 1000000)) {
      out.err = e;
      finish();
      return out;
    }
    // At 1029 and 1031 MHz, 2 * 2.4e6 / 32768 gives 146 chunks of 32768 pairs, about 2 s of
    // samples. Other tunings read one chunk, about 14 ms.
    const int chunks = (centre == 1029 || centre == 1031) ? static_cast<int>(2.0 * kAcSampleRate / 32768) : 1;
    // The first 32768 bytes after retuning are read and thrown away before accumulating.
    Error err = readChunk(ctx, dev, std::span<uint8_t>(buf.data(), kSettleBytes));
    acc.reset();
    for (int c = 0; !err && c < chunks; ++c) {
      err = readChunk(ctx, dev, buf);
      if (!err) acc.add(buf);
    }
    if (err) {
      out.err = err;
      finish();
      return out;
    }
    for (int k = 0; k < 4; ++k) {
      // Four half-megahertz groups from -1 to +1 MHz. For centre 961 the points are 960.25,
      // 960.75, 961.25 and 961.75 MHz.
      const double lo = (-1.0 + 0.5 * k) * 1e6;
      const double hi = (-0.5 + 0.5 * k) * 1e6;
      if (auto grp = acc.group(2, kAcSampleRate, lo, hi)) {
        s.FreqMHz.push_back(centre - 0.75 + 0.5 * k);
        s.AvgDB.push_back(round1(toDB(grp->avg)));
        s.PeakDB.push_back(round1(toDB(grp->peak)));
      }
    }
    if (progress) progress((i + 1) / 128.0);
  }
  finish();
  return out;
}

LadderOutcome runLadder(const Context& ctx, sdrDevice& dev, const std::vector<int>& gains,
                        const LadderProgress& progress, double secondsPerStep) {
  LadderOutcome out;
  if (Error e = dev.SetCenterFreq(1090000000)) {
    out.err = e;
    return out;
  }
  std::vector<uint8_t> buf(kLadderChunk);
  // Chunks per step, rounded down. For 5 s this is 2.4e6 * 5 * 2 / 262144 ≈ 91.6, so 91 chunks,
  // about 4.97 s.
  const int chunks = static_cast<int>(kAcSampleRate * secondsPerStep * 2 / static_cast<double>(kLadderChunk));
  auto stats = std::make_unique<iqStats>();
  for (size_t gi = 0; gi < gains.size(); ++gi) {
    auto g = dev.SetGain(gains[gi]);
    if (g.err) {
      out.err = g.err;
      return out;
    }
    // Two chunks after each gain change are discarded, so the step's figures come only from
    // samples read after the switch.
    for (int d = 0; d < 2; ++d) {
      if (Error e = readChunk(ctx, dev, buf)) {
        out.err = e;
        return out;
      }
    }
    *stats = iqStats{};
    for (int c = 0; c < chunks; ++c) {
      if (Error e = readChunk(ctx, dev, buf)) {
        out.err = e;
        return out;
      }
      stats->add(buf);
      if (progress) progress(static_cast<int>(gi), static_cast<double>(c + 1) / chunks);
    }
    const auto& ctr = stats->ctr;
    ladderStep step;
    step.GainDB = g.gain / 10.0;
    const double secs = static_cast<double>(stats->samples) / kAcSampleRate;
    step.Seconds = round2(secs);
    step.NoiseDBFS = stats->noiseDB();
    step.ClipPct = stats->clipPct();
    step.Msgs = ctr.Msgs;
    step.DF17 = ctr.DF17;
    step.DF11 = ctr.DF11;
    step.Other = ctr.Other;
    step.MsgsPerS = secs > 0 ? round1(static_cast<double>(ctr.Msgs) / secs) : 0;
    // Signal figures need at least one message. Otherwise they stay empty and are written as null.
    if (ctr.Msgs > 0) {
      const auto msgs = static_cast<double>(ctr.Msgs);
      step.StrongPct = round1(static_cast<double>(ctr.Strong) * 100.0 / msgs);
      step.MeanSigDB = round1(toDB(ctr.sumSig / msgs));
      step.MaxSigDB = round1(toDB(ctr.MaxSig));
    }
    out.steps.push_back(step);
  }
  return out;
}

}  // namespace orvane
