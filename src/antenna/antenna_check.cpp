/*
 * Runs user-requested antenna checks on the ADS-B receiver: a loop polls a requests folder once a
 * second, validates each JSON request against switches and rate limits, then pauses the receiver's
 * decoder, measures (a band sweep plus a gain ladder, or a live meter) and writes a result file
 * and a status file. pollOnce does the checks and hands a valid request to run. run holds the
 * receiver through the USB gate and measures on its own thread under a timed run context, with a
 * cancel-watcher thread and a watchdog that restarts the agent if the receiver never comes back.
 * Across runs it keeps state.json (rate-limit times, last request id) and in-progress.json, a
 * marker that recoverInterrupted reports after a restart. Results from feeding stations also go to
 * antennaTelemetry, which holds the latest one until the telemetry sender reports it delivered.
 */
#include "antenna/antenna_check.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <thread>

#include "antenna/antenna_phone.h"
#include "antenna/antenna_verdict.h"
#include "config/agent_version.h"
#include "config/app_files.h"
#include "config/switches.h"
#include "control/heartbeat.h"
#include "decoders/readsb_stats.h"
#include "gain/autogain.h"
#include "platform/procstop.h"
#include "receivers/dongles.h"
#include "receivers/rtlsdr_lib.h"
#include "util/format.h"
#include "util/log.h"
#include "util/state_file.h"
#include "util/strings.h"
#include "util/system.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// state.json holds acState between runs; in-progress.json exists only while a run holds the
// receiver, or after a run that never reached its end.
constexpr const char* kStateFile = "state.json";
constexpr const char* kInProgressFile = "in-progress.json";
// Read limits: kSmallFile for the state and marker files, kControlMax for the cancel and control
// files, kBaselineMax for a stored result used as a baseline.
constexpr size_t kSmallFile = 64 * 1024;
constexpr size_t kControlMax = 4096;
constexpr size_t kBaselineMax = 4 * 1024 * 1024;
// Both the default and the upper bound for meterSeconds in a meter request.
constexpr int kMeterMaxSeconds = 300;

// Compiled once on first use; the pattern must match the whole id: 8 to 64 ASCII letters, digits
// or hyphens.
const std::regex& requestIDPattern() {
  static const std::regex re("^[A-Za-z0-9-]{8,64}$");
  return re;
}

bool validRequestID(const std::string& id) { return std::regex_match(id, requestIDPattern()); }


// Returns kZeroTime when the key is missing, not a string or not RFC 3339, so callers test the
// result with isZero.
SysTime timeField(const Json& j, const char* key) {
  if (auto s = getString(j, key)) {
    if (auto t = parseRFC3339(*s)) return *t;
  }
  return kZeroTime;
}

// Any error, including a file that is already gone, is ignored.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Rounds up to whole units and expects a positive remainder, e.g. 90 s left in 60 s units gives
// (90 + 59) / 60 = 2.
long ceilDiv(Duration left, Duration unit) {
  return static_cast<long>((left.count() + unit.count() - 1) / unit.count());
}

// The library index of the receiver at this USB port path, by the library's own device order.
Result<std::unique_ptr<sdrDevice>> openByKey(const std::string& decoderDir, const std::string& key) {
  // A receiver's position in the donglePorts list is used as the library's device index; a failed
  // listing and a port that is not listed both end in the unplugged error.
  const auto ports = donglePorts(decoderDir);
  if (ports) {
    for (size_t i = 0; i < ports->size(); ++i) {
      if ((*ports)[i] == key) return openSdrDevice(decoderDir, static_cast<int>(i));
    }
  }
  return errorf("the receiver is no longer listed by librtlsdr (unplugged?)");
}

// Reads Server under the config's shared lock; an empty Server falls back to the default server
// URL.
std::string hostOfConfig(const DeviceConfig& cfg) {
  std::shared_lock lk(cfg.mu());
  return urlHost(cfg.Server.empty() ? defaultServerURL() : cfg.Server);
}

}  // namespace

// Parses with libcurl's URL API and returns the host in lowercase, or an empty string when the URL
// does not parse or has no host.
std::string urlHost(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      out = toLowerASCII(host);
    }
    // curl_free does nothing with a null pointer, so it is called even when no host was returned.
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// ---- files ----

Error acWriteJSON(const fs::path& path, const OrderedJson& doc) {
  return writeJsonStateFile(path, doc, kStateFileMode, 1);
}

// The size is checked before reading so an oversized file is refused without being read; if the
// size cannot be read, readFileLimited still enforces the limit, and its "too large" error is
// reworded to the same message.
Result<Json> acReadJSON(const fs::path& path, size_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!ec && size > limit) return errorf("{} too large", path.string());
  auto text = readFileLimited(path, limit, FileLinks::refuse);
  if (!text) {
    if (text.error().message().find("too large") != std::string::npos) return errorf("{} too large", path.string());
    return text.error();
  }
  return parseJson(*text);
}

