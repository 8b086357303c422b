// The emulated librtlsdr and libusb, loaded the way programs load them (dlopen of the built files),
// against a small USB tree and state folder made in a temporary folder.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emu/emu_dirs.h"

#ifndef ORVANE_EMU_LIB_DIR
#error "ORVANE_EMU_LIB_DIR must name the folder of the emulated libraries"
#endif

namespace orvane::emu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Our own declarations of the public API, as a program that loads the library by name would have.
struct RtlDev;
using AsyncCb = void (*)(unsigned char*, uint32_t, void*);

// Function pointers with the C signatures the tests call. Each is filled by dlsym from the loaded
// library, and RtlDev is only ever passed back into it.
struct RtlApi {
  void* handle = nullptr;
  uint32_t (*getDeviceCount)() = nullptr;
  const char* (*getDeviceName)(uint32_t) = nullptr;
  int (*getDeviceUsbStrings)(uint32_t, char*, char*, char*) = nullptr;
  int (*getIndexBySerial)(const char*) = nullptr;
  int (*open)(RtlDev**, uint32_t) = nullptr;
  int (*close)(RtlDev*) = nullptr;
  int (*getUsbStrings)(RtlDev*, char*, char*, char*) = nullptr;
  int (*writeEeprom)(RtlDev*, uint8_t*, uint8_t, uint16_t) = nullptr;
  int (*readEeprom)(RtlDev*, uint8_t*, uint8_t, uint16_t) = nullptr;
  int (*setCenterFreq)(RtlDev*, uint32_t) = nullptr;
  int (*getTunerType)(RtlDev*) = nullptr;
  int (*getTunerGains)(RtlDev*, int*) = nullptr;
  int (*setTunerGain)(RtlDev*, int) = nullptr;
  int (*getTunerGain)(RtlDev*) = nullptr;
  int (*setTunerGainMode)(RtlDev*, int) = nullptr;
  int (*setSampleRate)(RtlDev*, uint32_t) = nullptr;
  uint32_t (*getSampleRate)(RtlDev*) = nullptr;
  int (*setBiasTee)(RtlDev*, int) = nullptr;
  int (*resetBuffer)(RtlDev*) = nullptr;
  int (*readSync)(RtlDev*, void*, int, int*) = nullptr;
  int (*readAsync)(RtlDev*, AsyncCb, void*, uint32_t, uint32_t) = nullptr;
  int (*cancelAsync)(RtlDev*) = nullptr;
};

// Device and context handles are plain void pointers because the tests never look inside them.
struct UsbApi {
  void* handle = nullptr;
  int (*init)(void**) = nullptr;
  void (*exit)(void*) = nullptr;
  ssize_t (*getDeviceList)(void*, void***) = nullptr;
  void (*freeDeviceList)(void**, int) = nullptr;
  int (*getDeviceDescriptor)(void*, uint8_t*) = nullptr;
  uint8_t (*getBusNumber)(void*) = nullptr;
  uint8_t (*getDeviceAddress)(void*) = nullptr;
  int (*getPortNumbers)(void*, uint8_t*, int) = nullptr;
  const char* (*errorName)(int) = nullptr;
};

// dlsym's result is cast to the member's function-pointer type. A missing symbol fails the test,
// but the ASSERT only returns from bind, so the remaining names are still looked up.
template <typename F>
void bind(void* handle, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  ASSERT_NE(fn, nullptr) << name;
}

