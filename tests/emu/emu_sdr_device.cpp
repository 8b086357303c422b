/*
 * Emulates a receiver for in-process tests. ReadSync fills each buffer from a SampleSource at the
 * tuned frequency and rate, shaped by the gain map of the current gain step. It can stop
 * delivering samples after readsLeft reads and can pace reads to real time.
 */
#include "emu/emu_sdr_device.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace orvane_emu {

const std::vector<int>& r820tGains() {
  static const std::vector<int> g = {0,   9,   14,  27,  37,  77,  87,  125, 144, 157, 166, 197, 207, 229, 254,
                                     280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
  return g;
}

EmuSdrDevice::EmuSdrDevice(SourceConfig cfg, uint64_t seed)
    : src_(std::move(cfg), seed), gainMap_(gainTable(kReferenceGain)) {}

orvane::Error EmuSdrDevice::Close() {
  closed_ = true;
  return {};
}

orvane::sdrDevice::ReadResult EmuSdrDevice::ReadSync(std::span<uint8_t> buf) {
  ++reads_;
  // Zero bytes once readsLeft reaches 0; a negative count is never decremented.
  if (readsLeft == 0) return {0, {}};
  if (readsLeft > 0) --readsLeft;
  // Rounded down to whole I/Q byte pairs: a 1001-byte buffer gets 1000.
  const size_t n = std::min(buf.size(), transfer) & ~size_t{1};
  src_.fill(buf.data(), n, static_cast<uint32_t>(freq_), rate_, false, gainMap_);
  if (realtime) {
    if (pairsRead_ == 0) paceStart_ = std::chrono::steady_clock::now();
    pairsRead_ += n / 2;
    // Pacing runs from the first read: 65536 bytes are 32768 pairs, which at 2400000 per second is
    // 13653 µs.
    std::this_thread::sleep_until(paceStart_ + std::chrono::microseconds(pairsRead_ * 1000000 / rate_));
  }
  return {n, {}};
}

orvane::Error EmuSdrDevice::SetCenterFreq(int64_t hz) {
  freq_ = hz;
  return {};
}

orvane::sdrDevice::GainResult EmuSdrDevice::SetGain(int gain) {
  int g = gain;
  if (!gains.empty()) {
    // The nearest listed step wins, and on a tie the earlier one does: with gains {10, 20}, 15
    // gives 10.
    g = *std::min_element(gains.begin(), gains.end(),
                          [gain](int a, int b) { return std::abs(a - gain) < std::abs(b - gain); });
  }
  gain_ = g;
  gainMap_ = gainTable(g);
  return {g, {}};
}

orvane::Error EmuSdrDevice::SetSampleRate(uint32_t r) {
  rate_ = r;
  return {};
}

}  // namespace orvane_emu
