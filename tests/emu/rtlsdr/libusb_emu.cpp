// Emulated libusb-1.0: the enumeration part of its public API, enough for a program to find the
// bus and port path of each receiver, and opening a device to claim its interface 0 or reset it.
// Devices come from the emulated sysfs tree on every call; claims and resets are carried out by
// the world runner (world_link.h), which binds a claimed interface to usbfs in sysfs and replugs
// a device that is reset.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/types.h>

#include "sysfs_usb.h"
#include "world_link.h"

namespace {

struct DeviceObj {
  orvane_emu::UsbDevice info;
  std::atomic<int> refs{1};
};

// An open device: its usbfs node open, as the real library keeps it, and its claim of interface 0.
struct HandleObj {
  void* dev = nullptr;  // a reference to the device object
  int nodeFd = -1;
  orvane_emu::InterfaceClaim claim;
};

struct ContextObj {
  int debugLevel = 0;
};

ContextObj gDefaultContext;
std::atomic<int> gDefaultUsers{0};

// Our own declarations of the public structures, laid out as the API documents them.
struct DeviceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};
static_assert(sizeof(DeviceDescriptor) == 18, "device descriptor is 18 bytes");

struct Version {
  uint16_t major, minor, micro, nano;
  const char* rc;
  const char* describe;
};
const Version kVersion{1, 0, 26, 11724, "", "https://libusb.info"};

