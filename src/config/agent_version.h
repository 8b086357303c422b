#pragma once

namespace orvane {
// Reported in registration, telemetry, the status files and the start banners.
inline constexpr const char* agentVersion = "0.5.17-feeder";
}  // namespace orvane
