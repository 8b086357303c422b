/*
 * Builds and writes the published receiver inventory, hands out decoder ports per receiver,
 * re-finds receivers in fresh enumerations and tests whether an RTL2832U receiver is plugged in.
 * ReceiverPorts keeps one map keyed by role|key plus one counter per role, so the ports a receiver
 * gets depend on the order of first requests. The presence test reads the USB topology fingerprint
 * before it asks the decoder manager's callback.
 */
#include "receivers/receiver_inventory.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "util/state_file.h"
#include "util/waiter.h"

namespace orvane {

// Optional fields are left out when they are empty or 0, so a receiver without decoder ports has
// no port keys at all.
OrderedJson ReceiverInventory::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["key"] = Key;
  j["serial"] = Serial;
  putIfNotEmpty(j, "product", Product);
  j["index"] = Index;
  j["role"] = Role;
  j["frequencyHz"] = FrequencyHz;
  putIfNotZero(j, "beastPort", BeastPort);
  putIfNotZero(j, "sbsPort", SBSPort);
  putIfNotZero(j, "vdl2Port", VDL2Port);
  putIfNotEmpty(j, "receiverId", ReceiverID);
  return j;
}

std::filesystem::path receiverInventoryPath(const DeviceConfig& cfg) {
  return settingsSibling(cfg.path(), "receivers.json");
}

Error writeReceiverInventory(const DeviceConfig& cfg, std::vector<ReceiverInventory> list, SysTime now) {
  return writeReceiverInventoryFile(receiverInventoryPath(cfg), std::move(list), now);
}

Error writeReceiverInventoryFile(const std::filesystem::path& path, std::vector<ReceiverInventory> list,
                                 SysTime now) {
  if (path.empty()) return errorf("receiver inventory: no configuration folder");
  // std::sort is not stable, so entries that are equal in both role and key have no fixed order.
  std::sort(list.begin(), list.end(), [](const ReceiverInventory& a, const ReceiverInventory& b) {
    return std::tie(a.Role, a.Key) < std::tie(b.Role, b.Key);
  });
  OrderedJson doc = OrderedJson::object();
  doc["schemaVersion"] = 1;
  doc["updatedAt"] = formatRFC3339(now);
  doc["receivers"] = OrderedJson::array();
  for (const auto& r : list) doc["receivers"].push_back(r.toJson());
  return writeJsonStateFile(path, doc, kStateFileMode, 2);
}

// Example: the second ADS-B receiver (n = 1) gets Beast 30105 and SBS 30103, and the third VDL2
// receiver (m = 2) gets UDP 5555.
ReceiverPortSet ReceiverPorts::forReceiver(const std::string& key, const std::string& role) {
  const std::string id = role + "|" + key;
  if (auto it = sets_.find(id); it != sets_.end()) return it->second;
  ReceiverPortSet set;
  if (role == "adsb") {
    const int n = nextADSB_;
    // Past the limit an all-zero set is returned without being stored and without advancing the
    // counter, so later calls for that receiver get zeros again.
    if (n > 349) return {};
    ++nextADSB_;
    set.beast = 30005 + 100 * n;
    set.sbs = 30003 + 100 * n;
  } else if (role == "vdl2") {
    const int m = nextVDL2_;
    if (m > 999) return {};
    ++nextVDL2_;
    set.vdl2 = 5553 + m;
  }
  sets_[id] = set;
  return set;
}

std::optional<ReceiverPortSet> ReceiverPorts::find(const std::string& key, const std::string& role) const {
  if (auto it = sets_.find(role + "|" + key); it != sets_.end()) return it->second;
  return std::nullopt;
}

// Neither counter moves, and the new ports are not checked against the ports of other receivers.
void ReceiverPorts::move(const std::string& key, const std::string& role, ReceiverPortSet ports) {
  sets_[role + "|" + key] = ports;
}

std::set<int> ReceiverPorts::used() const {
  std::set<int> out;
  for (const auto& [id, set] : sets_) {
    for (int p : {set.beast, set.sbs, set.vdl2}) {
      if (p != 0) out.insert(p);
    }
  }
  return out;
}

std::optional<Dongle> resolveDongle(const Dongle& d, const std::vector<Dongle>& fresh) {
  const std::string identity = d.identity();
  for (const auto& f : fresh) {
    if (f.key() == d.key() && f.identity() == identity) return f;
  }
  return std::nullopt;
}

bool isRTLPnPID(std::string_view instanceID) {
  std::string id(instanceID);
  // Only ASCII letters are uppercased, which makes the prefix test ignore case.
  for (char& c : id) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (std::string_view prefix : {"USB\\VID_0BDA&PID_2832", "USB\\VID_0BDA&PID_2838"}) {
    if (!id.starts_with(prefix)) continue;
    if (id.size() == prefix.size()) return true;
    const char next = id[prefix.size()];
    // The boundary check rejects longer product ids. For example, "...PID_28320" has '0' after the
    // prefix and does not match.
    if (next == '&' || next == '\\') return true;
  }
  return false;
}

bool rtlPnPIDsPresent(std::string_view fingerprint, bool ok) {
  if (!ok) return false;
  size_t start = 0;
  // Using <= also tests the segment after the last NUL. That segment is empty for a NUL-terminated
  // list and never matches; start then passes the end and the loop stops.
  while (start <= fingerprint.size()) {
    size_t end = fingerprint.find('\0', start);
    if (end == std::string_view::npos) end = fingerprint.size();
    if (isRTLPnPID(fingerprint.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool receiverPresentNow(const std::function<bool()>& managerHasReceivers) {
  const TopologyFingerprint fp = receiverTopologyFingerprint();
  if (rtlPnPIDsPresent(fp.fingerprint, fp.ok)) return true;
  return managerHasReceivers && managerHasReceivers();
}

bool awaitReceiver(const Context& ctx, Duration period, const std::function<bool()>& test) {
  for (;;) {
    if (test()) return true;
    if (!sleepCtx(ctx, period)) return false;
  }
}

std::atomic<std::int32_t>& waitingForReceiver() {
  // The flag is allocated once and never deleted, so it stays valid even while other static
  // objects are being destroyed.
  static auto* flag = new std::atomic<std::int32_t>(0);
  return *flag;
}

}  // namespace orvane
