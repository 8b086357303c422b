#pragma once
// The agent's persistent configuration and identity ("agent.json").
//
// One DeviceConfig is loaded at start and shared by every task for the life of the process. The
// configuration lock (mu()) guards the identity pair and every field that changes after loading:
// writers hold it exclusively, Save and readers that need a consistent value hold it shared.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/shared_mutex.h"
#include "util/time.h"

namespace orvane {

struct DongleRole {
  std::string Serial;  // "serial"
  std::string Role;    // "role"
  bool operator==(const DongleRole&) const = default;
};

// The default VDL2 channel frequencies in Hz, in order.
const std::vector<std::string>& defaultVDL2Freqs();

// Defaults filled in when loading.
std::string defaultServerURL();    // the network's public site
std::string defaultFeedAddr();     // the network's feed host, port 30004
std::string defaultVDL2FeedAddr(); // the network's feed host, port 5552
inline constexpr const char* kDefaultLocalBeast = "127.0.0.1:30005";
inline constexpr const char* kDefaultLocalVDL2 = "127.0.0.1:5553";
inline constexpr const char* kDefaultGain = "40";

class DeviceConfig {
 public:
  // Fields in file order (JSON keys in comments; "omit": left out when empty or zero).
  std::string InstallSource;                      // "install_source", omit
  std::string DeviceID;                           // "device_id"
  std::string Token;                              // "token"
  std::string OrgName;                            // "org_name", omit
  std::string UserEmail;                          // "user_email", omit
  std::string Server;                             // "server"
  std::string Feed;                               // "feed"
  std::string LocalBeast;                         // "local_beast"
  std::string DecoderDir;                         // "decoder_dir", omit
  std::string VDL2Feed;                           // "vdl2_feed", omit
  std::string LocalVDL2;                          // "local_vdl2", omit
  std::string Gain;                               // "gain", omit
  std::string Gain1090;                           // "gain_1090", omit
  std::string Decoder1090;                        // "decoder_1090", omit
  std::string Decoder978;                         // "decoder_978", omit
  std::string DefaultRole;                        // "default_role", omit
  std::vector<std::string> VDL2Freqs;             // "vdl2_freqs", omit
  std::vector<DongleRole> Roles;                  // "roles", omit
  std::vector<DongleRole> LocalRoles;             // "local_roles", omit
  std::map<std::string, double> AutogainParams;   // "autogain_params", omit
  long long TelemetryIntervalS = 0;               // "telemetry_interval_s", omit

  DeviceConfig() = default;
  // Copies the fields and the path under the source's lock (shared); each record has its own lock.
  DeviceConfig(const DeviceConfig& o);
  DeviceConfig& operator=(const DeviceConfig& o);

  // The file this record was loaded from (never serialised).
  const std::filesystem::path& path() const { return path_; }
  void setPath(std::filesystem::path p) { path_ = std::move(p); }

  // The configuration lock.
  SharedMutex& mu() const { return mu_; }

  // Serialises the record (in field order, empty "omit" fields left out). Caller holds mu() shared.
  OrderedJson toJson() const;

  // Atomic, access-restricted write of the record to path(); the old file stays on failure. Keys of
  // the file that the record does not know are written back as they were read. A file on disk that
  // cannot be read as a configuration is first kept beside itself (see keepBrokenConfig).
  [[nodiscard]] Error Save() const;

  // Creates and saves a device ID when there is none.
  [[nodiscard]] Error EnsureDeviceIdentity();

  // The identity pair, read and replaced under the configuration lock. The caller of these and of
  // Save, EnsureDeviceIdentity and telemetryInterval must not hold mu().
  std::pair<std::string, std::string> identity() const;
  void setIdentity(std::string deviceID, std::string token);

  // Heartbeat interval: 30 s for 0 or less, else the seconds clamped to 15..600.
  Duration telemetryInterval() const;

 private:
  void copyFields(const DeviceConfig& o);  // everything but the lock; caller holds the locks it needs

  friend DeviceConfig LoadConfig(const std::filesystem::path& path);

  std::filesystem::path path_;
  OrderedJson unknownKeys_ = OrderedJson::object();  // keys of the file this version does not know
  mutable SharedMutex mu_;
  // Saves of this record one at a time, each from serialising to the rename: a save that serialised
  // earlier never replaces the file after one that serialised later. Taken before mu_.
  mutable std::mutex saveMu_;
};

// "agent.json" in the data folder: "/var/lib/orvane", or the "ProgramData" variable's folder joined
// with "Orvane" when that variable is set.
std::filesystem::path defaultConfigPath();
// The data folder itself (the folder of defaultConfigPath()).
std::filesystem::path defaultDataDir();

// Never fails: a missing or broken file gives defaults, a wrong-typed field loses only that field.
// An empty path means defaultConfigPath().
DeviceConfig LoadConfig(const std::filesystem::path& path);

// Identity values go into request headers, URL paths and file names, so they are checked for the
// characters they may hold wherever they come from (the server, "agent.json"). A device ID: 1 to
// 128 of letters, digits, ".", "_", "-" and "~", and not "." or "..". A token: 1 to 4096 visible
// ASCII characters (no spaces, no control characters).
bool validDeviceID(std::string_view id);
bool validToken(std::string_view token);

// The identity that can still be read from a damaged "agent.json" (a cut-off write): the string
// values of "device_id" and "token" that are whole and valid; empty where there is none.
std::pair<std::string, std::string> recoverIdentity(std::string_view text);

// Before an unreadable "agent.json" (not a JSON object, or holding an identity value it may not
// hold) is replaced, its content is kept beside it as "agent.json.broken-<UTC time>" (the newest
// three are kept) and a line says so. Nothing happens for a missing, empty or readable file.
void keepBrokenConfig(const std::filesystem::path& path, SysTime now);

bool validGainUATVDL2(std::string_view text);
bool validGain1090(std::string_view text);

// The decoder's automatic gain form "auto[-verbose][,floor[,noiseLow[,noiseHigh[,loud]]]]".
struct ReadsbAutoGain {
  bool verbose = false;
  std::optional<double> floorDB;  // 0..49.6
  int noiseLow = 34;
  int noiseHigh = 36;
  int loud = 243;
};
std::optional<ReadsbAutoGain> parseReadsbAutoGain(std::string_view text);

// Feed-address policy: "host:port" with both parts, the host the network's domain or under it,
// the port a number from 1 to 65535; white space around the address is not part of it.
bool allowedFeed(std::string_view addr);
// The address as it is to be stored and dialled (trimmed) when the policy allows it.
std::optional<std::string> checkedFeed(std::string_view addr);
// Resets feed addresses that are not allowed to their defaults, logging each; true when one was
// reset (the caller saves). Takes the configuration lock for writing.
bool sanitizeFeeds(DeviceConfig& cfg);

// A file beside another file; empty when `path` is empty.
std::filesystem::path settingsSibling(const std::filesystem::path& path, std::string_view name);

// Limits access to the file to its owner, whoever that is (a root command does not take it over).
// A failure is logged, not returned.
void restrictToAdmins(const std::filesystem::path& path);

}  // namespace orvane
