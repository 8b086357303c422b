/*
 * Builds, signs and delivers the station report. buildStationReq gathers consent, location,
 * install source and inventory into a stationReq. stationSig hashes it together with the server
 * and device ID. StationReporter::offer compares that signature with the last delivered one and
 * with the current candidate to decide whether to post, and records each delivery in the state
 * file. stationLoop drives StationSteps::step after a start delay, and each step is gated by the
 * server switch "station_report".
 */
#include "station/station_report.h"

#include <openssl/evp.h>

#include <cmath>
#include <shared_mutex>

#include "config/config.h"
#include "config/switches.h"
#include "control/control_backoff.h"
#include "control/device.h"
#include "decoders/manager_iface.h"
#include "util/format.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/state_file.h"

namespace orvane {
namespace {

// The state file is a few dozen bytes.
constexpr size_t kStationStateMaxBytes = 64 * 1024;

// Halves away from zero.
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// Characters outside this set are dropped, not replaced: "ab c!d" becomes "abcd".
bool referralChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Hashes with OpenSSL's one-shot EVP_Digest and returns an empty string if the digest fails.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0xa5 gives 'a' then '5'.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Any failure (empty path, unreadable file, not a JSON object, missing "sig" or "sent_at", or a
// time that does not parse) gives a default state, so the reporter starts as though nothing had
// been delivered.
stationState loadStationState(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto text = readStateFile(path, kStationStateMaxBytes);
  if (!text) return {};
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) return {};
  auto sig = getString(*doc, "sig");
  auto sentAt = getString(*doc, "sent_at");
  if (!sig || !sentAt) return {};
  auto t = parseRFC3339(*sentAt);
  if (!t) return {};
  return {*sig, *t};
}

}  // namespace

// Key order comes from insertion order. stationSig hashes this dump, so reordering the keys
// changes every signature and makes each station report again.
OrderedJson stationReq::toJson() const {
  OrderedJson j = OrderedJson::object();
  if (Lat) j["lat"] = *Lat;
  if (Lon) j["lon"] = *Lon;
  if (AntennaFt) j["antenna_ft"] = *AntennaFt;
  putIfNotEmpty(j, "terms_version", TermsVersion);
  putIfNotEmpty(j, "terms_accepted_at", TermsAcceptedAt);
  putIfNotEmpty(j, "referral", Referral);
  putIfNotEmpty(j, "install_source", InstallSource);
  // Written even when empty, as [].
  j["receivers"] = Receivers;
  return j;
}

stationReq buildStationReq(const consentDoc& consent, const ReceiverLocation& loc, const std::string& installSource,
                           const std::vector<ReceiverInventory>& inventory) {
  stationReq req;
  req.TermsVersion = consent.TermsVersion;
  req.TermsAcceptedAt = consent.TermsAcceptedAt;
  req.InstallSource = installSource;
  // The cap counts only kept characters: 70 valid characters keep the first 64, and dropped
  // characters do not use up the limit.
  for (char c : consent.Referral) {
    if (req.Referral.size() >= kReferralMaxChars) break;
    if (referralChar(c)) req.Referral += c;
  }
  for (const auto& r : inventory) {
    if (!r.ReceiverID.empty()) req.Receivers.push_back(r.ReceiverID);
  }
  // Unlocated reports leave Lat, Lon and AntennaFt empty, so toJson omits all three.
  if (loc.located) {
    // For example, 12.3456789 becomes 12.345679.
    req.Lat = round6(loc.latitude);
    req.Lon = round6(loc.longitude);
    req.AntennaFt = loc.antennaFt;
  }
  return req;
}

std::string stationSig(const std::string& server, const std::string& deviceID, const stationReq& req) {
  // The server and device ID are part of the hash, so a change of either gives a new signature and
  // a new report even when the body is the same.
  return sha256Hex(server + "|" + deviceID + "|" + dumpJson(req.toJson(), -1));
}

Error postStation(const Context& ctx, const DeviceConfig& cfg, const stationReq& req) {
  std::string server;
  {
    // Only the server is read under the config lock; the identity comes from identity().
    std::shared_lock lk(cfg.mu());
    server = cfg.Server;
  }
  auto [deviceID, token] = cfg.identity();
  return postJSONAuth(ctx, server + kStationPath, deviceID, Secret(token), req.toJson());
}

StationReporter::StationReporter(std::filesystem::path statePath, Clock& clock, PostFunc post,
                                 RetryWaitFunc retryWait)
    : statePath_(std::move(statePath)),
      clock_(clock),
      post_(std::move(post)),
      retryWait_(std::move(retryWait)),
      sent_(loadStationState(statePath_)) {}

