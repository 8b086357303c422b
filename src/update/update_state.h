#pragma once
// The updater's memory across restarts, "state.json" in the update folder: the install that was
// started and not yet resolved, the last outcome, and per version the counted failures and the
// last attempt. A missing or unreadable file is an empty state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

inline constexpr const char* kUpdateStateFile = "state.json";

struct updatePending {
  std::string Version;
  std::string FromVersion;
  std::string FromAgent;
  SysTime StartedAt = kZeroTime;
  std::string MSI;  // the package's path (the key keeps its historical name)
  std::string Log;
  std::string Request;  // the install request's ID, which marks its part of the log
};

struct updateResult {
  std::string Version;
  std::string FromVersion;
  std::string Status;  // "installed", "failed" or "refused"
  std::int64_t Code = 0;
  std::string Detail;
  bool Transient = false;
  SysTime At = kZeroTime;
};

struct updateState {
  std::optional<updatePending> Pending;
  std::optional<updateResult> LastResult;
  std::map<std::string, std::int64_t> Failures;
  std::map<std::string, SysTime> LastAttempt;
};

OrderedJson pendingJson(const updatePending& p);
OrderedJson resultJson(const updateResult& r);
OrderedJson stateJson(const updateState& s);
// Tolerant: a field of the wrong type is left empty, the rest is kept.
updateState stateFromJson(const Json& doc);

updateState loadUpdateState(const std::filesystem::path& file);
// Written atomically with mode 0600.
Error saveUpdateState(const std::filesystem::path& file, const updateState& s);

}  // namespace orvane
