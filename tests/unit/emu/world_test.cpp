// The emulated receiver world: the Mode S sample generator, the world runner behind
// tests/emu/with-receivers, and real rtl-sdr tools and dump1090 running on the emulated libraries.
// Everything that runs the world needs root (it mounts in a private mount namespace): those tests
// fail without it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/agent_process.h"
#include "emu/emu_dirs.h"
#include "emu/ports.h"

namespace orvane::emu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The with-receivers script that inWorld, the kill test and the failure cases run; kScenarios
// holds shared scenario files such as two-same-serial.json, and kLibDir is handed to every world
// through worldEnv and checked for librtlsdr.so.0 before the real programs run.
const fs::path kWithReceivers = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/with-receivers";
const fs::path kScenarios = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/scenarios";
const fs::path kLibDir = ORVANE_EMU_LIB_DIR;

// Bit by bit, independent of the generator's table: the remainder of a whole Mode S frame
// (message and parity) is zero when the parity is right.
uint32_t parityResidual(const std::vector<uint8_t>& frame) {
  // Long division in GF(2): each frame bit is shifted in most significant first, and as soon as r
  // grows to 25 bits (bit 24 set) the divisor is XORed out, so r never holds more than 24 bits
  // between steps. A frame whose last 24 bits are its correct parity leaves 0.
  uint32_t r = 0;
  for (uint8_t byte : frame) {
    for (int b = 7; b >= 0; --b) {
      r = (r << 1) | ((byte >> b) & 1);
      if (r & 0x1000000) r ^= 0x1FFF409;
    }
  }
  // Keeps the 24 bits that are the width of the Mode S parity field.
  return r & 0xFFFFFF;
}

// Two hex digits per byte, so "8d48" gives {0x8d, 0x48}; a trailing odd digit is dropped because
// the loop needs i + 1 < size, and std::stoi throws when a pair starts with a non-hex character.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lowercase, two digits per byte, so results compare directly with the generator's truth "hex"
// strings; x has room for the two digits and the terminator.
std::string toHex(const std::vector<uint8_t>& b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof x, "%02x", v);
    s += x;
  }
  return s;
}

