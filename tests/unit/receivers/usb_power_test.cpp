// USB power saving of the receivers: apply, restore and show over a sysfs tree of a test's own,
// and the agent's --usb-power command inside the emulated receiver world (needs root).

#include "receivers/usb_power.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "emu/agent_process.h"
#include "emu/emu_dirs.h"
#include "util/json.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::TempDir;

// A sysfs tree: an RTL2838 with power saving on, an RTL2832 that has it off already, another
// vendor's device and a root hub.
class UsbPowerTree : public ::testing::Test {
 protected:
  void SetUp() override {
    device("1-3", "0bda", "2838", "auto", "2000");
    device("1-4", "0bda", "2832", "on", "-1");
    device("1-5", "046d", "c52b", "auto", "2000");
    device("usb1", "1d6b", "0002", "auto", "0");
  }
  void device(const std::string& name, const std::string& vendor, const std::string& product,
              const std::string& control, const std::string& delay) {
    const fs::path d = devices() / name;
    fs::create_directories(d / "power");
    emu::writeText(d / "idVendor", vendor + "\n");
    emu::writeText(d / "idProduct", product + "\n");
    emu::writeText(d / "power/control", control + "\n");
    emu::writeText(d / "power/autosuspend_delay_ms", delay + "\n");
  }
  fs::path devices() const { return dir_ / "sys/bus/usb/devices"; }
  std::string value(const std::string& name, const std::string& file) const {
    return emu::readText(devices() / name / "power" / file);
  }
  fs::path backup() const { return dir_ / "data/usb-power-backup.json"; }
  std::vector<fs::path> folders() const { return receiverPowerFolders(dir_.path()); }

  TempDir dir_{"usb-power"};
};

TEST_F(UsbPowerTree, ApplyKeepsTheOldestValuesAndRestorePutsThemBack) {
  EXPECT_EQ(folders(), (std::vector<fs::path>{devices() / "1-3/power", devices() / "1-4/power"}));

  UsbPowerResult r = applyUSBPowerPolicy(folders(), backup());
  EXPECT_EQ(r.count, 2);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(value("1-3", "control"), "on\n");
  EXPECT_EQ(value("1-3", "autosuspend_delay_ms"), "-1\n");
  EXPECT_EQ(value("1-5", "control"), "auto\n");  // not a receiver
  // What was off already is neither changed nor backed up.
  const Json want = {{(devices() / "1-3/power/autosuspend_delay_ms").string(), {{"existed", true}, {"value", "2000"}}},
                     {(devices() / "1-3/power/control").string(), {{"existed", true}, {"value", "auto"}}}};
  EXPECT_EQ(Json::parse(emu::readText(backup())), want);

  // The kernel set the delay again meanwhile: a second apply changes it, the backup keeps 2000.
  emu::writeText(devices() / "1-3/power/autosuspend_delay_ms", "5000\n");
  r = applyUSBPowerPolicy(folders(), backup());
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(Json::parse(emu::readText(backup())), want);
  // Nothing left to change: nothing written.
  EXPECT_EQ(applyUSBPowerPolicy(folders(), backup()).count, 0);

  r = restoreUSBPowerPolicy(backup(), dir_.path());
  EXPECT_EQ(r.count, 2);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(value("1-3", "control"), "auto\n");
  EXPECT_EQ(value("1-3", "autosuspend_delay_ms"), "2000\n");
  EXPECT_EQ(value("1-4", "control"), "on\n");
  EXPECT_FALSE(fs::exists(backup()));

  // Without a backup: nothing to do, no error.
  r = restoreUSBPowerPolicy(backup(), dir_.path());
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.err) << r.err.message();
}

TEST_F(UsbPowerTree, ValuesThatCannotBePutBackStayInTheBackup) {
  ASSERT_EQ(applyUSBPowerPolicy(folders(), backup()).count, 2);
  // The receiver was unplugged: its values cannot be written now, but must not be forgotten.
  fs::remove_all(devices() / "1-3");
  UsbPowerResult r = restoreUSBPowerPolicy(backup(), dir_.path());
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.err);
  ASSERT_TRUE(fs::exists(backup()));
  EXPECT_EQ(Json::parse(emu::readText(backup())).size(), 2u);
  // A missing value file is not created by an apply either.
  device("1-3", "0bda", "2838", "auto", "2000");
  fs::remove(devices() / "1-3/power/autosuspend_delay_ms");
  r = restoreUSBPowerPolicy(backup(), dir_.path());
  EXPECT_EQ(value("1-3", "control"), "auto\n");
  EXPECT_FALSE(fs::exists(devices() / "1-3/power/autosuspend_delay_ms"));
  EXPECT_EQ(Json::parse(emu::readText(backup())).size(), 1u);
}