struct ErrorText {
  int code;
  const char* name;
  const char* text;
};
const ErrorText kErrors[] = {
    {0, "LIBUSB_SUCCESS", "Success"},
    {-1, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {-2, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {-3, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {-4, "LIBUSB_ERROR_NO_DEVICE", "No such device (it may have been disconnected)"},
    {-5, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {-6, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {-7, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {-8, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {-9, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {-10, "LIBUSB_ERROR_INTERRUPTED", "System call interrupted (perhaps due to signal)"},
    {-11, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {-12, "LIBUSB_ERROR_NOT_SUPPORTED", "Operation not supported or unimplemented on this platform"},
    {-99, "LIBUSB_ERROR_OTHER", "Other error"},
};

constexpr int kErrIo = -1;
constexpr int kErrInvalidParam = -2;
constexpr int kErrAccess = -3;
constexpr int kErrNoDevice = -4;
constexpr int kErrNotFound = -5;
constexpr int kErrBusy = -6;
constexpr int kErrNoMem = -11;
constexpr int kErrOverflow = -8;

DeviceObj* asDev(void* p) { return static_cast<DeviceObj*>(p); }

}  // namespace

extern "C" {

int libusb_init(void** ctx) {
  if (ctx == nullptr) {
    gDefaultUsers.fetch_add(1);
    return 0;
  }
  auto* c = new (std::nothrow) ContextObj;
  if (c == nullptr) return kErrNoMem;
  *ctx = c;
  return 0;
}

void libusb_exit(void* ctx) {
  if (ctx == nullptr) {
    gDefaultUsers.fetch_sub(1);
    return;
  }
  delete static_cast<ContextObj*>(ctx);
}

void libusb_set_debug(void* ctx, int level) {
  (ctx == nullptr ? &gDefaultContext : static_cast<ContextObj*>(ctx))->debugLevel = level;
}

int libusb_set_option(void* /*ctx*/, int /*option*/, ...) { return 0; }

ssize_t libusb_get_device_list(void* /*ctx*/, void*** list) {
  if (list == nullptr) return kErrInvalidParam;
  try {
    auto devices = orvane_emu::listUsbDevices();
    auto** out = new void*[devices.size() + 1];
    for (size_t i = 0; i < devices.size(); ++i) {
      auto* d = new DeviceObj;
      d->info = std::move(devices[i]);
      out[i] = d;
    }
    out[devices.size()] = nullptr;
    *list = out;
    return static_cast<ssize_t>(devices.size());
  } catch (...) {
    return kErrNoMem;
  }
}

void libusb_unref_device(void* dev) {
  if (dev != nullptr && asDev(dev)->refs.fetch_sub(1) == 1) delete asDev(dev);
}

void* libusb_ref_device(void* dev) {
  if (dev != nullptr) asDev(dev)->refs.fetch_add(1);
  return dev;
}

void libusb_free_device_list(void** list, int unrefDevices) {
  if (list == nullptr) return;
  if (unrefDevices != 0) {
    for (void** p = list; *p != nullptr; ++p) libusb_unref_device(*p);
  }
  delete[] list;
}

int libusb_get_device_descriptor(void* dev, DeviceDescriptor* desc) {
  if (dev == nullptr || desc == nullptr) return kErrInvalidParam;
  const auto& i = asDev(dev)->info;
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = 18;
  desc->bDescriptorType = 1;
  desc->bcdUSB = i.bcdUSB;
  desc->bDeviceClass = i.deviceClass;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = i.vendor;
  desc->idProduct = i.product;
  desc->bcdDevice = i.bcdDevice;
  desc->iManufacturer = i.manufacturer.empty() ? 0 : 1;
  desc->iProduct = i.productName.empty() ? 0 : 2;
  desc->iSerialNumber = i.serial ? 3 : 0;
  desc->bNumConfigurations = 1;
  return 0;
}

uint8_t libusb_get_bus_number(void* dev) {
  return dev == nullptr ? 0 : static_cast<uint8_t>(asDev(dev)->info.bus);
}

uint8_t libusb_get_device_address(void* dev) {
  return dev == nullptr ? 0 : static_cast<uint8_t>(asDev(dev)->info.devnum);
}

uint8_t libusb_get_port_number(void* dev) {
  if (dev == nullptr || asDev(dev)->info.ports.empty()) return 0;
  return asDev(dev)->info.ports.back();
}

int libusb_get_port_numbers(void* dev, uint8_t* portNumbers, int len) {
  if (dev == nullptr || portNumbers == nullptr || len <= 0) return kErrInvalidParam;
  const auto& ports = asDev(dev)->info.ports;
  if (ports.size() > static_cast<size_t>(len)) return kErrOverflow;
  std::memcpy(portNumbers, ports.data(), ports.size());
  return static_cast<int>(ports.size());
}

// Older name of the same call.
int libusb_get_port_path(void* /*ctx*/, void* dev, uint8_t* path, uint8_t len) {
  return libusb_get_port_numbers(dev, path, len);
}

void* libusb_get_parent(void* /*dev*/) { return nullptr; }

int libusb_get_device_speed(void* dev) {
  if (dev == nullptr) return 0;
  switch (asDev(dev)->info.speedMbps) {
    case 1: return 1;       // low
    case 12: return 2;      // full
    case 480: return 3;     // high
    case 5000: return 4;    // super
    case 10000: return 5;   // super plus
    default: return 0;
  }
}

const Version* libusb_get_version(void) { return &kVersion; }

int libusb_has_capability(uint32_t capability) {
  return capability == 0 ? 1 : 0;  // only LIBUSB_CAP_HAS_CAPABILITY
}

const char* libusb_error_name(int code) {
  for (const auto& e : kErrors) {
    if (e.code == code) return e.name;
  }
  return "**UNKNOWN**";
}

const char* libusb_strerror(int code) {
  for (const auto& e : kErrors) {
    if (e.code == code) return e.text;
  }
  return "Unknown error";
}

int libusb_setlocale(const char* /*locale*/) { return 0; }

int libusb_open(void* dev, HandleObj** handle) {
  if (dev == nullptr || handle == nullptr) return kErrInvalidParam;
  // Gone since the list was made, or back under another number: this device is no more.
  const auto now = orvane_emu::readUsbDevice(asDev(dev)->info.name);
  if (!now || now->devnum != asDev(dev)->info.devnum) return kErrNoDevice;
  const int fd = ::open(orvane_emu::usbfsNode(*now).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? kErrAccess : errno == ENOENT ? kErrNoDevice : kErrIo;
  auto* h = new (std::nothrow) HandleObj;
  if (h == nullptr) {
    ::close(fd);
    return kErrNoMem;
  }
  h->dev = libusb_ref_device(dev);
  h->nodeFd = fd;
  *handle = h;
  return 0;
}

void libusb_close(HandleObj* handle) {
  if (handle == nullptr) return;
  handle->claim.release();
  ::close(handle->nodeFd);
  libusb_unref_device(handle->dev);
  delete handle;
}

void* libusb_get_device(HandleObj* handle) { return handle == nullptr ? nullptr : handle->dev; }

int libusb_claim_interface(HandleObj* handle, int interface) {
  if (handle == nullptr) return kErrInvalidParam;
  if (interface != 0) return kErrNotFound;  // a receiver's vendor interface is the only one
  if (handle->claim.held()) return 0;
  switch (handle->claim.claim(asDev(handle->dev)->info.name)) {
    case orvane_emu::InterfaceClaim::Result::Claimed:
    case orvane_emu::InterfaceClaim::Result::NoWorld:
      return 0;
    case orvane_emu::InterfaceClaim::Result::Busy:
      return kErrBusy;
    case orvane_emu::InterfaceClaim::Result::NoDevice:
      return kErrNoDevice;
    case orvane_emu::InterfaceClaim::Result::Failed:
      break;
  }
  return kErrIo;
}

int libusb_release_interface(HandleObj* handle, int interface) {
  if (handle == nullptr) return kErrInvalidParam;
  if (interface != 0 || !handle->claim.held()) return kErrNotFound;
  handle->claim.release();
  return 0;
}

// Whether a kernel driver (other than usbfs, which stands for a program's claim) has the interface.
int libusb_kernel_driver_active(HandleObj* handle, int interface) {
  if (handle == nullptr) return kErrInvalidParam;
  if (interface != 0) return kErrNotFound;
  const std::string link = orvane_emu::sysfsRoot() + "/bus/usb/devices/" + asDev(handle->dev)->info.name + "/" +
                           asDev(handle->dev)->info.name + ":1.0/driver";
  char target[256];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  const char* slash = std::strrchr(target, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : target, "usbfs") == 0 ? 0 : 1;
}

// A reset makes the device enumerate again; the world plays it as a replug, so the device comes
// back under a new number and this handle is stale, which libusb reports as "not found" (the
// caller must look the device up again).
int libusb_reset_device(HandleObj* handle) {
  if (handle == nullptr) return kErrInvalidParam;
  handle->claim.release();
  std::string error;
  if (!orvane_emu::resetDevice(asDev(handle->dev)->info.name, error)) {
    return error == "error no device" ? kErrNotFound : kErrIo;
  }
  return kErrNotFound;
}

}  // extern "C"
