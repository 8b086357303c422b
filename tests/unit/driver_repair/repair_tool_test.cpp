// The repair helper on a sysfs-like tree in a temporary folder: what it writes into the unbind
// files, the blacklist, the device rule and its report; names of the wrong shape are never written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_repair/driver_repair.h"
#include "driver_repair/repair_tool.h"
#include "driver_repair/udev_rule.h"
#include "emu/emu_dirs.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::readText;
using emu::TempDir;
using emu::writeText;
using nlohmann::json;

// RepairToolTest builds a fresh tree under a temporary folder for each test and points every path
// in the helper's options into it, so the helper reads and writes only inside that folder.
class RepairToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.sys = dir_.path() / "sys";
    opts_.etc = dir_.path() / "etc";
    opts_.packageRules = dir_.path() / "lib/udev/rules.d";
    opts_.reportDir = dir_.path() / "data";
    // udevadm names a file that is never created, so the helper cannot run it; the first test
    // expects the log to say "udevadm not found" while the run still exits 0.
    opts_.udevadm = dir_.path() / "no-udevadm";
    // Only the report folder is made here, because tests check that etc/modprobe.d and etc/udev
    // stay absent when nothing needed writing.
    fs::create_directories(opts_.reportDir);
  }

  // A receiver whose interface 0 is bound to `driver`; the driver's unbind file is a plain file.
  void receiver(const std::string& name, const std::string& driver, const std::string& product = "2838") {
    const fs::path devices = opts_.sys / "bus/usb/devices";
    const fs::path d = devices / name;
    fs::create_directories(d / (name + ":1.0"));
    writeText(d / "idVendor", "0bda\n");
    writeText(d / "idProduct", product + "\n");
    // The interface is linked into the devices folder relative to its parent device, e.g.
    // devices/1-3:1.0 points to 1-3/1-3:1.0.
    fs::create_directory_symlink(fs::path(name) / (name + ":1.0"), devices / (name + ":1.0"));
    // An empty driver leaves the interface without a driver link, as for a free receiver.
    if (driver.empty()) return;
    const fs::path drv = opts_.sys / "bus/usb/drivers" / driver;
    fs::create_directories(drv);
    // Receivers can share a driver, so an existing unbind file is kept as it is; tests read it
    // afterwards to see exactly what the helper wrote there.
    if (!fs::exists(drv / "unbind")) writeText(drv / "unbind", "");
    // Resolved from the interface folder, three levels up is bus/usb, so the link reaches
    // sys/bus/usb/drivers/<driver>.
    fs::create_directory_symlink(fs::path("../../../drivers") / driver, d / (name + ":1.0") / "driver");
  }

  // The log is cleared first so that logText shows only the latest run; the result is the helper's
  // exit code.
  int run() {
    log_.clear();
    return repairReceiverDrivers(opts_, log_);
  }
  // json::parse throws if the report is missing or not JSON, which fails the test.
  json report() const { return json::parse(readText(opts_.reportDir / "receiver-driver-repair.json")); }
  std::string logText() const {
    std::string s;
    for (const std::string& l : log_) s += l + "\n";
    return s;
  }

  TempDir dir_{"repair-tool"};
  RepairToolOptions opts_;
  std::vector<std::string> log_;
};

TEST_F(RepairToolTest, UnbindsBlacklistsInstallsTheRuleAndReports) {
  receiver("1-3", "dvb_usb_rtl28xxu");
  receiver("1-4", "usbfs");  // a decoder has it: left alone
  receiver("2-1.2", "");
  fs::create_directories(opts_.etc / "modprobe.d");
  writeText(opts_.etc / "modprobe.d" / kBlacklistFile, "blacklist rtl2832_sdr\n");

  EXPECT_EQ(run(), 0) << logText();
  // Only the receiver bound to a kernel driver is unbound, by writing its interface name plus a
  // newline to that driver's unbind file.
  EXPECT_EQ(readText(opts_.sys / "bus/usb/drivers/dvb_usb_rtl28xxu/unbind"), "1-3:1.0\n");
  EXPECT_EQ(readText(opts_.sys / "bus/usb/drivers/usbfs/unbind"), "");
  const std::string blacklist = readText(opts_.etc / "modprobe.d" / kBlacklistFile);
  EXPECT_NE(blacklist.find("blacklist dvb_usb_rtl28xxu\n"), std::string::npos) << blacklist;
  EXPECT_NE(blacklist.find("blacklist rtl2832_sdr\n"), std::string::npos) << "what was there stays\n" << blacklist;
  // With no rule in packageRules, the helper installs its own rule under etc/udev/rules.d.
  EXPECT_EQ(readText(opts_.etc / "udev/rules.d" / kUdevRuleFile), kRtlSdrUdevRule);
  EXPECT_NE(logText().find("udevadm not found"), std::string::npos) << logText();

  const json r = report();
  // One outcome for the unbind and one for the rule; the usbfs and free receivers add none.
  ASSERT_EQ(r["outcomes"].size(), 2u) << r.dump(2);
  EXPECT_EQ(r["outcomes"][0]["interface"], "1-3:1.0");
  EXPECT_EQ(r["outcomes"][0]["result"], "unbound");
  EXPECT_EQ(r["outcomes"][1]["result"], "installed");
  EXPECT_EQ(r["removedDriverPackages"],
            json::parse(R"([{"inf":"dvb_usb_rtl28xxu","package":"modprobe.d/orvane-rtl-sdr-blacklist.conf",
                            "result":"blacklisted"}])"));
  // The agent reads it back in its own terms.
  const DriverRepairReport parsed = parseDriverRepairReport(r.dump());
  // The parsed form joins inf, the package in parentheses and the result into one string per
  // entry.
  EXPECT_EQ(parsed.removed,
            (std::vector<std::string>{"dvb_usb_rtl28xxu (modprobe.d/orvane-rtl-sdr-blacklist.conf) blacklisted"}));
}

