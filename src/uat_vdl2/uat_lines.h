#pragma once
// The text forms of the 978 MHz chain: dump978-fa's raw lines, the Beast envelope in which its
// downlink lines go to the feed, and the conversion of uat2esnt's AVR frames into Beast frames.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace orvane {

// Chain names.
inline constexpr const char* kChainDump978FA = "dump978fa";
inline constexpr const char* kChainDump978 = "dump978";

// One accepted line of dump978-fa.
struct uatLine {
  char Kind = 0;  // '-' downlink, '+' uplink, '!' status
  std::vector<std::uint8_t> Payload;
  long long RS = 0;
  double RSSI = 0;
  bool HasRSSI = false;
};

// Lines of dump978-fa: after the trailing white space, 2 to 1200 characters.
inline constexpr size_t kUATLineMin = 2;
inline constexpr size_t kUATLineMax = 1200;

// Parses one output line of dump978-fa; the second value is false when the line is not accepted.
std::pair<uatLine, bool> parseUATLine(std::string_view line);

// A downlink line as it goes to the feed: 0x1A 0xEB, the line without trailing white space, 0x0A.
std::string uatBeastFrame(std::string_view line);

// One AVR line of uat2esnt ("*hex;" or the timestamped "<hex;") as a Beast frame, 0x1A bytes
// doubled. Errors: "invalid AVR frame", "invalid timestamped AVR frame".
Result<std::string> avrToBeast(std::string_view line);

// The command lines of one run of a chain: rtl_sdr's and the demodulator's arguments.
struct UATArgs {
  std::vector<std::string> rtlSdr;
  std::vector<std::string> demod;
};
UATArgs uatPipelineArgs(std::string_view decoder, int index, const std::string& gain);

}  // namespace orvane
