#pragma once
// The I/Q stream of one emulated receiver: unsigned 8-bit I/Q pairs from a file or a generator,
// noise outside the source's frequency ranges, and the tuner gain applied around mid-scale.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane_emu {

// A transmitter heard wherever the receiver is tuned within half the sample rate of it: a steady
// carrier, or pulse pairs (DME replies and interrogations, SSR interrogations) repeating at
// `rateHz`. Levels are dBFS at the reference gain, before the gain is applied.
struct Emitter {
  enum class Kind { Carrier, Pulsed };
  Kind kind = Kind::Carrier;
  double freqHz = 0;
  double dbfs = -20;
  double rateHz = 1000;     // pulse pairs per second
  double pulseUs = 3.5;     // width of each pulse
  double spacingUs = 12.0;  // from the start of the first pulse to the start of the second
};

struct SourceConfig {
  enum class Kind { File, Noise, Tone };
  Kind kind = Kind::Noise;
  std::string file;           // absolute path for Kind::File
  bool realtime = true;       // paced at the set sample rate; else as fast as read
  bool loop = true;           // a file starts again at its end; else noise follows it
  bool gainScaling = true;    // scale by the set gain (reference 49.6 dB = unscaled)
  std::vector<std::pair<uint32_t, uint32_t>> frequencies;  // empty = plays at every frequency
  double noiseSigma = 3.0;    // noise level in sample steps at the reference gain
  double toneOffsetHz = 250000.0;
  double toneAmplitude = 50.0;
  std::vector<Emitter> emitters;  // added to whatever the source plays
  // In-memory samples in place of `file` (for in-process tests).
  std::shared_ptr<const std::vector<uint8_t>> samples;
};

// Reference gain at which samples pass unscaled, in tenths of a dB.
constexpr int kReferenceGain = 496;

// A gain as the sample path applies it: the 256-entry map of a sample byte (scaled around 127.5,
// clipped at the converter's limits) and the linear factor for signals added before the converter.
struct GainMap {
  std::array<uint8_t, 256> table{};
  double factor = 1.0;
  uint8_t operator[](size_t v) const { return table[v]; }
};
GainMap gainTable(int gainTenthDb);

class SampleSource {
 public:
  SampleSource(SourceConfig cfg, uint64_t seed);

  // Error text when the configured file could not be read (the source then plays noise).
  const std::string& loadError() const { return loadError_; }
  const SourceConfig& config() const { return cfg_; }

  // Next n bytes of the stream as tuned to centerFreq at sampleRate; testMode gives the 8-bit
  // counter of the chip's test mode instead of samples.
  void fill(uint8_t* out, size_t n, uint32_t centerFreq, uint32_t sampleRate, bool testMode,
            const GainMap& gain);

 private:
  bool inBand(uint32_t freq) const;
  // The emitters' sum at the current sample, in sample steps, for this byte (I or Q).
  double emitterValue(uint32_t centerFreq, double rate) const;
  uint8_t noiseByte();

  SourceConfig cfg_;
  std::string loadError_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  std::vector<uint8_t> noise_;
  size_t noisePos_ = 0;
  size_t noiseLeft_ = 0;
  uint64_t rng_;
  uint64_t sampleIndex_ = 0;  // I/Q pairs produced, for the tone's phase
  bool odd_ = false;          // next byte is Q
  uint8_t counter_ = 0;
};

}  // namespace orvane_emu
