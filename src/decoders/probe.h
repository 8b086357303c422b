#pragma once
// Deciding a new receiver's role by listening: dumpvdl2 runs on it for up to 90 s and any decoded
// VDL2 message makes it a VDL2 receiver; otherwise dump1090 runs for 12 s (its Beast output rate
// goes to the log) and the receiver is an ADS-B one. The probe holds the receiver's USB lease while
// it runs; its caller (the role decision) waits for it.

#include <cstdint>
#include <string>
#include <utility>

#include "config/config.h"
#include "receivers/dongles.h"
#include "receivers/usbgate.h"
#include "util/context.h"
#include "util/time.h"

namespace orvane {

inline constexpr Duration kProbeVDL2Listen = 90s;
inline constexpr Duration kProbeVDL2Slack = 8s;
inline constexpr Duration kProbeADSBMeasure = 12s;
inline constexpr Duration kProbeADSBSlack = 10s;
inline constexpr Duration kProbeLeaseWait = 30s;
inline constexpr Duration kProbeConnectDelay = 4s;
inline constexpr Duration kProbeConnectTimeout = 3s;
inline constexpr int kProbeBeastPort = 31005;

// What a probe works with. The configuration is required (decoders folder, gain, VDL2
// frequencies); the gate defaults to usbGateSet().
struct ProbeEnv {
  DeviceConfig* cfg = nullptr;
  UsbGateSet* gate = nullptr;
};

// "vdl2" or "adsb".
std::string probeRole(const Context& ctx, const ProbeEnv& env, const Dongle& receiver);
// (confirmed, decoded line count).
std::pair<bool, int> probeVDL2(const Context& ctx, const ProbeEnv& env, Duration d, const Dongle& receiver);
// Bytes read from the probe decoder's Beast port in `d`.
std::int64_t probeADSBBytes(const Context& ctx, const ProbeEnv& env, Duration d, const Dongle& receiver);
// The receiver's lease for a probe, waiting at most 30 s; re-bound to ctx. No lease when the
// receiver stayed held (logged) or ctx ended.
DongleLease acquireForProbe(const Context& ctx, UsbGateSet& gate, const Dongle& receiver, const std::string& who);

}  // namespace orvane
