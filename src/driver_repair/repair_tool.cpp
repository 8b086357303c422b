/*
 * Carries out the repair helper's work as root. It scans the USB devices in sysfs for receivers
 * with a matching vendor and product id whose interface 0 is bound to a kernel driver other than
 * usbfs. It unbinds each one by writing the interface name to that driver's unbind attribute, then
 * merges the drivers' module names into the helper's modprobe blacklist. Next it installs its own
 * udev rule when no rule is present, has udevadm reload and retrigger, and writes a JSON report.
 * driverRepairMain turns the command line into RepairToolOptions, runs the work and then prints
 * its log.
 */
#include "driver_repair/repair_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>

#include "config/app_files.h"
#include "driver_repair/driver_faults.h"
#include "driver_repair/udev_rule.h"
#include "platform/process.h"
#include "util/context.h"
#include "util/format.h"
#include "util/json.h"
#include "util/state_file.h"
#include "util/strings.h"

namespace orvane {
namespace fs = std::filesystem;

namespace {

// Bounds each udevadm run (reload, then trigger). A run's result only goes into the log and the
// report; it never marks the repair as failed.
constexpr Duration kUdevadmLimit = 60s;

// The driver bound to an interface: the last part of its "driver" link; empty when none.
std::string boundDriver(const fs::path& interfaceDir) {
  std::error_code ec;
  // A missing link (no driver bound) and any other read error both give an empty name, which
  // heldReceivers treats as nothing to unbind.
  const fs::path target = fs::read_symlink(interfaceDir / "driver", ec);
  return ec ? std::string() : target.filename().string();
}

// Writes `text` into an existing sysfs attribute, as the kernel expects: one write, no temporary.
std::string writeAttribute(const fs::path& path, const std::string& text) {
  // O_NOFOLLOW makes open fail when the final component is a symlink, so the write can reach only
  // the attribute file itself.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  // The result is an empty string on success and the reason otherwise; callers test it with
  // empty().
  if (fd < 0) return std::strerror(errno);
  const ssize_t n = ::write(fd, text.data(), text.size());
  // errno is saved before close, because close may overwrite it.
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::strerror(err);
  // A partial write is reported as a failure rather than finished with a second write.
  if (static_cast<size_t>(n) != text.size()) return "short write";
  return {};
}

// One held receiver: its device directory name (for example "1-3"), its interface 0 name and the
// driver bound to that interface.
struct Receiver {
  std::string port, interface, driver;
};

// Receivers whose interface 0 a kernel driver (not usbfs) holds, with names of a safe shape only.
std::vector<Receiver> heldReceivers(const RepairToolOptions& opts, std::vector<std::string>& log) {
  std::vector<Receiver> out;
  std::error_code ec;
  // Iteration stops quietly at the first directory error, and the receivers found so far are still
  // returned.
  for (fs::directory_iterator it(opts.sys / "bus/usb/devices", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skips interface entries (names containing ':'), root hubs ("usb..."), and empty or hidden
    // names, which leaves device directories such as "1-3".
    if (name.find(':') != std::string::npos || name.rfind("usb", 0) == 0 || name.empty() || name[0] == '.') continue;
    const std::string vendor = sysfsAttribute(it->path() / "idVendor");
    const std::string product = sysfsAttribute(it->path() / "idProduct");
    // Only devices with this vendor id and one of these two product ids are considered.
    if (vendor != "0bda" || (product != "2832" && product != "2838")) continue;
    // Only configuration 1, interface 0 is checked; for the device "1-3" this gives "1-3:1.0".
    const std::string interface = name + ":1.0";
    // The interface name becomes the written unbind value, so a name of the wrong shape is logged
    // and never used.
    if (!validInterfaceName(interface)) {
      log.push_back("skipping a device with an unexpected name: " + quote(name));
      continue;
    }
    const std::string driver = boundDriver(opts.sys / "bus/usb/devices" / interface);
    // A binding to usbfs is the userspace access; only other drivers count as holding the
    // receiver.
    if (driver.empty() || driver == "usbfs") continue;
    // The driver name goes into an unbind path and into the blacklist file, so it must have a
    // module name's shape.
    if (!validModuleName(driver)) {
      log.push_back(interface + ": skipping a driver with an unexpected name: " + quote(driver));
      continue;
    }
    out.push_back({name, interface, driver});
  }
  return out;
}

// Adds "blacklist NAME" lines for the modules to the helper's blacklist file; the modules it
// already names stay.
std::string writeBlacklist(const RepairToolOptions& opts, const std::set<std::string>& modules) {
  const fs::path path = opts.etc / "modprobe.d" / kBlacklistFile;
  std::set<std::string> all = modules;
  // The modules the file already names are merged in, so a later run keeps earlier entries. The
  // std::set keeps each name once and in sorted order, so rewriting the file keeps the same order.
  // If there is no readable old file, only the new modules are written.
  if (auto old = readFileLimited(path, 1 << 20)) all.merge(blacklistedModulesIn(*old));
  std::string text =
      "# Written by orvane-driver-repair: these kernel drivers take RTL2832U receivers away from the\n"
      "# decoders of the Orvane feed agent. Remove a line to let that driver load again.\n";
  for (const std::string& m : all) text += "blacklist " + m + "\n";
  if (Error err = ensureFolder(path.parent_path())) return err.message();
  // The whole file is replaced with mode 0644. Both helpers return an empty string on success and
  // the error text otherwise.
  if (Error err = writeStateFile(path, text, 0644)) return err.message();
  return {};
}

}  // namespace

int repairReceiverDrivers(const RepairToolOptions& opts, std::vector<std::string>& log) {
  OrderedJson outcomes = OrderedJson::array();
  OrderedJson removed = OrderedJson::array();
  bool failed = false;

  // Holds each distinct driver once, even when several receivers share it, so the blacklist is
  // written once per run.
  std::set<std::string> modules;
  for (const Receiver& r : heldReceivers(opts, log)) {
    modules.insert(r.driver);
    // Writes "INTERFACE\n" to /sys/bus/usb/drivers/DRIVER/unbind, for example "1-3:1.0\n".
    const std::string err = writeAttribute(opts.sys / "bus/usb/drivers" / r.driver / "unbind", r.interface + "\n");
    OrderedJson o = OrderedJson::object();
    o["device"] = r.port;
    o["interface"] = r.interface;
    o["driver"] = r.driver;
    o["result"] = err.empty() ? "unbound" : "unbind-failed";
    // Unbinding runs no child program, so the outcome's exitCode is null.
    o["exitCode"] = nullptr;
    o["output"] = OrderedJson::array();
    const std::string line = err.empty() ? r.interface + ": unbound from " + r.driver
                                         : r.interface + ": cannot unbind from " + r.driver + ": " + err;
    o["output"].push_back(line);
    log.push_back(line);
    // A failed unbind marks the run as failed, but the loop still goes on to the other receivers.
    failed = failed || !err.empty();
    outcomes.push_back(std::move(o));
  }

  // When no receiver is held, the blacklist file is left untouched.
  if (!modules.empty()) {
    const std::string err = writeBlacklist(opts, modules);
    for (const std::string& m : modules) {
      OrderedJson p = OrderedJson::object();
      // Each module is reported under "inf", with the blacklist file as its "package"; all of them
      // share the result of the one write.
      p["inf"] = m;
      p["package"] = std::string("modprobe.d/") + kBlacklistFile;
      p["result"] = err.empty() ? "blacklisted" : "blacklist-failed";
      removed.push_back(std::move(p));
    }
    log.push_back(err.empty() ? "blacklisted in modprobe.d/" + std::string(kBlacklistFile) + ":" +
                                    [&] {
                                      std::string s;
                                      for (const std::string& m : modules) s += " " + m;
                                      return s;
                                    }()
                              : "cannot write the blacklist: " + err);
    failed = failed || !err.empty();
  }

  // The device rule: the package's, or one of our own in /etc.
  std::error_code ec;
  const fs::path ownRule = opts.etc / "udev/rules.d" / kUdevRuleFile;
  bool installed = false;
  // The rule is written only when neither the package's rule nor our own exists. A rule in either
  // place is reported as "present" and is never overwritten. A failing exists() check counts as
  // absent.
  if (!fs::exists(opts.packageRules / kUdevRuleFile, ec) && !fs::exists(ownRule, ec)) {
    Error err = ensureFolder(ownRule.parent_path());
    // The rule is written only after its folder exists.
    if (!err) err = writeStateFile(ownRule, kRtlSdrUdevRule, 0644);
    if (err) {
      log.push_back("cannot install the udev rule " + ownRule.string() + ": " + err.message());
      failed = true;
    } else {
      log.push_back("installed the udev rule " + ownRule.string());
      installed = true;
    }
  }
  OrderedJson rule = OrderedJson::object();
  rule["result"] = installed ? "installed" : "present";
  rule["output"] = OrderedJson::array();
  // A missing udevadm is only logged and does not mark the run as failed.
  if (opts.udevadm.empty() || !fs::exists(opts.udevadm, ec)) {
    const std::string line = "udevadm not found; the device rule applies from the next plug or restart";
    log.push_back(line);
    rule["output"].push_back(line);
  } else {
    // Rules are reloaded before the trigger so that the retriggered USB events see the new rule.
    // The trigger only touches USB devices with this vendor id.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{opts.udevadm.string(), "control", "--reload-rules"},
          std::vector<std::string>{opts.udevadm.string(), "trigger", "--subsystem-match=usb",
                                   "--attr-match=idVendor=0bda"}}) {
      const CapturedRun run = runCaptured(Context::background(), argv, kUdevadmLimit);
      // For example "udevadm control: done", or the error message in place of "done".
      const std::string line = "udevadm " + argv[1] + (run.err ? ": " + run.err.message() : ": done");
      log.push_back(line);
      rule["output"].push_back(line);
    }
  }
  // The rule outcome belongs to no single device, so its device field is empty.
  rule["device"] = "";
  outcomes.push_back(std::move(rule));

