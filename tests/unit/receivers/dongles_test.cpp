// Receiver enumeration. The pure parts run in this process; the enumeration itself runs in the
// emulated receiver world: this test program starts itself inside a scenario (tests/emu/
// with-receivers) as a probe that carries out a list of steps and prints what it saw, because the
// library, the cache and the busy set are per process and the world needs a mount namespace of its
// own. Those tests need root and fail without it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/agent_process.h"
#include "emu/emu_dirs.h"
#include "receivers/dongles.h"
#include "receivers/receiver_issues.h"
#include "receivers/rtlsdr_lib.h"
#include "receivers/sdrdev.h"
#include "receivers/usbgate.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const char* const kInUseMessage =
    "Your receiver is in use by another program (for example SDR# or RTL1090). Close it or replug the receiver.";

TEST(Dongle, KeyIsThePortElseTheSerialAndIdentityJoinsSerialAndProduct) {
  const Dongle inPort{0, "00000001", "RTL2838UHIDIR", "1-3"};
  const Dongle noPort{1, "00000001", "RTL2838UHIDIR", ""};
  EXPECT_EQ(inPort.key(), "1-3");
  EXPECT_EQ(noPort.key(), "00000001");
  EXPECT_EQ(inPort.identity(), "00000001|RTL2838UHIDIR");
  EXPECT_EQ((Dongle{0, "", "", ""}).identity(), "|");
}

TEST(LadderGains, SnapsToTheNearestSupportedGain) {
  struct Case {
    const char* name;
    std::vector<int> supported, wanted, want;
  };
  const Case cases[] = {
      {"nearest, duplicates dropped", {0, 9, 14, 27}, {10, 12, 26, 30}, {9, 14, 27}},
      {"nothing supported: the wanted values, deduplicated and sorted", {}, {30, 10, 30, 20}, {10, 20, 30}},
      {"a tie goes to the earlier supported gain", {20, 10}, {15}, {20}},
      {"a tie in ascending order", {10, 20}, {15}, {10}},
      {"outside the range", {0, 9, 14}, {-50, 500}, {0, 14}},
      {"the tuner's ladder", {0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297, 328,
                              338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496},
       {87, 197, 297, 386, 445, 496}, {87, 197, 297, 386, 445, 496}},
      {"no wanted gains", {0, 9}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ladderGains(c.supported, c.wanted), c.want) << c.name;
}

TEST(BusyReport, RaisesOncePerNewPortAndClearsWhatIsNoLongerBusy) {
  ReceiverIssueCapture issues;
  LogCapture log;
  noteBusyReceivers({"1-4", "1-3"}, false);
  EXPECT_EQ(issues.calls(), (std::vector<std::string>{std::string("set busy@1-3 in_use ") + kInUseMessage,
                                                      std::string("set busy@1-4 in_use ") + kInUseMessage}));
  issues.clear();
  noteBusyReceivers({"1-3", "1-4"}, false);
  EXPECT_TRUE(issues.calls().empty()) << "still busy: nothing new";

  noteBusyReceivers({"1-4", "2-1"}, false);
  EXPECT_EQ(issues.calls(),
            (std::vector<std::string>{std::string("set busy@2-1 in_use ") + kInUseMessage, "clear busy@1-3"}));
  issues.clear();

  // A driver fault explains unreadable receivers better: nothing counts as busy then.
  noteBusyReceivers({"1-4", "2-1"}, true);
  EXPECT_EQ(issues.calls(), (std::vector<std::string>{"clear busy@1-4", "clear busy@2-1"}));
  issues.clear();
  noteBusyReceivers({}, false);
  EXPECT_TRUE(issues.calls().empty());

  // The log names each newly busy receiver once, and again only after it was free in between.
  EXPECT_EQ(log.count("receiver 1-3: in use by another program; left out until it is free"), 1u);
  EXPECT_EQ(log.count("receiver 1-4: in use by another program; left out until it is free"), 1u);
  EXPECT_EQ(log.count("receiver 2-1: in use by another program; left out until it is free"), 1u);
  noteBusyReceivers({"1-3"}, false);
  EXPECT_EQ(log.count("receiver 1-3: in use by another program; left out until it is free"), 2u);
  noteBusyReceivers({}, false);
}

// ---- The probe: runs inside a scenario when started with the variables below. ----

std::string listText(const std::vector<Dongle>& list) {
  std::string out = "[";
  for (const Dongle& d : list) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{}:{}:{}:{}", d.Index, d.key(), d.Serial, d.Product);
  }
  return out + "]";
}

