#pragma once
// An emulated receiver opened in-process, for tests of code that reads raw samples: the same sample
// source as the emulated librtlsdr (rtlsdr/sample_source.h), tuned, with an R820T's gain steps, and
// a pull of the plug after a number of reads.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "emu/rtlsdr/sample_source.h"
#include "receivers/sdrdev.h"

namespace orvane_emu {

// The 29 gain steps of an R820T, tenths of a dB.
const std::vector<int>& r820tGains();

class EmuSdrDevice final : public orvane::sdrDevice {
 public:
  explicit EmuSdrDevice(SourceConfig cfg, uint64_t seed = 7);

  orvane::Error Close() override;
  std::vector<int> Gains() override { return gains; }
  ReadResult ReadSync(std::span<uint8_t> buf) override;
  orvane::Error ResetBuffer() override { return {}; }
  orvane::Error SetCenterFreq(int64_t hz) override;
  GainResult SetGain(int gain) override;
  orvane::Error SetSampleRate(uint32_t r) override;
  std::string TunerName() override { return "R820T"; }

  std::vector<int> gains = r820tGains();
  // Reads left before the receiver returns no samples (negative: never).
  std::atomic<long> readsLeft{-1};
  // Reads wait for the samples' real time at the set rate, as from a real receiver.
  bool realtime = false;
  // Bytes per ReadSync at most (a real receiver hands out USB transfers).
  size_t transfer = 65536;

  int64_t freq() const { return freq_; }
  int gain() const { return gain_; }
  long reads() const { return reads_; }
  bool closed() const { return closed_; }

 private:
  SampleSource src_;
  GainMap gainMap_;
  int64_t freq_ = 1090000000;
  uint32_t rate_ = 2400000;
  int gain_ = kReferenceGain;
  long reads_ = 0;
  uint64_t pairsRead_ = 0;
  std::chrono::steady_clock::time_point paceStart_{};
  bool closed_ = false;
};

}  // namespace orvane_emu
