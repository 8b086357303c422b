// Emulated librtlsdr (the public API of rtl-sdr 0.6) on top of the emulated USB world: devices from
// sysfs, tuner and samples from the scenario, exclusive use through a lock file, EEPROM in a file.
// Unmodified programs load it in place of the real library, so messages on stderr and return codes
// follow the real library's.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sample_source.h"
#include "sysfs_usb.h"
#include "world_link.h"

using orvane_emu::SampleSource;
using orvane_emu::SourceConfig;
using orvane_emu::UsbDevice;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Tuner ids as rtlsdr_get_tuner_type returns them: kUnknown is 0 and the rest count up from 1 in
// this order.
enum Tuner { kUnknown = 0, kE4000, kFC0012, kFC0013, kFC2580, kR820T, kR828D };

// The chip's nominal crystal, 28.8 MHz; with the 1000 ppm tolerance below, rtlsdr_set_xtal_freq
// accepts chip crystals from 28,771,200 to 28,828,800 Hz.
constexpr uint32_t kXtal = 28800000;
constexpr uint32_t kXtalTolerance = kXtal / 1000;  // 1000 ppm
// Size of the EEPROM image; an offset plus length past 256 is refused with -2.
constexpr int kEepromSize = 256;
// Async buffer length used when the caller passes zero or a length that is not a multiple of 512:
// 262,144 bytes, i.e. 131,072 I/Q pairs.
constexpr uint32_t kDefaultBufLen = 16 * 32 * 512;
constexpr int kErrNoDevice = -4;  // libusb's "no such device"
constexpr int kErrBusy = -6;      // libusb's "resource busy"
// libusb's transfer status for a vanished device, printed when an async stream stops for that
// reason.
constexpr int kTransferNoDevice = 5;

// A vendor and product id pair matched against enumerated devices; name is what
// rtlsdr_get_device_name returns.
struct KnownDevice {
  uint16_t vid, pid;
  const char* name;
};

// The dongles the rtl-sdr documentation lists as supported.
const KnownDevice kKnownDevices[] = {
    {0x0bda, 0x2832, "Generic RTL2832U"},
    {0x0bda, 0x2838, "Generic RTL2832U OEM"},
    {0x0413, 0x6680, "DigitalNow Quad DVB-T PCI-E card"},
    {0x0413, 0x6f0f, "Leadtek WinFast DTV Dongle mini D"},
    {0x0458, 0x707f, "Genius TVGo DVB-T03 USB dongle (Ver. B)"},
    {0x0ccd, 0x00a9, "Terratec Cinergy T Stick Black (rev 1)"},
    {0x0ccd, 0x00b3, "Terratec NOXON DAB/DAB+ USB dongle (rev 1)"},
    {0x0ccd, 0x00b4, "Terratec Deutschlandradio DAB Stick"},
    {0x0ccd, 0x00b5, "Terratec NOXON DAB Stick - Radio Energy"},
    {0x0ccd, 0x00b7, "Terratec Media Broadcast DAB Stick"},
    {0x0ccd, 0x00b8, "Terratec BR DAB Stick"},
    {0x0ccd, 0x00b9, "Terratec WDR DAB Stick"},
    {0x0ccd, 0x00c0, "Terratec MuellerVerlag DAB Stick"},
    {0x0ccd, 0x00c6, "Terratec Fraunhofer DAB Stick"},
    {0x0ccd, 0x00d3, "Terratec Cinergy T Stick RC (Rev.3)"},
    {0x0ccd, 0x00d7, "Terratec T Stick PLUS"},
    {0x0ccd, 0x00e0, "Terratec NOXON DAB/DAB+ USB dongle (rev 2)"},
    {0x1554, 0x5020, "PixelView PV-DT235U(RN)"},
    {0x15f4, 0x0131, "Astrometa DVB-T/DVB-T2"},
    {0x15f4, 0x0133, "HanfTek DAB+FM+DVB-T"},
    {0x185b, 0x0620, "Compro Videomate U620F"},
    {0x185b, 0x0650, "Compro Videomate U650F"},
    {0x185b, 0x0680, "Compro Videomate U680F"},
    {0x1b80, 0xd393, "GIGABYTE GT-U7300"},
    {0x1b80, 0xd394, "DIKOM USB-DVBT HD"},
    {0x1b80, 0xd395, "Peak 102569AGPK"},
    {0x1b80, 0xd397, "KWorld KW-UB450-T USB DVB-T Pico TV"},
    {0x1b80, 0xd398, "Zaapa ZT-MINDVBZP"},
    {0x1b80, 0xd39d, "SVEON STV20 DVB-T USB & FM"},
    {0x1b80, 0xd3a4, "Twintech UT-40"},
    {0x1b80, 0xd3a8, "ASUS U3100MINI_PLUS_V2"},
    {0x1b80, 0xd3af, "SVEON STV27 DVB-T USB & FM"},
    {0x1b80, 0xd3b0, "SVEON STV21 DVB-T USB & FM"},
    {0x1d19, 0x1101, "Dexatek DK DVB-T Dongle (Logilink VG0002A)"},
    {0x1d19, 0x1102, "Dexatek DK DVB-T Dongle (MSI DigiVox mini II V3.0)"},
    {0x1d19, 0x1103, "Dexatek Technology Ltd. DK 5217 DVB-T Dongle"},
    {0x1d19, 0x1104, "MSI DigiVox Micro HD"},
    {0x1f4d, 0xa803, "Sweex DVB-T USB"},
    {0x1f4d, 0xb803, "GTek T803"},
    {0x1f4d, 0xc803, "Lifeview LV5TDeluxe"},
    {0x1f4d, 0xd286, "MyGica TD312"},
    {0x1f4d, 0xd803, "PROlectrix DV107669"},
};

