// orvane-emu-world: sets up the emulated receiver world of a scenario and runs one command in it.
//
//   orvane-emu-world [--lib-dir DIR] [--modes-gen PATH] [--control FIFO] SCENARIO.json -- COMMAND [ARGS...]
//
// It must run as root. tests/emu/with-receivers starts it under `unshare -m`, and it makes a
// private mount namespace of its own besides, so it never hides the machine's real /sys. There it
// mounts tmpfs file systems on /sys (the emulated USB
// tree), /dev/bus/usb (one regular file per device in place of the usbfs nodes) and /run/orvane-emu
// (the state the emulated libraries share: scenario.json, dev/<name>/eeprom.bin and open.lock),
// generates the sample files the scenario asks for, starts holder processes for busy devices, runs
// COMMAND with the emulated libraries first on the library search path and plays the scenario's
// events (plug, unplug, busy, free, reset) at their times, counted from COMMAND's start. On its
// socket (/run/orvane-emu/world.sock) it serves the emulated libraries: claims of a device's
// interface 0, which it shows as the usbfs binding in sysfs, and resets, which it plays as a
// replug (the device comes back under a new number with the strings of its EEPROM). When COMMAND ends,
// every process left in its tree and every holder is stopped; the exit code is COMMAND's
// (128 + the signal number when a signal ended it). Processes that COMMAND left running are named
// on standard error first ("orvane-emu-world: left behind by the command: ..."), so a test can tell
// a clean exit from one that the world had to tidy up.
//
// With --control, the world also takes orders while COMMAND runs, one per line written to FIFO
// (made when missing): "plug NAME", "unplug NAME", "busy NAME", "free NAME", "reset NAME", the same
// actions as the scenario's events, and "power ac", "power battery", "power none", which switch
// /sys/class/power_supply as the scenario's "power" key sets it at start. Each order is confirmed on standard error once done
// ("orvane-emu-world: control: unplug 1-3"), or refused with the reason.
//
// With --system, the world is that of a booted test system (a container of the installed-station
// tests) and serves the services of that system: it mounts into the mount namespace it was started
// in, which must be the system's own and disposable; it replaces only /sys/bus and
// /sys/class/power_supply there (systemd needs the rest of /sys); and the emulated state, its
// socket and the device nodes are open to every user, as a device rule opens a receiver's node to
// the service's group. The sysfs files stay root's, as the kernel's are.

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUsage =
    "usage: orvane-emu-world [--lib-dir DIR] [--modes-gen PATH] [--control FIFO] [--system] SCENARIO.json -- COMMAND [ARGS...]\n";
const fs::path kState = "/run/orvane-emu";
// --system: the world of a booted test system (see above).
bool gSystemWorld = false;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void warn(const std::string& msg) { std::cerr << "orvane-emu-world: " << msg << "\n"; }

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw Failure("cannot write " + p.string());
}

// /sys/class/power_supply as a laptop or a desktop shows it: "ac" a mains adapter online and a
// charging battery, "battery" the adapter offline and the battery discharging, "none" nothing at all.
void writePowerSupplies(const std::string& mode) {
  static const std::set<std::string> kModes = {"ac", "battery", "none"};
  if (!kModes.count(mode)) throw Failure("power must be ac, battery or none, not \"" + mode + "\"");
  const fs::path root = "/sys/class/power_supply";
  for (const char* supply : {"AC", "BAT0"}) fs::remove_all(root / supply);
  if (mode == "none") return;
  fs::create_directories(root / "AC");
  writeFile(root / "AC" / "type", "Mains\n");
  writeFile(root / "AC" / "online", mode == "ac" ? "1\n" : "0\n");
  fs::create_directories(root / "BAT0");
  writeFile(root / "BAT0" / "type", "Battery\n");
  writeFile(root / "BAT0" / "present", "1\n");
  writeFile(root / "BAT0" / "capacity", "80\n");
  writeFile(root / "BAT0" / "status", mode == "ac" ? "Charging\n" : "Discharging\n");
}

