/*
 * Builds and sends the agent's requests to the control plane. Registration and telemetry go
 * through postJSONAuth, which first checks the process-wide deleted flag and then the back-off
 * bucket that endpointForURL picks. Only then does it hand the request to doPostJSON and let the
 * bucket observe the outcome. doPostJSON turns a non-2xx reply into a status error carrying
 * Retry-After, and passes a parsed 2xx body to a caller-supplied decoder that fills the caller's
 * reply struct. DeviceStatus builds and sends its own request outside that guard.
 */
#include "control/device.h"

#include <unistd.h>

#include <array>
#include <cctype>

#include "config/config.h"
#include "control/deleted.h"
#include "util/format.h"
#include "util/strings.h"

namespace orvane {

// Built once and shared, so every refusal is the same Error. Callers test for its
// StationDeletedRefusal detail through isStationDeletedRefusal rather than by comparing message
// text.
Error errStationDeletedRefusal() {
  static const Error e = Error::make("station deleted at the owner's request; nothing is sent", Error{},
                                     std::make_shared<StationDeletedRefusal>());
  return e;
}

bool isStationDeletedRefusal(const Error& err) { return err.find<StationDeletedRefusal>() != nullptr; }

controlEndpoint endpointForURL(std::string_view url) {
  std::string_view path = url;
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    auto slash = path.find('/', scheme + 3);
    // No slash after the host means there is no path at all.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  if (path.empty()) return controlEndpoint(url);
  // Matched by suffix, so the same endpoint under any server or prefix shares one bucket.
  if (path.ends_with(kTelemetryPath)) return "telemetry";
  if (path.ends_with(kStationPath)) return "station";
  if (path.ends_with(kRegisterPath)) return "register";
  return controlEndpoint(path);
}

void forgetEndpointBackoff(std::string_view url) { controlBackoff()->forget(endpointForURL(url)); }

std::string runningPlatform() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  const char* arch = "386";
#elif defined(__arm__)
  const char* arch = "arm";
#else
  const char* arch = "unknown";
#endif
  return os + "/" + arch;
}

std::string cutHostName(std::string_view raw) {
  std::string_view name = trimSpace(raw);
  // The limit counts bytes, not characters.
  return std::string(name.substr(0, std::min<size_t>(name.size(), 63)));
}

std::string computerName() {
  std::array<char, 256> buf{};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname fills the buffer without a terminator.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return cutHostName(buf.data());
}

Error doPostJSON(const Context& ctx, std::string_view url, std::string_view deviceID, const Secret& token,
                 const OrderedJson& body, const ReplyDecoder& reply) {
  HttpRequest req;
  req.url = std::string(url);
  req.body = dumpJson(body, -1);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("User-Agent", kUserAgent);
  if (!token.empty()) req.headers.emplace_back("X-Device-Token", token.reveal());
  if (!deviceID.empty()) {
    req.headers.emplace_back("X-Device-ID", std::string(deviceID));
    req.headers.emplace_back("Authorization", "Bearer " + token.reveal());
  }
  auto resp = httpClient().send(ctx, req);
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    // Retry-After is parsed against the context clock's current time, and makeHttpStatusError
    // carries the resulting duration with the status.
    Duration ra = parseRetryAfter(resp->header("Retry-After"), ctx.clock().now());
    return makeHttpStatusError(req.url, resp->status, resp->body, ra);
  }
  if (!reply) return {};
  auto j = parseJson(resp->body);
  if (!j) {
    // The truncation is named in the error so that a decode failure on a cut body can be told
    // apart from malformed JSON.
    if (resp->truncated) {
      return wrapf(j.error(), "decode reply from {} (cut at {} bytes): {}", req.url, resp->body.size(), j.error());
    }
    return wrapf(j.error(), "decode reply from {}: {}", req.url, j.error());
  }
  return reply(*j);
}

Error postJSONAuth(const Context& ctx, std::string_view url, std::string_view deviceID, const Secret& token,
                   const OrderedJson& body, const ReplyDecoder& reply) {
  // Checked before any bucket is looked up, so a deleted station neither sends anything nor
  // touches back-off state.
  if (stationDeletedFlag.load()) return errStationDeletedRefusal();
  auto set = controlBackoff();
  ControlBackoff& bucket = set->get(endpointForURL(url));
  // While backing off nothing is sent and observe is skipped, so the refusal itself does not count
  // as another failure.
  if (Duration left = bucket.remaining(); left > Duration{0}) return makeBackoffError(left);
  Error err = doPostJSON(ctx, url, deviceID, token, body, reply);
  // Both success and failure reach the bucket, which decides how its delay changes.
  bucket.observe(err);
  return err;
}

OrderedJson registerReq::toJson() const {
  OrderedJson j = OrderedJson::object();
  putIfNotEmpty(j, "install_source", InstallSource);
  putIfNotEmpty(j, "device_id", DeviceID);
  putIfNotEmpty(j, "org_name", OrgName);
  putIfNotEmpty(j, "user_email", UserEmail);
  j["platform"] = Platform;
  j["version"] = Version;
  putIfNotEmpty(j, "hostname", Hostname);
  return j;
}

