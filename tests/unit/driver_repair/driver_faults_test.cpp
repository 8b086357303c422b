// Driver faults read from a sysfs-like tree, the state table, and the pacing of repair attempts on
// the test clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver_repair/driver_faults.h"
#include "emu/emu_dirs.h"
#include "util/clock.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::TempDir;
using emu::writeText;

TEST(DriverState, FromDriverBlacklistAndNode) {
  struct Case {
    const char* driver;
    bool blacklisted, nodeExists, nodeOpenable;
    const char* want;
  } cases[] = {
      {"dvb_usb_rtl28xxu", false, true, true, "wrong"},
      {"DVB_USB_RTL28XXU ", false, true, true, "wrong"},  // compared trimmed, in lower case
      {"dvb_usb_rtl28xxu", true, true, true, "restart"},  // blacklisted, still bound: needs a replug
      {"", false, true, false, "missing"},                // no rule gives access to the node
      {"usbfs", false, true, false, "missing"},
      {"usbfs", false, true, true, ""},                   // a program has it: not a fault
      {"", false, true, true, ""},
      {"", false, false, false, ""},                      // no node (yet): nothing to say
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receiverDriverState(c.driver, c.blacklisted, c.nodeExists, c.nodeOpenable), c.want)
        << "driver " << c.driver << " blacklisted " << c.blacklisted << " node " << c.nodeExists << c.nodeOpenable;
  }
}

TEST(DriverState, OnlyWellShapedNamesAreWrittenAnywhere) {
  for (const char* ok : {"1-3:1.0", "2-1.4:1.0", "10-1.2.3:1.0"}) EXPECT_TRUE(validInterfaceName(ok)) << ok;
  for (const char* bad : {"1-3", "1-3:1.1", "1-3:1.0\n", "usb1:1.0", "../1-3:1.0", "1-3:1.0 x", "-3:1.0", "1-:1.0"})
    EXPECT_FALSE(validInterfaceName(bad)) << bad;
  for (const char* ok : {"dvb_usb_rtl28xxu", "rtl2832_sdr"}) EXPECT_TRUE(validModuleName(ok)) << ok;
  for (const char* bad : {"", "dvb usb", "../x", "x;reboot", "a\nblacklist b"}) EXPECT_FALSE(validModuleName(bad)) << bad;
}

class FaultTreeTest : public ::testing::Test {
 protected:
  DriverFaultPaths paths() const { return {dir_.path(), dir_.path() / "etc"}; }

  void device(const std::string& name, const std::string& product, int devnum, const std::string& driver,
              const std::string& vendor = "0bda") {
    const fs::path devices = dir_.path() / "sys/bus/usb/devices";
    const fs::path d = devices / name;
    fs::create_directories(d / (name + ":1.0"));
    writeText(d / "idVendor", vendor + "\n");
    writeText(d / "idProduct", product + "\n");
    writeText(d / "busnum", name.substr(0, name.find('-')) + "\n");
    writeText(d / "devnum", std::to_string(devnum) + "\n");
    fs::create_directory_symlink(fs::path(name) / (name + ":1.0"), devices / (name + ":1.0"));
    if (!driver.empty()) {
      fs::create_directories(dir_.path() / "sys/bus/usb/drivers" / driver);
      fs::create_directory_symlink(fs::path("../../../drivers") / driver, d / (name + ":1.0") / "driver");
    }
    char node[32];
    std::snprintf(node, sizeof node, "dev/bus/usb/%03d/%03d", std::stoi(name.substr(0, name.find('-'))), devnum);
    fs::create_directories((dir_.path() / node).parent_path());
    writeText(dir_.path() / node, "");
  }

  TempDir dir_{"driver-faults"};
};