// Blank lines are skipped; any other line must be one complete JSON document, or json::parse
// throws and the test fails with that exception.
std::vector<json> readJsonLines(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(readText(p));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// code is whatever waitExit gave, so it is empty when the generator gives no exit status within
// the limit; err is the process's collected output, shown when an assertion fails.
struct GenRun {
  std::optional<int> code;
  std::string err;
};
// Every generator run gets 60 s to finish.
GenRun runGen(const std::vector<std::string>& args) {
  ChildProcess p(ORVANE_MODES_GEN_BIN, args);
  auto code = p.waitExit(60s);
  return {code, p.output()};
}

// Magnitudes of unsigned 8-bit I/Q pairs around 127.5.
std::vector<double> magnitudes(const std::string& iq) {
  // One magnitude per I/Q pair (a trailing odd byte is ignored). Centring on 127.5 makes both 0
  // and 255 sit 127.5 away, so a pair (255, 128) has magnitude about 127.5, which the tests treat
  // as 0 dBFS.
  std::vector<double> m(iq.size() / 2);
  for (size_t i = 0; i < m.size(); ++i) {
    double a = static_cast<uint8_t>(iq[2 * i]) - 127.5, b = static_cast<uint8_t>(iq[2 * i + 1]) - 127.5;
    m[i] = std::hypot(a, b);
  }
  return m;
}

// Slices the bits of a reply of `nbits` that starts within sample `offset` at 2.4 MS/s: for each
// bit, the sample under the middle of each half-bit; the larger one carries the pulse. The start's
// fraction of a sample is unknown, so every eighth of a sample is tried and a phase that gives a
// clean preamble and the expected frame wins.
std::string sliceFrame(const std::vector<double>& m, long offset, size_t nbits, const std::string& want) {
  // Holds the decoding from the latest phase that passed the preamble check, so a mismatch shows
  // real bits; it stays empty if no phase did.
  std::string last;
  for (int k = 0; k < 8; ++k) {
    // Phase k moves the assumed start k/8 of a sample later: offset 1200 with k = 3 starts at
    // 1200.375.
    double start = static_cast<double>(offset) + k / 8.0;
    auto at = [&](double us) {
      // Microseconds become samples at 2.4 per microsecond and are rounded down: start 100.25 with
      // us 1.25 gives 103.25, so sample 103. Indices past the end read as 0, like silence.
      size_t idx = static_cast<size_t>(std::floor(start + us * 2.4));
      return idx < m.size() ? m[idx] : 0.0;
    };
    // Preamble: pulses at 0, 1, 3.5 and 4.5 us; nothing at 2..3 and 5.5..7.5 us.
    double low = std::max({at(2.25), at(2.75), at(5.75), at(6.25), at(6.75), at(7.25)});
    double high = std::min({at(0.25), at(1.25), at(3.75), at(4.75)});
    // Pulses must be more than twice the loudest quiet sample, about 6 dB, or this phase is
    // skipped without a decoding.
    if (high <= 2 * low) continue;
    // nbits is 56 or 112 here, so the division is exact.
    std::vector<uint8_t> bytes(nbits / 8);
    for (size_t i = 0; i < nbits; ++i) {
      // Data starts 8 us after the preamble, one bit per microsecond; energy in the first half
      // means 1. Bit 9 lands in byte 1 under mask 0x80 >> 1 = 0x40, most significant bit first.
      double t = 8.0 + static_cast<double>(i);
      if (at(t + 0.25) > at(t + 0.75)) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    last = toHex(bytes);
    // The first phase that reproduces the expected frame is returned at once.
    if (last == want) return last;
  }
  return last;
}

// With noise off, every frame's bits, level and position can be read back exactly from the samples
// and compared with the truth file.
TEST(ModesGenTest, FramesCarryValidParityAndMatchTheGroundTruth) {
  // The classic published example frame: parity 576098 over 8D4840D6202CC371C32CE0.
  ASSERT_EQ(parityResidual(fromHex("8d4840d6202cc371c32ce0576098")), 0u) << "the test's own CRC is wrong";

  TempDir dir("modes-gen");
  // Twelve frames every 0.5 ms from 0.2 ms, the two addresses alternating, the three levels
  // cycling, every third frame DF11 and a fixed seed so runs repeat.
  GenRun r = runGen({"--out", (dir / "s.iq").string(), "--truth", (dir / "t.jsonl").string(), "--count", "12",
                     "--interval-ms", "0.5", "--start-ms", "0.2", "--addresses", "4840d6,ABC123", "--levels",
                     "-3,-20,-9", "--noise", "off", "--df11-every", "3", "--seed", "7"});
  // r.code is an optional; comparing it with 0 fails both on a nonzero exit and on no exit status
  // at all.
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<json> truth = readJsonLines(dir / "t.jsonl");
  ASSERT_EQ(truth.size(), 12u);
  std::string iq = readText(dir / "s.iq");
  std::vector<double> mag = magnitudes(iq);

  std::set<std::string> df17;
  long lastOffset = -1;
  for (size_t k = 0; k < truth.size(); ++k) {
    const json& t = truth[k];
    SCOPED_TRACE("frame " + std::to_string(k) + " " + t.dump());
    std::string hex = t["hex"];
    std::vector<uint8_t> frame = fromHex(hex);
    int df = t["df"];
    // k % 3 == 2 picks frames 2, 5, 8 and 11.
    EXPECT_EQ(df, (k % 3 == 2) ? 11 : 17) << "every third frame is DF11";
    // DF17 frames are 112 bits (14 bytes), DF11 frames 56 bits (7 bytes).
    EXPECT_EQ(frame.size(), df == 17 ? 14u : 7u);
    // The downlink format is the top five bits of the first byte: 0x8d >> 3 is 17.
    EXPECT_EQ(frame[0] >> 3, df);
    EXPECT_EQ(parityResidual(frame), 0u);
    // The address follows k % 2, independently of the format, and the truth file holds it in
    // lowercase although ABC123 was given in uppercase.
    EXPECT_EQ(t["icao"], k % 2 == 0 ? "4840d6" : "abc123");
    // Bytes 1 to 3 of the frame, hex characters 2 to 7, are the address.
    EXPECT_EQ(hex.substr(2, 6), t["icao"].get<std::string>());
    double level = std::vector<double>{-3, -20, -9}[k % 3];
    EXPECT_EQ(t["level"].get<double>(), level);
    long offset = t["offset"];
    // Offset is the start time in milliseconds times 2400 samples per millisecond, rounded down:
    // frame 3 starts at 1.7 ms, sample 4080.
    EXPECT_EQ(offset, static_cast<long>(std::floor((0.2 + 0.5 * static_cast<double>(k)) * 2400)));
    EXPECT_GT(offset, lastOffset);
    lastOffset = offset;
    if (df == 17) {
      // insert reports false for a DF17 frame already seen.
      EXPECT_TRUE(df17.insert(hex).second) << "DF17 frames differ";
    }

    // The samples carry exactly these bits, at this level.
    EXPECT_EQ(sliceFrame(mag, offset, frame.size() * 8, hex), hex);
    // 300 samples are 125 us at 2.4 MS/s, enough to cover a long frame (8 us preamble plus 112 us
    // of data, 288 samples).
    double peak = 0;
    for (long s = offset; s < offset + 300 && s < static_cast<long>(mag.size()); ++s) peak = std::max(peak, mag[static_cast<size_t>(s)]);
    // Peak amplitude in dB relative to full scale 127.5, within 0.6 dB of the requested level.
    EXPECT_NEAR(20 * std::log10(peak / 127.5), level, 0.6);
  }
  // Without --duration-s the file ends just after the last frame, and nothing is sent after it.
  EXPECT_LT(static_cast<long>(mag.size()), lastOffset + 400);
  // Together with the bound above, the file must end between 290 and 400 samples after the last
  // frame's start.
  EXPECT_GT(static_cast<long>(mag.size()), lastOffset + 290);
}

// Checks the file length set by --duration-s, that the seed alone fixes the samples, the measured
// noise floor, and that bad arguments are refused.
TEST(ModesGenTest, NoiseLevelDurationAndSeed) {
  TempDir dir("modes-gen");
  // Each run writes samples to dir/name and truth to name.jsonl: 0.05 s of noise at -30 dBFS with
  // one frame every 10 ms at -10 dBFS.
  auto gen = [&](const std::string& name, const std::string& seed) {
    return runGen({"--out", (dir / name).string(), "--truth", (dir / (name + ".jsonl")).string(), "--duration-s", "0.05",
                   "--interval-ms", "10", "--noise", "-30", "--levels", "-10", "--seed", seed});
  };
  ASSERT_EQ(gen("a", "5").code, 0);
  ASSERT_EQ(gen("b", "5").code, 0);
  ASSERT_EQ(gen("c", "6").code, 0);
  std::string a = readText(dir / "a");
  // 0.05 s times 2.4 MS/s is 120000 pairs, two bytes each.
  EXPECT_EQ(a.size(), 2u * 120000) << "0.05 s at 2.4 MS/s";
  EXPECT_EQ(a, readText(dir / "b")) << "same seed, same samples";
  // Seed 6 must give samples different from seed 5.
  EXPECT_NE(a, readText(dir / "c"));
  EXPECT_EQ(readJsonLines(dir / "a.jsonl").size(), 5u) << "frames at 1, 11, 21, 31 and 41 ms";

  // Noise power away from the frames: -30 dBFS relative to a full-scale amplitude of 127.5.
  std::vector<double> mag = magnitudes(a);
  double power = 0;
  size_t n = 0;
  for (size_t s = 1200; s < 2400; ++s) {  // 0.5..1 ms: before the first frame
    power += mag[s] * mag[s];
    ++n;
  }
  // Mean power is divided by full scale 127.5 squared before taking 10 log10, so it reads in dBFS;
  // 1 dB of tolerance.
  EXPECT_NEAR(10 * std::log10(power / static_cast<double>(n) / (127.5 * 127.5)), -30, 1.0);

  // Each set must be refused with exit code 2 and a message prefixed with the program's name: no
  // --out, a level of 3, a seven-digit address, an interval of 0.05 ms, and an unknown option.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--count", "3"},
                                             {"--out", (dir / "x").string(), "--levels", "3"},
                                             {"--out", (dir / "x").string(), "--addresses", "1234567"},
                                             {"--out", (dir / "x").string(), "--interval-ms", "0.05"},
                                             {"--out", (dir / "x").string(), "--bogus", "1"}}) {
    // Every set has at least two entries, so bad[1] always exists.
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    GenRun r = runGen(bad);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("orvane-modes-gen: "), std::string::npos) << r.err;
  }
}

