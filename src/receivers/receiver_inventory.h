#pragma once
// What the agent publishes about its receivers and how it finds them again: the inventory record
// (the heartbeat and the companion app's "receivers.json"), the local decoder ports of each
// receiver, re-finding a receiver in a fresh enumeration, and the presence test of the start-up
// wait for a first receiver.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "receivers/dongles.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

// One receiver as published.
struct ReceiverInventory {
  std::string Key;             // "key"
  std::string Serial;          // "serial"
  std::string Product;         // "product", omitted when empty
  int Index = 0;               // "index"
  std::string Role;            // "role"
  std::int64_t FrequencyHz = 0;  // "frequencyHz"
  int BeastPort = 0;           // "beastPort", omitted when 0
  int SBSPort = 0;             // "sbsPort", omitted when 0
  int VDL2Port = 0;            // "vdl2Port", omitted when 0
  std::string ReceiverID;      // "receiverId", omitted when empty

  OrderedJson toJson() const;
  bool operator==(const ReceiverInventory&) const = default;
};

// "receivers.json" in the folder of the configuration file.
std::filesystem::path receiverInventoryPath(const DeviceConfig& cfg);

// Writes the inventory file: {"schemaVersion": 1, "updatedAt": now, "receivers": [...]}, entries
// sorted by role, then key. Errors are returned for the caller to log.
[[nodiscard]] Error writeReceiverInventory(const DeviceConfig& cfg, std::vector<ReceiverInventory> list,
                                           SysTime now);
[[nodiscard]] Error writeReceiverInventoryFile(const std::filesystem::path& path,
                                               std::vector<ReceiverInventory> list, SysTime now);

// The local ports of one decoder (0 = none).
struct ReceiverPortSet {
  int beast = 0;
  int sbs = 0;
  int vdl2 = 0;
  bool operator==(const ReceiverPortSet&) const = default;
};

// Port allocation for one run of the decoder manager: each ADS-B receiver gets its own Beast and
// SBS port pair (30005/30003, then 30105/30103, ...), each VDL2 receiver its own UDP port (5553,
// 5554, ...). A receiver keeps its ports for the whole run. Used by one task only.
class ReceiverPorts {
 public:
  ReceiverPortSet forReceiver(const std::string& key, const std::string& role);
  // The ports handed out to (key, role); nothing when none were.
  std::optional<ReceiverPortSet> find(const std::string& key, const std::string& role) const;
  // Gives (key, role) other ports, kept for the rest of the run (a move away from a taken port).
  void move(const std::string& key, const std::string& role, ReceiverPortSet ports);
  // Every non-zero port handed out.
  std::set<int> used() const;

 private:
  std::map<std::string, ReceiverPortSet> sets_;  // role + "|" + key
  int nextADSB_ = 0;
  int nextVDL2_ = 0;
};

// The same receiver in a fresh enumeration (same key and identity), with its current index.
std::optional<Dongle> resolveDongle(const Dongle& d, const std::vector<Dongle>& fresh);

// True when a USB instance id is that of an RTL2832U receiver
// ("USB\VID_0BDA&PID_2832" or "...PID_2838", ending there or followed by "&" or a backslash).
bool isRTLPnPID(std::string_view instanceID);
// True when the fingerprint was obtained and one of its NUL-separated ids is an RTL2832U receiver.
bool rtlPnPIDsPresent(std::string_view fingerprint, bool ok);

// Whether an RTL2832U receiver is plugged in now: by the USB topology, or by the decoder
// manager's inventory when `managerHasReceivers` is given.
bool receiverPresentNow(const std::function<bool()>& managerHasReceivers = {});

// Tests `test` at once and then every `period` until it passes (true) or ctx ends (false).
bool awaitReceiver(const Context& ctx, Duration period, const std::function<bool()>& test);

// Set while the agent waits for its first receiver (shown in the local feed status).
std::atomic<std::int32_t>& waitingForReceiver();
// Sets the flag for as long as it lives.
struct WaitingForReceiverFlag {
  WaitingForReceiverFlag() { waitingForReceiver().store(1); }
  ~WaitingForReceiverFlag() { waitingForReceiver().store(0); }
  WaitingForReceiverFlag(const WaitingForReceiverFlag&) = delete;
  WaitingForReceiverFlag& operator=(const WaitingForReceiverFlag&) = delete;
};

}  // namespace orvane