// With nothing to unbind and a rule already shipped in packageRules, nothing is written under etc;
// the report alone is written, and its last outcome says the rule is present.
TEST_F(RepairToolTest, NothingWrongNothingWrittenButTheReport) {
  receiver("1-3", "");
  fs::create_directories(opts_.packageRules);
  writeText(opts_.packageRules / kUdevRuleFile, "# the package's\n");
  EXPECT_EQ(run(), 0) << logText();
  EXPECT_FALSE(fs::exists(opts_.etc / "modprobe.d"));
  EXPECT_FALSE(fs::exists(opts_.etc / "udev")) << "the package's rule counts";
  const json r = report();
  EXPECT_TRUE(r["removedDriverPackages"].empty());
  EXPECT_EQ(r["outcomes"].back()["result"], "present");
}

TEST_F(RepairToolTest, NamesOfTheWrongShapeAreNeverWritten) {
  // The space and semicolon fail the module-name check, so the name reaches neither the unbind
  // file nor the blacklist; the run still exits 0 and logs "unexpected name".
  receiver("1-3", "dvb usb;x");  // a driver name no kernel has
  EXPECT_EQ(run(), 0) << logText();
  EXPECT_EQ(readText(opts_.sys / "bus/usb/drivers/dvb usb;x/unbind"), "");
  EXPECT_FALSE(fs::exists(opts_.etc / "modprobe.d" / kBlacklistFile));
  EXPECT_NE(logText().find("unexpected name"), std::string::npos) << logText();
}

TEST_F(RepairToolTest, AFailedUnbindIsReportedAndFailsTheRun) {
  receiver("1-3", "dvb_usb_rtl28xxu");
  // Removing the unbind file makes the write fail; the outcome becomes unbind-failed and the exit
  // code 1.
  fs::remove(opts_.sys / "bus/usb/drivers/dvb_usb_rtl28xxu/unbind");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(report()["outcomes"][0]["result"], "unbind-failed");
  EXPECT_NE(logText().find("cannot unbind from dvb_usb_rtl28xxu"), std::string::npos) << logText();
}

TEST(DriverRepairCommandLine, RefusesWhatItDoesNotKnow) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--report-dir", "/tmp"}, {"--repair-receiver-drivers", "--sys-root"}, {"--repair-receiver-drivers", "x"}}) {
    EXPECT_EQ(driverRepairMain(args), 2) << ::testing::PrintToString(args);
  }
}

TEST(DriverRepairReport, NotReadyAndRevertedOutcomes) {
  // Entries that are not objects are skipped in both lists, and an entry with an empty package
  // gives just its inf name.
  const DriverRepairReport r = parseDriverRepairReport(R"({"outcomes": [
      {"result": "driver-not-ready", "exitCode": -9}, {"result": "reverted-to-tv-driver"}, "junk"],
      "removedDriverPackages": [{"inf": "a", "package": "", "result": "removed"}, 7]})");
  EXPECT_TRUE(r.notReady);
  EXPECT_TRUE(r.reverted);
  EXPECT_EQ(r.removed, (std::vector<std::string>{"a"}));
  // notReady is set only by driver-not-ready with exitCode -9; the same result with exitCode 1
  // leaves it false.
  const DriverRepairReport other = parseDriverRepairReport(R"({"outcomes": [{"result": "driver-not-ready", "exitCode": 1}]})");
  EXPECT_FALSE(other.notReady);
  // Text that is not JSON still yields a report, with reverted false.
  EXPECT_FALSE(parseDriverRepairReport("not json").reverted);
}

}  // namespace
}  // namespace orvane