void say(const std::string& line) {
  const std::string text = "probe: " + line + "\n";
  ssize_t w = write(2, text.data(), text.size());
  (void)w;
}

void writeFileText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text << "\n";
}

// Makes the serial of `source` a FIFO served by a thread; on the second read (once the first
// topology reading is complete) a new receiver `plugged` appears on the bus. The enumeration
// running meanwhile sees the topology change under it.
Result<std::vector<Dongle>> enumerateWhilePlugging(const std::string& folder, const std::string& source,
                                                   const std::string& plugged) {
  const fs::path devices = "/sys/bus/usb/devices";
  const fs::path serial = devices / source / "serial";
  const std::string content = emu::readText(serial);
  fs::remove(serial);
  if (mkfifo(serial.c_str(), 0644) != 0) say("mkfifo failed");
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (int served = 0;; ++served) {
      const int fd = ::open(serial.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || stop) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (served == 1) {
        const fs::path stage = "/sys/bus/usb/.stage-" + plugged;
        fs::create_directories(stage);
        for (auto [name, text] : {std::pair<const char*, const char*>{"idVendor", "0bda"}, {"idProduct", "2838"},
                                  {"busnum", "1"}, {"devnum", "99"}, {"manufacturer", "Realtek"},
                                  {"product", "RTL2838UHIDIR"}, {"serial", "PLUGGED"}}) {
          writeFileText(stage / name, text);
        }
        fs::rename(stage, devices / plugged);
      }
      ssize_t w = write(fd, content.data(), content.size());
      (void)w;
      ::close(fd);
    }
  });
  Result<std::vector<Dongle>> list = listDongles(folder);
  stop = true;
  const int unblock = ::open(serial.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  server.join();
  if (unblock >= 0) ::close(unblock);
  fs::remove(serial);
  emu::writeText(serial, content);
  return list;
}

void openAndUse(const std::string& folder, int index) {
  auto opened = openRtlsdrDevice(folder, index);
  if (!opened) {
    say(fmt::format("open {} err {}", index, opened.error().message()));
    return;
  }
  sdrDevice& dev = **opened;
  std::vector<uint8_t> buf(4096);
  const std::string tuner = dev.TunerName();
  const size_t gains = dev.Gains().size();
  const Error rate = dev.SetSampleRate(2400000);
  const Error freq = dev.SetCenterFreq(1090000000);
  const auto gain = dev.SetGain(400);
  const auto read = dev.ReadSync(buf);
  const Error reset = dev.ResetBuffer();
  const Error first = dev.Close();
  const Error second = dev.Close();
  say(fmt::format("open {} tuner {} gains {} rate {} freq {} gain {} {} read {} {} reset {} close {} {}", index,
                  tuner, gains, rate.message(), freq.message(), gain.gain, gain.err.message(),
                  read.n, read.err.message(), reset.message(), first.message(), second.message()));
}