// Default gains (tenths of dB) of the tuners, as their drivers report them.
std::vector<int> defaultGains(const std::string& tuner) {
  if (tuner == "E4000") return {-10, 15, 40, 65, 90, 115, 140, 165, 190, 215, 240, 290, 340, 420};
  if (tuner == "FC0012") return {-99, -40, 71, 179, 192};
  if (tuner == "FC0013") return {-99, -73, -65, -63, -60, -58, -54, 58, 61, 63, 65, 67, 68, 70,
                                 71, 179, 181, 182, 184, 186, 188, 191, 197};
  if (tuner == "FC2580") return {0};
  if (tuner == "R820T" || tuner == "R828D")
    return {0,   9,   14,  27,  37,  77,  87,  125, 144, 157, 166, 197, 207, 229, 254,
            280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
  return {};
}

constexpr int kNoClaim = -1;
constexpr int kHolderClaim = -2;
constexpr const char* kUsbfs = "usbfs";

struct Device {
  std::string name;
  int bus = 0;
  std::string devpath;  // "3", "1.2"
  int devnum = 0;
  std::string vendor, productId, manufacturer, product;
  std::optional<std::string> serial;
  std::optional<std::string> driver;
  std::string eepromHex;  // empty: make one from the ids and strings
  bool busy = false, present = true;
  bool powerWritable = true;  // false: power/ is a read-only mount (the values cannot be changed)
  bool nodeUnreadable = false;  // the device node has no access rights (no device rule)
  // While running.
  bool plugged = false;
  bool everPlugged = false;  // plugged before: the next plug is a replug
  pid_t holder = -1;
  // Who has claimed interface 0 (kNoClaim, kHolderClaim, or a client's socket) and the driver
  // bound to it ("usbfs" while claimed; another driver may be bound instead).
  int claimant = kNoClaim;
  std::optional<std::string> interfaceDriver;

  fs::path devNode() const {
    char b[32];
    std::snprintf(b, sizeof b, "%03d/%03d", bus, devnum);
    return fs::path("/dev/bus/usb") / b;
  }
  fs::path stateDir() const { return kState / "dev" / name; }
  fs::path sysDir() const { return fs::path("/sys/bus/usb/devices") / name; }
  // Interface 0: a folder of the device, and a link beside the device as the kernel makes it.
  std::string interfaceName() const { return name + ":1.0"; }
  fs::path interfaceDir() const { return sysDir() / interfaceName(); }
  fs::path interfaceLink() const { return fs::path("/sys/bus/usb/devices") / interfaceName(); }
};

struct Event {
  long long atMs = 0;
  std::string action, device;
};

// "1-3" -> bus 1, port path "3"; "2-1.2" -> bus 2, "1.2".
bool parseName(const std::string& name, int& bus, std::string& devpath) {
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 >= name.size()) return false;
  for (size_t i = 0; i < dash; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  bus = std::atoi(name.substr(0, dash).c_str());
  devpath = name.substr(dash + 1);
  bool digit = false;
  for (char c : devpath) {
    if (c == '.') {
      if (!digit) return false;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit && bus >= 1 && bus <= 127;
}

std::string hex4(const std::string& v, const char* field) {
  if (v.size() != 4 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw Failure(std::string(field) + " must be four hex digits, got \"" + v + "\"");
  std::string s = v;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> optString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Failure(std::string(key) + " must be a string");
  return it->get<std::string>();
}

// The EEPROM image of an RTL2832U stick: signature 28 32, vendor and product ids (little endian),
// the serial flag (a5 = the serial string is valid), configuration bits, then the manufacturer,
// product and serial strings as USB string descriptors (length, 03, UTF-16LE).
std::string makeEeprom(const Device& d) {
  std::string img(256, '\xff');
  unsigned vid = static_cast<unsigned>(std::stoul(d.vendor, nullptr, 16));
  unsigned pid = static_cast<unsigned>(std::stoul(d.productId, nullptr, 16));
  img[0] = '\x28';
  img[1] = '\x32';
  img[2] = static_cast<char>(vid & 0xff);
  img[3] = static_cast<char>(vid >> 8);
  img[4] = static_cast<char>(pid & 0xff);
  img[5] = static_cast<char>(pid >> 8);
  img[6] = d.serial ? '\xa5' : '\x00';
  img[7] = '\x16';  // IR receiver enabled, no remote wake-up
  img[8] = '\x02';
  size_t pos = 9;
  for (const std::string& s : {d.manufacturer, d.product, d.serial.value_or("")}) {
    size_t len = 2 + 2 * s.size();
    if (pos + len > img.size()) throw Failure("device " + d.name + ": strings do not fit into the EEPROM");
    img[pos] = static_cast<char>(len);
    img[pos + 1] = '\x03';
    for (size_t i = 0; i < s.size(); ++i) {
      img[pos + 2 + 2 * i] = s[i];
      img[pos + 3 + 2 * i] = '\0';
    }
    pos += len;
  }
  return img;
}

std::string eepromFromHex(const Device& d) {
  std::string hex;
  for (char c : d.eepromHex)
    if (!std::isspace(static_cast<unsigned char>(c))) hex += c;
  if (hex.size() % 2 != 0 || hex.size() > 512 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw Failure("device " + d.name + ": eeprom must be hex text of at most 256 bytes");
  std::string img(256, '\xff');
  for (size_t i = 0; i < hex.size() / 2; ++i) img[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return img;
}

// The USB strings an RTL2832U loads from its EEPROM at power-up: the manufacturer, product and
// serial descriptors from offset 9, the serial only when byte 6 says it is valid (a5). Nothing
// when the image is not a valid one (the chip then keeps what it had).
struct EepromStrings {
  std::string manufacturer, product;
  std::optional<std::string> serial;
};
std::optional<EepromStrings> eepromStrings(const std::string& img) {
  if (img.size() < 9 || img[0] != '\x28' || img[1] != '\x32') return std::nullopt;
  std::string text[3];
  size_t pos = 9;
  for (std::string& t : text) {
    if (pos + 2 > img.size()) return std::nullopt;
    const size_t len = static_cast<unsigned char>(img[pos]);
    if (len < 2 || img[pos + 1] != '\x03' || pos + len > img.size()) return std::nullopt;
    for (size_t i = pos + 2; i + 1 < pos + len; i += 2) t.push_back(img[i]);
    pos += len;
  }
  EepromStrings out{text[0], text[1], std::nullopt};
  if (static_cast<unsigned char>(img[6]) == 0xa5) out.serial = text[2];
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

class World {
 public:
  World(fs::path scenarioPath, fs::path libDir, fs::path modesGen, fs::path control)
      : scenarioPath_(std::move(scenarioPath)),
        libDir_(std::move(libDir)),
        modesGen_(std::move(modesGen)),
        control_(std::move(control)) {}

  void load();
  void setUp();
  int run(const std::vector<std::string>& command);

 private:
  void generateSamples(Device& d, Json& samples);
  void mountTmpfs(const fs::path& where);
  void writeUsbDir(const fs::path& dir, const std::map<std::string, std::string>& files,
                   const std::string& interface = "");
  void plug(Device& d, bool waitHolder);
  void unplug(Device& d);
  void replug(Device& d);
  int freshDevnum(int bus);
  void bindInterface(Device& d, const std::optional<std::string>& driver);
  // The driver's "unbind" file: a FIFO the world reads, so every write is seen, in order.
  void openUnbind(const std::string& driver);
  void readUnbind(const std::string& driver, int fd);
  void endClaim(Device& d);
  void startHolder(Device& d, bool waitReady);
  void stopHolder(Device& d);
  void apply(const Event& e);
  int openControl();
  void readControl(int fd);
  // The libraries' requests (claims and resets) on the world's socket.
  int openSocket();
  void acceptClients(int listener);
  bool readClient(int fd);
  std::string answer(int client, const std::string& request);
  void dropClient(int fd);
  void reap();
  void reportLeftovers();
  void stopLeftovers();
  Device& device(const std::string& name);

  fs::path scenarioPath_, libDir_, modesGen_, control_;
  std::string controlPending_;  // a partial line read from the control FIFO
  Json scenario_;
  std::vector<Device> devices_;
  std::vector<Event> events_;
  std::map<int, std::string> clients_;  // socket -> a partial request line
  std::map<int, int> lastDevnum_;        // bus -> the device number handed out last
  std::map<std::string, int> unbindFds_;  // kernel driver -> its unbind FIFO
  pid_t command_ = -1;
  std::optional<int> commandStatus_;
};

Device& World::device(const std::string& name) {
  for (Device& d : devices_)
    if (d.name == name) return d;
  throw Failure("no device " + name);
}

void World::load() {
  std::ifstream in(scenarioPath_);
  if (!in) throw Failure("cannot read " + scenarioPath_.string());
  try {
    scenario_ = Json::parse(in, nullptr, true, /*ignore_comments=*/true);
  } catch (const std::exception& e) {
    throw Failure(scenarioPath_.string() + ": " + e.what());
  }
  if (!scenario_.is_object() || !scenario_.contains("devices") || !scenario_["devices"].is_array())
    throw Failure(scenarioPath_.string() + ": no \"devices\" list");
  std::set<std::string> names;
  std::set<std::pair<int, int>> numbers;
  int nextDevnum = 2;
  for (Json& j : scenario_["devices"]) {
    Device d;
    if (!j.is_object()) throw Failure("a device is not an object");
    d.name = optString(j, "name").value_or("");
    if (!parseName(d.name, d.bus, d.devpath)) throw Failure("device name \"" + d.name + "\" is not of the form 1-3 or 2-1.2");
    if (!names.insert(d.name).second) throw Failure("device " + d.name + " appears twice");
    d.vendor = hex4(optString(j, "vendor").value_or("0bda"), "vendor");
    d.productId = hex4(optString(j, "product_id").value_or("2838"), "product_id");
    d.manufacturer = optString(j, "manufacturer").value_or("Realtek");
    d.product = optString(j, "product").value_or("RTL2838UHIDIR");
    d.serial = j.contains("serial") ? optString(j, "serial") : std::optional<std::string>("00000001");
    d.driver = optString(j, "driver");
    if (d.driver && (d.driver->empty() || d.driver->find('/') != std::string::npos))
      throw Failure("device " + d.name + ": bad driver name");
    d.eepromHex = optString(j, "eeprom").value_or("");
    d.nodeUnreadable = j.value("node_unreadable", false);
    d.busy = j.value("busy", false);
    d.present = j.value("present", true);
    d.powerWritable = j.value("power_writable", true);
    if (j.contains("devnum")) {
      d.devnum = j["devnum"].get<int>();
      if (d.devnum < 2 || d.devnum > 127) throw Failure("device " + d.name + ": devnum must be 2..127");
    } else {
      d.devnum = nextDevnum;
    }
    nextDevnum = std::max(nextDevnum, d.devnum) + 1;
    if (!numbers.insert({d.bus, d.devnum}).second) throw Failure("device " + d.name + ": devnum used twice on its bus");
    lastDevnum_[d.bus] = std::max(lastDevnum_[d.bus], d.devnum);
    std::string tuner = optString(j, "tuner").value_or("R820T");
    static const std::set<std::string> kTuners = {"E4000", "FC0012", "FC0013", "FC2580", "R820T", "R828D", "unknown"};
    if (!kTuners.count(tuner)) throw Failure("device " + d.name + ": unknown tuner " + tuner);
    // The libraries read the resolved values, so both sides agree on every default.
    j["vendor"] = d.vendor;
    j["product_id"] = d.productId;
    j["manufacturer"] = d.manufacturer;
    j["product"] = d.product;
    j["serial"] = d.serial ? Json(*d.serial) : Json(nullptr);
    j["devnum"] = d.devnum;
    j["tuner"] = tuner;
    if (!j.contains("gains") || j["gains"].is_null()) j["gains"] = defaultGains(tuner);
    devices_.push_back(d);
  }
  if (scenario_.contains("power") && !scenario_["power"].is_string()) throw Failure("\"power\" is not a text");
  if (scenario_.contains("events")) {
    for (const Json& e : scenario_["events"]) {
      Event ev;
      if (!e.is_object() || !e.contains("at_ms") || !e["at_ms"].is_number()) throw Failure("an event lacks at_ms");
      ev.atMs = e["at_ms"].get<long long>();
      for (const char* a : {"plug", "unplug", "busy", "free", "reset"}) {
        if (e.contains(a)) {
          if (!ev.action.empty()) throw Failure("an event has two actions");
          ev.action = a;
          ev.device = e[a].get<std::string>();
        }
      }
      if (ev.action.empty()) throw Failure("an event has no action (plug, unplug, busy, free or reset)");
      device(ev.device);  // must exist
      events_.push_back(ev);
    }
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.atMs < b.atMs; });
  }
}

void World::mountTmpfs(const fs::path& where) {
  std::error_code ec;
  fs::create_directories(where, ec);
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    throw Failure(errnoText("mount tmpfs on " + where.string()));
}

// Run a program to its end; throws when it fails.
void runToEnd(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) throw Failure(errnoText("fork"));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "orvane-emu-world: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw Failure(argv[0] + " failed");
}

void World::generateSamples(Device& d, Json& samples) {
  std::string gen = samples["generator"].get<std::string>();
  if (gen != "modes") return;  // noise and tone are made by the library as it streams
  fs::path dir = kState / "samples";
  fs::create_directories(dir);
  fs::path out = dir / (d.name + ".iq");
  fs::path truth = dir / (d.name + ".truth.jsonl");
  std::vector<std::string> argv = {modesGen_.string(), "--out", out.string()};
  if (samples.contains("args")) {
    if (!samples["args"].is_object()) throw Failure("device " + d.name + ": samples.args must be an object");
    for (const auto& [k, v] : samples["args"].items()) {
      std::string val;
      if (v.is_string()) {
        val = v.get<std::string>();
      } else if (v.is_array()) {
        for (const Json& x : v) val += (val.empty() ? "" : ",") + (x.is_string() ? x.get<std::string>() : x.dump());
      } else {
        val = v.dump();
      }
      if (k == "truth" || k == "out") {
        fs::path p = val;
        if (p.is_relative()) p = scenarioPath_.parent_path() / p;
        if (k == "out") throw Failure("device " + d.name + ": samples.args.out is chosen by the world");
        truth = p;
        continue;
      }
      argv.push_back("--" + k);
      argv.push_back(val);
    }
  }
  argv.push_back("--truth");
  argv.push_back(truth.string());
  if (!fs::exists(modesGen_)) throw Failure("no sample generator at " + modesGen_.string());
  runToEnd(argv);
  samples.erase("generator");
  samples.erase("args");
  samples["file"] = out.string();
  samples["truth"] = truth.string();
}

void World::writeUsbDir(const fs::path& dir, const std::map<std::string, std::string>& files,
                        const std::string& interface) {
  // Built beside and renamed into place, so that an enumeration never sees half a device.
  fs::path stage = dir.parent_path().parent_path() / (".stage-" + dir.filename().string());
  fs::remove_all(stage);
  fs::create_directories(stage);
  for (const auto& [name, text] : files) {
    if (name == "driver") {
      fs::create_directories(fs::path("/sys/bus/usb/drivers") / text);
      fs::create_symlink(fs::path("../../drivers") / text, stage / "driver");
    } else {
      fs::create_directories((stage / name).parent_path());
      writeFile(stage / name, text + "\n");
    }
  }
  if (!interface.empty()) {
    // The receiver's vendor-specific interface 0, without a driver until a program claims it.
    const fs::path iface = stage / interface;
    fs::create_directories(iface);
    for (const auto& [name, text] : std::map<std::string, std::string>{
             {"bInterfaceNumber", "00"}, {"bAlternateSetting", "00"}, {"bNumEndpoints", "01"},
             {"bInterfaceClass", "ff"}, {"bInterfaceSubClass", "ff"}, {"bInterfaceProtocol", "ff"}})
      writeFile(iface / name, text + "\n");
  }
  if (rename(stage.c_str(), dir.c_str()) != 0) throw Failure(errnoText("rename into " + dir.string()));
}

void World::plug(Device& d, bool waitHolder) {
  if (d.plugged) return;
  if (d.everPlugged) {
    // Plugged in again: the chip loads its strings from the EEPROM at power-up, and the kernel
    // gives the device the next free number on its bus.
    if (auto strings = eepromStrings(readFile(d.stateDir() / "eeprom.bin"))) {
      d.manufacturer = strings->manufacturer;
      d.product = strings->product;
      d.serial = strings->serial;
    }
    d.devnum = freshDevnum(d.bus);
  }
  std::map<std::string, std::string> f = {
      {"idVendor", d.vendor},         {"idProduct", d.productId},
      {"manufacturer", d.manufacturer}, {"product", d.product},
      {"busnum", std::to_string(d.bus)}, {"devnum", std::to_string(d.devnum)},
      {"devpath", d.devpath},         {"speed", "480"},
      {"bcdDevice", "0100"},          {"bDeviceClass", "00"},
      {"bNumConfigurations", "1"},    {"maxchild", "0"},
      // USB power management, as the kernel sets it up for a new device.
      {"power/control", "auto"},      {"power/autosuspend_delay_ms", "2000"},
  };
  if (d.serial) f["serial"] = *d.serial;
  char uevent[160];
  std::snprintf(uevent, sizeof uevent, "MAJOR=189\nMINOR=%d\nDEVNAME=bus/usb/%03d/%03d\nDEVTYPE=usb_device\nBUSNUM=%03d\nDEVNUM=%03d",
                (d.bus - 1) * 128 + d.devnum - 1, d.bus, d.devnum, d.bus, d.devnum);
  f["uevent"] = uevent;
  // The device node first: whoever sees the device in /sys can open it.
  fs::create_directories(d.devNode().parent_path());
  writeFile(d.devNode(), "");
  if (gSystemWorld && !d.nodeUnreadable && chmod(d.devNode().c_str(), 0666) != 0)
    throw Failure(errnoText("chmod " + d.devNode().string()));
  if (d.nodeUnreadable && chmod(d.devNode().c_str(), 0) != 0) throw Failure(errnoText("chmod " + d.devNode().string()));
  writeUsbDir(d.sysDir(), f, d.interfaceName());
  if (!d.powerWritable) {
    const fs::path power = d.sysDir() / "power";
    if (mount(power.c_str(), power.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, power.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      throw Failure(errnoText("read-only power folder of " + d.name));
  }
  fs::create_symlink(fs::path(d.name) / d.interfaceName(), d.interfaceLink());
  d.plugged = true;
  d.everPlugged = true;
  d.claimant = kNoClaim;
  d.interfaceDriver.reset();
  // The kernel driver of the scenario binds the interface as the device appears.
  if (d.driver) bindInterface(d, d.driver);
  if (d.busy) startHolder(d, waitHolder);
}

void World::unplug(Device& d) {
  if (!d.plugged) return;
  stopHolder(d);
  std::error_code ec;
  fs::remove(d.interfaceLink(), ec);
  if (!d.powerWritable) umount2((d.sysDir() / "power").c_str(), MNT_DETACH);
  fs::path gone = fs::path("/sys/bus/usb") / (".gone-" + d.name);
  if (rename(d.sysDir().c_str(), gone.c_str()) != 0) throw Failure(errnoText("unplug " + d.name));
  fs::remove_all(gone);
  fs::remove(d.devNode(), ec);
  d.plugged = false;
  // Whoever had it claimed holds a dead handle now.
  d.claimant = kNoClaim;
  d.interfaceDriver.reset();
}

// A USB reset: the device drops off the bus and enumerates again, as after a replug.
void World::replug(Device& d) {
  if (!d.plugged) throw Failure("no device " + d.name + " on the bus");
  unplug(d);
  plug(d, true);
}

// The kernel hands out device numbers round-robin per bus (1 is the root hub), skipping the ones
// in use.
int World::freshDevnum(int bus) {
  int& last = lastDevnum_[bus];
  for (int i = 0; i < 126; ++i) {
    last = last >= 127 ? 2 : last + 1;
    bool used = false;
    for (const Device& o : devices_) used = used || (o.plugged && o.bus == bus && o.devnum == last);
    if (!used) return last;
  }
  throw Failure("no free device number on bus " + std::to_string(bus));
}

// What `ls -l .../1-3:1.0/driver` shows: a link to the bound driver, or none. Replaced in one
// rename, so a reader never sees a half-made link.
void World::bindInterface(Device& d, const std::optional<std::string>& driver) {
  d.interfaceDriver = driver;
  if (!d.plugged) return;
  const fs::path link = d.interfaceDir() / "driver";
  std::error_code ec;
  if (!driver) {
    fs::remove(link, ec);
    return;
  }
  fs::create_directories(fs::path("/sys/bus/usb/drivers") / *driver);
  if (*driver != kUsbfs) openUnbind(*driver);
  const fs::path tmp = d.interfaceDir() / ".driver";
  fs::remove(tmp, ec);
  fs::create_symlink(fs::path("../../../drivers") / *driver, tmp);
  if (rename(tmp.c_str(), link.c_str()) != 0) throw Failure(errnoText("bind " + d.interfaceName()));
}

void World::openUnbind(const std::string& driver) {
  if (unbindFds_.count(driver) != 0) return;
  const fs::path path = fs::path("/sys/bus/usb/drivers") / driver / "unbind";
  if (mkfifo(path.c_str(), 0200) != 0 && errno != EEXIST) throw Failure(errnoText("mkfifo " + path.string()));
  // Read and write, so a writer closing it never ends the stream for the next one.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Failure(errnoText("open " + path.string()));
  unbindFds_[driver] = fd;
}

// Each line written names an interface to take from the driver, as `echo 1-3:1.0 > unbind` does.
// The driver stays off the device until the end of the run, also across replugs: the world has no
// module loader to bring it back.
void World::readUnbind(const std::string& driver, int fd) {
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    bool found = false;
    for (Device& d : devices_) {
      if (d.interfaceName() != line || d.interfaceDriver != driver) continue;
      found = true;
      d.driver.reset();
      bindInterface(d, std::nullopt);
      warn("unbind " + line + " from " + driver);
    }
    if (!found) warn("unbind " + line + " from " + driver + ": no such device bound to it");
  }
}

// The claim of interface 0 ends (released, or its process is gone): the usbfs binding goes. A
// busy holder waiting for the device takes it over.
void World::endClaim(Device& d) {
  d.claimant = kNoClaim;
  if (d.interfaceDriver == kUsbfs) bindInterface(d, std::nullopt);
  if (d.holder > 0 && d.plugged) {
    d.claimant = kHolderClaim;
    bindInterface(d, kUsbfs);
  }
}

// A holder is another program that has the receiver open: it keeps the device node open and holds
// the open lock that the emulated library takes.
void World::startHolder(Device& d, bool waitReady) {
  if (d.holder > 0) return;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw Failure(errnoText("pipe"));
  pid_t world = getpid();
  pid_t pid = fork();
  if (pid < 0) throw Failure(errnoText("fork"));
  if (pid == 0) {
    close(ready[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != world) _exit(0);
    prctl(PR_SET_NAME, "usb-holder");
    signal(SIGPIPE, SIG_IGN);  // nobody may be waiting for the ready byte
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int node = open(d.devNode().c_str(), O_RDWR);
    int lock = open((d.stateDir() / "open.lock").c_str(), O_RDWR | O_CREAT, 0644);
    if (node < 0 || lock < 0) _exit(1);
    while (flock(lock, LOCK_EX) != 0) {
      if (errno != EINTR) _exit(1);
    }
    ssize_t w = write(ready[1], "1", 1);
    (void)w;
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  d.holder = pid;
  // Like any program that opens the receiver, the holder claims its interface (once whoever has
  // it now lets go).
  if (d.claimant == kNoClaim && !d.interfaceDriver) {
    d.claimant = kHolderClaim;
    bindInterface(d, kUsbfs);
  }
  if (waitReady) {
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 5000) != 1 || read(ready[0], &c, 1) != 1) warn("the holder of " + d.name + " did not get hold of it");
  }
  close(ready[0]);
}

void World::stopHolder(Device& d) {
  if (d.holder <= 0) return;
  kill(d.holder, SIGKILL);
  int st = 0;
  while (waitpid(d.holder, &st, 0) < 0 && errno == EINTR) {
  }
  d.holder = -1;
  if (d.claimant == kHolderClaim) endClaim(d);
}

void World::setUp() {
  // Whatever this namespace mounts must never reach the machine's own mounts.
  if (!gSystemWorld && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw Failure(errnoText("make / private"));

  mountTmpfs(kState);
  fs::create_directories(kState / "dev");
  for (size_t i = 0; i < devices_.size(); ++i) {
    Device& d = devices_[i];
    Json& j = scenario_["devices"][i];
    fs::create_directories(d.stateDir());
    writeFile(d.stateDir() / "eeprom.bin", d.eepromHex.empty() ? makeEeprom(d) : eepromFromHex(d));
    writeFile(d.stateDir() / "open.lock", "");
    if (j.contains("samples") && j["samples"].is_object()) {
      Json& s = j["samples"];
      if (s.contains("generator") && s["generator"].is_string()) generateSamples(d, s);
      if (s.contains("file") && s["file"].is_string()) {
        fs::path p = s["file"].get<std::string>();
        if (p.is_relative()) s["file"] = (fs::absolute(scenarioPath_).parent_path() / p).lexically_normal().string();
      }
    }
  }
  writeFile(kState / "scenario.json", scenario_.dump(2) + "\n");

  if (gSystemWorld) {
    mountTmpfs("/sys/bus");
    mountTmpfs("/sys/class/power_supply");
  } else {
    mountTmpfs("/sys");
  }
  for (const char* dir : {"/sys/bus/usb/devices", "/sys/bus/usb/drivers/usb", "/sys/class/power_supply"})
    fs::create_directories(dir);
  writePowerSupplies(scenario_.value("power", "none"));
  mountTmpfs("/dev/bus/usb");
  // The module and device-rule configuration of the world's own: a repair run inside never
  // changes the machine's.
  mountTmpfs("/etc/modprobe.d");
  mountTmpfs("/etc/udev");
  if (auto m = scenario_.find("modprobe"); m != scenario_.end() && m->is_object()) {
    for (const auto& [name, text] : m->items()) {
      if (name.empty() || name.find('/') != std::string::npos || name[0] == '.' || !text.is_string())
        throw Failure("modprobe: bad file name or text: \"" + name + "\"");
      writeFile(fs::path("/etc/modprobe.d") / name, text.get<std::string>());
    }
  }

  std::set<int> buses;
  for (const Device& d : devices_) buses.insert(d.bus);
  for (int bus : buses) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/001", bus);
    fs::create_directories(fs::path(node).parent_path());
    writeFile(node, "");
    writeUsbDir(fs::path("/sys/bus/usb/devices") / ("usb" + std::to_string(bus)),
                {{"idVendor", "1d6b"},
                 {"idProduct", "0002"},
                 {"manufacturer", "Linux xhci-hcd"},
                 {"product", "xHCI Host Controller"},
                 {"serial", "0000:00:14." + std::to_string(bus - 1)},
                 {"busnum", std::to_string(bus)},
                 {"devnum", "1"},
                 {"devpath", "0"},
                 {"speed", "480"},
                 {"bcdDevice", "0601"},
                 {"bDeviceClass", "09"},
                 {"maxchild", "4"},
                 {"driver", "usb"}});
  }
  for (Device& d : devices_) {
    // Busy from the start means held before the command runs.
    if (d.present) plug(d, true);
  }
  if (gSystemWorld) {
    // The emulated libraries of every service share this state (locks, EEPROM images).
    std::error_code ec;
    fs::permissions(kState, fs::perms::all, ec);
    for (const auto& e : fs::recursive_directory_iterator(kState, ec))
      fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms(0666), ec);
  }
}

void World::apply(const Event& e) {
  Device& d = device(e.device);
  if (e.action == "plug") {
    plug(d, false);
  } else if (e.action == "unplug") {
    unplug(d);
  } else if (e.action == "busy") {
    d.busy = true;
    if (d.plugged) startHolder(d, false);
  } else if (e.action == "free") {
    d.busy = false;
    stopHolder(d);
  } else if (e.action == "reset") {
    replug(d);
  }
}

// Opened for reading and writing, so the FIFO never reports end-of-file when a writer closes it and
// every later writer still gets through.
int World::openControl() {
  if (control_.empty()) return -1;
  struct stat st {};
  if (stat(control_.c_str(), &st) != 0) {
    if (mkfifo(control_.c_str(), 0600) != 0) throw Failure(errnoText("mkfifo " + control_.string()));
  } else if (!S_ISFIFO(st.st_mode)) {
    throw Failure(control_.string() + " is not a FIFO");
  }
  int fd = open(control_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Failure(errnoText("open " + control_.string()));
  return fd;
}

void World::readControl(int fd) {
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    controlPending_.append(buf, static_cast<size_t>(n));
  }
  for (size_t nl; (nl = controlPending_.find('\n')) != std::string::npos;) {
    std::string line = controlPending_.substr(0, nl);
    controlPending_.erase(0, nl + 1);
    std::istringstream words(line);
    Event e;
    std::string extra;
    words >> e.action >> e.device >> extra;
    if (e.action.empty()) continue;
    try {
      if (e.action == "power" && extra.empty()) {
        writePowerSupplies(e.device);
        warn("control: power " + e.device);
        continue;
      }
      static const std::set<std::string> kActions = {"plug", "unplug", "busy", "free", "reset"};
      if (!kActions.count(e.action) || e.device.empty() || !extra.empty())
        throw Failure("expected plug, unplug, busy, free or reset and a device name");
      apply(e);
      warn("control: " + e.action + " " + e.device);
    } catch (const std::exception& ex) {
      warn("control: refused \"" + line + "\": " + ex.what());
    }
  }
}

int World::openSocket() {
  const fs::path path = kState / "world.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) throw Failure("socket path too long: " + path.string());
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Failure(errnoText("socket"));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    const std::string err = errnoText("listen on " + path.string());
    close(fd);
    throw Failure(err);
  }
  if (gSystemWorld && chmod(path.c_str(), 0666) != 0) throw Failure(errnoText("chmod " + path.string()));
  return fd;
}

void World::acceptClients(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    clients_[fd] = "";
  }
}

// Answers every complete request; false once the client has gone.
bool World::readClient(int fd) {
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    std::string& pending = clients_[fd];
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      const std::string reply = answer(fd, line) + "\n";
      // Answers are short and the client waits for each one: the socket takes it whole.
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return false;
    }
    if (pending.size() > 4096) return false;
  }
}

