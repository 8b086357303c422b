#pragma once
// The files and programs through which the agent and the owner's companion app meet. The two never
// call each other: the app writes the owner's decisions into its settings folder (the folder of the
// consent file) and the agent reads them; the app writes the requests the agent consumes (reads,
// then deletes) into the requests folder of the data folder, which the agent may delete from where
// the settings folder is read-only to it; the agent writes files into its data folder (the folder
// of "agent.json") and the app reads them. The meaning of each file's fields lives with the code that
// reads or writes it; this is the one list of names.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/time.h"

namespace orvane::appfiles {

// Settings folder, written by the app.
inline constexpr const char* kConsent = "feeding-consent.json";
inline constexpr const char* kLocation = "receiver-location.json";
inline constexpr const char* kOptions = "feeder-options.json";
inline constexpr const char* kStartFresh = "start-fresh.json";

// Requests folder ("requests" in the data folder), written by the app, consumed by the agent.
inline constexpr const char* kRequestsFolder = "requests";
inline constexpr const char* kAntennaCheckRequest = "antenna-check-request.json";
inline constexpr const char* kAntennaCheckCancel = "antenna-check-cancel.json";
inline constexpr const char* kAntennaCheckControl = "antenna-check-control.json";

// Data folder, written by the agent (the overrides file is the app's).
inline constexpr const char* kDevicePublic = "device-public.json";
inline constexpr const char* kFeedStatus = "feed-status.json";
inline constexpr const char* kReceivers = "receivers.json";
inline constexpr const char* kRoleOverrides = "receiver-role-overrides.json";
inline constexpr const char* kAntennaCheckFolder = "antenna-check";
inline constexpr const char* kAntennaCheckStatus = "status.json";
inline constexpr const char* kDriverRepairReport = "receiver-driver-repair.json";

// role + "-live-" + receiver id + ".json"
inline std::string liveFileName(std::string_view role, std::string_view receiverID) {
  return std::string(role) + "-live-" + std::string(receiverID) + ".json";
}
// "vdl2-live-" + port + ".json"
inline std::string vdl2LiveFileName(int port) { return "vdl2-live-" + std::to_string(port) + ".json"; }
// "last-" + mode + ".json" in the antenna-check folder
inline std::string antennaCheckResultName(std::string_view mode) {
  return "last-" + std::string(mode) + ".json";
}

// The app's program and the two jobs the agent starts it for.
inline constexpr const char* kAppFolder = "Orvane Feeder";  // beside the agent's own folder
inline constexpr const char* kAppProgram = "OrvaneFeeder";
inline constexpr const char* kAppRepairDriversArg = "--repair-receiver-drivers";
inline constexpr const char* kAppRestoreTrayArg = "--restore-tray-after-install";
inline constexpr Duration kAppRepairDriversWait = 10min;
inline constexpr Duration kAppRestoreTrayWait = 60s;

// An owner's choice in the app's options file (kOptions): on unless the file holds `key` as false.
// A missing file, content that is not a JSON object, a missing key or a value that is not a
// boolean leave it on. An empty path means no file.
bool optionOn(const std::filesystem::path& optionsPath, std::string_view key);

}  // namespace orvane::appfiles