TEST(DongleProbe, DISABLED_RunSteps) {
  const char* steps = std::getenv("ORVANE_DONGLES_PROBE_STEPS");
  const char* folderVar = std::getenv("ORVANE_DONGLES_PROBE_FOLDER");
  ASSERT_NE(steps, nullptr) << "started by the scenario tests only";
  const std::string folder = folderVar != nullptr ? folderVar : "";
  signal(SIGPIPE, SIG_IGN);  // the FIFO step writes to readers that may have gone
  ReceiverIssueCapture issues;
  std::istringstream in(steps);
  for (std::string step; std::getline(in, step, ';');) {
    std::istringstream words(step);
    std::string verb, a, b;
    words >> verb >> a >> b;
    if (verb == "enum" || verb == "enum-while-plugging") {
      issues.clear();
      const auto list = verb == "enum" ? listDongles(folder) : enumerateWhilePlugging(folder, a, b);
      say(list.ok() ? "enum " + listText(*list) : std::string("enum failed"));
      for (const std::string& call : issues.calls()) say("issue " + call);
    } else if (verb == "ports") {
      const auto ports = donglePorts(folder);
      say("ports " + (ports ? fmt::format("[{}]", fmt::join(*ports, " ")) : std::string("none")));
    } else if (verb == "count") {
      const RtlEnumeration* lib = initRtlsdr(folder);
      say("count " + (lib != nullptr ? std::to_string(lib->getDeviceCount()) : std::string("no library")));
    } else if (verb == "openable") {
      say(fmt::format("openable {} {}", a, dongleOpenable(folder, a)));
    } else if (verb == "open") {
      openAndUse(folder, std::stoi(a));
    } else if (verb == "hold") {
      usbGateSet().holdReceiver(a, "probe");
    } else if (verb == "unhold") {
      usbGateSet().unholdReceiver(a);
    } else if (verb == "write") {
      writeFileText(a, b);
    } else if (verb == "wait-gone") {
      // Waits for the world's timeline to take a device away (and what it does at the same time).
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (fs::exists(a) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
      if (fs::exists(a)) say("still there: " + a);
    } else if (!verb.empty()) {
      FAIL() << "unknown probe step " << step;
    }
  }
  say("done");
}

// ---- Scenario tests ----

const fs::path kWithReceivers = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/with-receivers";

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class DongleScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the emulated receiver world mounts file systems: run the tests as root";
  }

  struct Run {
    std::vector<std::string> probe;  // the probe's lines, without "probe: "
    std::string out;                 // everything, for messages
  };

  // Runs the probe with `steps` in the world of `devices` (and `events`). `prelude` is shell run
  // first inside the world; `folder` is the decoders folder the probe passes.
  Run probe(const json& devices, const std::string& steps, const json& events = json::array(),
            const std::string& prelude = "", std::string folder = ORVANE_EMU_LIB_DIR) {
    const fs::path scenario = dir_ / "scenario.json";
    emu::writeText(scenario, json{{"devices", devices}, {"events", events}}.dump(2));
    const std::string script = prelude + "\nexec \"$@\"";
    emu::ChildProcess p(kWithReceivers.string(),
                        {scenario.string(), "--", "sh", "-c", script, "sh", selfExe(),
                         "--gtest_also_run_disabled_tests", "--gtest_filter=DongleProbe.DISABLED_RunSteps"},
                        {std::string("ORVANE_EMU_LIB_DIR=") + ORVANE_EMU_LIB_DIR,
                         std::string("ORVANE_EMU_WORLD=") + ORVANE_EMU_WORLD_BIN,
                         "ORVANE_DONGLES_PROBE_STEPS=" + steps, "ORVANE_DONGLES_PROBE_FOLDER=" + folder});
    const auto code = p.waitExit(60s);
    Run r;
    r.out = p.output();
    EXPECT_EQ(code, 0) << r.out;
    for (const std::string& line : p.lines()) {
      if (line.rfind("probe: ", 0) == 0) r.probe.push_back(line.substr(7));
    }
    EXPECT_FALSE(r.probe.empty() || r.probe.back() != "done") << "the probe did not finish\n" << r.out;
    if (!r.probe.empty() && r.probe.back() == "done") r.probe.pop_back();
    return r;
  }

  emu::TempDir dir_{"orvane-dongles"};
};

json stick(const std::string& name, const json& serial, const json& extra = json::object()) {
  json d = {{"name", name}, {"serial", serial}, {"samples", {{"generator", "noise"}, {"rate", "fast"}}}};
  d.update(extra);
  return d;
}

TEST_F(DongleScenarioTest, TwoReceiversWithOneSerialAreListedUnderTheirPorts) {
  Run r = probe(json::array({stick("1-3", "00000001"), stick("1-4", "00000001"), stick("2-1.2", nullptr)}),
                "enum; ports");
  EXPECT_EQ(r.probe, (std::vector<std::string>{
                         "enum [0:1-3:00000001:RTL2838UHIDIR 1:1-4:00000001:RTL2838UHIDIR 2:2-1.2::RTL2838UHIDIR]",
                         "ports [1-3 1-4 2-1.2]"}))
      << r.out;
}

