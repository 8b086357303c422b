/*
 * Presents an open librtlsdr device through the sdrDevice interface. openRtlsdrDevice takes the
 * process-wide function table from loadRtlProcs, opens the device by index, and gives a copy of
 * the table and the handle to rtlDevice. Each method calls one table entry and turns a nonzero
 * return code into an Error through failed. Close uses mu and closed, so the destructor's own
 * Close after an explicit one does nothing.
 */
#include "receivers/sdrdev.h"

#include <algorithm>
#include <limits>

#include "receivers/dongles.h"

namespace orvane {
namespace {

Error failed(const char* function, int rc) {
  // Zero means success and yields an empty Error; -1 from close gives "rtlsdr_close failed rc=-1".
  if (rc == 0) return {};
  return errorf("{} failed rc={}", function, rc);
}

}  // namespace

OpenSdrDeviceFn openSdrDevice = openRtlsdrDevice;

Result<std::unique_ptr<sdrDevice>> openRtlsdrDevice(const std::string& folder, int index) {
  auto procs = loadRtlProcs(folder);
  if (!procs) return procs.error();
  void* dev = nullptr;
  const int rc = procs->open(&dev, static_cast<uint32_t>(index));
  // A zero rc with a null handle is also treated as a failure.
  if (rc != 0 || dev == nullptr) return errorf("rtlsdr_open({}) failed rc={}", index, rc);
  return std::unique_ptr<sdrDevice>(std::make_unique<rtlDevice>(*procs, dev));
}

rtlDevice::~rtlDevice() { (void)Close(); }

Error rtlDevice::Close() {
  std::lock_guard lock(mu);
  if (closed) return {};
  closed = true;
  return failed("rtlsdr_close", p.close(dev));
}

std::vector<int> rtlDevice::Gains() {
  // With a null buffer the call only reports the count; a count outside 1..256 is treated as no
  // gains.
  const int count = p.getGains(dev, nullptr);
  if (count < 1 || count > 256) return {};
  std::vector<int> gains(static_cast<size_t>(count));
  const int written = p.getGains(dev, gains.data());
  if (written <= 0) return {};
  // Trims the vector to what the second call wrote; it never grows past the first count.
  gains.resize(std::min(static_cast<size_t>(written), gains.size()));
  return gains;
}

sdrDevice::ReadResult rtlDevice::ReadSync(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  // The library counts in int; a larger buffer is filled up to what it can express.
  const int len = static_cast<int>(std::min<size_t>(buf.size(), std::numeric_limits<int>::max()));
  int nRead = 0;
  const int rc = p.readSync(dev, buf.data(), len, &nRead);
  // A negative nRead counts as 0 and never exceeds the buffer, and the bytes read are returned
  // together with any error.
  const size_t n = nRead < 0 ? 0 : std::min(static_cast<size_t>(nRead), buf.size());
  return {n, failed("rtlsdr_read_sync", rc)};
}

Error rtlDevice::ResetBuffer() { return failed("rtlsdr_reset_buffer", p.resetBuffer(dev)); }

Error rtlDevice::SetCenterFreq(int64_t hz) {
  // The library takes 32 bits; a frequency that does not fit would silently tune elsewhere.
  if (hz < 0 || hz > std::numeric_limits<uint32_t>::max()) {
    return errorf("rtlsdr_set_center_freq: {} Hz is out of range", hz);
  }
  return failed("rtlsdr_set_center_freq", p.setCenterFreq(dev, static_cast<uint32_t>(hz)));
}

sdrDevice::GainResult rtlDevice::SetGain(int gain) {
  // Manual mode (1) must be set before the gain takes effect; on any failure the reported gain is
  // 0.
  if (Error err = failed("rtlsdr_set_tuner_gain_mode", p.setGainMode(dev, 1))) return {0, err};
  if (Error err = failed("rtlsdr_set_tuner_gain", p.setGain(dev, gain))) return {0, err};
  // Reads back the gain the tuner applied, which can differ from the one requested.
  return {p.getGain(dev), {}};
}

Error rtlDevice::SetSampleRate(uint32_t rate) { return failed("rtlsdr_set_sample_rate", p.setSampleRate(dev, rate)); }

std::string rtlDevice::TunerName() { return tunerName(p.getTuner(dev)); }

}  // namespace orvane