// Optional fields are left out when empty, and decoderRestored appears only once a run has set
// Restored.
OrderedJson toJson(const acStatus& s) {
  OrderedJson j;
  j["requestId"] = s.RequestID;
  j["mode"] = s.Mode;
  j["state"] = s.State;
  j["message"] = s.Message;
  j["progress"] = s.Progress;
  putIfNotEmpty(j, "receiverId", s.ReceiverID);
  putIfNotEmpty(j, "startedAt", s.StartedAt);
  j["updatedAt"] = s.UpdatedAt;
  putIfNotEmpty(j, "resultFile", s.ResultFile);
  if (!s.Recent.empty()) j["recent"] = s.Recent;
  putIfNotEmpty(j, "phoneUrl", s.PhoneURL);
  if (!s.PhoneQR.empty()) j["phoneQr"] = s.PhoneQR;
  putIfNotEmpty(j, "phoneState", s.PhoneState);
  j["agentVersion"] = s.AgentVer;
  if (s.Restored) j["decoderRestored"] = *s.Restored;
  return j;
}

// ---- run limits ----

std::string acState::rateLimit(std::string_view mode, SysTime now) const {
  // Any run, of any mode, is followed by a 60 s rest; a LastEnd in the future (clock moved back)
  // is ignored. Example: LastEnd 20 s ago leaves ceilDiv(40 s, 1 s) = 40 s.
  if (!isZero(LastEnd) && LastEnd <= now && now - LastEnd < 60s) {
    return fmt::format("the receiver needs a short rest after the last run; try again in {} s",
                       ceilDiv(60s - (now - LastEnd), 1s));
  }
  // Meter runs have no per-mode limit, since last stays zero for them. Example: a check 3 min 30 s
  // ago leaves 6 min 30 s, shown as ceilDiv = 7 min.
  const SysTime last = mode == "check" ? LastCheck : mode == "disconnected" ? LastDisconnected : kZeroTime;
  if (!isZero(last) && last <= now && now - last < 10min) {
    return fmt::format("an antenna check can run once every 10 minutes; try again in {} min",
                       ceilDiv(10min - (now - last), 1min));
  }
  // An empty string means the run may go ahead.
  return {};
}

// Written with nanosecond precision and read back by fromJson; zero times written here come back
// as zero.
OrderedJson acState::toJson() const {
  OrderedJson j;
  j["last_check"] = formatRFC3339Nano(LastCheck);
  j["last_disconnected"] = formatRFC3339Nano(LastDisconnected);
  j["last_meter"] = formatRFC3339Nano(LastMeter);
  j["last_end"] = formatRFC3339Nano(LastEnd);
  j["last_request_id"] = LastRequestID;
  return j;
}

acState acState::fromJson(const Json& j) {
  acState s;
  s.LastCheck = timeField(j, "last_check");
  s.LastDisconnected = timeField(j, "last_disconnected");
  s.LastMeter = timeField(j, "last_meter");
  s.LastEnd = timeField(j, "last_end");
  s.LastRequestID = getString(j, "last_request_id").value_or("");
  return s;
}

// ---- validation ----

Result<ValidRequest> validateACRequest(std::string_view bytes, SysTime now,
                                       const std::vector<ReceiverInventory>& inventory) {
  // The size is checked before parsing, so an oversized body is never parsed.
  if (bytes.empty() || bytes.size() > kACRequestMax) {
    return errorf("request is empty or larger than {} bytes", kACRequestMax);
  }
  auto parsed = parseJson(bytes);
  if (!parsed) return errorf("request is not valid JSON: {}", parsed.error().message());
  const Json& j = *parsed;
  if (!j.is_object()) return errorf("request is not valid JSON: not an object");
  ValidRequest vr;
  acRequest& r = vr.req;
  r.RequestID = getString(j, "requestId").value_or("");
  if (!validRequestID(r.RequestID)) return errorf("bad requestId");
  r.RequestedAtUtc = timeField(j, "requestedAtUtc");
  // Accepts a request up to 2 minutes old and up to 1 minute ahead of the agent's clock; a missing
  // or unparseable time is zero and refused.
  if (isZero(r.RequestedAtUtc) || now - r.RequestedAtUtc > 2min || r.RequestedAtUtc - now > 1min) {
    return errorf("request is stale (older than 2 minutes) or from the future");
  }
  r.ReceiverID = getString(j, "receiverId").value_or("");
  r.Mode = getString(j, "mode").value_or("");
  r.GainDB = getNumber(j, "gainDb");
  // A missing meterSeconds reads as 0, which only a meter request replaces with the default.
  r.MeterSeconds = getInt<int>(j, "meterSeconds").value_or(0);
  r.Phone = getBool(j, "phone").value_or(false);
  if (r.Mode == "meter") {
    // Example: meterSeconds absent becomes 300 and passes; 5 or 301 is refused. Other modes ignore
    // meterSeconds.
    if (r.MeterSeconds == 0) r.MeterSeconds = kMeterMaxSeconds;
    if (r.MeterSeconds < 10 || r.MeterSeconds > kMeterMaxSeconds) {
      return errorf("meterSeconds must be 10..{}", kMeterMaxSeconds);
    }
  } else if (r.Mode != "check" && r.Mode != "disconnected") {
    return errorf("unknown mode {}", quote(r.Mode));
  }
  // The checks run in a fixed order and the first one that fails is the error reported, so a bad
  // gain is reported before a missing receiverId.
  if (r.GainDB && (*r.GainDB < 0 || *r.GainDB > 60)) return errorf("gainDb must be 0..60");
  if (r.ReceiverID.empty()) return errorf("receiverId missing");
  // The receiver must be in the current inventory and carry the adsb role.
  const auto it = std::find_if(inventory.begin(), inventory.end(),
                               [&](const ReceiverInventory& ri) { return ri.ReceiverID == r.ReceiverID; });
  if (it == inventory.end()) return errorf("that receiver is not connected");
  if (it->Role != "adsb") return errorf("the antenna check is for the ADS-B (1090 MHz) receiver");
  vr.receiver = *it;
  return vr;
}