// The function-local static loads and binds once per test process, and later tests reuse it. A
// failed dlopen leaves handle null, and SetUp reports dlerror.
const RtlApi& rtl() {
  static RtlApi api = [] {
    RtlApi a;
    // RTLD_NOW resolves every symbol at load. RTLD_LOCAL keeps the emulated symbols out of the
    // global namespace, so only lookups through this handle reach them.
    a.handle = dlopen(ORVANE_EMU_LIB_DIR "/librtlsdr.so.0", RTLD_NOW | RTLD_LOCAL);
    if (a.handle == nullptr) return a;
    bind(a.handle, a.getDeviceCount, "rtlsdr_get_device_count");
    bind(a.handle, a.getDeviceName, "rtlsdr_get_device_name");
    bind(a.handle, a.getDeviceUsbStrings, "rtlsdr_get_device_usb_strings");
    bind(a.handle, a.getIndexBySerial, "rtlsdr_get_index_by_serial");
    bind(a.handle, a.open, "rtlsdr_open");
    bind(a.handle, a.close, "rtlsdr_close");
    bind(a.handle, a.getUsbStrings, "rtlsdr_get_usb_strings");
    bind(a.handle, a.writeEeprom, "rtlsdr_write_eeprom");
    bind(a.handle, a.readEeprom, "rtlsdr_read_eeprom");
    bind(a.handle, a.setCenterFreq, "rtlsdr_set_center_freq");
    bind(a.handle, a.getTunerType, "rtlsdr_get_tuner_type");
    bind(a.handle, a.getTunerGains, "rtlsdr_get_tuner_gains");
    bind(a.handle, a.setTunerGain, "rtlsdr_set_tuner_gain");
    bind(a.handle, a.getTunerGain, "rtlsdr_get_tuner_gain");
    bind(a.handle, a.setTunerGainMode, "rtlsdr_set_tuner_gain_mode");
    bind(a.handle, a.setSampleRate, "rtlsdr_set_sample_rate");
    bind(a.handle, a.getSampleRate, "rtlsdr_get_sample_rate");
    bind(a.handle, a.setBiasTee, "rtlsdr_set_bias_tee");
    bind(a.handle, a.resetBuffer, "rtlsdr_reset_buffer");
    bind(a.handle, a.readSync, "rtlsdr_read_sync");
    bind(a.handle, a.readAsync, "rtlsdr_read_async");
    bind(a.handle, a.cancelAsync, "rtlsdr_cancel_async");
    return a;
  }();
  return api;
}