// The backup lives in the service's folder; a root restore writes only the values Apply writes.
TEST_F(UsbPowerTree, RestoreWritesOnlyUsbPowerValues) {
  const fs::path outside = dir_ / "etc-shadow";
  emu::writeText(outside, "root:secret\n");
  const std::string dev = devices().string();
  const std::vector<std::string> refused = {
      outside.string(),                                 // anywhere else
      dev + "/1-3/power/../../../../etc-shadow",        // climbing out of the tree
      dev + "/../devices/1-3/power/control",            // not in its plain form
      dev + "/1-3/power/wakeup",                        // a value Apply never writes
      dev + "/1-3/control",                             // not in the power folder
      dev + "/1-3/x/power/control",                     // a folder deeper
      "sys/bus/usb/devices/1-3/power/control",          // relative
  };
  Json doc = Json::object();
  for (const std::string& f : refused) doc[f] = {{"existed", true}, {"value", "owned"}};
  doc[dev + "/1-3/power/control"] = {{"existed", true}, {"value", "on"}};
  fs::create_directories(backup().parent_path());
  emu::writeText(backup(), doc.dump());

  LogCapture log;
  const UsbPowerResult r = restoreUSBPowerPolicy(backup(), dir_.path());
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(value("1-3", "control"), "on\n");
  EXPECT_EQ(emu::readText(outside), "root:secret\n");
  ASSERT_TRUE(r.err);
  for (const std::string& f : refused) EXPECT_TRUE(log.contains("usb-power restore: refusing " + f + ": not a USB power value")) << f;
  // The refused entries stay in the backup; nothing else of the tree was written.
  const Json left = Json::parse(emu::readText(backup()));
  EXPECT_EQ(left.size(), refused.size());
  EXPECT_FALSE(left.contains(dev + "/1-3/power/control"));
  EXPECT_EQ(value("1-3", "autosuspend_delay_ms"), "2000\n");
}