// Linear search; null means the device is not a receiver.
const KnownDevice* findKnown(uint16_t vid, uint16_t pid) {
  for (const auto& k : kKnownDevices) {
    if (k.vid == vid && k.pid == pid) return &k;
  }
  return nullptr;
}

// Receivers in enumeration order, root hubs skipped. Each API index counts positions in this list,
// which is rebuilt from sysfs on every call, so an index can point to a different device after a
// plug or unplug.
std::vector<UsbDevice> rtlDevices() {
  std::vector<UsbDevice> out;
  for (auto& d : orvane_emu::listUsbDevices()) {
    if (!d.rootHub && findKnown(d.vendor, d.product) != nullptr) out.push_back(std::move(d));
  }
  return out;
}

// A copy of the index-th receiver, or nullopt when the index is past the end.
std::optional<UsbDevice> rtlDeviceAt(uint32_t index) {
  auto devs = rtlDevices();
  if (index >= devs.size()) return std::nullopt;
  return devs[index];
}

// Fills a 256-byte caller buffer: zeroed first, then at most 255 bytes copied, so the result
// always ends in NUL and longer strings are cut; a null buffer is skipped.
void copyString(char* dst, const std::string& src) {
  if (dst == nullptr) return;
  std::memset(dst, 0, 256);
  std::memcpy(dst, src.data(), std::min<size_t>(src.size(), 255));
}

// Per tuner: its name in the scenario file, the line printed on open (null for none), and its gain
// steps in tenths of a dB, the library's unit.
struct TunerInfo {
  Tuner type;
  const char* scenarioName;
  const char* foundMessage;
  std::vector<int> gains;
};

// Built once on first use. The kUnknown entry is the fallback tunerByName returns, so it has to
// stay last.
const std::vector<TunerInfo>& tuners() {
  static const std::vector<TunerInfo> t = {
      {kE4000, "E4000", "Found Elonics E4000 tuner",
       {-10, 15, 40, 65, 90, 115, 140, 165, 190, 215, 240, 290, 340, 420}},
      {kFC0012, "FC0012", "Found Fitipower FC0012 tuner", {-99, -40, 71, 179, 192}},
      {kFC0013, "FC0013", "Found Fitipower FC0013 tuner",
       {-99, -73, -65, -63, -60, -58, -54, 58, 61, 63, 65, 67, 68, 70, 71, 179, 181, 182, 184, 186,
        188, 191, 197}},
      {kFC2580, "FC2580", "Found FCI 2580 tuner", {0}},
      {kR820T, "R820T", "Found Rafael Micro R820T tuner",
       {0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297, 328, 338, 364,
        372, 386, 402, 421, 434, 439, 445, 480, 496}},
      {kR828D, "R828D", "Found Rafael Micro R828D tuner",
       {0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297, 328, 338, 364,
        372, 386, 402, 421, 434, 439, 445, 480, 496}},
      {kUnknown, "unknown", nullptr, {0}},
  };
  return t;
}

// Matches the scenario's name exactly, case included; any other name yields the unknown tuner,
// which puts the device into direct sampling on open.
const TunerInfo& tunerByName(const std::string& name) {
  for (const auto& t : tuners()) {
    if (name == t.scenarioName) return t;
  }
  return tuners().back();
}

// Per-device directory under the state root that holds open.lock, state.json and eeprom.bin.
std::string devStateDir(const std::string& name) { return orvane_emu::stateRoot() + "/dev/" + name; }

void makeDirs(const std::string& path) {
  std::error_code ec;
  // Errors are ignored here; a failure shows later as a lock or state file that cannot be opened.
  std::filesystem::create_directories(path, ec);  // the world normally made it already
}

// The scenario's entry for this device, or an empty object when there is none.
Json scenarioDevice(const std::string& name) {
  std::ifstream in(orvane_emu::stateRoot() + "/scenario.json");
  if (!in) return Json::object();
  std::stringstream buf;
  buf << in.rdbuf();
  // Parsed without exceptions (third argument false) and with comments skipped (fourth true); a
  // broken file yields a discarded value, which is not an object, so it counts as no entry.
  Json doc = Json::parse(buf.str(), nullptr, false, true);
  if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array()) return Json::object();
  for (const auto& d : doc["devices"]) {
    // The first object whose "name" matches wins; entries that are not objects or have no name are
    // passed over.
    if (d.is_object() && d.value("name", std::string()) == name) return d;
  }
  return Json::object();
}