// Runs `script` (sh) in the world of `scenario`; its standard output and error are collected.
struct WorldRun {
  std::optional<int> code;
  std::string out;
};
// Both variables go to every world run, whether through the script or the world binary directly.
std::vector<std::string> worldEnv() {
  return {"ORVANE_EMU_LIB_DIR=" + kLibDir.string(), std::string("ORVANE_EMU_WORLD=") + ORVANE_EMU_WORLD_BIN};
}
// "exec 1>&2" sends the script's standard output to standard error, so both streams reach the
// collected output together and in order; code is empty if waitExit gives no status within limit.
WorldRun inWorld(const fs::path& scenario, const std::string& script, std::chrono::milliseconds limit = 60s) {
  ChildProcess p(kWithReceivers.string(), {scenario.string(), "--", "sh", "-c", "exec 1>&2\n" + script}, worldEnv());
  auto code = p.waitExit(limit);
  return {code, p.output()};
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests without root fail here
    // with this message.
    ASSERT_EQ(geteuid(), 0u) << "the emulated receiver world mounts file systems: run the tests as root";
  }
  // inWorld, with the world taking orders ("unplug 1-3", "reset 1-4"...) that the script gives
  // with `order`.
  WorldRun inWorldWithOrders(const fs::path& scenario, const std::string& script) {
    // The FIFO in the test's own directory is given to the world with --control; order writes one
    // line to it per command.
    const fs::path fifo = dir_ / "control";
    // waitfor retries its condition up to 200 times, 50 ms apart (about 10 s), and then just
    // carries on; a condition that never held shows up later as a missing output line.
    const std::string helpers = "order() { echo \"$1\" >" + fifo.string() + "; }\n" +
                                "waitfor() { i=0; while [ $i -lt 200 ] && ! eval \"$1\"; do sleep 0.05; i=$((i + 1)); done; }\n";
    // Runs the world binary itself rather than the with-receivers script, so that --control and
    // --lib-dir can be passed.
    ChildProcess p(ORVANE_EMU_WORLD_BIN,
                   {"--lib-dir", kLibDir.string(), "--control", fifo.string(), scenario.string(), "--", "sh", "-c",
                    "exec 1>&2\n" + helpers + script},
                   worldEnv());
    auto code = p.waitExit(60s);
    return {code, p.output()};
  }
  // Tests that need a second scenario pass another name (bad.json) so the first file is not
  // overwritten.
  fs::path writeScenario(const json& s, const std::string& name = "scenario.json") {
    fs::path p = dir_ / name;
    writeText(p, s.dump(2));
    return p;
  }
  // A fresh temporary directory per test holds the scenario, the control FIFO and any files
  // written.
  TempDir dir_{"emu-world"};
};