// The installed service runs as its own user, to whom sysfs gives no right to write: Apply reads
// the values, reports the ones it may not change and does not try them.
TEST_F(UsbPowerTree, ValuesDeniedToThisUserAreReportedNotTried) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (to run the apply as another user)";
  fs::permissions(dir_.path(), fs::perms(0755));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const UsbPowerResult r = applyUSBPowerPolicy(folders(), backup());
    std::string text = std::to_string(r.count) + "|" + (r.err ? r.err.message() : "") + "|";
    for (const std::string& v : r.notWritable) text += v + ";";
    if (::write(out[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string dev = devices().string();
  EXPECT_EQ(text, "0||" + dev + "/1-3/power/control=auto;" + dev + "/1-3/power/autosuspend_delay_ms=2000;");
  EXPECT_EQ(value("1-3", "control"), "auto\n");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(UsbPowerTree, TheManagersReceiversAreFoundByTheirPorts) {
  const std::vector<Dongle> receivers = {{0, "A", "P", "1-4"}, {1, "B", "P", ""}, {2, "C", "P", "../1-5"},
                                         {3, "D", "P", "1-3"}};
  EXPECT_EQ(receiverPowerFolders(dir_.path(), receivers),
            (std::vector<fs::path>{devices() / "1-3/power", devices() / "1-4/power"}));
}

TEST_F(UsbPowerTree, CommandWords) {
  LogCapture log;
  EXPECT_EQ(usbPowerCommand("list", dir_.path(), backup()), 2);
  EXPECT_TRUE(log.contains("usb-power: expected apply, restore or show"));
  EXPECT_EQ(usbPowerCommand("show", dir_.path(), backup()), 0);
  EXPECT_TRUE(log.contains((devices() / "1-3/power/control").string() + " = auto"));
  EXPECT_TRUE(log.contains((devices() / "1-4/power/autosuspend_delay_ms").string() + " = -1"));
  EXPECT_FALSE(log.contains("1-5"));
  EXPECT_EQ(usbPowerCommand("apply", dir_.path(), backup()), 0);
  EXPECT_TRUE(log.contains("usb-power apply: 2 value(s) set to 0 (err=<nil>)"));
  EXPECT_EQ(usbPowerCommand("restore", dir_.path(), backup()), 0);
  EXPECT_TRUE(log.contains("usb-power restore: 2 value(s) restored (err=<nil>)"));
}

// ---- The agent binary in the emulated world ----

class UsbPowerCommandInWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "the emulated receiver world mounts file systems: run the tests as root";
    ASSERT_TRUE(fs::exists(fs::path(ORVANE_EMU_LIB_DIR) / "librtlsdr.so.0")) << "emulated libraries not built";
  }

  // Runs `script` (sh, output on standard error) inside the scenario, with the agent's data folder
  // (where the backup lives) in this test's folder.
  emu::AgentRun inWorld(const std::string& scenario, const std::string& script) {
    const fs::path file = dir_ / "scenario.json";
    emu::writeText(file, scenario);
    const std::string env = "export ProgramData=" + dir_.path().string() + "\nexec 1>&2\n";
    emu::ChildProcess p((fs::path(ORVANE_SOURCE_DIR) / "tests/emu/with-receivers").string(),
                   {file.string(), "--", "sh", "-c", env + script},
                   {std::string("ORVANE_EMU_LIB_DIR=") + ORVANE_EMU_LIB_DIR,
                    std::string("ORVANE_EMU_WORLD=") + ORVANE_EMU_WORLD_BIN, "TMPDIR=" + dir_.path().string()});
    emu::AgentRun run;
    run.exitCode = p.waitExit(120s);
    run.err = p.output();
    return run;
  }
  static std::string agent(const std::string& word) { return std::string(ORVANE_AGENT_BIN) + " --usb-power " + word; }

  TempDir dir_{"usb-power-world"};
};

TEST_F(UsbPowerCommandInWorld, ApplyShowAndRestoreChangeTheReceiversPowerValues) {
  const auto run = inWorld(R"({"devices": [{"name": "1-3", "serial": "STN1"}, {"name": "2-1.2", "serial": "STN2"}]})",
                           R"X(
    v() { echo "$1 $(cat /sys/bus/usb/devices/$1/power/control) $(cat /sys/bus/usb/devices/$1/power/autosuspend_delay_ms)"; }
    v 1-3; v 2-1.2
    )X" + agent("apply") + R"X(
    echo "apply exit $?"; v 1-3; v 2-1.2
    echo auto >/sys/bus/usb/devices/1-3/power/control
    )X" + agent("apply") + R"X(
    )X" + agent("show") + R"X(
    )X" + agent("restore") + R"X(
    echo "restore exit $?"; v 1-3; v 2-1.2
    [ -e "$ProgramData/Orvane/usb-power-backup.json" ] && echo "backup left"
    )X" + agent("sleep") + R"X(
    echo "bad word exit $?"
  )X");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string& out = run.err;
  const auto has = [&](const std::string& s) { return out.find(s) != std::string::npos; };
  EXPECT_TRUE(has("1-3 auto 2000\n2-1.2 auto 2000\n")) << out;
  EXPECT_TRUE(has("usb-power apply: 4 value(s) set to 0 (err=<nil>)")) << out;
  EXPECT_TRUE(has("apply exit 0\n1-3 on -1\n2-1.2 on -1\n")) << out;
  // The second apply switches off what came back and keeps the values from before the first.
  EXPECT_TRUE(has("usb-power apply: 1 value(s) set to 0 (err=<nil>)")) << out;
  EXPECT_TRUE(has("/sys/bus/usb/devices/1-3/power/control = on")) << out;
  EXPECT_TRUE(has("/sys/bus/usb/devices/2-1.2/power/autosuspend_delay_ms = -1")) << out;
  EXPECT_TRUE(has("usb-power restore: 4 value(s) restored (err=<nil>)")) << out;
  EXPECT_TRUE(has("restore exit 0\n1-3 auto 2000\n2-1.2 auto 2000\n")) << out;
  EXPECT_FALSE(has("backup left")) << out;
  EXPECT_TRUE(has("usb-power: expected apply, restore or show")) << out;
  EXPECT_TRUE(has("bad word exit 2")) << out;
}

TEST_F(UsbPowerCommandInWorld, UnwritableValuesAreReportedAndNothingIsLost) {
  const auto run = inWorld(
      R"({"devices": [{"name": "1-3", "serial": "STN1", "power_writable": false}, {"name": "1-4", "serial": "STN2"}]})",
      R"(
    )" + agent("apply") + R"(
    echo "apply exit $?"
    cat /sys/bus/usb/devices/1-3/power/control /sys/bus/usb/devices/1-4/power/control
    )" + agent("restore") + R"(
    cat /sys/bus/usb/devices/1-4/power/control
  )");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string& out = run.err;
  const auto has = [&](const std::string& s) { return out.find(s) != std::string::npos; };
  EXPECT_TRUE(has("usb-power apply: 2 value(s) set to 0 (err=write /sys/bus/usb/devices/1-3/power/")) << out;
  EXPECT_TRUE(has("Read-only file system)")) << out;
  EXPECT_TRUE(has("apply exit 0\nauto\non\n")) << out;
  EXPECT_TRUE(has("usb-power restore: 2 value(s) restored (err=<nil>)\nauto\n")) << out;
}

}  // namespace
}  // namespace orvane