// Reads the scenario's "samples" object into a SourceConfig, keeping defaults for anything absent
// or of the wrong type. The kind is chosen in this order: an explicit "file", the "tone"
// generator, then the "modes" generator, which only plays a file already named in args.file;
// anything else keeps the default kind.
SourceConfig sourceConfig(const Json& dev) {
  SourceConfig c;
  if (!dev.contains("samples") || !dev["samples"].is_object()) return c;
  const Json& s = dev["samples"];
  const Json args = s.contains("args") && s["args"].is_object() ? s["args"] : Json::object();
  if (s.contains("file") && s["file"].is_string()) {
    c.kind = SourceConfig::Kind::File;
    c.file = s["file"].get<std::string>();
  } else if (s.value("generator", std::string()) == "tone") {
    c.kind = SourceConfig::Kind::Tone;
    if (args.contains("offset_hz") && args["offset_hz"].is_number()) c.toneOffsetHz = args["offset_hz"].get<double>();
    if (args.contains("amplitude") && args["amplitude"].is_number()) c.toneAmplitude = args["amplitude"].get<double>();
  } else if (s.value("generator", std::string()) == "modes" && args.contains("file") && args["file"].is_string()) {
    c.kind = SourceConfig::Kind::File;
    c.file = args["file"].get<std::string>();
  }
  // sigma is read for every kind, file sources included.
  if (args.contains("sigma") && args["sigma"].is_number()) c.noiseSigma = args["sigma"].get<double>();
  // Any rate string other than "fast" means pacing to real time.
  if (s.contains("rate") && s["rate"].is_string()) c.realtime = s["rate"].get<std::string>() != "fast";
  if (s.contains("loop") && s["loop"].is_boolean()) c.loop = s["loop"].get<bool>();
  if (s.contains("gain_scaling") && s["gain_scaling"].is_boolean()) c.gainScaling = s["gain_scaling"].get<bool>();
  // "emitters": [{"kind": "carrier"|"pulsed", "freq_hz", "dbfs", "rate_hz", "pulse_us", "spacing_us"}]
  if (s.contains("emitters") && s["emitters"].is_array()) {
    for (const auto& e : s["emitters"]) {
      if (!e.is_object() || !e.contains("freq_hz") || !e["freq_hz"].is_number()) continue;
      orvane_emu::Emitter em;
      // Any kind other than "pulsed", a missing one included, becomes a carrier; entries without a
      // numeric freq_hz were already dropped above.
      em.kind = e.value("kind", std::string()) == "pulsed" ? orvane_emu::Emitter::Kind::Pulsed
                                                           : orvane_emu::Emitter::Kind::Carrier;
      em.freqHz = e["freq_hz"].get<double>();
      auto num = [&](const char* k, double& dst) {
        if (e.contains(k) && e[k].is_number()) dst = e[k].get<double>();
      };
      num("dbfs", em.dbfs);
      num("rate_hz", em.rateHz);
      num("pulse_us", em.pulseUs);
      num("spacing_us", em.spacingUs);
      c.emitters.push_back(em);
    }
  }
  if (s.contains("frequencies") && s["frequencies"].is_array()) {
    for (const auto& r : s["frequencies"]) {
      if (r.is_array() && r.size() == 2 && r[0].is_number() && r[1].is_number()) {
        // Only two-number pairs are kept, each number cast to whole Hz with any fraction cut off;
        // other shapes are skipped without notice.
        c.frequencies.emplace_back(static_cast<uint32_t>(r[0].get<double>()),
                                   static_cast<uint32_t>(r[1].get<double>()));
      }
    }
  }
  return c;
}

// Inactive until read_async starts, Running while it loops, Canceling from cancel_async until the
// loop notices and sets Inactive again; rtlsdr_close waits for Inactive.
enum class AsyncState { Inactive, Running, Canceling };

}  // namespace

// The handle rtlsdr_open gives out. Identity, tuner, gains and the files are set once in open; the
// fields from mu down are read and written under mu, because setters and cancel_async run on other
// threads while the async loop holds the lock only between callbacks.
struct rtlsdr_dev {
  std::string name;
  // Device number at open time; present() compares it against sysfs to notice a replug.
  int devnum = 0;
  std::string manufacturer, product, serial;
  const TunerInfo* tuner = nullptr;
  std::vector<int> gains;
  // Holds an exclusive flock on open.lock for the life of the handle, so a second open of the same
  // receiver, from any process, fails busy.
  int lockFd = -1;
  int nodeFd = -1;  // the usbfs node, open as libusb keeps it (who holds it shows in /proc)
  orvane_emu::InterfaceClaim claim;

  std::mutex mu;
  std::condition_variable cv;
  uint32_t freq = 0;
  uint32_t rate = 0;
  int ppm = 0;
  uint32_t rtlXtal = kXtal;
  uint32_t tunerXtal = kXtal;
  int gain = 0;
  bool manualGain = false;
  bool agc = false;
  bool testMode = false;
  int directSampling = 0;
  bool offsetTuning = false;
  bool biasTee = false;
  uint32_t bandwidth = 0;
  // Recomputed by updateGainMap whenever gain or gain mode changes, and passed to every fill.
  orvane_emu::GainMap gainMap{};
  // Sticky: once set, the handle reports no device for good.
  bool lost = false;
  AsyncState async = AsyncState::Inactive;
  // Set by cancel_async; checked by the async loop and by pace's wait predicate.
  bool cancel = false;