// ---- telemetry ----

void antennaTelemetry::set(OrderedJson result, std::string requestID) {
  // Replaces any earlier result, sent or not; sent_ is kept, so a new id becomes pending and an
  // already-sent id does not.
  std::lock_guard lk(mu_);
  result_ = std::move(result);
  id_ = std::move(requestID);
}

// Returns nothing while there is no result or its id was already marked sent. It works on a copy,
// so the stored result keeps every meter reading.
std::optional<std::pair<OrderedJson, std::string>> antennaTelemetry::pending() const {
  std::lock_guard lk(mu_);
  if (!result_ || id_ == sent_) return std::nullopt;
  OrderedJson copy = *result_;
  if (copy.contains("meter") && copy["meter"].is_object() && copy["meter"].contains("readings") &&
      copy["meter"]["readings"].is_array() && !copy["meter"]["readings"].empty()) {
    // Meter readings are cut to three: lowest, median and highest noise_dbfs (missing counts as
    // 0). Example: 5 sorted readings give indices 0, 2 and 4; a single reading appears three
    // times.
    std::vector<OrderedJson> rs(copy["meter"]["readings"].begin(), copy["meter"]["readings"].end());
    std::stable_sort(rs.begin(), rs.end(), [](const OrderedJson& a, const OrderedJson& b) {
      return a.value("noise_dbfs", 0.0) < b.value("noise_dbfs", 0.0);
    });
    copy["meter"]["readings"] = OrderedJson::array({rs.front(), rs[rs.size() / 2], rs.back()});
  }
  return std::make_pair(std::move(copy), id_);
}

void antennaTelemetry::markSent(const std::string& requestID) {
  // An empty id is ignored, so a delivered section without request_id changes nothing.
  if (requestID.empty()) return;
  std::lock_guard lk(mu_);
  sent_ = requestID;
}

antennaTelemetry& antennaCheckTelemetry() {
  // Allocated once and never destroyed, so it stays usable while other statics are torn down.
  static antennaTelemetry* t = new antennaTelemetry();
  return *t;
}

// ---- the checker ----

struct antennaChecker::RunState {
  acRequest req;
  ReceiverInventory rcv;
  std::string gainLabel;
  OrderedJson result;
  OrderedJson receiverMap;
  bool haveMeasurement = false;
};

antennaChecker::antennaChecker(DeviceConfig& cfg, DecoderManagerIface& mgr, fs::path requestsDir, fs::path checkDir,
                               bool feeding, AntennaLinks links)
    : cfg_(cfg),
      mgr_(mgr),
      requestsDir_(std::move(requestsDir)),
      checkDir_(std::move(checkDir)),
      feeding_(feeding),
      links_(std::move(links)),
      gate_(links_.gate ? links_.gate : &usbGateSet()),
      clock_(links_.clock ? links_.clock : &systemClock()) {
  // Links left empty get defaults: the shared USB gate set, the system clock, openByKey, an agent
  // restart through exitAfterStop(1) and a launch-registry lookup.
  if (!links_.open) links_.open = openByKey;
  if (!links_.restart) links_.restart = [] { exitAfterStop(1); };
  if (!links_.launchRunning) {
    links_.launchRunning = [](const std::string& key) -> std::optional<bool> {
      const auto launch = launchRegistry().dump1090Launch(key);
      // No known launch for the key gives nullopt, which waitRestored counts as restored.
      if (!launch) return std::nullopt;
      return launch->Running;
    };
  }
  // The control host is taken from the config once, at construction, and used in refusal and
  // verdict messages.
  if (links_.controlHost.empty()) links_.controlHost = hostOfConfig(cfg_);
}

antennaChecker::~antennaChecker() = default;

acStatus antennaChecker::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool antennaChecker::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

// The change and the UpdatedAt and AgentVer stamps are applied under mu_, but the status file is
// written from a copy after the lock is dropped, so file I/O never holds mu_; a failed write is
// only logged.
void antennaChecker::setStatus(const std::function<void(acStatus&)>& change) {
  acStatus copy;
  {
    std::lock_guard lk(mu_);
    change(status_);
    status_.UpdatedAt = formatRFC3339Nano(clock_->now());
    status_.AgentVer = agentVersion;
    copy = status_;
  }
  if (Error e = acWriteJSON(checkDir_ / appfiles::kAntennaCheckStatus, toJson(copy))) {
    logf("antenna check: cannot write status: {}", e.message());
  }
}

