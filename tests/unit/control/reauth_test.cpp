/*
 * Tests the path back to a valid identity after refused requests. ReauthTracker decides when
 * refusals call for registering again; registerWithBackoff decides when to wait, retry or return;
 * reRegister stores a new identity or enters the deleted-station state. The Registration fixture
 * trusts the emulator's CA, swaps the global control back-off for one on a manual clock, and
 * records exit codes through setExitAfterStop; its destructor restores these and clears
 * stationDeletedFlag, so tests do not leak state into each other. Each sleep callback given to
 * registerWithBackoff advances the manual clock, so waits take no real time.
 */
#include "control/reauth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/links.h"
#include "control/deleted.h"
#include "emu/control_plane.h"
#include "emu/emu_dirs.h"
#include "platform/procstop.h"
#include "util/log.h"

namespace orvane {
namespace {

// An HTTP status error with no Retry-After, as fed to the tracker.
Error status(int code) { return makeHttpStatusError("https://cp.invalid/x", code, "", Duration::zero()); }

// The traces show that 401 and 403 both count toward the run, while a 500 or a back-off error
// resets it. Case two goes 403 (1), 401 (2), back-off (0), 401 (1), 403 (2), 401 (3), giving true.
// In case three the third 401 at 2 s fires; later ones are refused until 1h + 2s, exactly an hour
// after that, which fires again without three new refusals.
TEST(ReauthTracker, ReRegistersAfterThreeRefusalsInARowAtMostHourly) {
  // Only offsets from this fixed base time matter.
  const SysTime t0 = SysTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
  struct Step {
    Error err;
    Duration at;  // after t0
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"another status in between starts over",
       {{status(401), 0s, false}, {status(401), 1s, false}, {status(500), 2s, false}, {status(401), 3s, false}}},
      {"a refused request of another kind starts over",
       {{status(403), 0s, false}, {status(401), 1s, false}, {makeBackoffError(30s), 2s, false},
        {status(401), 3s, false}, {status(403), 4s, false}, {status(401), 5s, true}}},
      {"three more within the hour do not, the next one after it does",
       {{status(401), 0s, false}, {status(401), 1s, false}, {status(401), 2s, true},
        {status(401), 3s, false}, {status(401), 4s, false}, {status(401), 5s, false},
        {status(401), 59min, false}, {status(401), 1h + 2s, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReauthTracker t;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(t.failed(c.steps[i].err, t0 + c.steps[i].at), c.steps[i].want) << "step " << i;
    }
  }

  // ok() clears the run: after two refusals and ok(), the next 401 is the first of a new run.
  // Equal timestamps are accepted.
  ReauthTracker t;
  EXPECT_FALSE(t.failed(status(401), t0));
  EXPECT_FALSE(t.failed(status(401), t0));
  t.ok();
  EXPECT_FALSE(t.failed(status(401), t0));
}

// A local control plane over HTTPS, a configuration pointing at it, the back-off on a manual clock
// and a recording exit hook.
class Registration : public ::testing::Test {
 protected:
  Registration() {
    installStatusFileLinks();
    setExtraRootCAs(cp.caPem());
    previousBackoff_ = replaceControlBackoff(newControlBackoff(clock));
    // The hook records the code instead of ending the process, so the deleted-station test can
    // check it exited with 1.
    setExitAfterStop([this](int code) {
      std::lock_guard lk(mu_);
      exits_.push_back(code);
    });
    cfg.setPath(dir / "agent.json");
    cfg.Server = cp.url();
    cfg.OrgName = "Club";
  }
  ~Registration() override {
    setExitAfterStop([](int) {});
    replaceControlBackoff(previousBackoff_);
    setExtraRootCAs("");
    stationDeletedFlag = false;
  }

  std::vector<int> exits() const {
    std::lock_guard lk(mu_);
    return exits_;
  }

  emu::ControlPlane cp;
  emu::TempDir dir{"orvane-reauth"};
  ManualClock clock;
  Context ctx = Context::background(clock);
  DeviceConfig cfg;
  LogCapture log;

 private:
  std::shared_ptr<ControlBackoffSet> previousBackoff_;
  mutable std::mutex mu_;
  std::vector<int> exits_;
};

// A 503 asking for 45 s, then success: exactly one sleep, 44 to 45 s long, and two requests. The
// logged wait is the full 45 s.
TEST_F(Registration, ThrottledRegistrationWaitsOutRetryAfterOnTheClock) {
  cp.script(kRegisterPath, {emu::Reply::code(503).retryAfter("45"), emu::Reply::registered("dev-9", "tok-9")});
  std::vector<Duration> sleeps;
  auto res = registerWithBackoff(ctx, cfg, [&](Duration d) {
    sleeps.push_back(d);
    clock.advance(d);
  });
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->DeviceID, "dev-9");
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 44s);
  EXPECT_LE(sleeps[0], 45s);
  EXPECT_EQ(cp.count(kRegisterPath), 2u);
  EXPECT_TRUE(log.contains("(retrying in 45s)"));
}

// A 429 observed beforehand puts the "register" endpoint in a 100 s back-off. registerWithBackoff
// sleeps the full 100 s before sending anything, then needs a single request.
TEST_F(Registration, WaitsForAnEndpointAlreadyBackingOffWithoutSending) {
  (void)controlBackoff()->get("register").observe(
      makeHttpStatusError(cp.url() + kRegisterPath, 429, "", 100s));
  std::vector<Duration> sleeps;
  auto res = registerWithBackoff(ctx, cfg, [&](Duration d) {
    sleeps.push_back(d);
    clock.advance(d);
  });
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(sleeps, std::vector<Duration>{100s});
  EXPECT_EQ(cp.count(kRegisterPath), 1u);
  EXPECT_TRUE(log.contains("registration: control plane backoff (1m40s left) (retrying in 1m40s)"));
}

// Each case fails after one request with no sleep. A 400 returns; a 410 returns without setting
// the deleted flag; a 503 returns at once when a token is stored, even though it asks for a wait.
TEST_F(Registration, OtherFailuresAndStoredTokensReturnAtOnce) {
  struct Case {
    const char* name;
    emu::Reply reply;
    const char* token;
    int status;
  };
  const std::vector<Case> cases = {
      {"bad request", emu::Reply::text(400, "bad"), "", 400},
      {"deleted station: left to the caller", emu::Reply::code(410), "", 410},
      {"throttled, but a token is stored", emu::Reply::code(503).retryAfter("45"), "tok-old", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cp.clearRequests();
    cp.script(kRegisterPath, {c.reply});
    (void)replaceControlBackoff(newControlBackoff(clock));
    std::filesystem::remove(dir / kRegistrationBackoffFile);  // each case is a first start
    cfg.setIdentity("dev-1", c.token);
    int sleeps = 0;
    auto res = registerWithBackoff(ctx, cfg, [&](Duration) { ++sleeps; });
    ASSERT_FALSE(res.ok());
    const httpStatusError* st = asHttpStatus(res.error());
    ASSERT_NE(st, nullptr) << res.error().message();
    EXPECT_EQ(st->Status, c.status);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(cp.count(kRegisterPath), 1u);
    EXPECT_FALSE(stationDeletedFlag);
  }
}

// The service manager starts the agent again 5 s after every exit. Whatever the control plane
// answers a brand-new station, the registrations it sees stay few per minute, over restarts.
TEST_F(Registration, RequestsPerMinuteStayFewAcrossRestartsForEveryReplyClass) {
  // Each pass of the inner loop is a new process: fresh back-off, config reloaded from disk, then
  // a registration attempt. Sleeps advance the clock and stop the run at the 30 min horizon; after
  // each failed attempt the clock moves on by the 5 s restart delay. Limits: at most 3 requests in
  // any minute, 2 in the last ten minutes and 15 overall. Without remembered failures, one every 5
  // s over 30 min would be 360.
  struct Case {
    const char* name;
    emu::Reply reply;
    bool memoryUnsaveable = false;  // the failure count cannot be written (a full disk)
  };
  const std::vector<Case> cases = {
      {"not JSON", emu::Reply::text(200, "<html>hello</html>", "text/html")},
      {"wrong types", emu::Reply::json(Json{{"device_id", 7}, {"token", true}})},
      {"missing token", emu::Reply::json(Json{{"device_id", "dev-1"}})},
      {"token with CR/LF", emu::Reply::registered("dev-1", "tok\r\nX-Injected: yes")},
      {"device ID with control characters", emu::Reply::registered("dev\x1b[31m\nINJECTED", "tok")},
      {"500", emu::Reply::text(500, "oops")},
      {"500, the failure count cannot be saved", emu::Reply::text(500, "oops"), true},
      {"redirect", emu::Reply::code(302).header("Location", "https://elsewhere.invalid/")},
      {"hang-up", emu::Reply::hangup()},
      {"503 without Retry-After", emu::Reply::code(503)},
      {"429 with Retry-After", emu::Reply::code(429).retryAfter("20")},
  };
  constexpr Duration kRestartSec = 5s;
  constexpr Duration kHorizon = 30min;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::TempDir data{"orvane-restarts"};
    const auto path = data / "agent.json";
    emu::writeText(path, Json{{"device_id", "dev-1"}, {"server", cp.url()}}.dump());
    // A directory at the temporary file's path makes saving the failure count fail, and the limits
    // must still hold.
    if (c.memoryUnsaveable) std::filesystem::create_directories(data / (std::string(kRegistrationBackoffFile) + ".tmp/x"));
    const SysTime start = clock.now();
    std::vector<Duration> sentAt;  // since start
    std::mutex mu;
    cp.handle(kRegisterPath, [&](const emu::RecordedRequest&) {
      std::lock_guard lk(mu);
      sentAt.push_back(clock.now() - start);
      return c.reply;
    });
    cp.clearRequests();
    log.clear();

    auto [run, stop] = withCancel(Context::background(clock));
    ScopedCancel stopAtEnd(stop);
    int starts = 0;
    while (!run.done()) {
      ++starts;
      // A new process: nothing in memory but what the files hold.
      (void)replaceControlBackoff(newControlBackoff(clock));
      DeviceConfig fresh = LoadConfig(path);
      auto res = registerWithBackoff(run, fresh, [&](Duration d) {
        clock.advance(d);
        if (clock.now() - start >= kHorizon) stop();
      });
      ASSERT_FALSE(res.ok()) << "no class here registers";
      if (run.done()) break;
      clock.advance(kRestartSec);
      if (clock.now() - start >= kHorizon) stop();
    }

    std::lock_guard lk(mu);
    ASSERT_FALSE(sentAt.empty());
    size_t worstMinute = 0;
    // A sliding window from each request. Sends at 0 s, 5 s, 40 s and 70 s give 3 for the window
    // starting at 0 s, since 70 s falls outside it.
    for (size_t i = 0; i < sentAt.size(); ++i) {
      size_t n = 0;
      for (size_t j = i; j < sentAt.size() && sentAt[j] - sentAt[i] < 1min; ++j) ++n;
      worstMinute = std::max(worstMinute, n);
    }
    // Requests at or after minute 20 of the 30 min horizon.
    const auto inLastTen = std::count_if(sentAt.begin(), sentAt.end(), [&](Duration t) { return t >= kHorizon - 10min; });
    EXPECT_LE(worstMinute, 3u) << sentAt.size() << " requests over " << starts << " starts";
    EXPECT_LE(inLastTen, 2) << sentAt.size() << " requests over " << starts << " starts";
    EXPECT_LE(sentAt.size(), 15u) << "before, one every 5 s: 360";

    // A refused identity is neither stored nor sent nor logged.
    EXPECT_EQ(LoadConfig(path).Token, "");
    // The CR/LF token must not produce a header of its own in any later request.
    for (const auto& r : cp.requests()) {
      for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("Injected"), std::string::npos) << k;
    }
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("INJECTED"), std::string::npos) << line;
      EXPECT_EQ(line.find("Injected"), std::string::npos) << line;
    }
    clock.advance(1h);  // the next case starts with every wait over
  }
}