  std::unique_ptr<SampleSource> source;
  bool clockRunning = false;  // the pacing clock restarts on reset and on a rate change
  // When streaming at the current rate is taken to have begun; with streamed, the byte count since
  // then, it gives each buffer's due time.
  Clock::time_point t0;
  uint64_t streamed = 0;

  // Settings as an outside observer (a test) sees them. Called with mu held.
  void writeState(bool open) {
    // pid tells which process wrote the file; rtlsdr_close writes open false so a test can see the
    // device was released.
    Json j = {{"pid", getpid()},
              {"open", open},
              {"center_freq", freq},
              {"sample_rate", rate},
              {"gain", gain},
              {"gain_mode", manualGain ? "manual" : "auto"},
              {"agc", agc},
              {"freq_correction", ppm},
              {"bias_tee", biasTee},
              {"direct_sampling", directSampling},
              {"offset_tuning", offsetTuning},
              {"test_mode", testMode}};
    const std::string dir = devStateDir(name);
    // Written under a per-process temp name and renamed over state.json, so a reader sees the old
    // file or the new one whole, never a partial write.
    const std::string tmp = dir + "/.state.json." + std::to_string(getpid());
    {
      std::ofstream out(tmp, std::ios::trunc);
      // When the file cannot be opened or written, state.json stays as it was and the caller hears
      // nothing.
      if (!out) return;
      out << j.dump(2) << "\n";
      if (!out) return;
    }
    std::rename(tmp.c_str(), (dir + "/state.json").c_str());
  }

  // Gain in effect: the nearest supported step in manual mode, the reference level under AGC.
  void updateGainMap() {
    // Outside manual mode the reference gain is used. In manual mode the closest step wins, ties
    // to the earlier one: with the R820T steps a request of 200 picks 197 (off by 3) over 207 (off
    // by 7).
    int effective = orvane_emu::kReferenceGain;
    if (manualGain && !gains.empty()) {
      effective = *std::min_element(gains.begin(), gains.end(), [this](int a, int b) {
        return std::abs(a - gain) < std::abs(b - gain);
      });
    }
    gainMap = orvane_emu::gainTable(effective);
  }

  // Still the same device at the same place? Once gone, a handle stays dead even when the
  // receiver comes back: the real device gets a new address on replug.
  bool present() {
    // Once lost, false for good even if the same name comes back; otherwise sysfs is read again on
    // each call.
    if (lost) return false;
    auto d = orvane_emu::readUsbDevice(name);
    // A missing device and a different device number both count as gone, e.g. devnum 5 at open and
    // 7 after a replug.
    if (!d || d->devnum != devnum) lost = true;
    return !lost;
  }

  // Waits until n more bytes would have arrived from the air; false when canceled meanwhile.
  bool pace(std::unique_lock<std::mutex>& lk, size_t n) {
    // Sources marked fast are never throttled; only a pending cancel is reported.
    if (!source->config().realtime) return !cancel;
    const double bytesPerSec = 2.0 * (rate > 0 ? rate : 2048000);
    auto now = Clock::now();
    // The first read after open, a buffer reset or a rate change starts the clock at now with
    // nothing counted.
    if (!clockRunning) {
      clockRunning = true;
      t0 = now;
      streamed = 0;
    }
    // Time at which that many bytes would have arrived: t0 plus bytes divided by bytesPerSec.
    auto due = [&](uint64_t bytes) {
      return t0 + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSec));
    };
    // A reader far behind loses the backlog instead of bursting through it.
    if (now - due(streamed) > std::chrono::milliseconds(500)) {
      // Sets t0 to now minus streamed/bytesPerSec, so the bytes already streamed fall due exactly
      // now; a reader that stalled for 2 s then waits for its next buffer instead of getting 2 s
      // worth at once.
      t0 = now - std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(streamed) / bytesPerSec));
    }
    const auto deadline = due(streamed + n);
    // wait_until releases mu while sleeping, so setters and cancel_async can run; it returns true
    // only when the predicate held, i.e. on cancel, hence the negation.
    return !cv.wait_until(lk, deadline, [this] { return cancel; });
  }
};

namespace {

// No O_CREAT: when eeprom.bin does not exist the callers return -3.
int eepromFile(const rtlsdr_dev* dev, int flags) {
  return ::open((devStateDir(dev->name) + "/eeprom.bin").c_str(), flags | O_CLOEXEC);
}

}  // namespace