TEST_F(WorldTest, ShowsTheTreeTheNodesAndTheState) {
  fs::path scenario = writeScenario(json::parse(R"X({
    "devices": [
      {"name": "1-3", "serial": "AB12", "driver": "dvb_usb_rtl28xxu", "busy": false},
      {"name": "2-1.2", "serial": null, "devnum": 9, "product": "Blog V4", "vendor": "0BDA", "product_id": "2832"},
      {"name": "1-4", "present": false, "samples": {"file": "rel.iq"}}
    ]})X"));
  WorldRun r = inWorld(scenario, R"X(
    echo devices: $(ls /sys/bus/usb/devices)
    d=/sys/bus/usb/devices
    echo 1-3: $(cat $d/1-3/idVendor $d/1-3/idProduct $d/1-3/serial $d/1-3/busnum $d/1-3/devnum $d/1-3/devpath $d/1-3/speed)
    echo 1-3 driver: $(basename $(readlink $d/1-3:1.0/driver)) $(test -d $d/1-3:1.0/driver && echo resolves)
    echo 2-1.2: $(cat $d/2-1.2/idProduct $d/2-1.2/product $d/2-1.2/busnum $d/2-1.2/devnum $d/2-1.2/devpath)
    test -e $d/2-1.2/serial && echo 2-1.2 has a serial
    test -e $d/2-1.2:1.0/driver && echo 2-1.2 has a driver
    echo usb2: $(cat $d/usb2/idVendor $d/usb2/idProduct)
    echo nodes: $(cd /dev/bus/usb && ls */*)
    echo eeprom: $(od -An -tx1 -N8 /run/orvane-emu/dev/2-1.2/eeprom.bin) $(stat -c %s /run/orvane-emu/dev/1-3/eeprom.bin)
    test -f /run/orvane-emu/dev/1-4/open.lock && echo lock file
    cat /run/orvane-emu/scenario.json
    exit 7
  )X");
  // An empty code means the world did not finish within the limit; the output then shows how far
  // it got.
  ASSERT_TRUE(r.code.has_value()) << r.out;
  // The world must return the command's own exit code, here 7.
  EXPECT_EQ(*r.code, 7) << "the command's exit code\n" << r.out;
  for (const char* want : {
           "devices: 1-3 1-3:1.0 2-1.2 2-1.2:1.0 usb1 usb2\n",  // each receiver with its interface 0
           "1-3: 0bda 2838 AB12 1 2 3 480\n",
           "1-3 driver: dvb_usb_rtl28xxu resolves\n",
           "2-1.2: 2832 Blog V4 2 9 1.2\n",
           "usb2: 1d6b 0002\n",
           "nodes: 001/001 001/002 002/001 002/009\n",  // 1-4 (devnum 3) is not plugged in
           "eeprom: 28 32 da 0b 32 28 00 16 256\n",      // the 2-1.2 stick has no serial: flag 00
           "lock file\n",
       }) {
    EXPECT_TRUE(contains(r.out, want)) << "missing: " << want << "\n" << r.out;
  }
  for (const char* unwanted : {"2-1.2 has a serial", "2-1.2 has a driver"})
    EXPECT_FALSE(contains(r.out, unwanted)) << r.out;
  // The libraries read the scenario with the defaults filled in and sample files made absolute.
  size_t brace = r.out.find("{\n");
  ASSERT_NE(brace, std::string::npos) << r.out;
  // The scenario is the last thing printed, so it runs from the first "{" that starts a line to
  // the last "}" in the output.
  json loaded = json::parse(r.out.substr(brace, r.out.rfind('}') - brace + 1));
  // The first device gets devnum 2 and default strings and a 29-entry gain list when the scenario
  // names none.
  EXPECT_EQ(loaded["devices"][0]["devnum"], 2);
  EXPECT_EQ(loaded["devices"][0]["manufacturer"], "Realtek");
  EXPECT_EQ(loaded["devices"][0]["gains"].size(), 29u);
  // The vendor given as "0BDA" comes back lowercased; the explicit null serial stays null.
  EXPECT_EQ(loaded["devices"][1]["vendor"], "0bda");
  EXPECT_TRUE(loaded["devices"][1]["serial"].is_null());
  EXPECT_EQ(loaded["devices"][2]["devnum"], 10);
  // The relative sample file is resolved against the scenario file's directory.
  EXPECT_EQ(loaded["devices"][2]["samples"]["file"], (dir_.path() / "rel.iq").string());
}

// The events are listed out of time order; the world must still apply the 1500 ms unplug before
// the 3500 ms plug.
TEST_F(WorldTest, EventsChangeTheTreeOnTime) {
  fs::path scenario = writeScenario(json::parse(R"X({
    "devices": [{"name": "1-3"}, {"name": "1-4", "serial": "00000002"}],
    "events": [{"at_ms": 3500, "plug": "1-4"}, {"at_ms": 1500, "unplug": "1-4"}]})X"));
  // The three echoes fall at about 0 s, 2.5 s and 4.5 s, each after the event it checks.
  WorldRun r = inWorld(scenario, R"X(
    echo start: $(ls /sys/bus/usb/devices) $(ls /dev/bus/usb/001)
    sleep 2.5
    echo unplugged: $(ls /sys/bus/usb/devices) $(ls /dev/bus/usb/001)
    sleep 2
    echo plugged: $(ls /sys/bus/usb/devices) $(ls /dev/bus/usb/001) $(cat /sys/bus/usb/devices/1-4/serial)
  )X");
  // r.code is compared as an optional, so a missing status also fails.
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "start: 1-3 1-3:1.0 1-4 1-4:1.0 usb1 001 002 003\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "unplugged: 1-3 1-3:1.0 usb1 001 002\n")) << r.out;
  // Plugged in again, the device has the next number on the bus, as the kernel gives it.
  EXPECT_TRUE(contains(r.out, "plugged: 1-3 1-3:1.0 1-4 1-4:1.0 usb1 001 002 004 00000002\n")) << r.out;
}

// Checks that the busy 1-3 is held by a helper and its lock taken, that at 2000 ms the hold moves
// to 1-4, and that no process the run started survives it.
TEST_F(WorldTest, BusyDevicesAreHeldAndNothingOutlivesTheCommand) {
  fs::path scenario = writeScenario(json::parse(R"X({
    "devices": [{"name": "1-3", "busy": true}, {"name": "1-4"}],
    "events": [{"at_ms": 2000, "free": "1-3"}, {"at_ms": 2000, "busy": "1-4"}]})X"));
  // Holders are the world's children, that is siblings of this shell.
  WorldRun r = inWorld(scenario, R"X(
    locked() { if flock -n /run/orvane-emu/dev/$1/open.lock true; then echo free; else echo locked; fi; }
    holders() { ps -o pid=,comm= --ppid $PPID | awk '$2 == "usb-holder" { print $1 }'; }
    echo at start: 1-3 $(locked 1-3) 1-4 $(locked 1-4)
    echo node held: $(for p in $(holders); do ls -l /proc/$p/fd; done | grep -c /dev/bus/usb/001/002)
    sleep 3
    echo later: 1-3 $(locked 1-3) 1-4 $(locked 1-4)
    echo holders: $(holders)
    sleep 1000 &
    echo left: $!
  )X");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "at start: 1-3 locked 1-4 free\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "node held: 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "later: 1-3 free 1-4 locked\n")) << r.out;

  // PIDs printed on the "holders: " and "left: " lines, which must all have exited once the world
  // returns.
  std::vector<pid_t> gone;
  for (const char* key : {"holders: ", "left: "}) {
    size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The number list runs from just past the key to the end of that line.
    std::istringstream line(r.out.substr(at + strlen(key), r.out.find('\n', at) - at - strlen(key)));
    for (pid_t p; line >> p;) gone.push_back(p);
  }
  ASSERT_EQ(gone.size(), 2u) << "one holder (1-4) and the sleep\n" << r.out;
  for (pid_t p : gone) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p))) << "process " << p << " outlived the run";
}

TEST_F(WorldTest, APluggedInAgainOrResetDeviceLoadsItsStringsFromTheEepromUnderANewNumber) {
  // 1-4's EEPROM image is not a valid one: the chip keeps the strings it had.
  fs::path scenario = writeScenario(json::parse(R"X({"devices": [
    {"name": "1-3", "serial": "AAA1", "samples": {"generator": "noise"}},
    {"name": "1-4", "serial": "BBB2", "eeprom": "00112233", "samples": {"generator": "noise"}}]})X"));
  // rtl_eeprom writes new strings to device 0 (1-3); sysfs shows them only after 1-3 is unplugged
  // and plugged again (devnum 2 to 4), while resetting 1-4 with its invalid image keeps BBB2 under
  // devnum 5.
  WorldRun r = inWorldWithOrders(scenario, R"X(
    d=/sys/bus/usb/devices
    show() { echo "$1:" $(cat $d/1-3/serial $d/1-3/devnum $d/1-4/serial $d/1-4/devnum); }
    echo y | rtl_eeprom -d 0 -s NEW1 -p PROD9 >/dev/null 2>&1
    show "written"
    order "unplug 1-3"; waitfor '[ ! -e $d/1-3 ]'
    order "plug 1-3"; waitfor '[ -e $d/1-3 ]'
    order "reset 1-4"; waitfor '[ "$(cat $d/1-4/devnum 2>/dev/null)" = 5 ]'
    show "replugged"
    echo "product: $(cat $d/1-3/product)"
    echo "nodes:" $(cd /dev/bus/usb && ls */*)
    rtl_test -t 2>&1 | grep SN:
  )X");
  ASSERT_EQ(r.code, 0) << r.out;
  // Also checks that the world logs each control order it received.
  for (const char* want : {"written: AAA1 2 BBB2 3\n", "replugged: NEW1 4 BBB2 5\n", "product: PROD9\n",
                           "nodes: 001/001 001/004 001/005\n", "orvane-emu-world: control: reset 1-4\n",
                           "  0:  Realtek, PROD9, SN: NEW1\n", "  1:  Realtek, RTL2838UHIDIR, SN: BBB2\n"}) {
    EXPECT_TRUE(contains(r.out, want)) << "missing: " << want << "\n" << r.out;
  }
}