std::string World::answer(int client, const std::string& request) {
  std::istringstream words(request);
  std::string verb, name, extra;
  words >> verb >> name >> extra;
  Device* d = nullptr;
  for (Device& x : devices_)
    if (x.name == name) d = &x;
  if (!extra.empty() || (verb != "claim" && verb != "release" && verb != "reset")) return "error bad request";
  if (d == nullptr) return "error no device";
  try {
    if (verb == "claim") {
      if (!d->plugged) return "error no device";
      if (d->claimant == client) return "ok";
      // Claimed by another program, or another driver has the interface: the kernel says busy.
      if (d->claimant != kNoClaim || d->interfaceDriver) return "error busy";
      d->claimant = client;
      bindInterface(*d, kUsbfs);
      return "ok";
    }
    if (verb == "release") {
      if (d->claimant == client) endClaim(*d);
      return "ok";
    }
    replug(*d);
    char node[32];
    std::snprintf(node, sizeof node, "%03d/%03d", d->bus, d->devnum);
    warn("reset " + d->name + ": back as device " + node);
    return "ok";
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

// A client gone (its process ended or closed the connection): its claims end with it.
void World::dropClient(int fd) {
  for (Device& d : devices_) {
    if (d.claimant != fd) continue;
    try {
      endClaim(d);
    } catch (const std::exception& e) {
      warn(std::string("release of ") + d.name + ": " + e.what());
    }
  }
  clients_.erase(fd);
  close(fd);
}

void World::reap() {
  for (;;) {
    int st = 0;
    pid_t p = waitpid(-1, &st, WNOHANG);
    if (p <= 0) return;
    if (p == command_) commandStatus_ = st;
    for (Device& d : devices_) {
      if (d.holder != p) continue;
      d.holder = -1;
      if (d.claimant == kHolderClaim) endClaim(d);
    }
  }
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return out;
}

bool isHolder(const std::vector<Device>& devices, pid_t pid) {
  for (const Device& d : devices)
    if (d.holder == pid) return true;
  return false;
}

// A process that has ended but is not reaped yet is not left running.
bool zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

void World::reportLeftovers() {
  std::string list;
  for (pid_t p : childrenOf(getpid())) {
    if (isHolder(devices_, p) || zombie(p)) continue;
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string comm;
    std::getline(in, comm);
    list += (list.empty() ? "" : ", ") + std::to_string(p) + " (" + comm + ")";
  }
  if (!list.empty()) warn("left behind by the command: " + list);
}

// Processes that COMMAND left behind were handed to this process (a child subreaper) when their
// parents ended. Asked to stop first, then killed; each one killed may hand over its own children.
void World::stopLeftovers() {
  for (Device& d : devices_) stopHolder(d);
  auto termUntil = Clock::now() + std::chrono::seconds(2);
  auto giveUp = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    reap();
    std::vector<pid_t> kids = childrenOf(getpid());
    if (kids.empty()) {
      int st = 0;
      if (waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD) return;
    }
    if (Clock::now() > giveUp) {
      warn("processes left behind that do not end");
      return;
    }
    int sig = Clock::now() < termUntil ? SIGTERM : SIGKILL;
    for (pid_t k : kids) kill(k, sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int World::run(const std::vector<std::string>& command) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) throw Failure(errnoText("signalfd"));
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  setUp();
  int controlFd = openControl();
  const int listener = openSocket();

  std::string path = libDir_.string();
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) path += (path.empty() ? "" : ":") + std::string(old);
  int execPipe[2];
  if (pipe2(execPipe, O_CLOEXEC) != 0) throw Failure(errnoText("pipe"));
  auto t0 = Clock::now();
  pid_t world = getpid();
  command_ = fork();
  if (command_ < 0) throw Failure(errnoText("fork"));
  if (command_ == 0) {
    close(execPipe[0]);
    // Killed outright, the world takes the command with it (its holders go the same way).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != world) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!path.empty()) setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    int err = errno;
    ssize_t w = write(execPipe[1], &err, sizeof err);
    (void)w;
    _exit(127);
  }
  close(execPipe[1]);
  int execErr = 0;
  if (read(execPipe[0], &execErr, sizeof execErr) == static_cast<ssize_t>(sizeof execErr))
    warn("cannot run " + command[0] + ": " + std::strerror(execErr));
  close(execPipe[0]);

  size_t next = 0;
  while (!commandStatus_) {
    int timeout = -1;
    if (next < events_.size()) {
      auto due = t0 + std::chrono::milliseconds(events_[next].atMs);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    std::vector<pollfd> p = {{sfd, POLLIN, 0}, {listener, POLLIN, 0}, {controlFd, POLLIN, 0}};
    for (const auto& [fd, pending] : clients_) p.push_back({fd, POLLIN, 0});
    const size_t unbindFrom = p.size();
    std::vector<std::string> unbindDrivers;
    for (const auto& [driver, fd] : unbindFds_) {
      p.push_back({fd, POLLIN, 0});
      unbindDrivers.push_back(driver);
    }
    if (poll(p.data(), p.size(), timeout) > 0) {
      if (p[0].revents != 0) {
        signalfd_siginfo si;
        while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo != SIGCHLD) kill(command_, static_cast<int>(si.ssi_signo));
        }
        reap();
      }
      for (size_t i = 3; i < unbindFrom; ++i)
        if (p[i].revents != 0 && !readClient(p[i].fd)) dropClient(p[i].fd);
      for (size_t i = unbindFrom; i < p.size(); ++i) {
        if (p[i].revents == 0) continue;
        try {
          readUnbind(unbindDrivers[i - unbindFrom], p[i].fd);
        } catch (const std::exception& e) {
          warn(std::string("unbind failed: ") + e.what());
        }
      }
      if (p[1].revents != 0) acceptClients(listener);
      if (controlFd >= 0 && p[2].revents != 0 && !commandStatus_) readControl(controlFd);
    }
    while (!commandStatus_ && next < events_.size() &&
           Clock::now() >= t0 + std::chrono::milliseconds(events_[next].atMs)) {
      try {
        apply(events_[next]);
      } catch (const std::exception& e) {
        warn(std::string("event failed: ") + e.what());
      }
      ++next;
    }
  }
  reportLeftovers();
  stopLeftovers();
  close(sfd);
  if (controlFd >= 0) close(controlFd);
  while (!clients_.empty()) dropClient(clients_.begin()->first);
  close(listener);
  for (const auto& [driver, fd] : unbindFds_) close(fd);
  int st = *commandStatus_;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path libDir, modesGen, control, scenario;
  std::vector<std::string> command;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--lib-dir" && i + 1 < argc) {
      libDir = argv[++i];
    } else if (a == "--modes-gen" && i + 1 < argc) {
      modesGen = argv[++i];
    } else if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (a == "--system") {
      gSystemWorld = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a.starts_with("-") || !scenario.empty()) {
      std::cerr << "orvane-emu-world: unexpected argument " << a << "\n" << kUsage;
      return 2;
    } else {
      scenario = a;
    }
  }
  for (; i < argc; ++i) command.emplace_back(argv[i]);
  if (scenario.empty() || command.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (geteuid() != 0) {
    warn("must run as root (it mounts file systems in a private mount namespace)");
    return 2;
  }
  // A mount namespace of its own even when started without unshare, so that its mounts can never
  // reach the machine's.
  if (!gSystemWorld && unshare(CLONE_NEWNS) != 0) {
    warn(errnoText("unshare"));
    return 2;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (modesGen.empty()) modesGen = self.parent_path() / "orvane-modes-gen";
  if (!libDir.empty()) libDir = fs::absolute(libDir);
  try {
    if (!control.empty()) control = fs::absolute(control);
    World world(fs::absolute(scenario), libDir, modesGen, control);
    world.load();
    return world.run(command);
  } catch (const std::exception& e) {
    warn(e.what());
    return 2;
  }
}
