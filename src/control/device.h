#pragma once
// Requests to the control plane: registration, the heartbeat's telemetry post, the device status
// query, and postJSONAuth, the one guarded way every other request goes out.
//
// Every request is JSON over HTTPS POST to the configured server URL plus a fixed path. The guarded
// path refuses at once once the station has been deleted by its owner, and while the request's
// endpoint is backing off; otherwise it sends and lets the endpoint's back-off see the outcome.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_version.h"
#include "control/control_backoff.h"
#include "control/http_client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/secret.h"

namespace orvane {

inline constexpr const char* kRegisterPath = "/api/v2/feeder/device/register";
inline constexpr const char* kTelemetryPath = "/api/v2/feeder/device/telemetry";
inline constexpr const char* kStationPath = "/api/v2/feeder-app/station";
// "orvane-feed-agent/<version>"
inline const std::string kUserAgent = std::string("orvane-feed-agent/") + agentVersion;

// The refusal of every guarded request once the station is deleted:
// "station deleted at the owner's request; nothing is sent".
struct StationDeletedRefusal final : ErrorDetail {};
Error errStationDeletedRefusal();
bool isStationDeletedRefusal(const Error& err);

// The bucket of a URL: a path ending in "/api/v2/feeder/device/telemetry" is "telemetry", in
// "/api/v2/feeder-app/station" "station", in "/api/v2/feeder/device/register" "register"; any other
// path is its own bucket; a URL without a path, or that does not parse, is one as a whole.
controlEndpoint endpointForURL(std::string_view url);

// This build's operating system and architecture as the control plane knows them: "linux/amd64",
// "windows/amd64", "linux/arm64"...
std::string runningPlatform();

// The machine's host name without surrounding white space, cut to at most 63 bytes; empty when it
// cannot be read.
std::string computerName();
// The same cut applied to a given name.
std::string cutHostName(std::string_view raw);

// Decodes a 2xx reply's JSON into the caller's target; an error it returns is the request's error.
using ReplyDecoder = std::function<Error(const Json&)>;

// The guarded request: refused with errStationDeletedRefusal() when the station is deleted, with
// an errBackoff while the URL's endpoint backs off (the bucket is not touched then); else sent with
// doPostJSON, whose outcome the bucket observes. An empty decoder ignores the reply body.
[[nodiscard]] Error postJSONAuth(const Context& ctx, std::string_view url, std::string_view deviceID,
                                 const Secret& token, const OrderedJson& body, const ReplyDecoder& reply = {});

// The back-off bucket that postJSONAuth keeps for a URL's endpoint, dropped once a session whose
// URLs name it has ended (so sessions do not pile up buckets); no request to it may be under way.
void forgetEndpointBackoff(std::string_view url);

// The bare request. Headers: "Content-Type: application/json", "User-Agent"; "X-Device-Token" when
// there is a token; "X-Device-ID" and "Authorization: Bearer <token>" when there is a device ID.
// A 2xx reply is parsed as JSON and handed to the decoder (when there is one); any other status is
// an httpStatusError carrying the reply's Retry-After.
[[nodiscard]] Error doPostJSON(const Context& ctx, std::string_view url, std::string_view deviceID,
                               const Secret& token, const OrderedJson& body, const ReplyDecoder& reply = {});

// Registration body; keys in this order, empty ones left out except "platform" and "version".
struct registerReq {
  std::string InstallSource;  // "install_source"
  std::string DeviceID;       // "device_id"
  std::string OrgName;        // "org_name"
  std::string UserEmail;      // "user_email"
  std::string Platform;       // "platform"
  std::string Version;        // "version"
  std::string Hostname;       // "hostname"
  OrderedJson toJson() const;
};

struct registerResp {
  std::string DeviceID;  // "device_id"
  Secret Token;          // "token"
  std::string FeedAddr;  // "feed_addr"
};

// POSTs the body to serverURL + "/api/v2/feeder/device/register" through postJSONAuth without
// identity headers. A 2xx reply without a device ID or a token is the error
// "register: server returned no device_id/token".
Result<registerResp> Register(const Context& ctx, std::string_view serverURL, const registerReq& req);

// The heartbeat's body; keys in this order, "install_source", "acked" and "stats" left out when empty.
struct telemetryReq {
  std::string InstallSource;          // "install_source"
  std::string DeviceID;               // "device_id"
  std::string Version;                // "version"
  std::int64_t UptimeS = 0;           // "uptime_s"
  std::int64_t BytesFed = 0;          // "bytes_fed"
  double MsgRate = 0;                 // "msg_rate"
  bool Connected = false;             // "connected"
  std::vector<std::int64_t> Acked;    // "acked"
  OrderedJson Stats;                  // "stats" (null or an empty object: left out)
  OrderedJson toJson() const;
};

struct Command {
  std::int64_t ID = 0;  // "id"
  std::string Cmd;      // "cmd"
  Json Args;            // "args" (an object, or null when absent)
};

// The heartbeat's reply. Fields of the wrong type read as absent.
struct telemetryResp {
  std::optional<bool> Enabled;   // "enabled"; absent means no change
  Json Config;                   // "config"; null when absent
  std::vector<Command> Commands; // "commands"; entries that are not objects are skipped
  std::string LatestRelease;     // "latest_release"
  static telemetryResp fromJson(const Json& j);
};

// POSTs the heartbeat to serverURL + "/api/v2/feeder/device/telemetry" through postJSONAuth with the
// token only (no device-ID header).
Result<telemetryResp> Telemetry(const Context& ctx, std::string_view serverURL, const Secret& token,
                                const telemetryReq& req);

// The server's view of this device.
struct deviceStatus {
  std::string State;        // "state"
  bool Feeding = false;     // "feeding"
  std::int64_t BytesFed = 0;  // "bytes_fed"
};

// POSTs without a body to serverURL + "/api/v2/feeder/device/" + deviceID + "/status" with the token
// headers and the user agent. Bypasses the back-off and the deleted-station refusal. A non-2xx
// reply is the error "status -> %d: %s".
Result<deviceStatus> DeviceStatus(const Context& ctx, std::string_view serverURL, const Secret& token,
                                  std::string_view deviceID);

}  // namespace orvane
