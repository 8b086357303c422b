#pragma once
// The owner's side of the files the agent shares with its companion app: what the console reads
// to show the station (status, inventory, live rates, antenna-check status and results, autogain
// and update state) and the few files it writes for the owner (consent, receiver location, role
// overrides, antenna-check request and cancel). The console never talks to the agent in any
// other way, and never reads the agent's configuration file (it holds the station's token).
//
// Every write is atomic (a temporary file renamed over the name), so the agent sees the old file
// or the new one; every read is size-limited and treats a missing or broken file as absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane::console {

// Where a station keeps its files: the agent's data folder (the folder of its "agent.json") and
// the owner's settings folder (the folder of the consent file the agent is given).
struct StationPaths {
  std::filesystem::path dataDir;
  std::filesystem::path settingsDir;
  // The folder of the live rate files (the agent's default data folder); empty: dataDir.
  std::filesystem::path liveDir;

  // The installed station's folders: /var/lib/orvane (or the ProgramData form) and /etc/orvane.
  static StationPaths installed();

  std::filesystem::path settingsFile(std::string_view name) const { return settingsDir / name; }
  std::filesystem::path dataFile(std::string_view name) const { return dataDir / name; }
  // A request the agent consumes (antenna check, its cancel), in the data folder's requests folder.
  std::filesystem::path requestFile(std::string_view name) const;
  std::filesystem::path checkDir() const;
  std::filesystem::path liveFolder() const { return liveDir.empty() ? dataDir : liveDir; }
};

// What a failed console operation tells the owner, and the kind of failure (the exit code of the
// command line follows from it).
enum class Failure {
  none,
  usage,         // a bad argument or value
  notInstalled,  // the station's folders are missing
  notWritable,   // a folder or file the owner's files go into cannot be written
  failed,        // the agent refused or the operation did not succeed
};
struct Outcome {
  Failure kind = Failure::none;
  std::string message;
  bool ok() const { return kind == Failure::none; }
  static Outcome fail(Failure k, std::string m) { return {k, std::move(m)}; }
};

// A finite decimal number and nothing else (blanks around it aside), as the owner types one.
bool parseDecimal(std::string_view text, double& out);

// The numbers of a list under `key` (NaN for an item that is not a number); empty without a list.
std::vector<double> jsonNumbers(const Json& j, std::string_view key);

// The files the console reads, each as a JSON value (null when missing or broken).
Json readJsonFile(const std::filesystem::path& path, size_t maxBytes = 1u << 20);

// ---- the station at a glance ----

struct ReceiverView {
  std::string key, serial, product, role, receiverID;
  int beastPort = 0;
  // From the live file of the receiver's role, when there is a fresh one.
  std::optional<double> msgsPerSecond;
  std::optional<bool> active;
  // The role the owner pinned in the overrides file ("" when none).
  std::string pinnedRole;
};

struct StationView {
  bool installed = false;  // the data folder exists
  bool registered = false;
  std::string deviceID;
  std::string agentVersion;

  std::string consent;  // "feed", "preview", "" (no file: the agent feeds), or "unreadable"
  bool located = false;
  double latitude = 0, longitude = 0;
  std::optional<double> antennaFt;

  Json feedStatus;   // the agent's status file (null when there is none)
  std::string mode;  // "feeding", "offline", "deleted", "" before the first status
  bool connected = false;
  std::string transport, lastError, decoderError, receiverNote, decoder1090, decoder978, gain1090,
      autogainMode, updatedAt;
  std::optional<double> strongPct;
  Json updateState;  // the auto-updater's local state (null when none)
  bool waitingForReceiver = false;

  std::vector<ReceiverView> receivers;

  OrderedJson toJson() const;
};
StationView readStation(const StationPaths& paths);

// ---- owner's files ----

// "feed" or "preview"; "off" is taken as "preview" (nothing goes to the network; the agent only
// feeds no one when the choice says "preview"). Other fields of the file are kept.
Outcome writeConsent(const StationPaths& paths, std::string_view choice);

// Latitude -90..90, longitude -180..180, not both 0; the antenna's height above ground in metres
// within the range the agent takes (-1500..30000 ft).
Outcome writeLocation(const StationPaths& paths, double latitude, double longitude,
                      std::optional<double> heightMetres);
Outcome clearLocation(const StationPaths& paths);

// The receivers of the inventory file (empty when there is none).
std::vector<ReceiverView> readInventory(const StationPaths& paths);

// Pins a receiver's role ("adsb", "uat", "vdl2", "off") or removes the pin ("auto"). The receiver
// is named by its serial or its key (USB port path) as the inventory lists it.
Outcome setRoleOverride(const StationPaths& paths, std::string_view receiver, std::string_view role);

// ---- antenna check ----

// The receiver an antenna check is for: the one named (serial or key), else the one ADS-B receiver.
Result<ReceiverView> antennaReceiver(const StationPaths& paths, std::string_view named);

// A fresh request ID ("owner-" and 16 hex digits).
std::string newRequestID();

// Writes the request file for a "check" of the receiver (the agent picks it up within a second).
Outcome writeAntennaRequest(const StationPaths& paths, const std::string& requestID,
                            const std::string& receiverID, SysTime now);
// Asks the agent to cancel the run of this request.
Outcome writeAntennaCancel(const StationPaths& paths, const std::string& requestID);

// The check folder's status file and a result file ("last-check.json" and the like).
Json readAntennaStatus(const StationPaths& paths);
Json readAntennaResult(const StationPaths& paths, std::string_view mode);

// Terminal states of a request's status.
bool antennaStateFinal(std::string_view state);

// The autogain state file (null when none).
Json readAutogain(const StationPaths& paths);

}  // namespace orvane::console