namespace {
// Null passes, so a "null" body decodes with every field absent; any other non-object is rejected.
Error notAnObject(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return errorf("decode {}: reply is not a JSON object", what);
}
}  // namespace

Result<registerResp> Register(const Context& ctx, std::string_view serverURL, const registerReq& req) {
  registerResp out;
  // Empty device ID and empty token, so doPostJSON adds no identity headers at all.
  Error err = postJSONAuth(ctx, std::string(serverURL) + kRegisterPath, "", Secret{}, req.toJson(),
                           [&out](const Json& j) -> Error {
                             if (auto e = notAnObject(j, "registration")) return e;
                             // Missing or non-string fields read as empty here and are caught by
                             // the check below.
                             out.DeviceID = getString(j, "device_id").value_or("");
                             out.Token = Secret(getString(j, "token").value_or(""));
                             out.FeedAddr = getString(j, "feed_addr").value_or("");
                             return {};
                           });
  if (err) return err;
  if (out.DeviceID.empty() || out.Token.empty()) return Error::make("register: server returned no device_id/token");
  // The values go into every later request's headers and path and into file names; a reply that
  // could smuggle a header or a path in is as bad as one without them.
  if (!validDeviceID(out.DeviceID) || !validToken(out.Token.reveal())) {
    return Error::make("register: server returned a device_id/token with characters they may not hold");
  }
  return out;
}

OrderedJson telemetryReq::toJson() const {
  OrderedJson j = OrderedJson::object();
  putIfNotEmpty(j, "install_source", InstallSource);
  j["device_id"] = DeviceID;
  j["version"] = Version;
  j["uptime_s"] = UptimeS;
  j["bytes_fed"] = BytesFed;
  j["msg_rate"] = MsgRate;
  j["connected"] = Connected;
  if (!Acked.empty()) j["acked"] = Acked;
  // Only null or {} is left out; an empty array or a scalar is still sent.
  if (!Stats.is_null() && !(Stats.is_object() && Stats.empty())) j["stats"] = Stats;
  return j;
}

telemetryResp telemetryResp::fromJson(const Json& j) {
  telemetryResp r;
  if (!j.is_object()) return r;
  r.Enabled = getBool(j, "enabled");
  if (const Json* c = jsonField(j, "config"); c && c->is_object()) r.Config = *c;
  if (const Json* cmds = jsonField(j, "commands"); cmds && cmds->is_array()) {
    for (const Json& c : *cmds) {
      if (!c.is_object()) continue;
      Command cmd;
      // A missing or non-integer id becomes 0, and the heartbeat still acknowledges it.
      cmd.ID = getInt<std::int64_t>(c, "id").value_or(0);
      cmd.Cmd = getString(c, "cmd").value_or("");
      if (const Json* a = jsonField(c, "args"); a && a->is_object()) cmd.Args = *a;
      r.Commands.push_back(std::move(cmd));
    }
  }
  r.LatestRelease = getString(j, "latest_release").value_or("");
  return r;
}

Result<telemetryResp> Telemetry(const Context& ctx, std::string_view serverURL, const Secret& token,
                                const telemetryReq& req) {
  telemetryResp out;
  // Only the token is passed; the device ID travels in the body, so neither X-Device-ID nor the
  // bearer header is added.
  Error err = postJSONAuth(ctx, std::string(serverURL) + kTelemetryPath, "", token, req.toJson(),
                           [&out](const Json& j) -> Error {
                             if (auto e = notAnObject(j, "telemetry reply")) return e;
                             out = telemetryResp::fromJson(j);
                             return {};
                           });
  if (err) return err;
  return out;
}

namespace {

// The device ID comes from agent.json and, before that, from the server: escaped as one path
// segment so that no ID ("../x", "a?b") can point the query at another resource.
std::string escapePathSegment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    // Example: "a?b" becomes "a%3Fb". Dots are kept by this loop, which is why "." and ".." are
    // spelled out in full below so they cannot act as relative path steps.
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

}  // namespace

Result<deviceStatus> DeviceStatus(const Context& ctx, std::string_view serverURL, const Secret& token,
                                  std::string_view deviceID) {
  HttpRequest req;
  req.url = fmt::format("{}/api/v2/feeder/device/{}/status", serverURL, escapePathSegment(deviceID));
  req.headers.emplace_back("X-Device-Token", token.reveal());
  req.headers.emplace_back("Authorization", "Bearer " + token.reveal());
  req.headers.emplace_back("User-Agent", kUserAgent);
  auto resp = httpClient().send(ctx, req);
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    // Unlike doPostJSON, this error carries no Retry-After, and the trimmed body goes into the
    // message.
    return errorf("status -> {}: {}", resp->status, trimSpace(resp->body));
  }
  auto j = parseJson(resp->body);
  if (!j) return wrapf(j.error(), "decode status: {}", j.error());
  if (auto e = notAnObject(*j, "status")) return e;
  deviceStatus st;
  st.State = getString(*j, "state").value_or("");
  // Absent or mistyped fields fall back to empty, false and 0.
  st.Feeding = getBool(*j, "feeding").value_or(false);
  st.BytesFed = getInt<std::int64_t>(*j, "bytes_fed").value_or(0);
  return st;
}

}  // namespace orvane