const UsbApi& usb() {
  static UsbApi api = [] {
    UsbApi a;
    a.handle = dlopen(ORVANE_EMU_LIB_DIR "/libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (a.handle == nullptr) return a;
    bind(a.handle, a.init, "libusb_init");
    bind(a.handle, a.exit, "libusb_exit");
    bind(a.handle, a.getDeviceList, "libusb_get_device_list");
    bind(a.handle, a.freeDeviceList, "libusb_free_device_list");
    bind(a.handle, a.getDeviceDescriptor, "libusb_get_device_descriptor");
    bind(a.handle, a.getBusNumber, "libusb_get_bus_number");
    bind(a.handle, a.getDeviceAddress, "libusb_get_device_address");
    bind(a.handle, a.getPortNumbers, "libusb_get_port_numbers");
    bind(a.handle, a.errorName, "libusb_error_name");
    return a;
  }();
  return api;
}

// Runs fn with standard error sent to a file and returns what was written there.
std::string captureStderr(const std::function<void()>& fn) {
  TempDir dir("orvane-rtl-stderr");
  const fs::path file = dir / "stderr";
  // Flushing before the swap keeps earlier buffered output out of the file; flushing after fn
  // keeps fn's output out of the restored stream.
  std::fflush(stderr);
  // Descriptor 2 is saved so it can be put back after fn. It is process-wide, so output from other
  // threads during fn also lands in the file.
  int saved = dup(2);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  return readText(file);
}

// A sysfs tree and state folder for the libraries, selected through their environment overrides.
class RtlEmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both libraries must load before any test touches the tree; otherwise every test stops here.
    ASSERT_NE(rtl().handle, nullptr) << dlerror();
    ASSERT_NE(usb().handle, nullptr) << dlerror();
    fs::create_directories(sysDevices());
    fs::create_directories(state());
    // Each test points the libraries at its own temporary folder, so receivers and state never
    // leak between tests.
    setenv("ORVANE_EMU_SYSFS", (dir_.path() / "sys").c_str(), 1);
    setenv("ORVANE_EMU_STATE", state().c_str(), 1);
    // A root hub, a non-receiver and an interface folder: none of them is a receiver.
    addRaw("usb1", "1d6b", "0002", 1, 1);
    addRaw("usb2", "1d6b", "0002", 2, 1);
    addRaw("1-1", "046d", "c52b", 1, 2);
    // The libusb test counts four devices, so this folder, which has no attribute files, is not
    // listed as a device.
    fs::create_directories(sysDevices() / "1-1:1.0");
  }
  void TearDown() override {
    // Unsetting means nothing after this test reads the folders removed along with dir_.
    unsetenv("ORVANE_EMU_SYSFS");
    unsetenv("ORVANE_EMU_STATE");
  }

  fs::path sysDevices() const { return dir_.path() / "sys/bus/usb/devices"; }
  fs::path state() const { return dir_.path() / "run"; }
  fs::path devState(const std::string& name) const { return state() / "dev" / name; }

  // Writes the four attributes enumeration reads, each ending in a newline.
  void addRaw(const std::string& name, const std::string& vid, const std::string& pid, int bus,
              int devnum) {
    const fs::path d = sysDevices() / name;
    fs::create_directories(d);
    writeText(d / "idVendor", vid + "\n");
    writeText(d / "idProduct", pid + "\n");
    writeText(d / "busnum", std::to_string(bus) + "\n");
    writeText(d / "devnum", std::to_string(devnum) + "\n");
  }

  // A receiver; an empty serial leaves the serial file out (a device without one).
  void addDevice(const std::string& name, int devnum = 2, const std::string& serial = "",
                 const std::string& pid = "2838") {
    // The bus is the part of the name before the first '-': "2-1.2" gives bus 2, "1-3" gives bus
    // 1.
    const int bus = std::stoi(name.substr(0, name.find('-')));
    addRaw(name, "0bda", pid, bus, devnum);
    const fs::path d = sysDevices() / name;
    writeText(d / "manufacturer", "Realtek\n");
    writeText(d / "product", "RTL2838UHIDIR\n");
    if (!serial.empty()) writeText(d / "serial", serial + "\n");
    // Each receiver gets the lock file that open takes, and a 256-byte EEPROM image of 0xff; the
    // EEPROM test treats that size as the end.
    fs::create_directories(devState(name));
    writeText(devState(name) / "open.lock", "");
    writeText(devState(name) / "eeprom.bin", std::string(256, '\xff'));
  }

  void setScenario(const Json& devices) {
    // Each call replaces the whole scenario with an empty event list. Tests that loop reopen the
    // device after each write, so the new scenario applies.
    writeText(state() / "scenario.json", Json{{"devices", devices}, {"events", Json::array()}}.dump());
  }

  RtlDev* openOk(uint32_t index) {
    RtlDev* dev = nullptr;
    int rc = 0;
    // Open's stderr is captured only to keep it out of the log. EXPECT rather than ASSERT hands a
    // null handle back to the caller.
    captureStderr([&] { rc = rtl().open(&dev, index); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(dev, nullptr);
    return dev;
  }

  fs::path writeSamples(const std::vector<uint8_t>& bytes) {
    // Every call writes the same file, so a later call replaces earlier samples.
    const fs::path p = dir_ / "samples.iq";
    writeText(p, std::string(bytes.begin(), bytes.end()));
    return p;
  }

  TempDir dir_{"orvane-rtl-emu"};
};

std::vector<uint8_t> rampBytes(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 7 alone repeats every 256 bytes. Adding i / 256 makes later blocks differ: i = 256 gives
  // 1792 + 1 = 1793, masked to 1 rather than 0, so a read at a wrong offset shows.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xff);
  return v;
}

TEST_F(RtlEmuTest, EnumeratesReceiversByBusAndDeviceNumberOnEveryCall) {
  addDevice("2-1.2", 3, "C", "2832");
  addDevice("1-4", 4, "B");
  addDevice("1-3", 5);

  // Product ids 2838 and 2832 both count as receivers; the hubs, the mouse and the interface
  // folder do not.
  ASSERT_EQ(rtl().getDeviceCount(), 3u);
  char m[256], p[256], s[256];
  std::vector<std::string> serials;
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(rtl().getDeviceUsbStrings(i, m, p, s), 0);
    EXPECT_STREQ(m, "Realtek");
    EXPECT_STREQ(p, "RTL2838UHIDIR");
    serials.emplace_back(s);
  }
  // 1-4 (devnum 4) before 1-3 (devnum 5) before bus 2; a missing serial reads as empty.
  EXPECT_EQ(serials, (std::vector<std::string>{"B", "", "C"}));
  // Names follow the same order. Index 1 is 1-3 with the default 2838, and index 2 is 2-1.2 with
  // 2832. Index 3 is past the end: it gives an empty name, and the string query returns -2.
  EXPECT_STREQ(rtl().getDeviceName(1), "Generic RTL2832U OEM");
  EXPECT_STREQ(rtl().getDeviceName(2), "Generic RTL2832U");
  EXPECT_STREQ(rtl().getDeviceName(3), "");
  EXPECT_EQ(rtl().getDeviceUsbStrings(3, m, p, s), -2);

  // Unplug and plug are seen by the very next call; the replugged device has a higher number.
  fs::remove_all(sysDevices() / "1-4");
  EXPECT_EQ(rtl().getDeviceCount(), 2u);
  // Replugged with devnum 9, 1-4 now sorts after 1-3 (devnum 5), so serial B moves from index 0 to
  // 1.
  addDevice("1-4", 9, "B");
  EXPECT_EQ(rtl().getDeviceCount(), 3u);
  EXPECT_EQ(rtl().getIndexBySerial("B"), 1);
}