void antennaChecker::refuse(const std::string& reason, const acRequest& req) {
  logf("antenna check: request {} refused: {}", quote(req.RequestID), reason);
  // A refusal replaces the whole status rather than editing the previous one.
  setStatus([&](acStatus& s) {
    s = acStatus{};
    s.RequestID = req.RequestID;
    s.Mode = req.Mode;
    s.State = "refused";
    s.Message = reason;
    s.ReceiverID = req.ReceiverID;
  });
}

void antennaChecker::consume(const fs::path& p) {
  std::error_code ec;
  // A file that was removed, or was already absent (remove returns false with no error), needs
  // nothing more.
  if (fs::remove(p, ec) || !ec) return;
  // A file that cannot be deleted is recorded by path plus file identity and counted as read; a
  // rewrite gives it a new identity, so it is read again. Without an identity nothing is recorded.
  const std::string id = sys::fileIdentity(p);
  if (id.empty()) return;
  std::lock_guard lk(consumedMu_);
  // Only the first failure for a given identity is logged.
  if (!undeletable_.insert(p.string() + "|" + id).second) return;
  logf("antenna check: cannot remove {} ({}); it counts as read and is ignored until it is written again",
       p.string(), ec.message());
}

bool antennaChecker::consumedAlready(const fs::path& p) const {
  const std::string id = sys::fileIdentity(p);
  if (id.empty()) return false;
  std::lock_guard lk(consumedMu_);
  return undeletable_.count(p.string() + "|" + id) > 0;
}

// True for a cancel file naming this request or "*". The file is not consumed here: run reads it
// again when classifying the outcome and consumes it at the end.
bool antennaChecker::cancelRequested(const std::string& requestID) const {
  if (consumedAlready(requestsDir_ / appfiles::kAntennaCheckCancel)) return false;
  auto j = acReadJSON(requestsDir_ / appfiles::kAntennaCheckCancel, kControlMax);
  if (!j || !j->is_object()) return false;
  const auto id = getString(*j, "requestId").value_or("");
  return !id.empty() && (id == "*" || id == requestID);
}

std::optional<double> antennaChecker::meterGainRequest(const std::string& requestID) {
  const fs::path p = requestsDir_ / appfiles::kAntennaCheckControl;
  if (consumedAlready(p)) return std::nullopt;
  auto j = acReadJSON(p, kControlMax);
  if (!j) return std::nullopt;
  // The control file is consumed as soon as it parses, even when its id does not match or its gain
  // is out of range, so each write is acted on at most once.
  consume(p);
  if (!j->is_object() || getString(*j, "requestId").value_or("") != requestID) return std::nullopt;
  auto g = getNumber(*j, "gainDb");
  if (!g || *g < 0 || *g > 60) return std::nullopt;
  return g;
}

// The last disconnected-mode result is a baseline only for the same receiver, with status ok and a
// finished_at no more than 24 h old; an unparseable finished_at rules it out.
std::optional<Json> antennaChecker::loadBaseline(const std::string& receiverID) const {
  auto j = acReadJSON(checkDir_ / "last-disconnected.json", kBaselineMax);
  if (!j || !j->is_object()) return std::nullopt;
  if (getString(*j, "receiver_id").value_or("") != receiverID) return std::nullopt;
  if (getString(*j, "status").value_or("") != "ok") return std::nullopt;
  const auto fin = parseRFC3339(getString(*j, "finished_at").value_or(""));
  if (!fin || clock_->now() - *fin > 24h) return std::nullopt;
  return *j;
}