extern "C" {

// The buffer belongs to read_async and is refilled for the next call, so a callback must copy
// whatever it keeps.
typedef void (*rtlsdr_read_async_cb_t)(unsigned char* buf, uint32_t len, void* ctx);

// No exception may reach C callers, so any failure reads as no devices.
uint32_t rtlsdr_get_device_count(void) {
  try {
    return static_cast<uint32_t>(rtlDevices().size());
  } catch (...) {
    return 0;
  }
}

const char* rtlsdr_get_device_name(uint32_t index) {
  try {
    auto d = rtlDeviceAt(index);
    // An out-of-range index gives an empty string, not null.
    if (!d) return "";
    // Cannot be null: rtlDevices kept only devices with known ids.
    return findKnown(d->vendor, d->product)->name;
  } catch (...) {
    return "";
  }
}

int rtlsdr_get_device_usb_strings(uint32_t index, char* manufact, char* product, char* serial) {
  try {
    auto d = rtlDeviceAt(index);
    // -2 for an index past the end, -1 for any exception.
    if (!d) return -2;
    copyString(manufact, d->manufacturer);
    copyString(product, d->productName);
    copyString(serial, d->serial.value_or(""));
    return 0;
  } catch (...) {
    return -1;
  }
}

// -1 for a null serial or an error, -2 when there are no receivers, -3 when none has that serial;
// otherwise the first matching index. Devices without a serial never match.
int rtlsdr_get_index_by_serial(const char* serial) {
  if (serial == nullptr) return -1;
  try {
    auto devs = rtlDevices();
    if (devs.empty()) return -2;
    for (size_t i = 0; i < devs.size(); ++i) {
      if (devs[i].serial && *devs[i].serial == serial) return static_cast<int>(i);
    }
    return -3;
  } catch (...) {
    return -1;
  }
}

// The lock file is taken before the interface claim, so a second opener fails busy before reaching
// the claim, and the claim's failure paths close both files. Only after a successful claim are the
// scenario, tuner, gains and sample source set up.
int rtlsdr_open(rtlsdr_dev** out, uint32_t index) {
  if (out == nullptr) return -1;
  try {
    auto d = rtlDeviceAt(index);
    if (!d) return -1;
    auto dev = std::make_unique<rtlsdr_dev>();
    dev->name = d->name;
    dev->devnum = d->devnum;
    dev->manufacturer = d->manufacturer;
    dev->product = d->productName;
    dev->serial = d->serial.value_or("");

    // Debian's library detaches a bound kernel driver by itself.
    if (d->driver) std::fprintf(stderr, "Detached kernel driver\n");

    const std::string dir = devStateDir(d->name);
    makeDirs(dir);
    // Created with mode 0644 if missing.
    dev->lockFd = ::open((dir + "/open.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a held lock fail at once instead of blocking; flock locks belong to the open
    // file, so even a second handle in the same process is refused.
    if (dev->lockFd >= 0 && flock(dev->lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(dev->lockFd);
      std::fprintf(stderr, "usb_claim_interface error %d\n", kErrBusy);
      return kErrBusy;
    }
    // As the real library does through libusb: open the node, claim interface 0 (the kernel then
    // binds it to usbfs, which the world shows in sysfs).
    dev->nodeFd = ::open(orvane_emu::usbfsNode(*d).c_str(), O_RDWR | O_CLOEXEC);
    // Claimed and NoWorld (no world runner to bind the interface) both let the open go on; Busy
    // and the failures unwind.
    switch (dev->claim.claim(d->name)) {
      case orvane_emu::InterfaceClaim::Result::Claimed:
      case orvane_emu::InterfaceClaim::Result::NoWorld:
        break;
      case orvane_emu::InterfaceClaim::Result::Busy:
        if (dev->nodeFd >= 0) ::close(dev->nodeFd);
        if (dev->lockFd >= 0) ::close(dev->lockFd);
        std::fprintf(stderr, "usb_claim_interface error %d\n", kErrBusy);
        return kErrBusy;
      case orvane_emu::InterfaceClaim::Result::NoDevice:
      case orvane_emu::InterfaceClaim::Result::Failed:
        if (dev->nodeFd >= 0) ::close(dev->nodeFd);
        if (dev->lockFd >= 0) ::close(dev->lockFd);
        std::fprintf(stderr, "usb_open error %d\n", kErrNoDevice);
        return kErrNoDevice;
    }

    // With no scenario entry this is an empty object, so the tuner defaults to R820T with its own
    // gain list.
    Json sc = scenarioDevice(d->name);
    const std::string tunerName =
        sc.contains("tuner") && sc["tuner"].is_string() ? sc["tuner"].get<std::string>() : "R820T";
    dev->tuner = &tunerByName(tunerName);
    dev->gains = dev->tuner->gains;
    // A non-empty "gains" array replaces the tuner's steps; non-numbers are dropped, so an array
    // holding only strings leaves the list empty.
    if (sc.contains("gains") && sc["gains"].is_array() && !sc["gains"].empty()) {
      dev->gains.clear();
      for (const auto& g : sc["gains"]) {
        if (g.is_number()) dev->gains.push_back(g.get<int>());
      }
    }
    // Mixes the hashed device name with the pid shifted left 20 bits, so different receivers and
    // different processes usually get different noise.
    const uint64_t seed = std::hash<std::string>{}(d->name) ^ (static_cast<uint64_t>(getpid()) << 20);
    dev->source = std::make_unique<SampleSource>(sourceConfig(sc), seed);
    // The source is kept even when loading failed; the error is only printed.
    if (!dev->source->loadError().empty()) {
      std::fprintf(stderr, "emulated receiver %s: %s\n", d->name.c_str(), dev->source->loadError().c_str());
    }
    dev->updateGainMap();

    // For the unknown tuner both lines are printed and the device starts in direct sampling, input
    // 1.
    if (dev->tuner->foundMessage != nullptr) {
      std::fprintf(stderr, "%s\n", dev->tuner->foundMessage);
    } else {
      std::fprintf(stderr, "No supported tuner found\n");
      std::fprintf(stderr, "Enabled direct sampling mode, input 1\n");
      dev->directSampling = 1;
    }
    {
      // writeState expects mu held.
      std::lock_guard lk(dev->mu);
      dev->writeState(true);
    }
    *out = dev.release();
    return 0;
  } catch (...) {
    return -1;
  }
}

// Waits under mu until any read_async loop on another thread has ended, by cancel or device loss,
// so the handle is not freed beneath it. Then it writes the final state (open false) and releases
// the claim, the usbfs node and the lock, in that order.
int rtlsdr_close(rtlsdr_dev* dev) {
  if (dev == nullptr) return -1;
  {
    std::unique_lock lk(dev->mu);
    dev->cv.wait(lk, [dev] { return dev->async == AsyncState::Inactive; });
    try {
      dev->writeState(false);
    } catch (...) {
    }
  }
  dev->claim.release();
  if (dev->nodeFd >= 0) ::close(dev->nodeFd);
  if (dev->lockFd >= 0) ::close(dev->lockFd);  // releases the flock
  delete dev;
  return 0;
}

int rtlsdr_set_xtal_freq(rtlsdr_dev* dev, uint32_t rtlFreq, uint32_t tunerFreq) {
  if (dev == nullptr) return -1;
  // Zero leaves a crystal unchanged; a nonzero chip crystal outside ±1000 ppm gives -2. The tuner
  // crystal has no range check.
  if (rtlFreq > 0 && (rtlFreq < kXtal - kXtalTolerance || rtlFreq > kXtal + kXtalTolerance)) return -2;
  std::lock_guard lk(dev->mu);
  if (rtlFreq > 0) dev->rtlXtal = rtlFreq;
  if (tunerFreq > 0) dev->tunerXtal = tunerFreq;
  return 0;
}

int rtlsdr_get_xtal_freq(rtlsdr_dev* dev, uint32_t* rtlFreq, uint32_t* tunerFreq) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  // Reported crystals include the ppm correction: with ppm 50, 28,800,000 × 1.00005 gives
  // 28,801,440 Hz.
  const double corr = 1.0 + dev->ppm / 1e6;
  if (rtlFreq != nullptr) *rtlFreq = static_cast<uint32_t>(dev->rtlXtal * corr);
  if (tunerFreq != nullptr) *tunerFreq = static_cast<uint32_t>(dev->tunerXtal * corr);
  return 0;
}

int rtlsdr_get_usb_strings(rtlsdr_dev* dev, char* manufact, char* product, char* serial) {
  if (dev == nullptr) return -1;
  copyString(manufact, dev->manufacturer);
  copyString(product, dev->product);
  copyString(serial, dev->serial);
  return 0;
}

int rtlsdr_write_eeprom(rtlsdr_dev* dev, uint8_t* data, uint8_t offset, uint16_t len) {
  if (dev == nullptr) return -1;
  // offset is at most 255 and len at most 65,535, so the sum is taken in int; offset 250 with len
  // 10 gives 260 and -2.
  if (static_cast<int>(len) + offset > kEepromSize) return -2;
  int fd = eepromFile(dev, O_RDWR);
  if (fd < 0) return -3;
  // Exclusive lock; readers take a shared one, so a reader never sees a write half done.
  flock(fd, LOCK_EX);
  uint8_t current[kEepromSize];
  // Bytes beyond the end of the file read as 0xff.
  std::memset(current, 0xff, sizeof current);
  ssize_t got = pread(fd, current, sizeof current, 0);
  (void)got;
  int rc = 0;
  // Like the chip's byte writes: only bytes that differ are written.
  for (uint16_t i = 0; i < len; ++i) {
    const off_t at = offset + i;
    // A byte is skipped only when the file already holds the same value there; bytes past the end
    // of the file are written, which grows it.
    if (current[at] == data[i] && at < got) continue;
    if (pwrite(fd, &data[i], 1, at) != 1) {
      rc = -3;
      break;
    }
  }
  // Flushed to disk before the lock is dropped.
  fsync(fd);
  flock(fd, LOCK_UN);
  ::close(fd);
  return rc;
}

int rtlsdr_read_eeprom(rtlsdr_dev* dev, uint8_t* data, uint8_t offset, uint16_t len) {
  if (dev == nullptr) return -1;
  if (static_cast<int>(len) + offset > kEepromSize) return -2;
  int fd = eepromFile(dev, O_RDONLY);
  if (fd < 0) return -3;
  flock(fd, LOCK_SH);
  uint8_t image[kEepromSize];
  std::memset(image, 0xff, sizeof image);
  ssize_t got = pread(fd, image, sizeof image, 0);
  flock(fd, LOCK_UN);
  ::close(fd);
  // A short or empty file is not an error: the rest reads as 0xff; only a failed read gives -3.
  if (got < 0) return -3;
  std::memcpy(data, image + offset, len);
  return 0;
}

int rtlsdr_set_center_freq(rtlsdr_dev* dev, uint32_t freq) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  dev->freq = freq;
  // Each setter whose value appears in state.json rewrites it, so a test can poll the settings.
  dev->writeState(true);
  return 0;
}

uint32_t rtlsdr_get_center_freq(rtlsdr_dev* dev) {
  if (dev == nullptr) return 0;
  std::lock_guard lk(dev->mu);
  return dev->freq;
}

int rtlsdr_set_freq_correction(rtlsdr_dev* dev, int ppm) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  // Setting the current value again returns -2 and writes nothing.
  if (dev->ppm == ppm) return -2;
  dev->ppm = ppm;
  dev->writeState(true);
  return 0;
}

int rtlsdr_get_freq_correction(rtlsdr_dev* dev) {
  if (dev == nullptr) return 0;
  std::lock_guard lk(dev->mu);
  return dev->ppm;
}

int rtlsdr_get_tuner_type(rtlsdr_dev* dev) {
  // The tuner pointer is set by every successful rtlsdr_open.
  if (dev == nullptr) return kUnknown;
  return dev->tuner->type;
}

int rtlsdr_get_tuner_gains(rtlsdr_dev* dev, int* gains) {
  if (dev == nullptr) return -1;
  // With null only the count is returned, so a caller can size its array first; the array must
  // hold that many entries.
  if (gains != nullptr) std::copy(dev->gains.begin(), dev->gains.end(), gains);
  return static_cast<int>(dev->gains.size());
}

int rtlsdr_set_tuner_gain(rtlsdr_dev* dev, int gain) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  dev->gain = gain;
  // The requested value is stored as is, and get_tuner_gain returns it; the step actually used is
  // chosen in updateGainMap.
  dev->updateGainMap();
  dev->writeState(true);
  return 0;
}

