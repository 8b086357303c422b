/*
 * Loads librtlsdr at run time, binds its functions, and lists RTL2832U devices through a
 * separately loaded libusb. initRtlsdr runs loadLibrary once under gLoadOnce, which stores the
 * library handle and two enumeration pointers in gLibrary. rtlsdrSymbol and loadRtlProcs both call
 * initRtlsdr first and then look names up on that handle; loadRtlProcs also keeps its table, or
 * its error, in a function-local static. LibusbSession opens its own libusb handle, context and
 * device list in the constructor and releases all three in the destructor, and donglePorts reduces
 * its receivers to port strings.
 */
#include "receivers/rtlsdr_lib.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "util/log.h"

namespace orvane {
namespace {

constexpr const char* kRtlLibrary = "librtlsdr.so.0";
constexpr const char* kUsbLibrary = "libusb-1.0.so.0";

// RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here rather than
// at a later call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
void* openLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

std::string inFolder(const std::string& folder, const char* name) {
  return (std::filesystem::path(folder) / name).string();
}

template <class F>
bool bindSymbol(void* lib, const char* name, F& fn) {
  void* sym = dlsym(lib, name);
  // On failure fn keeps its old value, so a pointer that defaults to nullptr stays nullptr.
  if (sym == nullptr) return false;
  fn = reinterpret_cast<F>(sym);
  return true;
}

struct RtlLibrary {
  void* handle = nullptr;
  RtlEnumeration fns;
};

std::once_flag gLoadOnce;
RtlLibrary gLibrary;  // set once under gLoadOnce, read-only afterwards

void loadLibrary(const std::string& folder) {
  void* lib = nullptr;
  if (!folder.empty()) {
    // The library finds its own libusb by soname; one already loaded from the decoders folder is
    // the one it gets, as the decoders themselves would.
    if (void* usb = openLibrary(inFolder(folder, kUsbLibrary)); usb != nullptr) {
      (void)usb;  // kept for the life of the process
    }
    // The folder copy is tried before the bare name, so it takes precedence over the system's
    // copy.
    lib = openLibrary(inFolder(folder, kRtlLibrary));
  }
  // Also reached when folder is empty or the folder copy did not load; the bare soname goes
  // through the dynamic loader's search path.
  if (lib == nullptr) lib = openLibrary(kRtlLibrary);
  if (lib == nullptr) {
    logf("dongles: {} not loadable (looked in {} and the library search path)", kRtlLibrary, folder);
    return;
  }
  RtlEnumeration fns;
  // Both bindings must succeed. Otherwise the handle is closed and gLibrary.handle stays nullptr,
  // and because call_once does not run again, the failure lasts for the life of the process.
  if (!bindSymbol(lib, "rtlsdr_get_device_count", fns.getDeviceCount) ||
      !bindSymbol(lib, "rtlsdr_get_device_usb_strings", fns.getDeviceUsbStrings)) {
    logf("dongles: librtlsdr missing expected procs");
    dlclose(lib);
    return;
  }
  gLibrary.handle = lib;
  gLibrary.fns = fns;
}

// libusb-1.0, only the calls the port listing makes.
struct UsbProcs {
  int (*init)(void** ctx) = nullptr;
  ssize_t (*getDeviceList)(void* ctx, void*** list) = nullptr;
  int (*getDeviceDescriptor)(void* dev, uint8_t* desc) = nullptr;
  uint8_t (*getBusNumber)(void* dev) = nullptr;
  int (*getPortNumbers)(void* dev, uint8_t* ports, int len) = nullptr;
  void (*freeDeviceList)(void** list, int unref) = nullptr;
  void (*exit)(void* ctx) = nullptr;
};

bool bindUsb(void* lib, UsbProcs& u) {
  return bindSymbol(lib, "libusb_init", u.init) && bindSymbol(lib, "libusb_get_device_list", u.getDeviceList) &&
         bindSymbol(lib, "libusb_get_device_descriptor", u.getDeviceDescriptor) &&
         bindSymbol(lib, "libusb_get_bus_number", u.getBusNumber) &&
         bindSymbol(lib, "libusb_get_port_numbers", u.getPortNumbers) &&
         bindSymbol(lib, "libusb_free_device_list", u.freeDeviceList) && bindSymbol(lib, "libusb_exit", u.exit);
}

}  // namespace

const RtlEnumeration* initRtlsdr(const std::string& folder) {
  // Only the first caller's folder is used; call_once makes every caller wait until loadLibrary
  // has finished before gLibrary is read.
  std::call_once(gLoadOnce, loadLibrary, folder);
  return gLibrary.handle != nullptr ? &gLibrary.fns : nullptr;
}

void* rtlsdrSymbol(const std::string& folder, const char* name) {
  if (initRtlsdr(folder) == nullptr) return nullptr;
  return dlsym(gLibrary.handle, name);
}

Result<rtlProcs> loadRtlProcs(const std::string& folder) {
  // Thread-safe static initialisation runs the lambda once, with the first call's folder; later
  // calls return that result even when they pass a different folder.
  static const Result<rtlProcs> table = [&folder]() -> Result<rtlProcs> {
    if (initRtlsdr(folder) == nullptr) return Error::make("librtlsdr not loaded");
    void* lib = gLibrary.handle;
    rtlProcs p;
    struct Entry {
      const char* name;
      bool bound;
    };
    const Entry entries[] = {
        {"rtlsdr_open", bindSymbol(lib, "rtlsdr_open", p.open)},
        {"rtlsdr_close", bindSymbol(lib, "rtlsdr_close", p.close)},
        {"rtlsdr_set_sample_rate", bindSymbol(lib, "rtlsdr_set_sample_rate", p.setSampleRate)},
        {"rtlsdr_set_center_freq", bindSymbol(lib, "rtlsdr_set_center_freq", p.setCenterFreq)},
        {"rtlsdr_set_tuner_gain_mode", bindSymbol(lib, "rtlsdr_set_tuner_gain_mode", p.setGainMode)},
        {"rtlsdr_set_tuner_gain", bindSymbol(lib, "rtlsdr_set_tuner_gain", p.setGain)},
        {"rtlsdr_get_tuner_gain", bindSymbol(lib, "rtlsdr_get_tuner_gain", p.getGain)},
        {"rtlsdr_get_tuner_gains", bindSymbol(lib, "rtlsdr_get_tuner_gains", p.getGains)},
        {"rtlsdr_reset_buffer", bindSymbol(lib, "rtlsdr_reset_buffer", p.resetBuffer)},
        {"rtlsdr_read_sync", bindSymbol(lib, "rtlsdr_read_sync", p.readSync)},
        {"rtlsdr_get_tuner_type", bindSymbol(lib, "rtlsdr_get_tuner_type", p.getTuner)},
    };
    // Every entry is bound before this check, so the error names the first missing function in
    // table order.
    for (const Entry& e : entries) {
      if (!e.bound) return errorf("librtlsdr: {} missing", e.name);
    }
    return p;
  }();
  return table;
}

std::optional<std::vector<std::string>> donglePorts(const std::string& folder) {
  LibusbSession usb(folder);
  // An empty optional covers every constructor failure: no library, a missing function, a failed
  // init or list, or a device that could not be described.
  if (!usb.receivers()) return std::nullopt;
  std::vector<std::string> ports;
  for (const auto& r : *usb.receivers()) ports.push_back(r.port);
  return ports;
}

LibusbSession::LibusbSession(const std::string& folder) {
  if (!folder.empty()) lib_ = openLibrary(inFolder(folder, kUsbLibrary));
  if (lib_ == nullptr) lib_ = openLibrary(kUsbLibrary);
  if (lib_ == nullptr) return;
  UsbProcs u;
  // When binding or init fails, exit_ stays nullptr, so the destructor does not call libusb_exit
  // on a context that was never made.
  if (!bindUsb(lib_, u) || u.init(&ctx_) != 0) return;
  // These are set before the list is taken, so the destructor can free the list even after an
  // early return further down.
  freeDeviceList_ = u.freeDeviceList;
  exit_ = u.exit;
  const ssize_t count = u.getDeviceList(ctx_, &list_);
  if (count < 0) {
    list_ = nullptr;  // an error code: no list was made
    return;
  }
  // A count above 10000 leaves receivers_ empty; the list is still freed in the destructor.
  if (count > 10000) return;
  std::vector<Receiver> found;
  for (ssize_t i = 0; i < count; ++i) {
    uint8_t desc[18] = {};
    // This return leaves receivers_ unset, so one device that cannot be described fails the whole
    // listing.
    if (u.getDeviceDescriptor(list_[i], desc) != 0) return;
    // Bytes 8–11 of the device descriptor hold idVendor and idProduct, little-endian: bytes 0xDA,
    // 0x0B give 0x0BDA.
    const unsigned vendor = desc[8] | (desc[9] << 8);
    const unsigned product = desc[10] | (desc[11] << 8);
    if (vendor != 0x0BDA || (product != 0x2832 && product != 0x2838)) continue;
    const unsigned bus = u.getBusNumber(list_[i]) & 0xFFu;
    uint8_t ports[8] = {};
    const int n = u.getPortNumbers(list_[i], ports, 8);
    // A negative n is a libusb error. For bus 1 and ports {4, 2}, the loop below builds "1-4.2".
    if (n < 1 || n > 8) return;
    std::string path = std::to_string(bus) + "-";
    for (int k = 0; k < n; ++k) {
      if (k) path += '.';
      path += std::to_string(ports[k]);
    }
    found.push_back({list_[i], std::move(path), product});
  }
  receivers_ = std::move(found);
}

LibusbSession::~LibusbSession() {
  // The list is freed on every path, not only on success, so no listing leaks devices.
  if (list_ != nullptr) freeDeviceList_(list_, 1);
  if (exit_ != nullptr) exit_(ctx_);
  // dlclose comes last, because freeDeviceList_ and exit_ point into this library.
  if (lib_ != nullptr) dlclose(lib_);
}

// A returned pointer is only usable while this session keeps lib_ loaded.
void* LibusbSession::symbol(const char* name) const { return lib_ == nullptr ? nullptr : dlsym(lib_, name); }

}  // namespace orvane