// 1-3 starts busy, so its holder has the interface bound to usbfs; rtl_sdr reading device 1 (1-4)
// binds it, and both a kill -9 and a clean close by rtl_test must unbind it.
TEST_F(WorldTest, AClaimedInterfaceIsBoundToUsbfsUntilReleasedOrItsProgramEnds) {
  fs::path scenario = writeScenario(json::parse(R"X({"devices": [
    {"name": "1-3", "busy": true, "samples": {"generator": "noise"}},
    {"name": "1-4", "samples": {"generator": "noise"}}]})X"));
  WorldRun r = inWorldWithOrders(scenario, R"X(
    drv() { readlink /sys/bus/usb/devices/$1:1.0/driver | sed 's|.*/||'; }
    echo "at start: [$(drv 1-3)] [$(drv 1-4)]"
    rtl_sdr -d 1 -n 1000000000 /dev/null 2>/dev/null & reader=$!
    waitfor '[ -n "$(drv 1-4)" ]'
    echo "reading: [$(drv 1-4)] $(test -d /sys/bus/usb/devices/1-4:1.0/driver && echo resolves)"
    kill -9 $reader; wait $reader 2>/dev/null
    waitfor '[ -z "$(drv 1-4)" ]'
    echo "reader killed: [$(drv 1-4)]"
    rtl_test -d 1 -t >/dev/null 2>&1
    echo "after a clean close: [$(drv 1-4)]"
    order "free 1-3"; waitfor '[ -z "$(drv 1-3)" ]'
    echo "holder gone: [$(drv 1-3)]"
  )X");
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char* want : {"at start: [usbfs] []\n", "reading: [usbfs] resolves\n", "reader killed: []\n",
                           "after a clean close: []\n", "holder gone: []\n"}) {
    EXPECT_TRUE(contains(r.out, want)) << "missing: " << want << "\n" << r.out;
  }
}