TEST_F(RtlEmuTest, IndexBySerialErrors) {
  // The three failures are distinct: a null serial gives -1, no receivers gives -2, and receivers
  // without a match give -3.
  EXPECT_EQ(rtl().getIndexBySerial(nullptr), -1);
  EXPECT_EQ(rtl().getIndexBySerial("X"), -2);  // no receivers at all
  addDevice("1-3", 2, "00000001");
  EXPECT_EQ(rtl().getIndexBySerial("X"), -3);
  EXPECT_EQ(rtl().getIndexBySerial("00000001"), 0);
}

TEST_F(RtlEmuTest, LibusbListsEveryDeviceWithBusAndPortPath) {
  addDevice("2-1.2", 4);
  void* ctx = nullptr;
  ASSERT_EQ(usb().init(&ctx), 0);
  void** list = nullptr;
  ssize_t n = usb().getDeviceList(ctx, &list);
  ASSERT_EQ(n, 4);  // two root hubs, the mouse, the receiver
  struct Seen {
    int bus, addr;
    std::vector<uint8_t> ports;
    uint16_t vid, pid;
  };
  std::vector<Seen> seen;
  // In the standard 18-byte USB device descriptor, bytes 8–9 and 10–11 hold the little-endian
  // vendor and product ids.
  for (ssize_t i = 0; i < n; ++i) {
    uint8_t desc[18] = {};
    ASSERT_EQ(usb().getDeviceDescriptor(list[i], desc), 0);
    uint8_t ports[8];
    int np = usb().getPortNumbers(list[i], ports, 8);
    ASSERT_GE(np, 0);
    seen.push_back({usb().getBusNumber(list[i]), usb().getDeviceAddress(list[i]),
                    std::vector<uint8_t>(ports, ports + np),
                    static_cast<uint16_t>(desc[8] | desc[9] << 8),
                    static_cast<uint16_t>(desc[10] | desc[11] << 8)});
  }
  // The list ends with a null pointer after its n entries.
  EXPECT_EQ(list[n], nullptr);
  const Seen& rx = seen.back();  // bus 2, address 4 sorts last
  EXPECT_EQ(rx.bus, 2);
  EXPECT_EQ(rx.addr, 4);
  // The port path comes from the folder name: 2-1.2 gives ports 1 then 2, and a root hub has none.
  EXPECT_EQ(rx.ports, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(rx.vid, 0x0bda);
  EXPECT_EQ(rx.pid, 0x2838);
  EXPECT_TRUE(seen.front().ports.empty());  // root hub of bus 1
  EXPECT_EQ(seen.front().vid, 0x1d6b);

  uint8_t one[1];
  // The receiver's two-port path does not fit a one-byte buffer, so the call fails rather than
  // truncating.
  EXPECT_EQ(usb().getPortNumbers(list[n - 1], one, 1), -8);  // LIBUSB_ERROR_OVERFLOW
  EXPECT_STREQ(usb().errorName(-6), "LIBUSB_ERROR_BUSY");
  usb().freeDeviceList(list, 1);
  usb().exit(ctx);
}

TEST_F(RtlEmuTest, OpenFailsLikeAClaimedDeviceWhileAnotherHolderHasIt) {
  addDevice("1-3", 2, "1");
  setScenario(Json::array({{{"name", "1-3"}, {"tuner", "R820T"}}}));

  // Another program holding the device (the busy holder takes the same lock).
  int holder = ::open((devState("1-3") / "open.lock").c_str(), O_RDWR);
  // An exclusive non-blocking flock stands in for another program. open takes the same lock, so it
  // fails with -6 and prints the claim error.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  RtlDev* dev = nullptr;
  int rc = 0;
  std::string err = captureStderr([&] { rc = rtl().open(&dev, 0); });
  EXPECT_EQ(rc, -6);
  EXPECT_NE(err.find("usb_claim_interface error -6"), std::string::npos) << err;
  ::close(holder);

  // Closing the holder's descriptor drops its lock, so open now succeeds and logs the tuner it
  // found.
  err = captureStderr([&] { rc = rtl().open(&dev, 0); });
  ASSERT_EQ(rc, 0);
  EXPECT_NE(err.find("Found Rafael Micro R820T tuner"), std::string::npos) << err;
  // While we have it, a second open fails the same way, and the holder cannot take it.
  RtlDev* second = nullptr;
  // A second open in this same process also fails with -6, so the lock is held per open handle.
  captureStderr([&] { EXPECT_EQ(rtl().open(&second, 0), -6); });
  int probe = ::open((devState("1-3") / "open.lock").c_str(), O_RDWR);
  // probe has its own open of the lock file, so its flock conflicts with the library's lock until
  // close releases it.
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(rtl().close(dev), 0);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);

  // With one receiver, index 1 does not exist; this gives -1, not the busy error.
  EXPECT_EQ(rtl().open(&dev, 1), -1);  // no such index
}