StationReporter::Outcome StationReporter::offer(const std::string& sig, const stationReq& req) {
  const SysTime now = clock_.now();
  // A new signature restarts the settle timer. Repeating the same signature keeps the time it
  // first appeared.
  if (sig != candidate_) {
    candidate_ = sig;
    candidateSince_ = now;
  }
  // Example of settling: content changes at t=0 and offers come every 60 s. At t=0 it waits (0 <
  // 50 s); at t=60 s it posts, because 60 s is at least 50 s.
  if (sig == sent_.Sig) {
    // The same content goes out again after 6 h, or at once when the clock went back behind it.
    if (sent_.SentAt <= now && now - sent_.SentAt < kStationResend) return {};
  } else if (now - candidateSince_ < kStationSettle) {
    return {};
  }
  // The retry gate holds back both new content and resends until the back-off time has passed.
  if (!isZero(retryAt_) && now < retryAt_) return {};

  if (Error err = post_(req)) {
    // The wait is at least 10 minutes, or longer when the "station" back-off has more left: 25
    // minutes left gives 25, 3 minutes left gives 10.
    retryAt_ = now + std::max<Duration>(kStationRetryMin, retryWait_ ? retryWait_() : Duration::zero());
    // The candidate is kept, so once the retry time passes the next offer posts at once; its
    // settle time has long elapsed.
    return {false, std::move(err)};
  }
  // Memory is updated first. The file write's result is ignored, so a failed write only matters
  // after a restart.
  sent_ = {sig, now};
  retryAt_ = kZeroTime;
  if (!statePath_.empty()) {
    OrderedJson doc = OrderedJson::object();
    doc["sig"] = sent_.Sig;
    // loadStationState reads this back with parseRFC3339.
    doc["sent_at"] = formatRFC3339NanoLocal(sent_.SentAt);
    (void)writeJsonStateFile(statePath_, doc, kStateFileMode, -1);
  }
  return {true, {}};
}

namespace {

// One report step after another, with what the steps remember between them.
class StationSteps {
 public:
  // The state file sits beside the config file. The post closure reaches ctx_ and cfg_ through
  // `this`.
  StationSteps(const Context& ctx, const DeviceConfig& cfg, const DecoderManagerIface& mgr,
               std::filesystem::path consentPath, std::vector<std::filesystem::path> locationPaths)
      : ctx_(ctx),
        cfg_(cfg),
        mgr_(mgr),
        consentPath_(std::move(consentPath)),
        locationPaths_(std::move(locationPaths)),
        reporter_(settingsSibling(cfg.path(), kStationStateFile), ctx.clock(),
                  [this](const stationReq& req) { return postStation(ctx_, cfg_, req); },
                  [] { return controlBackoff()->get("station").remaining(); }) {}

  void step() {
    // The switch is read on every step; the log line fires only when its value changes.
    const bool on = swBool("station_report");
    if (edge_.changed("station_report", on)) {
      logf("station: reporting {} by server switch station_report", on ? "re-enabled" : "disabled (nothing is posted)");
    }
    // While the switch is off, nothing is read and offer is not called, so the candidate and its
    // settle time stay as they were.
    if (!on) return;

    const ReceiverLocation loc = location();
    std::string server;
    std::string installSource;
    {
      std::shared_lock lk(cfg_.mu());
      server = cfg_.Server;
      installSource = cfg_.InstallSource;
    }
    // The consent file is re-read and the inventory taken from the manager on every step, so edits
    // show up within one interval.
    const stationReq req = buildStationReq(readConsentDoc(consentPath_), loc, installSource, mgr_.inventory());
    const std::string sig = stationSig(server, cfg_.identity().first, req);
    auto outcome = reporter_.offer(sig, req);
    if (outcome.err) {
      // Time until retryAt_, clamped at zero for the log text.
      const auto wait = std::chrono::duration_cast<std::chrono::seconds>(reporter_.retryAt() - ctx_.clock().now());
      logf("station: {} (retry in {})", outcome.err, formatDuration(std::max<Duration>(wait, Duration::zero())));
    } else if (outcome.delivered) {
      logf("station: reported (located={} receivers={} terms={})", req.located(), req.Receivers.size(),
           quote(req.TermsVersion));
    }
  }

 private:
  // The location to report. A location file that is there but damaged counts as absent: the
  // report (terms, referral, receivers) goes out without a location, and what is wrong with the
  // file is logged once per change.
  ReceiverLocation location() {
    ReceiverLocation loc = readReceiverLocation(locationPaths_);
    // Logs only when the list differs from last time. An empty list in between resets it, so a
    // problem that returns is logged again.
    if (loc.problems != lastProblems_) {
      for (const auto& p : loc.problems) logf("station: receiver location {}", p);
      lastProblems_ = loc.problems;
    }
    return loc;
  }

  const Context& ctx_;
  const DeviceConfig& cfg_;
  const DecoderManagerIface& mgr_;
  const std::filesystem::path consentPath_;
  const std::vector<std::filesystem::path> locationPaths_;
  StationReporter reporter_;
  SwitchEdge edge_;
  std::vector<std::string> lastProblems_;
};

}  // namespace

void stationLoop(const Context& ctx, const DeviceConfig& cfg, const DecoderManagerIface& mgr,
                 const std::filesystem::path& consentPath, const std::vector<std::filesystem::path>& locationPaths) {
  // Without a consent path the loop does nothing and returns at once.
  if (consentPath.empty()) return;
  if (!sleepCtx(ctx, kStationStartDelay)) return;
  StationSteps steps(ctx, cfg, mgr, consentPath, locationPaths);
  // The first step runs right after the start delay, then one after each interval. The loop ends
  // when sleepCtx reports that ctx has ended.
  do {
    steps.step();
  } while (sleepCtx(ctx, kStationEvery));
}

}  // namespace orvane
