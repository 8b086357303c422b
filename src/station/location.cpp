#include "station/location.h"

#include <cmath>
#include <system_error>

#include "config/app_files.h"
#include "config/config.h"
#include "util/format.h"
#include "util/json.h"
#include "util/state_file.h"

namespace orvane {
namespace {

// The app writes a few dozen bytes.
constexpr size_t kLocationMaxBytes = 64 * 1024;

// One number of the file: absent when the key is missing, an error text when it is not a usable number.
struct Coordinate {
  std::optional<double> value;
  std::string problem;
};

Coordinate coordinate(const Json& doc, const char* key, double min, double max) {
  const Json* v = jsonField(doc, key);
  if (v == nullptr || v->is_null()) return {std::nullopt, fmt::format("no {}", quote(key))};
  const auto n = jsonNumber(*v);
  if (!n) return {std::nullopt, fmt::format("{} is not a number", quote(key))};
  if (std::isnan(*n) || *n < min || *n > max) {
    return {std::nullopt, fmt::format("{} {} is outside {} to {}", quote(key), *n, min, max)};
  }
  return {n, ""};
}

// The location in one file, or nothing with the reason added to `out`. Missing files add nothing.
std::optional<ReceiverLocation> locationIn(const std::filesystem::path& path, ReceiverLocation& out) {
  std::error_code ec;
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;
  auto fail = [&](const std::string& why) -> std::optional<ReceiverLocation> {
    out.problems.push_back(fmt::format("{}: {}", path.string(), why));
    out.broken = true;
    return std::nullopt;
  };
  auto text = readStateFile(path, kLocationMaxBytes);
  if (!text) return fail("cannot be read");
  auto doc = parseJson(*text);
  if (!doc) return fail(fmt::format("not JSON ({})", doc.error()));
  if (!doc->is_object()) return fail("not a JSON object");

  const Coordinate lat = coordinate(*doc, "latitude", -90, 90);
  if (!lat.value) return fail(lat.problem);
  const Coordinate lon = coordinate(*doc, "longitude", -180, 180);
  if (!lon.value) return fail(lon.problem);
  // 0, 0 is where a map pin sits before anyone moved it: no location, and nothing wrong either.
  if (*lat.value == 0 && *lon.value == 0) return std::nullopt;

  ReceiverLocation loc;
  loc.located = true;
  loc.latitude = *lat.value;
  loc.longitude = *lon.value;
  if (const Json* h = jsonField(*doc, "antennaHeightAglFeet"); h != nullptr && !h->is_null()) {
    const Coordinate height = coordinate(*doc, "antennaHeightAglFeet", kMinAntennaFt, kMaxAntennaFt);
    if (height.value) {
      loc.antennaFt = height.value;
    } else {
      out.problems.push_back(fmt::format("{}: {} (height left out)", path.string(), height.problem));
    }
  }
  return loc;
}

}  // namespace

ReceiverLocation readReceiverLocation(const std::vector<std::filesystem::path>& paths) {
  ReceiverLocation out;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    if (auto loc = locationIn(path, out)) {
      loc->problems = std::move(out.problems);
      loc->broken = out.broken;
      return std::move(*loc);
    }
  }
  return out;
}

std::vector<std::filesystem::path> receiverLocationSearch(const std::filesystem::path& flagPath,
                                                           const std::filesystem::path& consentPath) {
  return {flagPath, settingsSibling(consentPath, appfiles::kLocation)};
}

}  // namespace orvane