TEST_F(RtlEmuTest, EepromWritePersistsForAnotherProcess) {
  addDevice("1-3");
  RtlDev* dev = openOk(0);
  std::vector<uint8_t> image(128);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ 0x5a);
  // Writing 2 bytes at 254 ends exactly at 256 and succeeds. Writing at 255 would reach 257 and
  // fails with -2, as does reading 257 bytes; a null device gives -1.
  EXPECT_EQ(rtl().writeEeprom(dev, image.data(), 0, 128), 0);
  uint8_t two[2] = {0x12, 0x34};
  EXPECT_EQ(rtl().writeEeprom(dev, two, 254, 2), 0);
  EXPECT_EQ(rtl().writeEeprom(dev, two, 255, 2), -2);  // past the end of the 256 bytes
  uint8_t big[257];
  EXPECT_EQ(rtl().readEeprom(dev, big, 0, 257), -2);
  EXPECT_EQ(rtl().writeEeprom(nullptr, two, 0, 2), -1);
  EXPECT_EQ(rtl().close(dev), 0);

  // A forked child opens the device anew after this handle was closed, so the image must come back
  // through the state folder. Exit codes 2, 3 and 4 tell which step failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RtlDev* d = nullptr;
    uint8_t back[256];
    if (rtl().open(&d, 0) != 0 || rtl().readEeprom(d, back, 0, 256) != 0) _exit(2);
    rtl().close(d);
    for (size_t i = 0; i < 128; ++i) {
      if (back[i] != static_cast<uint8_t>(i ^ 0x5a)) _exit(3);
    }
    // Byte 128 was never written, so it must still hold the fixture's 0xff.
    if (back[128] != 0xff || back[254] != 0x12 || back[255] != 0x34) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Without the image file, open still succeeds, but reads report -3.
  fs::remove(devState("1-3") / "eeprom.bin");
  dev = openOk(0);
  uint8_t back[16];
  EXPECT_EQ(rtl().readEeprom(dev, back, 0, 16), -3);  // no EEPROM found
  rtl().close(dev);
}