TEST_F(FaultTreeTest, FindsReceiversHeldByAKernelDriver) {
  device("1-3", "2838", 2, "dvb_usb_rtl28xxu");
  device("1-4", "2832", 3, "usbfs");          // a decoder has it
  device("2-1.2", "2838", 4, "");             // free
  device("1-5", "0001", 5, "dvb_usb_other");  // not a receiver
  device("1-6", "2838", 6, "dvb_usb_rtl28xxu", "1d6b");
  EXPECT_EQ(receiverDriverFaults(paths()),
            (std::vector<ReceiverDriverFault>{{"1-3", "dvb_usb_rtl28xxu", "wrong", "3"}}));

  // Once the driver is blacklisted, a binding that is still there waits for a replug.
  fs::create_directories(dir_.path() / "etc/modprobe.d");
  writeText(dir_.path() / "etc/modprobe.d/other.conf", "options x y=1\n  blacklist   dvb_usb_rtl28xxu  \n");
  EXPECT_EQ(receiverDriverFaults(paths()),
            (std::vector<ReceiverDriverFault>{{"1-3", "dvb_usb_rtl28xxu", "restart", "3"}}));
  // Only *.conf files count, as for modprobe.
  fs::rename(dir_.path() / "etc/modprobe.d/other.conf", dir_.path() / "etc/modprobe.d/other.conf.off");
  EXPECT_EQ(receiverDriverFaults(paths()).at(0).State, "wrong");
}

TEST_F(FaultTreeTest, NoTreeNoFaults) { EXPECT_TRUE(receiverDriverFaults(paths()).empty()); }

// One fault that stays, seen on every 15 s round: the attempts come at once, after 2, 10 and 30
// minutes, then every 2 hours.
TEST(DriverRepairPacer, ScheduleOnTheTestClock) {
  ManualClock clock;
  DriverRepairPacer pacer;
  const MonoTime t0 = clock.monoNow();
  std::vector<Duration> attempts;
  const std::map<std::string, std::string> fault = {{"1-3", "wrong|dvb_usb_rtl28xxu"}};
  for (int round = 0; round < 7 * 240; ++round) {  // 7 hours
    const MonoTime now = clock.monoNow();
    pacer.observe(fault, now);
    if (pacer.due("1-3", now)) {
      pacer.count("1-3", "wrong|dvb_usb_rtl28xxu", now);
      attempts.push_back(now - t0);
    }
    clock.advance(15s);
  }
  EXPECT_EQ(attempts, (std::vector<Duration>{0s, 2min, 12min, 42min, 162min, 282min, 402min}));
}

TEST(DriverRepairPacer, ANewFaultOrOneBackAfterAnHourStartsAgain) {
  ManualClock clock;
  const std::string wrong = "wrong|dvb_usb_rtl28xxu";
  auto paced = [&](DriverRepairPacer& p) {
    p.observe({{"1-3", wrong}}, clock.monoNow());
    p.count("1-3", wrong, clock.monoNow());
    clock.advance(15s);
    p.observe({{"1-3", wrong}}, clock.monoNow());
    return !p.due("1-3", clock.monoNow());
  };

  DriverRepairPacer changed;
  ASSERT_TRUE(paced(changed));
  changed.observe({{"1-3", "restart|dvb_usb_rtl28xxu"}}, clock.monoNow());
  EXPECT_TRUE(changed.due("1-3", clock.monoNow())) << "a different fault is tried at once";

  DriverRepairPacer away61;
  ASSERT_TRUE(paced(away61));
  away61.observe({}, clock.monoNow());
  clock.advance(61min);
  away61.observe({{"1-3", wrong}}, clock.monoNow());
  EXPECT_TRUE(away61.due("1-3", clock.monoNow())) << "fault-free for more than an hour: forgotten";
  EXPECT_TRUE(away61.records().empty());

  // Away for less than an hour: pacing goes on where it was.
  DriverRepairPacer away30;
  ASSERT_TRUE(paced(away30));
  away30.count("1-3", wrong, clock.monoNow());  // n = 2: the next step is 10 min
  away30.observe({}, clock.monoNow());
  clock.advance(5min);
  away30.observe({{"1-3", wrong}}, clock.monoNow());
  EXPECT_FALSE(away30.due("1-3", clock.monoNow()));
  EXPECT_EQ(away30.records().at("1-3").okSince, MonoTime{}) << "seen faulty again";
  clock.advance(5min);
  EXPECT_TRUE(away30.due("1-3", clock.monoNow()));

  // An attempt that does not count moves the schedule back a step.
  away30.uncount("1-3");
  away30.uncount("1-3");
  away30.uncount("1-3");
  EXPECT_EQ(away30.records().at("1-3").n, 0);
}

}  // namespace
}  // namespace orvane
