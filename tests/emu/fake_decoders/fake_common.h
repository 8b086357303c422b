#pragma once
// What the fake decoders and the test side (emu/decoder_world.h) share: the names of the control
// file, run counters and records, and the built-in recorded streams.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::emu::fake {

// Beside the programs in the decoders folder.
inline constexpr std::string_view kControlFile = "fake-decoders.json";
inline constexpr std::string_view kRunsFolder = "fake-decoders.runs";
// Inside the runs folder: taken with flock while a counter is read and advanced.
inline constexpr std::string_view kLockFile = "lock";

// "readsb.count", "readsb-version.count".
std::string counterName(std::string_view program, bool version);
// "readsb-3.json", "readsb-version-1.json".
std::string recordName(std::string_view program, bool version, int run);

// Mode S parity: CRC-24 with generator polynomial 0xFFF409 over the bytes before the parity field.
uint32_t modesCrc(const uint8_t* data, size_t len);
// A DF17 identification squitter (type code 4) with the callsign (up to 8 characters A-Z, 0-9,
// space), and an airborne position squitter (type code 11, barometric altitude in feet, CPR
// position of lat/lon in the even or odd format).
std::vector<uint8_t> df17Identification(uint32_t icao, std::string_view callsign);
std::vector<uint8_t> df17AirbornePosition(uint32_t icao, int altitudeFt, double lat, double lon, bool odd);

std::string toHex(const std::vector<uint8_t>& bytes);
// Empty on malformed text.
std::vector<uint8_t> fromHex(std::string_view hex);

std::vector<std::string> builtinFrames();
std::vector<nlohmann::json> builtinVdl2Messages();
// dump978-fa raw lines: a short downlink with its fields, an uplink, a status line.
std::vector<std::string> builtinUATLines();

}  // namespace orvane::emu::fake