// Alive: present in /proc and not a zombie waiting to be reaped.
bool alive(pid_t pid) {
  // The command name in /proc/PID/stat is in parentheses and may contain spaces or ")", so the
  // last ")" is found and the state letter read two characters after it.
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // Too short a stat line also counts as not alive.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(WorldTest, KilledWorldTakesItsCommandAlong) {
  fs::path scenario = writeScenario(json::parse(R"X({"devices": [{"name": "1-3", "busy": true}]})X"));
  // exec keeps the echoed PID as the PID of the sleep that must die with the world.
  ChildProcess p(kWithReceivers.string(), {scenario.string(), "--", "sh", "-c", "echo pid: $$ >&2; exec sleep 1000"},
                 worldEnv());
  ASSERT_TRUE(p.waitForOutput("pid: ", 30s)) << p.output();
  // The prefix can arrive before the digits; the pause lets the rest of the line in before
  // std::stoi reads it.
  std::this_thread::sleep_for(100ms);
  pid_t command = std::stoi(p.output().substr(p.output().find("pid: ") + 5));
  ASSERT_TRUE(alive(command));
  p.signal(SIGKILL);
  // The script reports death by signal the way a shell does: 128 + 9 = 137.
  EXPECT_EQ(p.waitExit(10s), 128 + SIGKILL);
  // The command may take a moment to be killed and reaped, so it gets up to 5 s, checked every 20
  // ms.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (alive(command) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(command)) << "the command outlived its world";
}

// Each case runs a whole command line and checks the exit code and that the output contains the
// message; the empty message of the last case is always found.
TEST_F(WorldTest, ReportsFailuresClearly) {
  fs::path scenario = writeScenario(json::parse(R"X({"devices": [{"name": "1-3"}]})X"));
  struct Case {
    const char* label;
    std::vector<std::string> cmd;
    int code;
    const char* message;
  } cases[] = {
      {"not root", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kWithReceivers.string(), scenario.string(), "--", "true"}, 2, "must run as root"},
      {"no scenario", {kWithReceivers.string(), (dir_ / "nothing.json").string(), "--", "true"}, 2, "no scenario"},
      {"bad device name", {kWithReceivers.string(), writeScenario(json::parse(R"X({"devices": [{"name": "usb1"}]})X"), "bad.json").string(), "--", "true"}, 2, "is not of the form"},
      {"command not found", {kWithReceivers.string(), scenario.string(), "--", "/nonexistent/cmd"}, 127, "cannot run /nonexistent/cmd"},
      {"killed by a signal", {kWithReceivers.string(), scenario.string(), "--", "sh", "-c", "kill -9 $$"}, 137, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // cmd[0] is the program, the rest its arguments.
    ChildProcess p(c.cmd[0], std::vector<std::string>(c.cmd.begin() + 1, c.cmd.end()), worldEnv());
    EXPECT_EQ(p.waitExit(60s), c.code) << p.output();
    EXPECT_TRUE(contains(p.output(), c.message)) << p.output();
  }
}

// ---- Real programs on the emulated libraries ----

class RealProgramsTest : public WorldTest {
 protected:
  // A fatal failure in WorldTest::SetUp returns only from that call; these checks still run, but
  // the test body is skipped.
  void SetUp() override {
    WorldTest::SetUp();
    ASSERT_TRUE(fs::exists(kLibDir / "librtlsdr.so.0")) << "the emulated libraries are not built in " << kLibDir;
    ASSERT_TRUE(fs::exists("/usr/bin/rtl_test")) << "the rtl-sdr package is not installed (scripts/setup)";
  }
  // Two sticks that share the serial 00000001, as rtl_test shows below.
  const fs::path twoSame_ = kScenarios / "two-same-serial.json";
};

