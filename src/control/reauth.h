#pragma once
// Getting a usable identity from the control plane: registration at start, which waits out the
// server's throttling while the device has no token yet, and re-registration when the server keeps
// refusing our token. A 410 answer to either means the owner deleted the station.

#include <functional>
#include <mutex>

#include "config/config.h"
#include "control/device.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

inline constexpr int kReauthFailures = 3;                 // consecutive 401/403 replies before re-registering
inline constexpr Duration kReauthEvery = std::chrono::hours(1);  // at most one re-registration per this
inline constexpr Duration kRegisterRetry = 30s;            // wait before retrying a throttled registration when
                                                           // the back-off gives none
// After a registration failure that ends the start (the service manager then starts the agent
// again), the next start waits 30 s, doubling with each further failure in a row, up to 10 min.
inline constexpr Duration kRegisterFailFirst = 30s;
inline constexpr Duration kRegisterFailMax = std::chrono::minutes(10);
// The file beside the configuration that carries that count across starts.
inline constexpr const char* kRegistrationBackoffFile = "registration-backoff.json";

// The wait after `failures` failed registrations in a row (0 for none).
Duration registrationFailureDelay(int failures);

// Counts consecutive authentication failures of the heartbeat and says when to register again.
class ReauthTracker {
 public:
  // Takes a failed request's error: 401 and 403 replies count, anything else starts the count over.
  // True when the count has reached three and no re-registration was tried within the last hour;
  // the attempt is then recorded and the count starts over.
  bool failed(const Error& err, SysTime now);
  // A request went through.
  void ok();

 private:
  std::mutex mu_;
  int count_ = 0;
  SysTime lastAttempt_ = kZeroTime;
};

// The process-wide tracker.
ReauthTracker& reauthTracker();

// The outcomes of reRegister.
inline constexpr int kReRegisterFailed = 0;
inline constexpr int kReRegistered = 1;
inline constexpr int kStationWasDeleted = 2;

// Registers again under the current device ID and stores the identity the server returns. A 410
// answer hands the station over to the deletion (which restarts the agent) and returns
// kStationWasDeleted.
int reRegister(const Context& ctx, DeviceConfig& cfg);

// Registration at start. Returns the first success, any failure once the configuration holds a
// token, and any failure that is neither throttling nor a back-off refusal (a 410 among them, for
// the caller to handle). Otherwise waits the "register" bucket's remaining time (30 s when it has
// none) through `sleep` and tries again.
//
// A device without a token whose registration fails for another reason than throttling exits and
// is started again by the service manager; so that those starts do not hammer the control plane,
// such failures are counted in kRegistrationBackoffFile, and a start first waits out the delay the
// count gives (registrationFailureDelay). Should the count not be saved, the longest of those waits
// happens before returning instead. A success removes the file.
//
// `sleep` may end early when ctx ends; every wait is followed by a look at ctx, and the end of ctx
// returns its error at once.
Result<registerResp> registerWithBackoff(const Context& ctx, DeviceConfig& cfg,
                                         const std::function<void(Duration)>& sleep);

// The registration body for this configuration: its install source, device ID, organisation and
// e-mail, with this build's platform, version and host name.
registerReq registrationFor(const DeviceConfig& cfg);

}  // namespace orvane