TEST_F(RtlEmuTest, TunerTypeAndGainsFromTheScenario) {
  struct Case {
    std::string tuner;
    Json gains;
    int type;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"R820T", nullptr, 5, {0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297,
                             328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496}},
      {"E4000", nullptr, 1, {-10, 15, 40, 65, 90, 115, 140, 165, 190, 215, 240, 290, 340, 420}},
      {"FC0012", nullptr, 2, {-99, -40, 71, 179, 192}},
      {"R828D", Json::array({0, 100, 200}), 6, {0, 100, 200}},
      {"unknown", nullptr, 0, {0}},
  };
  addDevice("1-3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tuner);
    Json d = {{"name", "1-3"}, {"tuner", c.tuner}};
    // A scenario gains list replaces the tuner's built-in list, as R828D's {0, 100, 200} shows; an
    // unknown tuner reports type 0 and the single gain 0.
    if (!c.gains.is_null()) d["gains"] = c.gains;
    setScenario(Json::array({d}));
    RtlDev* dev = openOk(0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(rtl().getTunerType(dev), c.type);
    // With a null array the call only returns the count. The second call fills a vector of that
    // size and must return the same count.
    const int n = rtl().getTunerGains(dev, nullptr);
    std::vector<int> gains(static_cast<size_t>(std::max(n, 0)));
    EXPECT_EQ(rtl().getTunerGains(dev, gains.data()), n);
    EXPECT_EQ(gains, c.expected);
    rtl().close(dev);
  }
}

TEST_F(RtlEmuTest, SettingsAreRememberedAndPublished) {
  addDevice("1-3");
  RtlDev* dev = openOk(0);
  // 500000 is refused with -EINVAL; 2400000 is accepted and read back.
  EXPECT_EQ(rtl().setSampleRate(dev, 500000), -EINVAL);
  EXPECT_EQ(rtl().setSampleRate(dev, 2400000), 0);
  EXPECT_EQ(rtl().getSampleRate(dev), 2400000u);
  EXPECT_EQ(rtl().setCenterFreq(dev, 1090000000), 0);
  EXPECT_EQ(rtl().setTunerGainMode(dev, 1), 0);
  EXPECT_EQ(rtl().setTunerGain(dev, 372), 0);
  EXPECT_EQ(rtl().getTunerGain(dev), 372);
  EXPECT_EQ(rtl().setBiasTee(dev, 1), 0);
  // state.json reflects every setting made while the device is open, with open true; after close
  // it shows open false.
  Json st = Json::parse(readText(devState("1-3") / "state.json"));
  EXPECT_EQ(st["center_freq"], 1090000000);
  EXPECT_EQ(st["sample_rate"], 2400000);
  EXPECT_EQ(st["gain"], 372);
  EXPECT_EQ(st["gain_mode"], "manual");
  EXPECT_EQ(st["bias_tee"], true);
  EXPECT_EQ(st["open"], true);
  rtl().close(dev);
  EXPECT_EQ(Json::parse(readText(devState("1-3") / "state.json"))["open"], false);
}

TEST_F(RtlEmuTest, ReadSyncPlaysTheSampleFileAndLoops) {
  const auto bytes = rampBytes(10000);
  addDevice("1-3");
  setScenario(Json::array({{{"name", "1-3"},
                            {"samples",
                             {{"file", writeSamples(bytes).string()},
                              {"rate", "fast"},
                              {"loop", true},
                              {"gain_scaling", false}}}}}));
  RtlDev* dev = openOk(0);
  rtl().setSampleRate(dev, 2400000);
  rtl().resetBuffer(dev);
  // 25000 bytes are two and a half passes of the 10000-byte file. The second read continues at
  // file offset 2000, where the first stopped at 12000, so byte i must equal bytes[i % 10000]
  // through both wraps.
  std::vector<uint8_t> got(25000);
  int n = 0;
  ASSERT_EQ(rtl().readSync(dev, got.data(), 12000, &n), 0);
  ASSERT_EQ(n, 12000);
  ASSERT_EQ(rtl().readSync(dev, got.data() + 12000, 13000, &n), 0);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], bytes[i % bytes.size()]) << "at " << i;
  }
  rtl().close(dev);
}