  OrderedJson report = OrderedJson::object();
  report["outcomes"] = std::move(outcomes);
  report["removedDriverPackages"] = std::move(removed);
  const fs::path reportPath = opts.reportDir / appfiles::kDriverRepairReport;
  // A report that cannot be written marks the run as failed, because the agent reads what was done
  // from this file.
  if (Error err = writeJsonStateFile(reportPath, report)) {
    log.push_back("cannot write the report " + reportPath.string() + ": " + err.message());
    failed = true;
  }
  // Returns 1 when an unbind, the blacklist, the rule install or the report failed. Otherwise it
  // returns 0, including when no receiver was held.
  return failed ? 1 : 0;
}

int driverRepairMain(const std::vector<std::string>& args) {
  static const char* kUsage =
      "usage: orvane-driver-repair --repair-receiver-drivers [--report-dir DIR] [--sys-root DIR]\n"
      "                            [--etc-root DIR] [--package-rules DIR] [--udevadm PATH]\n";
  RepairToolOptions opts;
  bool repair = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value; a missing or empty value is an error.
    // Advancing i here makes the outer loop skip the value.
    auto value = [&](fs::path& out) {
      if (i + 1 >= args.size() || args[i + 1].empty()) return false;
      out = args[++i];
      return true;
    };
    bool ok = true;
    if (a == appfiles::kAppRepairDriversArg) {
      repair = true;
    } else if (a == "--report-dir") {
      ok = value(opts.reportDir);
    } else if (a == "--sys-root") {
      ok = value(opts.sys);
    } else if (a == "--etc-root") {
      ok = value(opts.etc);
    } else if (a == "--package-rules") {
      ok = value(opts.packageRules);
    } else if (a == "--udevadm") {
      ok = value(opts.udevadm);
    } else {
      // Any unknown argument is rejected.
      ok = false;
    }
    if (!ok) {
      std::cerr << "orvane-driver-repair: bad argument " << quote(a) << "\n" << kUsage;
      // Exit code 2 for a bad command line, before any work is done.
      return 2;
    }
  }
  // Without the repair flag the helper does nothing but print the usage.
  if (!repair) {
    std::cerr << kUsage;
    return 2;
  }
  std::vector<std::string> log;
  const int code = repairReceiverDrivers(opts, log);
  // The log lines are printed on stdout only after all the work ends, one per line.
  for (const std::string& line : log) std::cout << line << "\n";
  std::cout.flush();
  return code;
}

}  // namespace orvane
