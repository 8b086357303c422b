#include "receivers/dongles.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/usb_topology.h"
#include "receivers/receiver_issues.h"
#include "receivers/rtlsdr_lib.h"
#include "receivers/usbgate.h"

namespace orvane {

std::function<bool()> receiverDriverFaultsPresent;

namespace {

constexpr uint32_t kMaxDevices = 10000;

// Process-wide enumeration state: the snapshot cache and the last fingerprint change only under
// gEnumMu; the busy set has its own lock because the decoder manager reports through it too.
std::mutex gEnumMu;
std::map<std::string, Dongle> gCache;  // port path -> last record seen in that port
std::string gLastFingerprint;
bool gHaveLastFingerprint = false;

std::mutex gBusyMu;
std::set<std::string> gBusy;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> splitNul(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = s.find('\0', start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A list every receiver can be told apart by: one entry per device, none empty, none twice.
bool usablePorts(const std::optional<std::vector<std::string>>& ports, uint32_t count) {
  if (!ports || ports->size() != count) return false;
  std::set<std::string> seen;
  for (const std::string& p : *ports) {
    if (p.empty() || !seen.insert(p).second) return false;
  }
  return true;
}

// A program that opens a receiver claims its interface 0, and the kernel binds the interface to
// usbfs for as long as it holds it. When no user of the agent's own has the receiver's lease, the
// claim is another program's.
bool claimedByAnotherProgram(const UsbGateSet& gate, const std::string& port) {
  return usbInterfaceDriver(port, systemRoot()) == "usbfs" && !gate.hasHolder(port);
}

std::string cString(const char (&buf)[256]) { return std::string(buf, strnlen(buf, sizeof buf)); }

struct UsbStrings {
  std::string product, serial;
};

// The receiver's strings, when they can be read and no other program has it open.
std::optional<UsbStrings> readStrings(const RtlEnumeration& lib, uint32_t index) {
  char manufacturer[256] = {}, product[256] = {}, serial[256] = {};
  if (lib.getDeviceUsbStrings(index, manufacturer, product, serial) != 0) return std::nullopt;
  return UsbStrings{cString(product), cString(serial)};
}

std::vector<Dongle> resolveDongleSnapshot(const std::vector<std::string>& ports,
                                          const std::vector<std::optional<UsbStrings>>& fresh) {
  std::vector<Dongle> out;
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string& port = ports[i];
    Dongle d;
    if (fresh[i]) {
      d.Serial = fresh[i]->serial;
      d.Product = fresh[i]->product;
    } else if (auto it = gCache.find(port); it != gCache.end()) {
      d = it->second;
    } else {
      continue;
    }
    d.Index = static_cast<int>(i);
    d.Port = port;
    gCache[port] = d;
    out.push_back(d);
  }
  const std::set<std::string> present(ports.begin(), ports.end());
  std::erase_if(gCache, [&](const auto& entry) { return present.count(entry.first) == 0; });
  return out;
}

}  // namespace

std::string Dongle::identity() const { return Serial + "|" + Product; }

Result<std::vector<Dongle>> listDongles(const std::string& folder) {
  const RtlEnumeration* lib = initRtlsdr(folder);
  if (lib == nullptr) return Error::make("receiver library not loaded");
  UsbGateSet& gate = usbGateSet();
  (void)gate.waitQuiet(std::chrono::seconds(15));  // goes on either way

  std::unique_lock lock(gEnumMu);
  const TopologyFingerprint fp1 = receiverTopologyFingerprint();
  const auto ports = donglePorts(folder);
  const uint32_t n = lib->getDeviceCount();
  if (n > kMaxDevices) return errorf("receiver count {} out of range", n);
  if (!ports) return Error::make("USB port paths not readable");
  if (!usablePorts(ports, n)) {
    return errorf("USB port paths do not match the receivers ({} paths, {} receivers, or a path empty or repeated)",
                  ports->size(), n);
  }

  std::vector<bool> held(n);
  std::vector<std::optional<UsbStrings>> fresh(n);
  for (uint32_t i = 0; i < n; ++i) {
    held[i] = gate.isHeld((*ports)[i]);
    if (held[i]) continue;
    fresh[i] = readStrings(*lib, i);
    // The library reads the strings of a receiver that another program has open, so "in use" is
    // decided by the claim of its interface.
    if (claimedByAnotherProgram(gate, (*ports)[i])) fresh[i].reset();
  }

  // The topology must not have moved while we looked; otherwise indexes and ports may not match.
  const auto portsAgain = donglePorts(folder);
  if (lib->getDeviceCount() != n || portsAgain != ports) return Error::make("receivers changed during the enumeration");
  const TopologyFingerprint fp2 = receiverTopologyFingerprint();
  if ((fp1.ok && !fp2.ok) || fp1.fingerprint != fp2.fingerprint) {
    return Error::make("USB topology changed during the enumeration");
  }

  if (fp2.ok) {
    // A receiver that left the topology is forgotten, so a replacement in its port is read fresh.
    if (gHaveLastFingerprint && gLastFingerprint != fp2.fingerprint) {
      std::erase_if(gCache, [&](const auto& entry) {
        return topologyRemovedSerial(gLastFingerprint, fp2.fingerprint, entry.second.Serial);
      });
    }
    gLastFingerprint = fp2.fingerprint;
    gHaveLastFingerprint = true;
  }

  std::vector<std::string> busy;
  for (uint32_t i = 0; i < n; ++i) {
    if (!fresh[i] && !held[i] && gCache.count((*ports)[i]) == 0) busy.push_back((*ports)[i]);
  }
  std::vector<Dongle> snapshot = resolveDongleSnapshot(*ports, fresh);
  // What follows may look through every process: not with the enumeration held.
  lock.unlock();
  bool driverFault = false;
  if (!busy.empty() && receiverDriverFaultsPresent) driverFault = receiverDriverFaultsPresent();
  noteBusyReceivers(busy, driverFault);
  return snapshot;
}

std::vector<Dongle> enumerateDongles(const std::string& folder) { return listDongles(folder).valueOr({}); }

bool dongleOpenable(const std::string& folder, const std::string& port) {
  const RtlEnumeration* lib = initRtlsdr(folder);
  if (lib == nullptr) return false;
  std::lock_guard lock(gEnumMu);
  const auto ports = donglePorts(folder);
  const uint32_t n = lib->getDeviceCount();
  if (!ports || ports->size() != n) return false;
  const auto it = std::find(ports->begin(), ports->end(), port);
  if (it == ports->end()) return false;
  const auto index = static_cast<uint32_t>(it - ports->begin());
  if (!readStrings(*lib, index)) return false;
  return !claimedByAnotherProgram(usbGateSet(), port);
}

void noteBusyReceivers(const std::vector<std::string>& ports, bool driverFault) {
  std::set<std::string> now;
  if (!driverFault) now.insert(ports.begin(), ports.end());
  std::vector<std::string> added, gone;  // sorted, as sets iterate
  {
    std::lock_guard lock(gBusyMu);
    for (const std::string& port : now) {
      if (gBusy.count(port) == 0) added.push_back(port);
    }
    for (const std::string& port : gBusy) {
      if (now.count(port) == 0) gone.push_back(port);
    }
    gBusy = std::move(now);
  }
  for (const std::string& port : added) {
    // Only now, for a receiver found busy, is it worth looking through every process for the one
    // that holds it, so the owner knows which program to close; with no lock held, as that takes
    // a while on a busy machine.
    const std::vector<std::string> holders = usbNodeHolders(port, systemRoot());
    std::string message = standardIssueMessage(kIssueInUse);
    for (size_t i = 0; i < holders.size(); ++i) message += (i == 0 ? " The program holding it: " : ", ") + holders[i];
    if (!holders.empty()) message += ".";
    // A report meanwhile may have found the receiver free again (and cleared its issue).
    std::lock_guard lock(gBusyMu);
    if (gBusy.count(port) != 0) raiseReceiverIssueMessage("busy@" + port, kIssueInUse, message);
  }
  std::lock_guard lock(gBusyMu);
  for (const std::string& port : gone) {
    if (gBusy.count(port) == 0) clearReceiverIssue("busy@" + port);
  }
}

TopologyFingerprint receiverTopologyFingerprint() {
  auto ids = usbInstanceIds(systemRoot());
  if (!ids) return {};
  return {receiverFingerprintOf(std::move(*ids)), true};
}

std::string receiverFingerprintOf(std::vector<std::string> instanceIds) {
  std::vector<std::string> kept;
  for (std::string& id : instanceIds) {
    std::string u = upper(id);
    if (u.find("VID_0BDA&PID_2838") != std::string::npos || u.find("VID_0BDA&PID_2832") != std::string::npos) {
      kept.push_back(std::move(u));
    }
  }
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\0';
    out += kept[i];
  }
  return out;
}

bool topologyRemovedSerial(std::string_view oldFingerprint, std::string_view newFingerprint,
                           std::string_view serial) {
  if (serial.empty()) return false;
  const std::string suffix = "\\" + upper(serial);
  auto holds = [&](std::string_view fingerprint) {
    for (std::string_view id : splitNul(fingerprint)) {
      if (endsWith(upper(id), suffix)) return true;
    }
    return false;
  };
  return holds(oldFingerprint) && !holds(newFingerprint);
}

std::string tunerName(int tunerType) {
  static const char* const kNames[] = {"unknown", "E4000", "FC0012", "FC0013", "FC2580", "R820T", "R828D"};
  if (tunerType < 0 || tunerType >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[tunerType];
}

std::vector<int> ladderGains(const std::vector<int>& supported, const std::vector<int>& wanted) {
  std::vector<int> picks;
  for (int w : wanted) {
    int pick = w;
    if (!supported.empty()) {
      pick = supported.front();
      long long best = std::llabs(static_cast<long long>(pick) - w);
      for (int s : supported) {
        const long long d = std::llabs(static_cast<long long>(s) - w);
        if (d < best) {
          best = d;
          pick = s;
        }
      }
    }
    if (std::find(picks.begin(), picks.end(), pick) == picks.end()) picks.push_back(pick);
  }
  std::sort(picks.begin(), picks.end());
  return picks;
}

}  // namespace orvane