TEST_F(RtlEmuTest, GainScalesAroundMidScaleAndClips) {
  // Bytes at the extremes and near the middle show both the scaling and the clipping.
  const std::vector<uint8_t> bytes = {0, 255, 100, 155, 127, 128, 60, 200};
  addDevice("1-3");
  setScenario(Json::array({{{"name", "1-3"},
                            {"gains", Json::array({0, 296, 496, 696})},
                            {"samples",
                             {{"file", writeSamples(bytes).string()},
                              {"rate", "fast"},
                              {"frequencies", Json::array({Json::array({1089000000, 1091000000})})}}}}}));
  struct Case {
    const char* what;
    int manual;  // -1: leave the gain mode alone (automatic)
    int gain;
    uint32_t freq;
    std::function<uint8_t(uint8_t)> expect;
  };
  // Scaling is linear about mid-scale 127.5, then rounded half away from zero and clamped. With
  // factor 0.1, 100 gives 124.75, rounded to 125. With factor 10, 100 gives −147.5, clamped to 0,
  // and 155 gives 402.5, clamped to 255.
  auto scaled = [](double factor) {
    return [factor](uint8_t v) {
      return static_cast<uint8_t>(std::clamp(std::lround(127.5 + (v - 127.5) * factor), 0L, 255L));
    };
  };
  // Gains are tenths of a dB, with 496 as the reference. 296 is 20 dB lower and 696 is 20 dB
  // higher, a tenfold change in amplitude each way; a request of 300 snaps to the listed 296.
  const std::vector<Case> cases = {
      {"automatic gain passes samples unscaled", -1, 0, 1090000000, scaled(1.0)},
      {"reference gain passes samples unscaled", 1, 496, 1090000000, scaled(1.0)},
      {"20 dB less divides by ten", 1, 296, 1090000000, scaled(0.1)},
      {"nearest supported step is used", 1, 300, 1090000000, scaled(0.1)},
      {"20 dB more multiplies by ten and clips", 1, 696, 1090000000, scaled(10.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case opens the device anew, and byte i is compared with file byte i, so every open
    // reads the file from its start.
    RtlDev* dev = openOk(0);
    // 1090000000 lies inside the scenario's 1089000000–1091000000 band, so the file's samples are
    // heard.
    rtl().setCenterFreq(dev, c.freq);
    if (c.manual >= 0) {
      rtl().setTunerGainMode(dev, c.manual);
      rtl().setTunerGain(dev, c.gain);
    }
    std::vector<uint8_t> got(bytes.size());
    int n = 0;
    ASSERT_EQ(rtl().readSync(dev, got.data(), static_cast<int>(got.size()), &n), 0);
    for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(got[i], c.expect(bytes[i])) << "byte " << i;
    rtl().close(dev);
  }

  // Tuned away from the source's band, only noise around mid-scale is heard.
  RtlDev* dev = openOk(0);
  // 1000000000 is outside that band, so only noise comes back, each byte within 40 of mid-scale.
  rtl().setCenterFreq(dev, 1000000000);
  std::vector<uint8_t> got(4096);
  int n = 0;
  ASSERT_EQ(rtl().readSync(dev, got.data(), 4096, &n), 0);
  for (uint8_t b : got) ASSERT_NEAR(b, 127.5, 40);
  rtl().close(dev);
}

TEST_F(RtlEmuTest, ReadSyncIsPacedAtTheSampleRateInRealTime) {
  addDevice("1-3");
  setScenario(Json::array({{{"name", "1-3"}, {"samples", {{"generator", "noise"}, {"rate", "realtime"}}}}}));
  RtlDev* dev = openOk(0);
  // At 1000000 samples per second and two bytes per sample, 200000 bytes are 100 ms. Two reads
  // must take at least 190 ms, allowing 10 ms of slack, and less than 3 s.
  ASSERT_EQ(rtl().setSampleRate(dev, 1000000), 0);
  rtl().resetBuffer(dev);
  std::vector<uint8_t> buf(200000);  // 100 ms of samples
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(rtl().readSync(dev, buf.data(), 200000, &n), 0);
  ASSERT_EQ(rtl().readSync(dev, buf.data(), 200000, &n), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
  rtl().close(dev);
}

// Shared by a test and its callback, which may run on another thread. calls and lastLen are atomic
// because the main thread polls them while reads run.
struct AsyncProbe {
  const RtlApi* api = nullptr;
  RtlDev* dev = nullptr;
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastLen{0};
  int cancelAfter = 0;  // 0: never from inside the callback
  // A copy of the first buffer delivered, taken only on the first call.
  std::vector<uint8_t> first;
};

void asyncCallback(unsigned char* buf, uint32_t len, void* ctx) {
  auto* p = static_cast<AsyncProbe*>(ctx);
  if (p->calls == 0) p->first.assign(buf, buf + len);
  p->lastLen = len;
  // The count goes up before the comparison, so cancelAfter 3 cancels on the third call; with 0 it
  // never matches and the callback never cancels.
  if (++p->calls == p->cancelAfter) p->api->cancelAsync(p->dev);
}

TEST_F(RtlEmuTest, ReadAsyncDeliversUntilCanceled) {
  const auto bytes = rampBytes(32768);
  addDevice("1-3");
  setScenario(Json::array({{{"name", "1-3"},
                            {"samples",
                             {{"file", writeSamples(bytes).string()}, {"rate", "fast"}, {"gain_scaling", false}}}}}));
  RtlDev* dev = openOk(0);
  // With no async read running, cancel returns -2.
  EXPECT_EQ(rtl().cancelAsync(dev), -2);  // nothing running

  // Canceled from inside the callback, with the caller's buffer length.
  AsyncProbe probe;
  // Four buffers of 16384 bytes; readAsync blocks until the callback's cancel ends it, then
  // returns 0 after exactly 3 calls.
  probe.api = &rtl();
  probe.dev = dev;
  probe.cancelAfter = 3;
  EXPECT_EQ(rtl().readAsync(dev, asyncCallback, &probe, 4, 16384), 0);
  EXPECT_EQ(probe.calls, 3);
  EXPECT_EQ(probe.lastLen, 16384u);
  EXPECT_TRUE(std::equal(probe.first.begin(), probe.first.end(), bytes.begin()));
  rtl().close(dev);

  // Canceled from another thread while paced in real time; default buffer length.
  setScenario(Json::array({{{"name", "1-3"}, {"samples", {{"generator", "tone"}, {"rate", "realtime"}}}}}));
  dev = openOk(0);
  rtl().setSampleRate(dev, 2400000);
  AsyncProbe live;
  live.api = &rtl();
  live.dev = dev;
  int rc = -100;
  // A buffer count and length of 0 ask for the defaults; the checked length 16 * 32 * 512 = 262144
  // bytes is that default.
  std::thread reader([&] { rc = rtl().readAsync(dev, asyncCallback, &live, 0, 0); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (live.calls < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Polling up to 5 s for two deliveries makes sure the read is running before this thread cancels
  // it.
  EXPECT_EQ(rtl().cancelAsync(dev), 0);
  reader.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GE(live.calls, 2);
  EXPECT_EQ(live.lastLen, 16u * 32 * 512);
  EXPECT_EQ(rtl().close(dev), 0);
}

TEST_F(RtlEmuTest, UnpluggedDeviceEndsReads) {
  addDevice("1-3");
  setScenario(Json::array({{{"name", "1-3"}, {"samples", {{"generator", "noise"}, {"rate", "realtime"}}}}}));
  RtlDev* dev = openOk(0);
  rtl().setSampleRate(dev, 2400000);
  AsyncProbe probe;
  probe.api = &rtl();
  probe.dev = dev;
  int rc = 0;
  std::string err;
  // stderr is captured from inside the reader thread, and the redirect covers the whole process
  // while readAsync runs.
  std::thread reader([&] { err = captureStderr([&] { rc = rtl().readAsync(dev, asyncCallback, &probe, 0, 16384); }); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (probe.calls < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Removing the device's folder mid-read ends the read by itself, with a negative result and a
  // transfer status message.
  fs::remove_all(sysDevices() / "1-3");
  reader.join();  // ends by itself
  EXPECT_LT(rc, 0);
  EXPECT_NE(err.find("cb transfer status"), std::string::npos) << err;

  // The same receiver plugged back in does not revive the old handle.
  addDevice("1-3", 8);
  // The same name back with devnum 8 does not revive the old handle: readSync fails and sets n to
  // 0, and close still returns 0.
  uint8_t buf[512];
  int n = 1;
  EXPECT_LT(rtl().readSync(dev, buf, 512, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(rtl().close(dev), 0);

  // Nor does a replug that happened between two reads (a new device number, same name).
  dev = openOk(0);
  ASSERT_EQ(rtl().readSync(dev, buf, 512, &n), 0);
  fs::remove_all(sysDevices() / "1-3");
  // A replug between two reads is caught by the new device number 9, and the next read gives -4.
  addDevice("1-3", 9);
  EXPECT_EQ(rtl().readSync(dev, buf, 512, &n), -4);  // LIBUSB_ERROR_NO_DEVICE
  EXPECT_EQ(rtl().close(dev), 0);
}

}  // namespace
}  // namespace orvane::emu