int rtlsdr_set_tuner_bandwidth(rtlsdr_dev* dev, uint32_t bw) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  dev->bandwidth = bw;
  return 0;
}

int rtlsdr_get_tuner_gain(rtlsdr_dev* dev) {
  if (dev == nullptr) return 0;
  std::lock_guard lk(dev->mu);
  return dev->gain;
}

int rtlsdr_set_tuner_if_gain(rtlsdr_dev* dev, int /*stage*/, int /*gain*/) {
  return dev == nullptr ? -1 : 0;
}

int rtlsdr_set_tuner_gain_mode(rtlsdr_dev* dev, int manual) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  dev->manualGain = manual != 0;
  dev->updateGainMap();
  dev->writeState(true);
  return 0;
}

int rtlsdr_set_sample_rate(rtlsdr_dev* dev, uint32_t rate) {
  if (dev == nullptr) return -1;
  // Accepted: 225,001 to 300,000 Hz and 900,001 to 3,200,000 Hz; e.g. 250,000 passes while 225,000
  // and 500,000 print the message and return -EINVAL.
  if (rate <= 225000 || rate > 3200000 || (rate > 300000 && rate <= 900000)) {
    std::fprintf(stderr, "Invalid sample rate: %u Hz\n", rate);
    return -EINVAL;
  }
  std::lock_guard lk(dev->mu);
  // The chip divides its crystal by a fixed-point ratio, so the rate in effect can differ a little.
  const double xtal = static_cast<double>(dev->rtlXtal);
  // ratio is xtal·2^22/rate with its two low bits cleared, and the rate in effect is
  // xtal·2^22/ratio; for 2,400,000 Hz at 28.8 MHz the ratio is 50,331,648, already a multiple of
  // 4, so the rate stays exactly 2,400,000.
  const auto ratio = static_cast<uint32_t>(xtal * (1 << 22) / rate) & 0x0ffffffcU;
  dev->rate = static_cast<uint32_t>(xtal * (1 << 22) / ratio);
  // A new rate restarts pacing so the old timing is not carried over at the new byte rate.
  dev->clockRunning = false;
  dev->writeState(true);
  return 0;
}