// A stop during the retry wait ends the registration: the first look after the wait sees it.
// (Before, the refusal of the backing-off endpoint was taken for throttling and retried at once,
// for ever, since the interrupted wait returned at once.)
TEST_F(Registration, AStopDuringTheRetryWaitEndsIt) {
  // Every reply is a 503 asking for 16 s. The callback cancels during the first wait without
  // advancing the clock, so only a check of the context right after the wait can end the loop.
  // After 100 sleeps an hour is added so a spinning loop still ends; the checks require one sleep,
  // one request and one log line.
  cp.handle(kRegisterPath, [](const emu::RecordedRequest&) { return emu::Reply::code(503).retryAfter("16"); });
  auto [run, stop] = withCancel(Context::background(clock));
  ScopedCancel stopAtEnd(stop);
  int sleeps = 0;
  auto res = registerWithBackoff(run, cfg, [&, stop = stop](Duration) {
    if (++sleeps == 1) stop();                  // the signal arrives during the first wait
    if (sleeps > 100) clock.advance(1h);        // a spinning loop would never get out otherwise
  });
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(isCanceled(res.error())) << res.error().message();
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(cp.count(kRegisterPath), 1u);
  EXPECT_EQ(log.count("registration: "), 1u);
}

// reRegister updates the identity in memory and in agent.json and writes device-public.json. Its
// log names the device but never the token. The request carries device_id and org_name and neither
// auth header.
TEST_F(Registration, ReRegisterStoresAndSavesTheNewIdentity) {
  cfg.setIdentity("dev-1", "tok-old");
  cp.script(kRegisterPath, {emu::Reply::registered("dev-1", "tok-new")});
  EXPECT_EQ(reRegister(ctx, cfg), kReRegistered);

  EXPECT_EQ(cfg.identity(), (std::pair<std::string, std::string>{"dev-1", "tok-new"}));
  EXPECT_EQ(LoadConfig(dir / "agent.json").Token, "tok-new");
  EXPECT_TRUE(std::filesystem::exists(dir / "device-public.json"));
  EXPECT_TRUE(log.contains("telemetry: 3 consecutive auth failures; registering again as dev-1"));
  EXPECT_TRUE(log.contains("telemetry: re-registered as dev-1 (token changed=true)"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok-"), std::string::npos) << line;

  auto req = cp.waitFor(1, kRegisterPath);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->json().value("device_id", ""), "dev-1");
  EXPECT_EQ(req->json().value("org_name", ""), "Club");
  EXPECT_FALSE(req->hasHeader("X-Device-ID"));
  EXPECT_FALSE(req->hasHeader("X-Device-Token"));
}

// A 500 keeps the old token and logs the next attempt an hour away. There is no exit and no
// deletion.
TEST_F(Registration, FailedReRegisterKeepsTheIdentity) {
  cfg.setIdentity("dev-1", "tok-old");
  cp.script(kRegisterPath, {emu::Reply::text(500, "oops")});
  EXPECT_EQ(reRegister(ctx, cfg), kReRegisterFailed);
  EXPECT_EQ(cfg.identity().second, "tok-old");
  EXPECT_TRUE(log.contains("telemetry: re-registration failed: "));
  EXPECT_TRUE(log.contains("-> 500: oops (next try in 1h0m0s)"));
  EXPECT_TRUE(exits().empty());
  EXPECT_FALSE(stationDeletedFlag);
}

TEST_F(Registration, GoneOnReRegisterDeletesTheStationAndSilencesEveryGuardedRequest) {
  // Save reports an error value, which is empty on success; the saved file gives the deleted-state
  // files their directory.
  ASSERT_FALSE(cfg.Save());
  cfg.setIdentity("dev-1", "tok-old");
  cp.script(kRegisterPath, {emu::Reply::code(410)});
  // A 410 puts the station in the deleted state: flag set, exit code 1, state file written,
  // identity cleared, status file mode "deleted".
  EXPECT_EQ(reRegister(ctx, cfg), kStationWasDeleted);

  EXPECT_TRUE(stationDeletedFlag);
  EXPECT_EQ(exits(), std::vector<int>{1});
  EXPECT_TRUE(std::filesystem::exists(dir / kDeletedStateFile));
  EXPECT_EQ(cfg.identity(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(parseJson(emu::readText(dir / "feed-status.json")).valueOr(Json()).value("mode", ""), "deleted");

  // Register, Telemetry and postJSONAuth all return the same refusal, and the emulator's request
  // count stays unchanged, so none of them sends.
  const size_t sent = cp.count();
  const std::string refusal = "station deleted at the owner's request; nothing is sent";
  auto reg = Register(ctx, cp.url(), registrationFor(cfg));
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), refusal);
  auto tel = Telemetry(ctx, cp.url(), Secret("tok-old"), telemetryReq{});
  ASSERT_FALSE(tel.ok());
  EXPECT_EQ(tel.error().message(), refusal);
  EXPECT_EQ(postJSONAuth(ctx, cp.url() + kStationPath, "dev-1", Secret("tok-old"), OrderedJson::object()).message(),
            refusal);
  EXPECT_EQ(cp.count(), sent);
}

}  // namespace
}  // namespace orvane
