#pragma once
// Finding receivers whose USB driver keeps them from the decoders, and pacing the attempts to fix
// them.
//
// A receiver works with the decoders only when interface 0 of the RTL2832U is free for a program to
// claim through its usbfs node. The kernel's DVB-T driver (dvb_usb_rtl28xxu) may hold it instead,
// or no device rule may give the agent access to the node. Faults are named by the receiver's USB
// port path, which is also its key in the USB gate.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace orvane {

// Fault states.
inline constexpr std::string_view kDriverWrong = "wrong";      // a kernel driver holds interface 0
inline constexpr std::string_view kDriverMissing = "missing";  // the usbfs node cannot be opened
inline constexpr std::string_view kDriverRestart = "restart";  // blacklisted, but still bound: needs a replug

struct ReceiverDriverFault {
  std::string ID;       // the receiver's USB port path ("1-3")
  std::string Service;  // the kernel driver bound to interface 0; may be empty
  std::string State;    // kDriverWrong, kDriverMissing or kDriverRestart
  std::string Chain;    // port numbers from the root hub joined by "." ("3", "1.2")

  bool operator==(const ReceiverDriverFault&) const = default;
};

// Where the system's trees are read: `root` holds sys/ and dev/, `etc` the modprobe configuration.
struct DriverFaultPaths {
  std::filesystem::path root = "/";
  std::filesystem::path etc = "/etc";
};

// The first line of a sysfs attribute file, trimmed and in lower case; empty when unreadable.
std::string sysfsAttribute(const std::filesystem::path& p);

// The state of one receiver from its interface driver, whether that driver is blacklisted, whether
// its usbfs node exists and whether it can be opened; empty when fine.
std::string receiverDriverState(std::string_view driver, bool blacklisted, bool nodeExists, bool nodeOpenable);

// Kernel modules blacklisted by the modprobe configuration under `etc` ("blacklist NAME" lines in
// modprobe.d/*.conf).
std::set<std::string> blacklistedModules(const std::filesystem::path& etc);
// The modules that one modprobe configuration text blacklists.
std::set<std::string> blacklistedModulesIn(std::string_view text);

// Every RTL2832U receiver present with a driver fault, in port order. Empty when the USB tree
// cannot be read.
std::vector<ReceiverDriverFault> receiverDriverFaults(const DriverFaultPaths& paths = {});

// Whether a name read from sysfs has the shape of interface 0 of a USB device ("1-3:1.0",
// "2-1.4:1.0"), or of a kernel module; nothing else is ever written into a sysfs or modprobe file.
bool validInterfaceName(std::string_view name);
bool validModuleName(std::string_view name);

// Pacing of repair attempts per receiver: the first at once, then after 2, 10 and 30 minutes, then
// every 2 hours while the same fault stays. A different fault, or one that comes back after more
// than an hour without a fault, starts again from the first step.
inline constexpr Duration kDriverRepairSchedule[] = {0s, 2min, 10min, 30min, 2h};
inline constexpr Duration kDriverRepairForgetAfter = 1h;

struct DriverRepairAttempt {
  int n = 0;
  MonoTime last{};
  std::string signature;  // the state, "|" and the lower-case driver at the last attempt
  MonoTime okSince{};     // MonoTime{}: not seen fault-free since the last attempt
};

class DriverRepairPacer {
 public:
  // The faults of this round, as id -> signature.
  void observe(const std::map<std::string, std::string>& current, MonoTime now);
  bool due(const std::string& id, MonoTime now) const;
  // An attempt starts now.
  void count(const std::string& id, const std::string& signature, MonoTime now);
  // The last attempt does not count after all.
  void uncount(const std::string& id);
  const std::map<std::string, DriverRepairAttempt>& records() const { return records_; }

 private:
  std::map<std::string, DriverRepairAttempt> records_;
};

// The pacing signature of a fault.
std::string driverFaultSignature(const ReceiverDriverFault& f);

}  // namespace orvane