uint32_t rtlsdr_get_sample_rate(rtlsdr_dev* dev) {
  if (dev == nullptr) return 0;
  std::lock_guard lk(dev->mu);
  return dev->rate;
}

int rtlsdr_set_testmode(rtlsdr_dev* dev, int on) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  dev->testMode = on != 0;
  return 0;
}

int rtlsdr_set_agc_mode(rtlsdr_dev* dev, int on) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  dev->agc = on != 0;
  dev->writeState(true);
  return 0;
}

int rtlsdr_set_direct_sampling(rtlsdr_dev* dev, int on) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  dev->directSampling = on;
  if (on != 0) std::fprintf(stderr, "Enabled direct sampling mode, input %d\n", on);
  else std::fprintf(stderr, "Disabled direct sampling mode\n");
  return 0;
}

int rtlsdr_get_direct_sampling(rtlsdr_dev* dev) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  return dev->directSampling;
}

int rtlsdr_set_offset_tuning(rtlsdr_dev* dev, int on) {
  if (dev == nullptr) return -1;
  // Zero-IF tuners only; the R82xx tuners are low-IF and the real library refuses them.
  if (dev->tuner->type == kR820T || dev->tuner->type == kR828D) return -2;
  std::lock_guard lk(dev->mu);
  dev->offsetTuning = on != 0;
  return 0;
}

