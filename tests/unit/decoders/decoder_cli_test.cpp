// The decoder-side diagnostics of the command line (--reset-usb, --dedupe, --probe-only): the agent
// binary inside emulated receiver worlds. Worlds mount file systems: these tests need root and
// fail without it.

#include "decoders/decoder_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "emu/agent_process.h"
#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kWithReceivers = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/with-receivers";
const fs::path kScenarios = fs::path(ORVANE_SOURCE_DIR) / "tests/emu/scenarios";

// The log lines' messages (timestamps cut off, leading spaces of a message kept); other lines are
// kept whole.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(std::regex_search(l, stamp) ? l.substr(20) : l);
  return out;
}

bool has(const std::vector<std::string>& msgs, std::string_view want) {
  for (const std::string& m : msgs)
    if (m == want) return true;
  return false;
}

// The messages that start with `prefix`, in order.
std::vector<std::string> starting(const std::vector<std::string>& msgs, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& m : msgs)
    if (m.starts_with(prefix)) out.push_back(m);
  return out;
}

class DecoderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the emulated receiver world mounts file systems: run the tests as root";
    ASSERT_TRUE(fs::exists(fs::path(ORVANE_EMU_LIB_DIR) / "librtlsdr.so.0")) << "emulated libraries not built";
  }

  std::string agent(const std::string& args) const {
    return std::string(ORVANE_AGENT_BIN) + " --config " + (dir_ / "agent.json").string() + " " + args;
  }

  // Runs `script` (sh, output on standard error) inside `scenario`.
  emu::AgentRun inWorld(const fs::path& scenario, const std::string& script) {
    emu::ChildProcess p(kWithReceivers.string(), {scenario.string(), "--", "sh", "-c", "exec 1>&2\n" + script},
                        {std::string("ORVANE_EMU_LIB_DIR=") + ORVANE_EMU_LIB_DIR,
                         std::string("ORVANE_EMU_WORLD=") + ORVANE_EMU_WORLD_BIN, "TMPDIR=" + dir_.path().string()});
    emu::AgentRun run;
    run.exitCode = p.waitExit(110s);
    run.err = p.output();
    run.lines = p.lines();
    return run;
  }

  emu::TempDir dir_{"decoder-cli"};
};

TEST_F(DecoderCommandsTest, ResetUsbReplugsEveryReceiverWithTheStringsOfItsEeprom) {
  // Another program writes a new serial into the first stick's EEPROM: like the real chip, the
  // stick shows it only once it enumerates again, which the reset brings about.
  const auto run = inWorld(kScenarios / "two-same-serial.json", R"X(
    echo y | rtl_eeprom -d 0 -s NEWSER01 >/dev/null 2>&1
    echo "numbers before:" $(cat /sys/bus/usb/devices/1-3/devnum /sys/bus/usb/devices/1-4/devnum)
    )X" + agent("--reset-usb") + R"X(
    echo "agent exit $?"
    echo "numbers after:" $(cat /sys/bus/usb/devices/1-3/devnum /sys/bus/usb/devices/1-4/devnum)
    rtl_test -t 2>&1 | grep SN:)X");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto msgs = messages(run.lines);
  EXPECT_TRUE(has(msgs, "agent exit 0")) << run.err;
  EXPECT_TRUE(has(msgs, "cycling RTL-SDR USB devices...")) << run.err;
  EXPECT_EQ(starting(msgs, "resetRtlDevices: "),
            (std::vector<std::string>{"resetRtlDevices: reset 1-3", "resetRtlDevices: reset 1-4"}))
      << run.err;
  EXPECT_EQ(starting(msgs, "after reset: "),
            (std::vector<std::string>{R"(after reset: #0 serial="NEWSER01" "RTL2838UHIDIR")",
                                      R"(after reset: #1 serial="00000001" "RTL2838UHIDIR")"}))
      << run.err;
  // As the kernel does, each device comes back under the next free number on its bus.
  EXPECT_TRUE(has(msgs, "numbers before: 2 3")) << run.err;
  EXPECT_TRUE(has(msgs, "numbers after: 4 5")) << run.err;
  EXPECT_EQ(starting(msgs, "  "), (std::vector<std::string>{"  0:  Realtek, RTL2838UHIDIR, SN: NEWSER01",
                                                            "  1:  Realtek, RTL2838UHIDIR, SN: 00000001"}))
      << run.err;
}