TEST_F(RealProgramsTest, RtlTestListsBothSticksWithTheirSerials) {
  WorldRun r = inWorld(twoSame_, "rtl_test -t");
  ASSERT_TRUE(r.code.has_value()) << r.out;
  // Both sticks must be listed with the same serial, and the tuner with its 29 gain values.
  for (const char* want : {"Found 2 device(s):\n", "  0:  Realtek, RTL2838UHIDIR, SN: 00000001\n",
                           "  1:  Realtek, RTL2838UHIDIR, SN: 00000001\n", "Found Rafael Micro R820T tuner\n",
                           "Supported gain values (29): 0.0 0.9 1.4"}) {
    EXPECT_TRUE(contains(r.out, want)) << "missing: " << want << "\n" << r.out;
  }
}

TEST_F(RealProgramsTest, EepromIsTheScenariosImageAndWritesLastForTheRun) {
  // An image whose strings differ from what sysfs shows: rtl_eeprom must print the image's.
  auto descriptor = [](const std::string& text) {
    // A USB string descriptor: total length 2 + 2 per character, type 0x03, then each character as
    // a byte followed by 0; "Realtek" gives a length of 16.
    std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
    return toHex(d);
  };
  std::string img = "2832da0b3828a51602" + descriptor("Realtek") + descriptor("RTL2838UHIDIR") + descriptor("EEPROM42");
  json s = json::parse(readText(twoSame_));
  // Only device 0 gets this image; its samples switch to the noise generator.
  s["devices"][0]["eeprom"] = img;
  s["devices"][0]["samples"] = {{"generator", "noise"}};
  fs::path scenario = writeScenario(s);
  WorldRun r = inWorld(scenario, R"X(
    rtl_eeprom -d 0
    echo y | rtl_eeprom -d 1 -s 12345678
    echo ==== next process
    rtl_eeprom -d 1
    echo ==== other stick
    rtl_eeprom -d 0
  )X");
  ASSERT_EQ(r.code, 0) << r.out;
  // The output is cut at the two markers into the first two runs, the rereading process and the
  // run on device 0.
  size_t next = r.out.find("==== next process"), other = r.out.find("==== other stick");
  ASSERT_NE(next, std::string::npos) << r.out;
  ASSERT_NE(other, std::string::npos) << r.out;
  std::string first = r.out.substr(0, next), reread = r.out.substr(next, other - next), again = r.out.substr(other);
  EXPECT_TRUE(contains(first, "Serial number:\t\tEEPROM42")) << first;
  EXPECT_TRUE(contains(first, "Vendor ID:\t\t0x0bda")) << first;
  EXPECT_TRUE(contains(first, "Configuration successfully written.")) << first;
  // A write to device 1 must still be there for a later process in the same run.
  EXPECT_TRUE(contains(reread, "Serial number:\t\t12345678")) << reread;
  EXPECT_TRUE(contains(again, "Serial number:\t\tEEPROM42")) << "the other stick keeps its own image\n" << again;
}

TEST_F(RealProgramsTest, RtlSdrWritesTheSamplesByteForByte) {
  WorldRun r = inWorld(twoSame_, R"X(
    out=$(mktemp)
    rtl_sdr -d 0 -f 1090000000 -s 2400000 -g 49.6 -n 1200000 $out
    echo size: $(stat -c %s $out)
    cmp -n $(stat -c %s $out) $out /run/orvane-emu/samples/1-3.iq && echo same bytes
    rm -f $out
    grep -c '"generator": "modes"' /run/orvane-emu/scenario.json
    grep -q '"file": "/run/orvane-emu/samples/1-3.iq"' /run/orvane-emu/scenario.json && echo generated file named
  )X");
  ASSERT_EQ(r.code, 0) << r.out;
  // 1,200,000 samples of two bytes each.
  EXPECT_TRUE(contains(r.out, "size: 2400000\n")) << r.out;
  // cmp compares only as many bytes as rtl_sdr wrote, with the start of the generated sample file.
  EXPECT_TRUE(contains(r.out, "same bytes\n")) << r.out;
  // "\n0\n" matches grep -c's count line: no modes generator is left in the loaded scenario, only
  // the generated file.
  EXPECT_TRUE(contains(r.out, "\n0\ngenerated file named\n")) << "the libraries see a file, not the generator\n" << r.out;
}

TEST_F(RealProgramsTest, BusyIsRefusedAndUnpluggedIsGone) {
  json s = json::parse(readText(twoSame_));
  s["devices"][0]["busy"] = true;
  s["devices"][0]["samples"] = {{"generator", "noise"}};
  // Device 1 (1-4) is unplugged at 1500 ms, before the second rtl_test that runs after the 3 s
  // sleep.
  s["events"] = json::array({{{"at_ms", 1500}, {"unplug", "1-4"}}});
  fs::path scenario = writeScenario(s);
  WorldRun r = inWorld(scenario, R"X(
    rtl_test -d 0 -t; echo busy exit: $?
    sleep 3
    rtl_test -t; echo after unplug: $(ls /sys/bus/usb/devices)
  )X");
  ASSERT_TRUE(r.code.has_value()) << r.out;
  for (const char* want : {"usb_claim_interface error -6\n", "Failed to open rtlsdr device #0.\n",
                           "Found 1 device(s):\n", "after unplug: 1-3 1-3:1.0 usb1\n"}) {
    EXPECT_TRUE(contains(r.out, want)) << "missing: " << want << "\n" << r.out;
  }
  // rtl_test on the busy stick must not exit with 0.
  EXPECT_FALSE(contains(r.out, "busy exit: 0\n")) << r.out;
}