TEST_F(DongleScenarioTest, AnUncertainListIsNoList) {
  // Hides every libusb from the dynamic loader: the system's behind /dev/null, the emulated one by
  // leaving the library path and the decoders folder without it.
  const std::string hideLibusb = R"X(
    for f in $(ldconfig -p | awk '/libusb-1\.0\.so\.0/ { print $NF }'); do mount --bind /dev/null "$(readlink -f "$f")"; done
    export LD_LIBRARY_PATH=)X";
  const fs::path onlyRtlsdr = dir_ / "decoders";
  fs::create_directories(onlyRtlsdr);
  fs::create_symlink(fs::path(ORVANE_EMU_LIB_DIR) / "librtlsdr.so.0", onlyRtlsdr / "librtlsdr.so.0");

  struct Case {
    const char* name;
    json devices;
    std::string steps;
    std::string prelude;
    std::string folder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a receiver the port list does not cover",
       json::array({stick("1-3", "A1"), stick("1-4", "B2", {{"vendor", "1d19"}, {"product_id", "1101"}})}),
       "count; ports; enum", "", ORVANE_EMU_LIB_DIR, {"count 2", "ports [1-3]", "enum failed"}},
      {"a repeated port path", json::array({stick("1-3", "A1"), stick("1-03", "B2")}), "ports; enum", "",
       ORVANE_EMU_LIB_DIR, {"ports [1-3 1-3]", "enum failed"}},
      {"no libusb", json::array({stick("1-3", "A1")}), "count; ports; enum; openable 1-3", hideLibusb,
       onlyRtlsdr.string(), {"count 1", "ports none", "enum failed", "openable 1-3 false"}},
      {"a receiver plugged in during the enumeration", json::array({stick("1-3", "A1"), stick("1-4", "B2")}),
       "enum-while-plugging 1-4 1-7; enum", "", ORVANE_EMU_LIB_DIR,
       {"enum failed", "enum [0:1-3:A1:RTL2838UHIDIR 1:1-4:B2:RTL2838UHIDIR 2:1-7:PLUGGED:RTL2838UHIDIR]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = probe(c.devices, c.steps, json::array(), c.prelude, c.folder);
    EXPECT_EQ(r.probe, c.want) << r.out;  // no "issue" lines either: nothing is reported busy
  }
}

// No receiver plugged in is an answer, not a failure: the caller may act on it.
TEST_F(DongleScenarioTest, NoReceiverPresentIsAnEmptyList) {
  Run r = probe(json::array({stick("1-3", "A1"), stick("1-4", "B2", {{"present", false}})}),
                "enum; wait-gone /sys/bus/usb/devices/1-3; enum",
                json::array({{{"at_ms", 8000}, {"unplug", "1-3"}}}));
  EXPECT_EQ(r.probe, (std::vector<std::string>{"enum [0:1-3:A1:RTL2838UHIDIR]", "enum []"})) << r.out;
}

TEST_F(DongleScenarioTest, WithoutTheLibraryEverythingIsEmptyAndSaidOnce) {
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  Run r = probe(json::array({stick("1-3", "A1")}), "enum; enum; openable 1-3; open 0",
                json::array(), R"X(
    for f in $(ldconfig -p | awk '/librtlsdr\.so\.0/ { print $NF }'); do mount --bind /dev/null "$(readlink -f "$f")"; done
    export LD_LIBRARY_PATH=)X",
                empty.string());
  EXPECT_EQ(r.probe, (std::vector<std::string>{"enum failed", "enum failed", "openable 1-3 false",
                                               "open 0 err librtlsdr not loaded"}))
      << r.out;
  const std::string said = fmt::format("dongles: librtlsdr.so.0 not loadable (looked in {} and", empty.string());
  EXPECT_TRUE(contains(r.out, said)) << r.out;
  EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << "logged once\n" << r.out;
}

