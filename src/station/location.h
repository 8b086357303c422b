#pragma once
// Where the owner placed the receiver: "receiver-location.json", written by the companion app when
// the owner drops the pin on its map. The agent only reads it, for the station report.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Valid ranges. A height outside its range is dropped on its own; the coordinates stay.
inline constexpr double kMinAntennaFt = -1500;
inline constexpr double kMaxAntennaFt = 30000;

struct ReceiverLocation {
  bool located = false;
  double latitude = 0;
  double longitude = 0;
  std::optional<double> antennaFt;  // height above ground in feet

  // Files that were there but could not be used, one text each ("<path>: <why>"), in search order;
  // also a height that was dropped. A missing file is not a problem: the owner has not placed the
  // pin there.
  std::vector<std::string> problems;
  // A file in the search was present but unusable (not a dropped height): the location may be
  // half-written or damaged rather than removed.
  bool broken = false;
};

// Searches the files in order (empty entries are skipped) and returns the first location found. A
// file yields a location when "latitude" and "longitude" are numbers within -90..90 and -180..180
// and not both 0; "antennaHeightAglFeet" is taken when it is a number within its range. A file that
// is missing or fails a test passes the search on to the next one.
ReceiverLocation readReceiverLocation(const std::vector<std::filesystem::path>& paths);

// The files to search, in order: the location flag, then the file beside the consent file. (The
// sibling desktop app keeps no legacy copy on this system, so the search ends there.)
std::vector<std::filesystem::path> receiverLocationSearch(const std::filesystem::path& flagPath,
                                                           const std::filesystem::path& consentPath);

}  // namespace orvane