int rtlsdr_get_offset_tuning(rtlsdr_dev* dev) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  return dev->offsetTuning ? 1 : 0;
}

int rtlsdr_reset_buffer(rtlsdr_dev* dev) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  // Samples are made on demand, so a reset only restarts the pacing clock.
  dev->clockRunning = false;
  return 0;
}

// Zeroes *nRead first, checks presence, waits for pacing, then fills exactly len bytes and reports
// len as read.
int rtlsdr_read_sync(rtlsdr_dev* dev, void* buf, int len, int* nRead) {
  if (dev == nullptr) return -1;
  if (nRead != nullptr) *nRead = 0;
  if (buf == nullptr || len < 0) return -1;
  std::unique_lock lk(dev->mu);
  // A device that went away returns libusb's no-device code, and keeps returning it for this
  // handle.
  if (!dev->present()) return kErrNoDevice;
  const auto n = static_cast<size_t>(len);
  dev->pace(lk, n);
  dev->source->fill(static_cast<uint8_t*>(buf), n, dev->freq, dev->rate, dev->testMode, dev->gainMap);
  // Counted after the fill, so the next pace call times from the end of these bytes.
  dev->streamed += n;
  if (nRead != nullptr) *nRead = len;
  return 0;
}

// Runs on the caller's thread until cancel_async or device loss. Each round, under mu, it checks
// the flag and presence, waits for pacing and refills the single buffer; cb runs with mu released,
// so it may call setters or cancel_async. Returns -2 if a loop is already running, 0 after a
// cancel and -4 when the device vanished.
int rtlsdr_read_async(rtlsdr_dev* dev, rtlsdr_read_async_cb_t cb, void* ctx, uint32_t bufNum,
                      uint32_t bufLen) {
  (void)bufNum;
  if (dev == nullptr) return -1;
  std::vector<uint8_t> buf;
  {
    std::lock_guard lk(dev->mu);
    if (dev->async != AsyncState::Inactive) return -2;
    dev->async = AsyncState::Running;
    dev->cancel = false;
  }
  try {
    // Zero or a length that is not a multiple of 512 falls back to the default: 16,384 is kept,
    // 1,000 becomes 262,144.
    buf.resize(bufLen > 0 && bufLen % 512 == 0 ? bufLen : kDefaultBufLen);
  } catch (...) {
    // On allocation failure the state goes back to Inactive and waiters are woken, so rtlsdr_close
    // does not hang.
    std::lock_guard lk(dev->mu);
    dev->async = AsyncState::Inactive;
    dev->cv.notify_all();
    return -1;
  }
  int rc = 0;
  while (true) {
    {
      std::unique_lock lk(dev->mu);
      if (dev->cancel) break;
      if (!dev->present()) {
        std::fprintf(stderr, "cb transfer status: %d, canceling...\n", kTransferNoDevice);
        rc = kErrNoDevice;
        break;
      }
      // pace returns false when a cancel arrived during the wait; that buffer is neither filled
      // nor delivered.
      if (!dev->pace(lk, buf.size())) break;
      dev->source->fill(buf.data(), buf.size(), dev->freq, dev->rate, dev->testMode, dev->gainMap);
      dev->streamed += buf.size();
    }
    if (cb != nullptr) cb(buf.data(), static_cast<uint32_t>(buf.size()), ctx);
  }
  std::lock_guard lk(dev->mu);
  // Back to Inactive with cancel cleared, so a waiting rtlsdr_close can go on and the next
  // read_async does not stop at once.
  dev->async = AsyncState::Inactive;
  dev->cancel = false;
  dev->cv.notify_all();
  return rc;
}

// read_async with the default buffer length.
int rtlsdr_wait_async(rtlsdr_dev* dev, rtlsdr_read_async_cb_t cb, void* ctx) {
  return rtlsdr_read_async(dev, cb, ctx, 0, 0);
}

int rtlsdr_cancel_async(rtlsdr_dev* dev) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  // -2 when no loop is running, including a second cancel while the first is still pending.
  if (dev->async != AsyncState::Running) return -2;
  dev->async = AsyncState::Canceling;
  dev->cancel = true;
  // Wakes a pace wait, so a cancel takes effect without waiting out the current buffer's due time.
  dev->cv.notify_all();
  return 0;
}

int rtlsdr_set_bias_tee_gpio(rtlsdr_dev* dev, int gpio, int on) {
  if (dev == nullptr) return -1;
  std::lock_guard lk(dev->mu);
  // Only GPIO 0 counts as the bias tee; other pins return success and change nothing.
  if (gpio == 0) {
    dev->biasTee = on != 0;
    dev->writeState(true);
  }
  return 0;
}

int rtlsdr_set_bias_tee(rtlsdr_dev* dev, int on) { return rtlsdr_set_bias_tee_gpio(dev, 0, on); }

}  // extern "C"
