#pragma once
// The rtl-sdr library, loaded at run time so that the agent starts (and reports) without it, and so
// that the copy shipped with the decoders wins over the system's. libusb-1.0 is loaded afresh for
// every port listing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace orvane {

// The library's two enumeration functions, bound when the library loads.
struct RtlEnumeration {
  uint32_t (*getDeviceCount)() = nullptr;                                            // rtlsdr_get_device_count
  int (*getDeviceUsbStrings)(uint32_t index, char* manufacturer, char* product, char* serial) = nullptr;
};

// The bound device functions; the device handle is the library's opaque pointer.
struct rtlProcs {
  int (*open)(void** dev, uint32_t index) = nullptr;              // rtlsdr_open
  int (*close)(void* dev) = nullptr;                              // rtlsdr_close
  int (*setSampleRate)(void* dev, uint32_t rate) = nullptr;       // rtlsdr_set_sample_rate
  int (*setCenterFreq)(void* dev, uint32_t hz) = nullptr;         // rtlsdr_set_center_freq
  int (*setGainMode)(void* dev, int manual) = nullptr;            // rtlsdr_set_tuner_gain_mode
  int (*setGain)(void* dev, int gain) = nullptr;                  // rtlsdr_set_tuner_gain
  int (*getGain)(void* dev) = nullptr;                            // rtlsdr_get_tuner_gain
  int (*getGains)(void* dev, int* gains) = nullptr;               // rtlsdr_get_tuner_gains
  int (*resetBuffer)(void* dev) = nullptr;                        // rtlsdr_reset_buffer
  int (*readSync)(void* dev, void* buf, int len, int* nRead) = nullptr;  // rtlsdr_read_sync
  int (*getTuner)(void* dev) = nullptr;                           // rtlsdr_get_tuner_type
};

// Loads the library once per process: "librtlsdr.so.0" in `folder` (the decoders folder, may be
// empty) first, then by bare name through the system's search. The first caller's folder wins and
// a failure is final. Returns the enumeration functions, or nullptr when the library is unusable.
const RtlEnumeration* initRtlsdr(const std::string& folder);

// A function of the loaded library by its name (for the few callers outside the device table, such
// as the EEPROM tools); nullptr when the library is not loaded or lacks it.
void* rtlsdrSymbol(const std::string& folder, const char* name);

// Binds the whole device table once per process. Errors: "librtlsdr not loaded",
// "librtlsdr: <function> missing". Later callers get the same table or the same error.
Result<rtlProcs> loadRtlProcs(const std::string& folder);

// The USB port path ("<bus>-<port>[.<port>...]", e.g. "1-4.2") of every RTL2832U device (vendor
// 0x0BDA, product 0x2832 or 0x2838) in the library's index order; nothing when libusb cannot be
// loaded or any device on the bus cannot be described.
std::optional<std::vector<std::string>> donglePorts(const std::string& folder);

// libusb-1.0 for one job: loaded from `folder` (the decoders folder, may be empty) first, else by
// bare name through the system's search, with a context and the device list taken at once; all of
// it is freed and unloaded again when the object goes.
class LibusbSession {
 public:
  explicit LibusbSession(const std::string& folder);
  ~LibusbSession();
  LibusbSession(const LibusbSession&) = delete;
  LibusbSession& operator=(const LibusbSession&) = delete;

  struct Receiver {
    void* device;      // libusb's device, valid while the session lives
    std::string port;  // its USB port path
    unsigned product = 0;  // its USB product id (0x2838 or 0x2832)
  };
  // The RTL2832U devices of the list with their port paths, in list order (the rtl-sdr library's
  // index order); nothing when libusb is not there or any device cannot be described.
  const std::optional<std::vector<Receiver>>& receivers() const { return receivers_; }

  // A function of the loaded libusb by name; nullptr when it is not loaded or lacks it.
  void* symbol(const char* name) const;

 private:
  void* lib_ = nullptr;
  void* ctx_ = nullptr;
  void** list_ = nullptr;
  void (*freeDeviceList_)(void** list, int unref) = nullptr;
  void (*exit_)(void* ctx) = nullptr;
  std::optional<std::vector<Receiver>> receivers_;
};

}  // namespace orvane
