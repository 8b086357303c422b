#pragma once
// The station report: where the receiver is, which terms the owner accepted, the referral code and
// the receivers in use, posted to the control plane. It goes out when its content has settled after
// a change (50 s without a further change) and again every 6 h; "station-state.json" remembers what
// was delivered last so a restart does not post the same content again.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/deleted.h"  // kStationStateFile
#include "receivers/receiver_inventory.h"
#include "station/consent.h"
#include "station/location.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

class DeviceConfig;
class DecoderManagerIface;

inline constexpr Duration kStationSettle = 50s;       // a changed report waits this long for more changes
inline constexpr Duration kStationResend = 6h;        // unchanged content is delivered again after this
inline constexpr Duration kStationRetryMin = 10min;   // a failed delivery is not retried sooner
inline constexpr Duration kStationStartDelay = 20s;   // lets the decoder manager find the receivers first
inline constexpr Duration kStationEvery = 60s;
inline constexpr size_t kReferralMaxChars = 64;

// The report body. Keys in this order; absent or empty values are left out except "receivers".
struct stationReq {
  std::optional<double> Lat;        // "lat"
  std::optional<double> Lon;        // "lon"
  std::optional<double> AntennaFt;  // "antenna_ft"
  std::string TermsVersion;         // "terms_version"
  std::string TermsAcceptedAt;      // "terms_accepted_at"
  std::string Referral;             // "referral"
  std::string InstallSource;        // "install_source"
  std::vector<std::string> Receivers;  // "receivers", [] when there are none

  OrderedJson toJson() const;
  bool located() const { return Lat.has_value(); }
};

// The report from its sources: terms and referral from the consent file (the referral keeps only
// A-Z a-z 0-9 - . _ and at most 64 of them), the non-empty receiver ids of the inventory in its
// order, and the coordinates rounded to 6 decimals when located.
stationReq buildStationReq(const consentDoc& consent, const ReceiverLocation& loc, const std::string& installSource,
                           const std::vector<ReceiverInventory>& inventory);

// SHA-256 (64 lower-case hex digits) of server + "|" + device ID + "|" + the compact report.
std::string stationSig(const std::string& server, const std::string& deviceID, const stationReq& req);

// Posts the report with the configuration's server and identity.
[[nodiscard]] Error postStation(const Context& ctx, const DeviceConfig& cfg, const stationReq& req);

// What was delivered last ("station-state.json", written compact).
struct stationState {
  std::string Sig;              // "sig"
  SysTime SentAt = kZeroTime;   // "sent_at"
};

// Decides when a report goes out. Used by one task only.
class StationReporter {
 public:
  using PostFunc = std::function<Error(const stationReq&)>;
  using RetryWaitFunc = std::function<Duration()>;  // what is left of the "station" back-off

  // Starts from the state file when it can be read (an empty path: no file).
  StationReporter(std::filesystem::path statePath, Clock& clock, PostFunc post, RetryWaitFunc retryWait);

  struct Outcome {
    bool delivered = false;
    Error err;  // a failed delivery
  };
  Outcome offer(const std::string& sig, const stationReq& req);

  // No delivery is tried before this (zero: none pending).
  SysTime retryAt() const { return retryAt_; }
  const stationState& sent() const { return sent_; }

 private:
  std::filesystem::path statePath_;
  Clock& clock_;
  PostFunc post_;
  RetryWaitFunc retryWait_;
  stationState sent_;
  std::string candidate_;
  SysTime candidateSince_ = kZeroTime;
  SysTime retryAt_ = kZeroTime;
};

// The reporting loop of the feeding mode: nothing without a consent path. Waits 20 s, then
// reports at once and every 60 s (on ctx's clock) until ctx ends. `locationPaths` is the search
// list of readReceiverLocation.
void stationLoop(const Context& ctx, const DeviceConfig& cfg, const DecoderManagerIface& mgr,
                 const std::filesystem::path& consentPath, const std::vector<std::filesystem::path>& locationPaths);

}  // namespace orvane
