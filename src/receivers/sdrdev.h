#pragma once
// A receiver opened as a sample source, for the code that reads raw samples itself (the antenna
// check). The decoders open receivers on their own. Whoever holds an open device must hold the
// receiver's lease from the USB gate for the whole time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "receivers/rtlsdr_lib.h"
#include "util/error.h"

namespace orvane {

// Gains are in tenths of a dB throughout, as the library counts them.
class sdrDevice {
 public:
  virtual ~sdrDevice() = default;

  struct ReadResult {
    size_t n = 0;  // bytes read (also on error)
    Error err;
  };
  struct GainResult {
    int gain = 0;  // the gain really applied; 0 on error
    Error err;
  };

  // Idempotent: only the first call closes; later ones do nothing and return no error.
  virtual Error Close() = 0;
  // The tuner's gain steps; empty when the library reports none or an implausible count.
  virtual std::vector<int> Gains() = 0;
  virtual ReadResult ReadSync(std::span<uint8_t> buf) = 0;
  virtual Error ResetBuffer() = 0;
  virtual Error SetCenterFreq(int64_t hz) = 0;
  // Manual gain mode, then the gain; returns the gain the tuner really took.
  virtual GainResult SetGain(int gain) = 0;
  virtual Error SetSampleRate(uint32_t rate) = 0;
  virtual std::string TunerName() = 0;
};

// The implementation over the rtl-sdr library.
class rtlDevice final : public sdrDevice {
 public:
  rtlDevice(const rtlProcs& procs, void* handle) : p(procs), dev(handle) {}
  ~rtlDevice() override;  // closes if the owner did not
  rtlDevice(const rtlDevice&) = delete;
  rtlDevice& operator=(const rtlDevice&) = delete;

  Error Close() override;
  std::vector<int> Gains() override;
  ReadResult ReadSync(std::span<uint8_t> buf) override;
  Error ResetBuffer() override;
  Error SetCenterFreq(int64_t hz) override;
  GainResult SetGain(int gain) override;
  Error SetSampleRate(uint32_t rate) override;
  std::string TunerName() override;

 private:
  const rtlProcs p;
  void* const dev;
  std::mutex mu;
  bool closed = false;
};

using OpenSdrDeviceFn = std::function<Result<std::unique_ptr<sdrDevice>>(const std::string& folder, int index)>;

// Opens receiver `index` of the library. Errors: the table's binding error as it is, or
// "rtlsdr_open(<index>) failed rc=<code>".
Result<std::unique_ptr<sdrDevice>> openRtlsdrDevice(const std::string& folder, int index);

// The opener callers use; tests put a fake device behind it. Defaults to openRtlsdrDevice.
extern OpenSdrDeviceFn openSdrDevice;

}  // namespace orvane