TEST_F(DongleScenarioTest, AReceiverInAnotherProgramIsReportedBusyOnceUntilFreedOrGone) {
  const json devices = json::array({stick("1-3", "AAA1", {{"busy", true}}), stick("1-4", "BBB2", {{"busy", true}}),
                                    stick("1-5", "CCC3")});
  // Late enough for a slow start of the probe; the free comes first, being listed first.
  const json events = json::array({{{"at_ms", 8000}, {"free", "1-3"}}, {{"at_ms", 8000}, {"unplug", "1-4"}}});
  Run r = probe(devices,
                "enum; enum; openable 1-3; openable 1-5; openable 9-9; open 0; open 2; "
                "wait-gone /sys/bus/usb/devices/1-4; enum",
                events);
  for (std::string& line : r.probe) line = std::regex_replace(line, std::regex(R"(\(process \d+\))"), "(process N)");
  EXPECT_EQ(r.probe,
            (std::vector<std::string>{
                "enum [2:1-5:CCC3:RTL2838UHIDIR]",
                // The holder is named: the world's stand-in for another program.
                std::string("issue set busy@1-3 in_use ") + kInUseMessage +
                    " The program holding it: usb-holder (process N).",
                std::string("issue set busy@1-4 in_use ") + kInUseMessage +
                    " The program holding it: usb-holder (process N).",
                "enum [2:1-5:CCC3:RTL2838UHIDIR]",
                "openable 1-3 false",
                "openable 1-5 true",
                "openable 9-9 false",
                "open 0 err rtlsdr_open(0) failed rc=-6",
                "open 2 tuner R820T gains 29 rate <nil> freq <nil> gain 400 <nil> read 4096 <nil> reset <nil> "
                "close <nil> <nil>",
                "enum [0:1-3:AAA1:RTL2838UHIDIR 1:1-5:CCC3:RTL2838UHIDIR]",
                "issue clear busy@1-3",
                "issue clear busy@1-4",
            }))
      << r.out;
}

TEST_F(DongleScenarioTest, AReceiverHeldByTheGateKeepsItsCachedRecord) {
  const json devices = json::array({stick("1-3", "AAA1"), stick("1-4", "BBB2")});
  Run r = probe(devices,
                "hold 1-4; enum; unhold 1-4; enum; hold 1-3; write /sys/bus/usb/devices/1-3/product Changed; enum; "
                "unhold 1-3; enum");
  EXPECT_EQ(r.probe, (std::vector<std::string>{
                         // Held and never seen: neither listed nor reported busy.
                         "enum [0:1-3:AAA1:RTL2838UHIDIR]",
                         "enum [0:1-3:AAA1:RTL2838UHIDIR 1:1-4:BBB2:RTL2838UHIDIR]",
                         // Held after it was seen: listed as last read, not as the bus shows it now.
                         "enum [0:1-3:AAA1:RTL2838UHIDIR 1:1-4:BBB2:RTL2838UHIDIR]",
                         "enum [0:1-3:AAA1:Changed 1:1-4:BBB2:RTL2838UHIDIR]",
                     }))
      << r.out;
}

TEST_F(DongleScenarioTest, AReceiverGoneFromTheTopologyLosesItsCachedRecord) {
  // 1-3 is read once, then held; its serial changes on the bus (a new stick in the same port), so
  // the cached record must not stand in for it any more.
  const json devices = json::array({stick("1-3", "AAA1"), stick("1-4", "BBB2")});
  Run r = probe(devices, "enum; hold 1-3; write /sys/bus/usb/devices/1-3/serial NEW9; enum; unhold 1-3; enum");
  EXPECT_EQ(r.probe, (std::vector<std::string>{
                         "enum [0:1-3:AAA1:RTL2838UHIDIR 1:1-4:BBB2:RTL2838UHIDIR]",
                         "enum [1:1-4:BBB2:RTL2838UHIDIR]",
                         "enum [0:1-3:NEW9:RTL2838UHIDIR 1:1-4:BBB2:RTL2838UHIDIR]",
                     }))
      << r.out;
}

}  // namespace
}  // namespace orvane
