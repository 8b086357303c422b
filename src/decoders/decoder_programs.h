#pragma once
// The decoder programs the agent runs, found by file name in the decoders folder, and what the
// agent relies on from them. Every one runs until it is killed; an exit of its own is a failure to
// count and restart with back-off. Each runs hidden, at below-normal priority, among the agent's own
// children, and is stopped by killing its process tree.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace orvane::decoders {

// 1090 MHz: open the receiver by its rtl-sdr index, serve Beast and SBS ("MSG," lines) on the local
// ports given, bound to 127.0.0.1, and print their statistics and failures on their output.
inline constexpr const char* kDump1090 = "dump1090";
inline constexpr const char* kReadsb = "readsb";
// VDL2: listen on the frequencies given, send each decoded message as one JSON datagram over UDP.
inline constexpr const char* kDumpVDL2 = "dumpvdl2";
// UAT 978 MHz chain: raw samples -> one text line per message -> AVR frames.
inline constexpr const char* kRtlSdr = "rtl_sdr";
inline constexpr const char* kDump978FA = "dump978-fa";
inline constexpr const char* kDump978 = "dump978";
inline constexpr const char* kUat2Esnt = "uat2esnt";

// The receiver library the agent itself loads.
inline constexpr const char* kRtlSdrLibrary = "librtlsdr.so.0";
inline constexpr const char* kUsbLibrary = "libusb-1.0.so.0";

// Version runs: readsb prints a first line containing "readsb"; dump978-fa one beginning with
// "dump978-fa" and may exit with 64.
inline constexpr const char* kVersionFlag = "--version";
inline constexpr int kDump978FAVersionExitCode = 64;

// dump1090's periodic statistics block, every 30 s; readsb's statistics file, every 10 s.
inline constexpr const char* kStatsEveryArg = "--stats-every";
inline constexpr const char* kStatsEverySeconds = "30";
inline constexpr const char* kReadsbStatsFile = "stats.json";

// Roles and their frequencies (Hz).
inline constexpr const char* kRoleADSB = "adsb";
inline constexpr const char* kRoleUAT = "uat";
inline constexpr const char* kRoleVDL2 = "vdl2";
inline constexpr const char* kRoleOff = "off";
inline constexpr const char* kRoleAuto = "auto";  // only as the default role
inline constexpr std::int64_t kFreqADSB = 1090000000;
inline constexpr std::int64_t kFreqUAT = 978000000;
inline constexpr std::int64_t kFreqVDL2 = 136975000;
// The frequency a role tunes; 0 for any other text.
inline std::int64_t roleFrequency(std::string_view role) {
  if (role == kRoleADSB) return kFreqADSB;
  if (role == kRoleUAT) return kFreqUAT;
  if (role == kRoleVDL2) return kFreqVDL2;
  return 0;
}

// Stopping decoders: a grace for them to end on their own, then the wait after killing.
inline constexpr Duration kStopGrace = 3s;
inline constexpr Duration kKillWait = 10s;

// Where a program is: with a non-empty `dir`, the path of `name` inside it when that file exists
// (found false otherwise); with an empty one, the first executable `name` on the search path
// (PATH). `err` reports a search that could not be made, not a missing program.
struct ExePath {
  std::string path;
  bool found = false;
  Error err;
};
ExePath exePath(const std::string& dir, const std::string& name);

}  // namespace orvane::decoders