TEST_F(DecoderCommandsTest, DedupeGivesTheSecondReceiverANewSerialThatShowsAfterTheReset) {
  const auto run = inWorld(kScenarios / "two-same-serial.json",
                           agent("--dedupe") + "\necho \"agent exit $?\"\nrtl_test -t 2>&1 | grep SN:");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto msgs = messages(run.lines);
  EXPECT_TRUE(has(msgs, "agent exit 0")) << run.err;
  EXPECT_EQ(starting(msgs, "before: "),
            (std::vector<std::string>{R"(before: #0 serial="00000001" "RTL2838UHIDIR")",
                                      R"(before: #1 serial="00000001" "RTL2838UHIDIR")"}))
      << run.err;
  EXPECT_TRUE(has(msgs, R"(dedupe: dongle #1 had duplicate serial "00000001"; rewrote to "ORVANE001")")) << run.err;
  EXPECT_EQ(starting(msgs, "resetRtlDevices: "),
            (std::vector<std::string>{"resetRtlDevices: reset 1-3", "resetRtlDevices: reset 1-4"}))
      << run.err;
  // The reset replugged both sticks: the list afterwards, and any other program, sees the new serial.
  EXPECT_EQ(starting(msgs, "after:  "),
            (std::vector<std::string>{R"(after:  #0 serial="00000001" "RTL2838UHIDIR")",
                                      R"(after:  #1 serial="ORVANE001" "RTL2838UHIDIR")"}))
      << run.err;
  EXPECT_EQ(starting(msgs, "  "), (std::vector<std::string>{"  0:  Realtek, RTL2838UHIDIR, SN: 00000001",
                                                            "  1:  Realtek, RTL2838UHIDIR, SN: ORVANE001"}))
      << run.err;
}

TEST_F(DecoderCommandsTest, ProbeOnlyProbesEveryReceiverAndStoresNothing) {
  // dump1090 (Debian's) and no dumpvdl2: the probe measures ADS-B only. The agent gets a network
  // of its own, so the probe's fixed Beast port is its own too. (The rates are not checked: an
  // emulated receiver can take longer to start streaming than the probe waits before connecting.)
  emu::DecoderWorld decoders(emu::DecoderWorld::Options{.dump1090 = true, .readsb = false, .dumpvdl2 = false});
  const fs::path config = dir_ / "agent.json";
  const auto run =
      inWorld(kScenarios / "two-same-serial.json",
              "unshare -n sh -c 'ip link set lo up && exec " + agent("--decoders " + decoders.dir().string() + " --probe-only") +
                  "'\necho \"agent exit $?\"");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto msgs = messages(run.lines);
  EXPECT_TRUE(has(msgs, "agent exit 0")) << run.err;
  EXPECT_TRUE(has(msgs, "probe-only: enumerated 2 dongle(s); decoders in " + decoders.dir().string())) << run.err;

  const std::vector<std::string> flow = [&] {
    std::vector<std::string> out;
    for (const std::string& m : msgs)
      if (m.starts_with("dongle #") || m.starts_with("probe dongle #") || m.starts_with("  => role=")) out.push_back(m);
    return out;
  }();
  ASSERT_EQ(flow.size(), 6u) << run.err;
  EXPECT_EQ(flow[0], R"(dongle #0 serial="00000001" product="RTL2838UHIDIR")");
  EXPECT_TRUE(flow[1].starts_with("probe dongle #0 (00000001): no VDL2; ADS-B ~")) << flow[1];
  EXPECT_TRUE(flow[1].ends_with(" B/s -> adsb")) << flow[1];
  EXPECT_EQ(flow[2], "  => role=adsb");
  EXPECT_EQ(flow[3], R"(dongle #1 serial="00000001" product="RTL2838UHIDIR")");
  EXPECT_TRUE(flow[4].starts_with("probe dongle #1 (00000001): no VDL2; ADS-B ~")) << flow[4];
  EXPECT_EQ(flow[5], "  => role=adsb");
  EXPECT_FALSE(fs::exists(config)) << "a probe-only run wrote the configuration";
}

}  // namespace
}  // namespace orvane
