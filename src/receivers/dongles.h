#pragma once
// Enumeration of the RTL2832U receivers. A receiver is known by its USB port path first: two sticks
// of one model often share a serial, but never a port. An enumeration therefore returns a list in
// which every receiver has a valid, unique port path, or nothing; never a half-known list.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace orvane {

// One enumerated receiver (a plain value).
struct Dongle {
  int Index = 0;        // library device index at the time of the enumeration that produced it
  std::string Serial;   // USB serial string; may be empty and may be shared by several receivers
  std::string Product;  // USB product string
  std::string Port;     // USB port path, "<bus>-<port>[.<port>...]"

  // The receiver's key everywhere in the agent: the port path, or the serial without one.
  const std::string& key() const { return Port.empty() ? Serial : Port; }
  // "serial|product": with key(), tells whether two records denote the same receiver.
  std::string identity() const;

  bool operator==(const Dongle&) const = default;
};

// The receivers present now, ordered by library index; an empty list when there are none, and an
// error when anything about the list is uncertain (the caller tries again on its next round).
// Receivers that the agent's own decoders hold open keep their last known strings; a receiver open
// in another program is left out and reported under "busy@" + its port.
Result<std::vector<Dongle>> listDongles(const std::string& folder);
// The same for callers that only look for receivers: a list that cannot be known is empty.
std::vector<Dongle> enumerateDongles(const std::string& folder);

// Whether the receiver in `port` can be opened now by anybody (its USB strings can be read).
bool dongleOpenable(const std::string& folder, const std::string& port);

// Set at start by the driver repair: whether receiver driver faults are present. An enumeration
// with unreadable receivers asks it; a driver fault explains those better than "in use". Unset:
// no faults known.
extern std::function<bool()> receiverDriverFaultsPresent;

// Raises "busy@" + port (code "in_use") for every newly busy port and clears it for every port that
// is no longer busy. With `driverFault` set nothing counts as busy: the driver fault explains it.
void noteBusyReceivers(const std::vector<std::string>& ports, bool driverFault);

// The USB topology as instance ids of the RTL2832U receivers present, sorted and joined by NUL
// characters. `ok` is false when the topology could not be read.
struct TopologyFingerprint {
  std::string fingerprint;
  bool ok = false;
};
TopologyFingerprint receiverTopologyFingerprint();
// The fingerprint of a list of USB instance ids (any devices; only receivers are kept).
std::string receiverFingerprintOf(std::vector<std::string> instanceIds);

// Whether the receiver with `serial` was in the `oldFingerprint` and is gone from `newFingerprint`.
// Always false for an empty serial.
bool topologyRemovedSerial(std::string_view oldFingerprint, std::string_view newFingerprint,
                           std::string_view serial);

// Name of a library tuner type: "E4000", "FC0012", "FC0013", "FC2580", "R820T", "R828D", else "unknown".
std::string tunerName(int tunerType);

// Gains for a gain ladder: each wanted gain snapped to the nearest supported one (the earlier one
// on a tie; the wanted value itself when nothing is supported), duplicates dropped, ascending.
std::vector<int> ladderGains(const std::vector<int>& supported, const std::vector<int>& wanted);

}  // namespace orvane