// Beast frames: 1a, type ('2' short, '3' long), 6 bytes of time, 1 byte of signal, the message;
// a 1a inside is doubled.
std::vector<std::string> beastFrames(const std::string& raw) {
  // Frames are found by scanning for 0x1a followed by a known type; anything else advances one
  // byte. Type '1' frames (2-byte messages) are parsed and dropped.
  std::vector<std::string> out;
  std::string un;
  size_t i = 0;
  while (i < raw.size()) {
    if (static_cast<uint8_t>(raw[i]) != 0x1a || i + 1 >= raw.size()) {
      ++i;
      continue;
    }
    char type = raw[i + 1];
    size_t msgLen = type == '2' ? 7 : type == '3' ? 14 : type == '1' ? 2 : 0;
    if (msgLen == 0) {
      ++i;
      continue;
    }
    std::vector<uint8_t> body;
    size_t j = i + 2;
    // body gathers 6 time bytes, 1 signal byte and the message: 14 bytes for type '2'. A 0x1a in
    // the stream skips one byte and keeps the next, which undoes the doubling.
    while (body.size() < 7 + msgLen && j < raw.size()) {
      uint8_t c = static_cast<uint8_t>(raw[j]);
      if (c == 0x1a) {
        if (j + 1 >= raw.size()) break;
        ++j;
      }
      body.push_back(c);
      ++j;
    }
    // A frame cut off at the end of the data ends the scan.
    if (body.size() < 7 + msgLen) break;
    if (type != '1') out.push_back(toHex(std::vector<uint8_t>(body.begin() + 7, body.end())));
    // Scanning resumes right after the frame just read.
    i = j;
  }
  return out;
}

TEST_F(RealProgramsTest, Dump1090DecodesTheGeneratedFrames) {
  ASSERT_TRUE(fs::exists("/usr/bin/dump1090-mutability")) << "dump1090-mutability is not installed (scripts/setup)";
  // dump1090 is started through a link named dump1090 in the test directory.
  fs::create_symlink("/usr/bin/dump1090-mutability", dir_ / "dump1090");
  json s = json::parse(readText(twoSame_));
  // The generator writes its truth file here, so the test knows every frame it sent.
  s["devices"][0]["samples"]["args"]["truth"] = (dir_ / "truth.jsonl").string();
  fs::path scenario = writeScenario(s);
  const double fileSeconds = s["devices"][0]["samples"]["args"]["duration-s"];

  // Only the Beast and SBS outputs get real ports; all other listeners are given port 0.
  int beast = freePort(), sbs = freePort();
  ChildProcess p(kWithReceivers.string(),
                 {scenario.string(), "--", (dir_ / "dump1090").string(), "--device-index", "0", "--net",
                  "--net-bind-address", "127.0.0.1", "--net-http-port", "0", "--net-ri-port", "0", "--net-ro-port", "0",
                  "--net-bi-port", "0", "--net-beast", "--net-bo-port", std::to_string(beast), "--net-sbs-port",
                  std::to_string(sbs), "--quiet", "--stats-every", "30", "--gain", "49.6"},
                 worldEnv());
  int fd = connectLoopback(static_cast<uint16_t>(beast), 60s);
  ASSERT_GE(fd, 0) << "no Beast port\n" << p.output();
  // The file loops in real time: one pass plus a margin sends every frame at least once.
  std::string raw;
  // The read window is one pass of the sample file plus 2.5 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(fileSeconds * 1000) + 2500);
  while (std::chrono::steady_clock::now() < until) {
    pollfd pf{fd, POLLIN, 0};
    // The 200 ms poll timeout lets the loop recheck the deadline even when nothing arrives.
    if (poll(&pf, 1, 200) <= 0) continue;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    // End of file or an error stops reading early.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // SIGTERM must make dump1090 and its world exit within 30 s.
  p.signal(SIGTERM);
  EXPECT_TRUE(p.waitExit(30s).has_value()) << p.output();

  std::set<std::string> sent17, sent11;
  // Frames are sorted into DF17 and DF11 sets by their truth record.
  for (const json& t : readJsonLines(dir_ / "truth.jsonl")) (t["df"] == 17 ? sent17 : sent11).insert(t["hex"].get<std::string>());
  // Makes the 90% bar below meaningful.
  ASSERT_GT(sent17.size(), 500u);
  std::set<std::string> got17, got11;
  size_t stray = 0;
  for (const std::string& f : beastFrames(raw)) {
    if (sent17.count(f)) {
      got17.insert(f);
    } else if (sent11.count(f)) {
      got11.insert(f);
    } else {
      ++stray;
    }
  }
  // Any decoded frame not in the truth file counts as stray.
  EXPECT_EQ(stray, 0u) << "frames that were never sent";
  // At least 90% of the distinct DF17 frames must come back.
  EXPECT_GE(static_cast<double>(got17.size()), 0.9 * static_cast<double>(sent17.size()))
      << got17.size() << " of " << sent17.size() << " DF17 frames decoded\n" << p.output();
  // Every distinct DF11 frame must come back, and no others.
  EXPECT_EQ(got11, sent11) << "the all-call replies of every aircraft";
}

}  // namespace
}  // namespace orvane::emu
