/*
 * Produces the byte stream of one emulated receiver. The constructor loads file or in-memory
 * samples once, falling back to noise and setting loadError_ when there are none, and builds a
 * 65536-byte Gaussian noise table. Each fill call picks bytes from the file, the tone or noise,
 * adds any emitters, then applies the gain. The file position, the pair index sampleIndex_ and the
 * I/Q parity odd_ persist between calls, so consecutive fills continue one stream without
 * restarting phase.
 */
#include "sample_source.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

namespace orvane_emu {
namespace {

uint8_t clipByte(double v) {
  // Rounds to nearest, then clamps to the converter range: 300.2 gives 255, -4 gives 0.
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

constexpr size_t kNoiseTable = 1 << 16;

}  // namespace

GainMap gainTable(int gainTenthDb) {
  GainMap g;
  // Amplitude factor from tenths of a dB over the 496 reference: 696 gives 10^(200/200) = 10, i.e.
  // +20 dB.
  g.factor = std::pow(10.0, (gainTenthDb - kReferenceGain) / 200.0);
  // Scales each byte about mid-scale: with factor 10, byte 137 gives 127.5 + 9.5*10 = 222.5,
  // rounded away from zero to 223.
  for (int i = 0; i < 256; ++i) g.table[static_cast<size_t>(i)] = clipByte(127.5 + (i - 127.5) * g.factor);
  return g;
}

// Setting the low bit keeps the xorshift state nonzero; an all-zero state would stay zero forever.
SampleSource::SampleSource(SourceConfig cfg, uint64_t seed) : cfg_(std::move(cfg)), rng_(seed | 1) {
  if (cfg_.kind == SourceConfig::Kind::File && cfg_.samples) {
    data_ = *cfg_.samples;
    if (data_.empty()) {
      loadError_ = "no samples given";
      cfg_.kind = SourceConfig::Kind::Noise;
    }
  } else if (cfg_.kind == SourceConfig::Kind::File) {
    // One read of the whole file: sample files run to megabytes, and a byte-wise copy takes
    // minutes in unoptimised builds.
    std::ifstream in(cfg_.file, std::ios::binary | std::ios::ate);
    if (in) {
      const std::streamoff size = in.tellg();
      in.seekg(0);
      if (size > 0) {
        data_.resize(static_cast<size_t>(size));
        in.read(reinterpret_cast<char*>(data_.data()), size);
        // A short read empties the buffer so the check below reports it and switches to noise.
        if (in.gcount() != size) data_.clear();
      }
    }
    if (!in || data_.empty()) {
      loadError_ = "cannot read sample file " + cfg_.file;
      cfg_.kind = SourceConfig::Kind::Noise;
    }
  }
  // A table of Gaussian noise bytes, read from random places, is far cheaper per sample than
  // drawing every sample while streaming millions of bytes a second.
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, cfg_.noiseSigma);
  noise_.resize(kNoiseTable);
  // Seeded with the same seed, so equal seeds give identical tables and streams.
  for (auto& b : noise_) b = clipByte(127.5 + normal(gen));
}

bool SampleSource::inBand(uint32_t freq) const {
  if (cfg_.frequencies.empty()) return true;
  return std::any_of(cfg_.frequencies.begin(), cfg_.frequencies.end(),
                     [freq](const auto& r) { return freq >= r.first && freq <= r.second; });
}

double SampleSource::emitterValue(uint32_t centerFreq, double rate) const {
  double sum = 0;
  const double t = static_cast<double>(sampleIndex_) / rate;  // seconds of stream
  for (const Emitter& e : cfg_.emitters) {
    const double offset = e.freqHz - static_cast<double>(centerFreq);
    // Only emitters within half the sample rate are heard: at 2.048 MHz, an offset of 1.1 MHz is
    // skipped.
    if (std::abs(offset) >= rate / 2) continue;
    // Peak amplitude in sample steps: -20 dBFS gives 127.5 * 0.1 = 12.75.
    double env = 127.5 * std::pow(10.0, e.dbfs / 20.0);
    if (e.kind == Emitter::Kind::Pulsed) {
      const double period = e.rateHz > 0 ? 1.0 / e.rateHz : 1.0;
      const double us = std::fmod(t, period) * 1e6;
      // With the defaults, the carrier is on for 0-3.5 us and 12-15.5 us of each 1000 us period.
      const bool on = us < e.pulseUs || (us >= e.spacingUs && us < e.spacingUs + e.pulseUs);
      if (!on) continue;
    }
    const double phase = 2.0 * M_PI * offset * t;
    sum += env * (odd_ ? std::sin(phase) : std::cos(phase));
  }
  return sum;
}

uint8_t SampleSource::noiseByte() {
  if (noiseLeft_ == 0) {
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    // Picks a new random start in the table every 4096 bytes; the run then reads consecutive bytes
    // and wraps at the end.
    noisePos_ = static_cast<size_t>((rng_ * 2685821657736338717ULL) >> 16) % kNoiseTable;
    noiseLeft_ = 4096;
  }
  --noiseLeft_;
  uint8_t b = noise_[noisePos_];
  noisePos_ = (noisePos_ + 1) % kNoiseTable;
  return b;
}

void SampleSource::fill(uint8_t* out, size_t n, uint32_t centerFreq, uint32_t sampleRate,
                        bool testMode, const GainMap& gain) {
  if (testMode) {
    // The uint8_t counter wraps from 255 to 0 and continues across calls.
    for (size_t i = 0; i < n; ++i) out[i] = counter_++;
    return;
  }
  const bool band = inBand(centerFreq);
  // A zero sample rate falls back to 2048000 so the phase and emitter arithmetic never divide by
  // zero.
  const double rate = sampleRate > 0 ? sampleRate : 2048000.0;
  const double step = 2.0 * M_PI * cfg_.toneOffsetHz / rate;
  for (size_t i = 0; i < n; ++i) {
    uint8_t v;
    switch (cfg_.kind) {
      case SourceConfig::Kind::File:
        // The air does not wait for the tuner: the file moves on even while noise is heard.
        if (pos_ >= data_.size() && cfg_.loop) pos_ = 0;
        if (pos_ < data_.size()) {
          v = band ? data_[pos_] : noiseByte();
          ++pos_;
        } else {
          v = noiseByte();
        }
        break;
      case SourceConfig::Kind::Tone: {
        const double phase = step * static_cast<double>(sampleIndex_);
        const double wave = odd_ ? std::sin(phase) : std::cos(phase);
        const double noise = static_cast<double>(noiseByte()) - 127.5;
        v = band ? clipByte(127.5 + cfg_.toneAmplitude * wave + noise) : noiseByte();
        break;
      }
      case SourceConfig::Kind::Noise:
      default:
        v = noiseByte();
        break;
    }
    if (!cfg_.emitters.empty()) {
      // Transmitters add up with the rest before the gain; the converter clips after it.
      const double x = static_cast<double>(v) - 127.5 + emitterValue(centerFreq, rate);
      // With emitters present, the linear factor is used instead of the table, so the emitters are
      // scaled too before the single clip.
      out[i] = clipByte(127.5 + x * (cfg_.gainScaling ? gain.factor : 1.0));
    } else {
      out[i] = cfg_.gainScaling ? gain[v] : v;
    }
    // Advances the pair index after Q, then flips the parity.
    if (odd_) ++sampleIndex_;
    odd_ = !odd_;
  }
}

}  // namespace orvane_emu