// Every 500 ms for up to 45 s it looks for a manager status entry ending in "@" plus the key. A
// launch reported as not running keeps it waiting. It returns false on timeout or when ctx is
// done.
bool antennaChecker::waitRestored(const Context& ctx, const std::string& key) {
  const MonoTime until = clock_->monoNow() + 45s;
  const std::string suffix = "@" + key;
  while (true) {
    for (const auto& d : mgr_.status()) {
      if (d.size() >= suffix.size() && d.compare(d.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const auto launched = links_.launchRunning ? links_.launchRunning(key) : std::nullopt;
        if (!launched || *launched) return true;
      }
    }
    if (clock_->monoNow() >= until || ctx.done()) return false;
    if (!sleepCtx(ctx, 500ms)) return false;
  }
}

// A marker still on disk means a run never reached its end. A reason is present only when the
// watchdog fired. The status becomes interrupted and the marker is removed, so each marker is
// reported once.
void antennaChecker::recoverInterrupted() {
  const fs::path p = checkDir_ / kInProgressFile;
  auto j = acReadJSON(p, kSmallFile);
  if (!j || !j->is_object()) return;
  const std::string id = getString(*j, "request_id").value_or("");
  const std::string mode = getString(*j, "mode").value_or("");
  const std::string key = getString(*j, "key").value_or("");
  const std::string started = getString(*j, "started_at").value_or("");
  const std::string reason = getString(*j, "reason").value_or("");
  logf("antenna check: run {} ({} on {}, started {}) was interrupted by an agent restart{}; the receiver's decoder "
       "starts normally",
       id, mode, key, started, reason.empty() ? "" : " (" + reason + ")");
  setStatus([&](acStatus& s) {
    s = acStatus{};
    s.RequestID = id;
    s.Mode = mode;
    s.State = "interrupted";
    s.Message = !reason.empty() ? "The receiver stopped responding during the antenna check, so the agent restarted "
                                  "to release it. Feeding continues."
                                : "The agent restarted during the antenna check. The receiver was released and "
                                  "feeding continues.";
    s.ReceiverID = getString(*j, "receiver_id").value_or("");
    s.StartedAt = started;
  });
  removeQuietly(p);
}

void antennaChecker::pollOnce(const Context& ctx) {
  const fs::path reqPath = requestsDir_ / appfiles::kAntennaCheckRequest;
  std::error_code ec;
  // Without a request file nothing else is touched, including stale cancel or control files.
  if (!fs::exists(reqPath, ec)) return;
  // A request that could not be removed has been answered: it is not read again until rewritten.
  if (consumedAlready(reqPath)) return;
  std::string bytes;
  if (auto text = readFileLimited(reqPath, kACRequestMax, FileLinks::refuse)) bytes = std::move(*text);
  // The request is consumed before it is validated, so a bad request is answered once. Cancel and
  // control files left from earlier are cleared so they cannot act on this run.
  consume(reqPath);
  consume(requestsDir_ / appfiles::kAntennaCheckCancel);
  consume(requestsDir_ / appfiles::kAntennaCheckControl);

  // A request that could not be read leaves bytes empty and is refused as empty.
  auto vr = validateACRequest(bytes, clock_->now(), mgr_.inventory());
  if (!vr) {
    // The refusal status echoes whatever fields parse; an invalid id is blanked instead of being
    // copied into the status.
    acRequest partial;
    if (auto j = parseJson(bytes); j && j->is_object()) {
      partial.RequestID = getString(*j, "requestId").value_or("");
      partial.Mode = getString(*j, "mode").value_or("");
      partial.ReceiverID = getString(*j, "receiverId").value_or("");
    }
    if (!validRequestID(partial.RequestID)) partial.RequestID.clear();
    refuse(vr.error().message(), partial);
    return;
  }
  const acRequest& req = vr->req;
  // The cached switch is checked first, so a switch turned off wins over a missing server answer.
  if (!swBool("antenna_check")) {
    refuse("The antenna check is turned off for now.", req);
    return;
  }
  // A feeding station must have heard the server lately for its switches to count. The preview
  // mode talks to no server, so there the cached switches are the last word (a server's "off"
  // from the last feeding run still holds); else no check could ever run in preview.
  const auto switchOn = [this](std::string_view name) { return feeding_ ? antennaSwitchOn(name) : swBool(name); };
  if (!switchOn("antenna_check")) {
    refuse("The antenna check needs a recent answer from " + links_.controlHost +
               ". Check the internet connection and try again in a minute.",
           req);
    return;
  }
  if (req.Mode == "meter" && !switchOn("live_meter")) {
    refuse("The live meter is turned off for now.", req);
    return;
  }
  acState state;
  if (auto j = acReadJSON(checkDir_ / kStateFile, kSmallFile); j && j->is_object()) state = acState::fromJson(*j);
  // A request id equal to the last run's is dropped without a status update, so a request
  // delivered twice runs once.
  if (req.RequestID == state.LastRequestID) return;
  if (std::string why = state.rateLimit(req.Mode, clock_->now()); !why.empty()) {
    refuse(why, req);
    return;
  }
  run(ctx, *vr, state);
}

void antennaChecker::run(const Context& agentCtx, const ValidRequest& vr, acState state) {
  RunState rs;
  rs.req = vr.req;
  rs.rcv = vr.receiver;
  const acRequest& req = rs.req;
  const std::string key = rs.rcv.Key;
  const SysTime started = clock_->now();
  const std::string startedAt = formatRFC3339(started);

  // 1. The result so far.
  rs.gainLabel = gain1090LabelFor(cfg_, mgr_.inventory()).first;
  rs.receiverMap = {{"serial", rs.rcv.Serial}, {"product", rs.rcv.Product}, {"key", key},
                    {"current_gain", rs.gainLabel}};
  OrderedJson& res = rs.result;
  res["schema"] = 1;
  res["kind"] = req.Mode;
  res["request_id"] = req.RequestID;
  res["receiver_id"] = req.ReceiverID;
  res["receiver"] = rs.receiverMap;
  res["agent_version"] = agentVersion;
  res["started_at"] = startedAt;

  // 2. Limits.
  const bool meter = req.Mode == "meter";
  // The run context ends 15 s after the meter time and the watchdog fires 30 s after it (100 s and
  // 120 s for the other modes), so a run times out before the watchdog. Example: a 60 s meter
  // gives a 75 s run and a 90 s watchdog.
  const Duration watchdogLimit = meter ? std::chrono::seconds(req.MeterSeconds + 30) : Duration(120s);
  const Duration runLimit = meter ? std::chrono::seconds(req.MeterSeconds + 15) : Duration(100s);

  // 3, 4.
  logf("antenna check: {} {} on receiver {} ({} {}) requested; pausing its decoder (at most {})", req.Mode,
       req.RequestID, key, rs.rcv.Serial, rs.rcv.Product, formatDuration(watchdogLimit));
  // The marker is written before the receiver is held, so a restart from here on is seen by
  // recoverInterrupted.
  OrderedJson marker = {{"key", key},
                        {"mode", req.Mode},
                        {"receiver_id", req.ReceiverID},
                        {"request_id", req.RequestID},
                        {"started_at", startedAt}};
  (void)acWriteJSON(checkDir_ / kInProgressFile, marker);
  // The request id and the mode's time are saved at the start, so a crashed or restarted run still
  // counts for the duplicate check and the rate limit.
  state.LastRequestID = req.RequestID;
  (req.Mode == "check" ? state.LastCheck : req.Mode == "disconnected" ? state.LastDisconnected : state.LastMeter) =
      started;
  (void)acWriteJSON(checkDir_ / kStateFile, state.toJson());
  {
    std::lock_guard lk(mu_);
    // running() reports true from here until run clears it near the end.
    running_ = true;
  }
  setStatus([&](acStatus& s) {
    s = acStatus{};
    s.RequestID = req.RequestID;
    s.Mode = req.Mode;
    s.State = "stopping_decoder";
    s.Message = "Pausing the receiver's decoder";
    s.Progress = 0;
    s.ReceiverID = req.ReceiverID;
    s.StartedAt = startedAt;
  });

  // 5. The run context and the cancel watcher.
  auto [runCtx, cancelRun] = withTimeout(agentCtx, runLimit);
  // Checks for a cancel every 250 ms and ends the run context, which measure sees through runCtx;
  // the loop also ends when runCtx is done.
  Thread cancelWatch("antenna-cancel", runCtx, [this, id = req.RequestID, cancelRun](const Context& c) {
    while (sleepCtx(c, 250ms)) {
      if (cancelRequested(id)) {
        logf("antenna check: {} cancelled by the user", id);
        cancelRun();
        return;
      }
    }
  });

  // 6. Hold the receiver; the decoder manager stops its decoder.
  gate_->holdReceiver(key, "antenna check");
  const MonoTime pauseStart = clock_->monoNow();

  // 7. The watchdog: a receiver that does not come back is released by restarting the agent.
  std::atomic<bool> measured{false};
  // fired lives on the heap so its value stays readable after the timer callback; it decides
  // whether the marker is kept.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // measured is captured by reference, which is why the registration is dropped right after the
  // join. Once measuring is over the callback does nothing. It writes the marker again with a
  // reason for recoverInterrupted.
  Registration watchdog = clock_->after(watchdogLimit, [this, key, watchdogLimit, marker, &measured, fired]() mutable {
    if (measured.load()) return;
    fired->store(true);
    logf("antenna check: receiver {} did not return within {}; restarting the agent to release it (its decoder "
         "starts after the restart)",
         key, formatDuration(watchdogLimit));
    marker["reason"] = "receiver stopped responding";
    (void)acWriteJSON(checkDir_ / kInProgressFile, marker);
    // The restart waits for decoders; not on the timer's thread.
    std::thread([restart = links_.restart] { restart(); }).detach();
  });

  // 8. Measure on a thread of its own.
  Error err;
  DongleLease lease;
  // Waits up to 30 s for the decoder to let go, then takes a lease bound to runCtx and opens the
  // device. Every failure is reported through err. err, lease and rs are read only after the join.
  std::thread measuring([&] {
    if (!gate_->waitReleased(key, 30s)) {
      err = errorf("the decoder did not release the receiver within {}", formatDuration(30s));
      return;
    }
    auto l = gate_->acquireOpt(runCtx, key, "antenna check", true);
    if (!l) {
      err = errorf("could not take the receiver: {}", l.error().message());
      return;
    }
    lease = *l;
    std::string decoderDir;
    {
      std::shared_lock lk(cfg_.mu());
      decoderDir = cfg_.DecoderDir;
    }
    auto dev = links_.open(decoderDir, key);
    if (!dev) {
      err = dev.error();
      return;
    }
    // The lease is marked started once the device is open and stopping before it closes, around
    // the measurement.
    lease.markStarted();
    rs.receiverMap["tuner"] = (*dev)->TunerName();
    err = measure(runCtx, **dev, rs);
    lease.markStopping();
    (void)(*dev)->Close();
  });
  // After the join the watchdog is dropped: from here a slow restore cannot trigger a restart.
  measuring.join();
  measured.store(true);
  watchdog = Registration();
  // 9.
  if (lease) lease.release();

  // 10. Outcome.
  std::string status = "ok", errText;
  // The order decides the label: a user cancel wins; a timeout that left some data is partial
  // unless the agent is stopping; an agent stop is cancelled; anything else, including a timeout
  // with no data, fails with err's message.
  if (err) {
    const bool partialData = res.contains("sweep") || (res.contains("ladder") && !res["ladder"].empty()) ||
                             res.contains("meter");
    if (cancelRequested(req.RequestID)) {
      status = "cancelled";
      errText = "cancelled by the user";
    } else if (isDeadlineExceeded(runCtx.err()) && !agentCtx.done() && partialData) {
      status = "partial";
      errText = "time limit reached";
    } else if (agentCtx.done()) {
      status = "cancelled";
      errText = "the agent is stopping";
    } else {
      status = "failed";
      errText = err.message();
    }
    // A meter run that ran into the time limit is reported as ok.
    if (meter && status == "partial") status = "ok";
  }
  // Copied again so the result carries the tuner and gain count that measure added.
  res["receiver"] = rs.receiverMap;

  // 11. Give the receiver back and wait for its decoder.
  setStatus([&](acStatus& s) {
    s.State = "restoring";
    s.Message = "Restarting the receiver's decoder";
    s.Progress = 0.97;
  });
  // Releasing the hold and nudging reconciliation lets the manager start the decoder again. The
  // wait uses agentCtx, since runCtx may already have expired.
  gate_->unholdReceiver(key);
  gate_->nudgeReconcile();
  const bool restored = waitRestored(agentCtx, key);
  // The pause runs on the monotonic clock from the hold until restore or timeout, rounded to 0.1
  // s.
  const double pause = round1(std::chrono::duration<double>(clock_->monoNow() - pauseStart).count());
  res["finished_at"] = formatRFC3339(clock_->now());
  res["pause_s"] = pause;
  res["status"] = status;
  if (!errText.empty()) res["error"] = errText;
  res["decoder_restored"] = restored;

  // 12. The verdict.
  std::string verdictCode;
  // A verdict is computed only for check and disconnected runs that produced a sweep or ladder
  // data. The OrderedJson parts go through dump and parse because the readers take Json.
  if (!meter && (res.contains("sweep") || (res.contains("ladder") && !res["ladder"].empty()))) {
    std::optional<sweepResult> sweep;
    if (res.contains("sweep")) sweep = sweepFromJson(Json::parse(res["sweep"].dump()));
    std::vector<ladderStep> ladder;
    if (res.contains("ladder")) {
      for (const auto& st : Json::parse(res["ladder"].dump())) {
        if (auto s = ladderStepFromJson(st)) ladder.push_back(*s);
      }
    }
    std::optional<verdictBaseline> base;
    // Only check mode compares against a recent disconnected run on the same receiver.
    if (req.Mode == "check") {
      if (auto b = loadBaseline(req.ReceiverID)) {
        verdictBaseline vb;
        vb.finishedAt = getString(*b, "finished_at").value_or("");
        if (const Json* s = jsonField(*b, "sweep")) vb.sweep = sweepFromJson(*s);
        if (const Json* l = jsonField(*b, "ladder"); l && l->is_array()) {
          for (const auto& st : *l) {
            if (auto s = ladderStepFromJson(st)) vb.ladder.push_back(*s);
          }
        }
        base = std::move(vb);
      }
    }
    const auto v = computeVerdict(sweep ? &*sweep : nullptr, ladder, rs.gainLabel, base ? &*base : nullptr,
                                  links_.controlHost);
    verdictCode = v.Code;
    res["verdict"] = toJson(v);
  }

  // Keys in the result's order.
  OrderedJson ordered;
  for (const char* k : {"schema", "kind", "request_id", "receiver_id", "receiver", "agent_version", "started_at",
                        "finished_at", "pause_s", "status", "error", "decoder_restored", "sweep", "ladder", "verdict",
                        "meter"}) {
    if (res.contains(k)) ordered[k] = res[k];
  }

  // 13.
  const std::string resultName = "last-" + req.Mode + ".json";
  if (Error e = acWriteJSON(checkDir_ / resultName, ordered)) {
    logf("antenna check: cannot write {}: {}", resultName, e.message());
  }
  // Only feeding stations hand the result to telemetry.
  if (feeding_) antennaCheckTelemetry().set(ordered, req.RequestID);

  // 14.
  state.LastEnd = clock_->now();
  (void)acWriteJSON(checkDir_ / kStateFile, state.toJson());
  // When the watchdog has fired, the marker with its reason is kept so the restart reports the run
  // as interrupted.
  if (!fired->load()) removeQuietly(checkDir_ / kInProgressFile);
  // Cancel and control files written during the run are cleared so they cannot affect the next
  // request.
  consume(requestsDir_ / appfiles::kAntennaCheckCancel);
  consume(requestsDir_ / appfiles::kAntennaCheckControl);

  // 15.
  const std::string done = restored ? "Done. Feeding resumed on this receiver."
                                    : "Done, but the receiver's decoder has not started yet. It retries on its own; if "
                                      "it stays off, unplug and replug the receiver.";
  // rest drops the "Done. " prefix for use after the failure and cancel wording: "Feeding resumed
  // on this receiver." when restored, otherwise the full sentence.
  const std::string rest = done.starts_with("Done. ") ? done.substr(6) : done;
  setStatus([&](acStatus& s) {
    // Partial and ok both show as done; cancelled and failed show as themselves.
    s.State = status == "ok" || status == "partial" ? "done" : status;
    s.Progress = 1;
    s.ResultFile = resultName;
    s.Restored = restored;
    if (status == "failed") {
      s.Message = "The antenna check could not finish: " + errText + ". " + rest;
    } else if (status == "cancelled") {
      s.Message = "Cancelled. " + rest;
    } else {
      s.Message = done;
    }
  });

  // 16.
  logf("antenna check: {} {} finished: status={} verdict={} decoder paused {:.1f} s, restored={}", req.Mode,
       req.RequestID, status, verdictCode, pause, plain(restored));
  {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  // Ending the run context stops the cancel watcher's loop before the watcher thread is stopped.
  cancelRun();
  cancelWatch.stop();
}

Error antennaChecker::measure(const Context& ctx, sdrDevice& dev, RunState& rs) {
  OrderedJson& res = rs.result;
  if (Error e = dev.SetSampleRate(kAcSampleRate)) return e;
  if (Error e = dev.ResetBuffer()) return e;
  const std::vector<int> gains = dev.Gains();
  rs.receiverMap["gains_db"] = gains.size();

  if (rs.req.Mode == "meter") {
    // The meter's starting gain is in tenths of dB: the requested gainDb, else the configured
    // gain, else 38.6 dB, snapped to a gain the tuner lists. Example: gainDb 40 gives 400 before
    // snapping.
    int start = 386;
    if (rs.req.GainDB) {
      start = static_cast<int>(std::lround(*rs.req.GainDB * 10));
    } else if (auto g = currentGainDB(rs.gainLabel)) {
      start = static_cast<int>(std::lround(*g * 10));
    }
    return runMeter(ctx, *this, dev, res, snapGain(gains, start), rs.req);
  }

  // The sweep uses 29.7 dB, snapped to the tuner's gains, and reports progress from 5% to 30%.
  auto sweep = runSweep(ctx, dev, snapGain(gains, 297), [this](double p) {
    setStatus([&](acStatus& s) {
      s.State = "sweep";
      s.Message = "Scanning 960-1215 MHz for radar, DME and local noise";
      s.Progress = 0.05 + 0.25 * p;
    });
  }, *clock_);
  // The sweep result is stored even when it ended in an error, so a later timeout can still count
  // as partial.
  if (sweep.sweep) res["sweep"] = toJson(*sweep.sweep);
  if (sweep.err) return sweep.err;

  // Ladder gains are in tenths of dB. Progress runs from 30% to 95%. Example: step i = 2 of 6 half
  // done gives 0.3 + 0.65 × 2.5 / 6 ≈ 0.57.
  const auto ladderG = ladderGains(gains, {87, 197, 297, 386, 445, 496});
  const int n = static_cast<int>(ladderG.size());
  auto ladder = runLadder(
      ctx, dev, ladderG,
      [this, n, &ladderG](int i, double p) {
        setStatus([&](acStatus& s) {
          s.State = "ladder";
          s.Message = fmt::format("Listening on 1090 MHz at {:.1f} dB gain ({} of {})",
                                  ladderG[static_cast<size_t>(i)] / 10.0, i + 1, n);
          s.Progress = 0.3 + 0.65 * (i + p) / n;
        });
      },
      links_.ladderSecondsPerStep);
  OrderedJson steps = OrderedJson::array();
  for (const auto& s : ladder.steps) steps.push_back(toJson(s));
  // The ladder is stored only when it produced steps, so an empty ladder does not count as data.
  if (!steps.empty()) res["ladder"] = steps;
  return ladder.err;
}

void antennaCheckLoop(const Context& ctx, DeviceConfig& cfg, DecoderManagerIface& mgr, const fs::path& consentFile,
                      bool feeding, AntennaLinks links) {
  // Without a consent file path or a config path no checks ever run.
  if (consentFile.empty() || cfg.path().empty()) return;
  const fs::path checkDir = cfg.path().parent_path() / appfiles::kAntennaCheckFolder;
  const fs::path requestsDir = cfg.path().parent_path() / appfiles::kRequestsFolder;
  // A missing requests folder is only logged; the loop still runs.
  if (Error err = ensureFolder(requestsDir)) logf("antenna check: no requests folder {}: {}", requestsDir.string(), err);
  antennaChecker ac(cfg, mgr, requestsDir, checkDir, feeding, std::move(links));
  // Interrupted runs are reported once, before the first poll.
  ac.recoverInterrupted();
  while (!ctx.done()) {
    ac.pollOnce(ctx);
    if (!sleepCtx(ctx, 1s)) return;
  }
}

}  // namespace orvane

namespace orvane {

// The section builder sends the pending result or null. The delivery hook marks the delivered
// request id as sent, so the next report leaves the section null until a new result arrives.
void installAntennaTelemetry() {
  telemetrySections().install("antenna_check", [](OrderedJson& doc) {
    auto p = antennaCheckTelemetry().pending();
    doc["antenna_check"] = p ? std::move(p->first) : OrderedJson(nullptr);
  });
  telemetryDeliveredSections().install("antenna_check", [](const OrderedJson& doc) {
    const auto it = doc.find("antenna_check");
    if (it == doc.end() || !it->is_object()) return;
    antennaCheckTelemetry().markSent(it->value("request_id", std::string()));
  });
}

}  // namespace orvane
