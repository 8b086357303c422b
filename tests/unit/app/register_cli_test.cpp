// The real agent binary against the local control plane over HTTPS, trusting its certificate only
// through the system CA bundle (tests/emu/with-trust): registration alone, the deleted station, its
// uninstall clean-up, and the wait for server-confirmed feeding.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/build_settings.h"
#include "config/config.h"
#include "control/device.h"
#include "emu/control_plane.h"
#include "emu/emu_dirs.h"
#include "emu/trusted_run.h"
#include "util/format.h"
#include "util/json.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::ControlPlane;
using emu::fileMode;
using emu::readText;
using emu::Reply;
using emu::TempDir;
using emu::TrustedRun;
using emu::writeText;

// A missing file, bad JSON or a non-object gives an empty object, so the `value` lookups below
// read defaults instead of throwing.
Json readJson(const fs::path& p) {
  auto j = parseJson(readText(p));
  return j && j->is_object() ? *j : Json::object();
}

bool hasLine(const emu::AgentRun& r, std::string_view needle) { return r.err.find(needle) != std::string::npos; }

class AgentRegistration : public ::testing::Test {
 protected:
  // A fatal assert here stops SetUp, and gtest then skips the test body.
  void SetUp() override {
    ASSERT_TRUE(TrustedRun::available()) << "these tests run the agent in a private mount namespace: run them as root";
  }

  // Every run gets the server URL and config path appended after the test's own arguments, and
  // goes through the trusted runner so the agent finds the test CA in the system bundle.
  emu::AgentRun run(std::vector<std::string> args) {
    args.insert(args.end(), {"--server", cp.url(), "--config", config.string()});
    return trust.runAgent(args);
  }
  fs::path file(const char* name) const { return dir / name; }

  ControlPlane cp;
  // Built from the control plane's CA, so `cp` must be declared first; members are initialised in
  // declaration order.
  TrustedRun trust{cp.caPem()};
  TempDir dir{"orvane-register"};
  fs::path config = dir / "agent.json";
};

TEST_F(AgentRegistration, RegisterOnlySavesTheIdentityAndPrintsIt) {
  const std::string domain = build::kNetworkDomain;
  struct Case {
    const char* name;
    std::string feedAddr;  // offered by the server
    std::string wantFeed;  // in agent.json afterwards
    bool ignored;
  };
  // The first offer lies inside the build's network domain and is kept; the second lies outside
  // it, so the default feed address is saved and an ignore notice is logged.
  const Case cases[] = {
      {"feed address in the network", "feed2." + domain + ":30004", "feed2." + domain + ":30004", false},
      {"feed address elsewhere", "feed.attacker.test:30004", defaultFeedAddr(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no saved config and an empty request log, so the first case's identity
    // cannot carry into the second.
    fs::remove(config);
    cp.clearRequests();
    // The server answers with its own device ID, which replaces the ID the agent generated and
    // sent.
    cp.script(kRegisterPath, {Reply::registered("dev-server-1", "tok-secret-9f2", c.feedAddr)});

    auto r = run({"--register-only", "--org", "Pellwick \"Flying\" Club"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(cp.count(kRegisterPath), 1u);
    // The request carried the durable ID made before registering.
    const std::string sentID = cp.requests(kRegisterPath)[0].json().value("device_id", "");
    EXPECT_TRUE(sentID.starts_with("dev-")) << sentID;

    Json saved = readJson(config);
    EXPECT_EQ(saved.value("device_id", ""), "dev-server-1");
    EXPECT_EQ(saved.value("token", ""), "tok-secret-9f2");
    EXPECT_EQ(saved.value("feed", ""), c.wantFeed);
    EXPECT_EQ(saved.value("org_name", ""), "Pellwick \"Flying\" Club");
    // The file holds the token, so it must be readable by its owner only.
    EXPECT_EQ(fileMode(config), 0600u);

    EXPECT_TRUE(hasLine(r, "registered as device dev-server-1")) << r.err;
    EXPECT_TRUE(hasLine(r, fmt::format("device_id=dev-server-1 feed={} vdl2={} org={}", c.wantFeed,
                                       defaultVDL2FeedAddr(), quote("Pellwick \"Flying\" Club"))))
        << r.err;
    // Comparing the bool checks both ways: the notice appears for the outside address and is
    // absent for the inside one.
    EXPECT_EQ(hasLine(r, fmt::format("ignoring non-{} feed address {} from registration", domain, quote(c.feedAddr))),
              c.ignored)
        << r.err;
    EXPECT_EQ(r.err.find("tok-secret-9f2"), std::string::npos) << "the token reached the log";

    // A separate file beside the config records the ID and that the station is registered.
    Json pub = readJson(file("device-public.json"));
    EXPECT_EQ(pub.value("device_id", ""), "dev-server-1");
    EXPECT_EQ(pub.value("registered", false), true);
  }
}

TEST_F(AgentRegistration, FailedRegistrationIsFatalOnlyWithoutAStoredToken) {
  cp.script(kRegisterPath, {Reply::text(500, "database on fire")});
  {
    SCOPED_TRACE("new device");
    // With no stored identity the 500 ends the run with exit code 1 and saves no token.
    auto r = run({"--register-only"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(hasLine(r, "registration failed: ")) << r.err;
    EXPECT_EQ(readJson(config).value("token", ""), "");
  }
  {
    SCOPED_TRACE("stored identity");
    // With a stored ID and token the same failure is only logged; the run succeeds and keeps the
    // stored values.
    writeText(config, R"({"device_id":"dev-kept","token":"tok-kept"})");
    auto r = run({"--register-only"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(hasLine(r, "registration refresh failed (using durable identity): ")) << r.err;
    EXPECT_TRUE(hasLine(r, "device_id=dev-kept ")) << r.err;
    EXPECT_EQ(readJson(config).value("token", ""), "tok-kept");
  }
}

TEST_F(AgentRegistration, ControlPlaneOutsideTheSystemTrustIsRefused) {
  // The same run without the test CA in the system bundle: the handshake fails, nothing is sent.
  auto r = emu::runAgent({"--register-only", "--server", cp.url(), "--config", config.string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(hasLine(r, "registration failed: ")) << r.err;
  // With no path, count() covers every request, so zero means the handshake failed before any HTTP
  // request was made.
  EXPECT_EQ(cp.count(), 0u);
}

// A station deleted by its owner: 410 at registration, then silence until the uninstaller forgets it.
TEST_F(AgentRegistration, DeletedStationLifecycle) {
  writeText(config, R"({"device_id":"dev-gone","token":"tok-gone"})");
  // A 410 reply marks the station as deleted by its owner.
  cp.script(kRegisterPath, {Reply::code(410)});

  auto r = run({"--register-only"});
  // Exit code 3 is the deleted outcome, distinct from 1 for a failed registration.
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_TRUE(hasLine(r, "registration: device dev-gone was deleted at the owner's request (410); not feeding"))
      << r.err;
  Json rec = readJson(file("station-deleted.json"));
  EXPECT_EQ(rec.value("device_id", ""), "dev-gone");
  EXPECT_TRUE(parseRFC3339(rec.value("deleted_at", "")).has_value());
  Json pub = readJson(file("device-public.json"));
  EXPECT_EQ(pub.value("deleted", false), true);
  EXPECT_EQ(pub.value("device_id", ""), "dev-gone");
  EXPECT_EQ(pub.value("registered", true), false);
  Json saved = readJson(config);
  // The "?" fallbacks make these checks pass only if the keys are present and empty, not removed.
  EXPECT_EQ(saved.value("device_id", "?"), "");
  EXPECT_EQ(saved.value("token", "?"), "");

  // Again: refused before anything is sent.
  cp.clearRequests();
  r = run({"--register-only"});
  // The deletion record is checked before anything is sent, so this run refuses with nothing
  // reaching the server.
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_TRUE(hasLine(r, "this station was deleted at the owner's request; not registering (start fresh from the app)"))
      << r.err;
  EXPECT_EQ(cp.count(), 0u);
  // The file must still equal the first record written as dump(2) plus a newline, so the refusal
  // did not rewrite the deletion.
  EXPECT_EQ(readText(file("station-deleted.json")), rec.dump(2) + "\n");  // the first deletion stays

  // The uninstaller forgets the deletion; the next run registers as a new station.
  r = run({"--forget-deleted-station"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(hasLine(r, "forget deleted station: cleared; the next install registers as a new station")) << r.err;
  EXPECT_FALSE(fs::exists(file("station-deleted.json")));
  EXPECT_FALSE(fs::exists(file("device-public.json")));
  // Forgetting is local: neither the first nor the repeated run contacts the server.
  EXPECT_EQ(cp.count(), 0u);

  r = run({"--forget-deleted-station"});  // nothing left to forget
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(hasLine(r, "forget deleted station")) << r.err;

  cp.script(kRegisterPath, {Reply::registered("dev-new", "tok-new")});
  r = run({"--register-only"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string sentID = cp.requests(kRegisterPath).at(0).json().value("device_id", "");
  // A freshly generated ID is sent, not the deleted one.
  EXPECT_TRUE(sentID.starts_with("dev-") && sentID != "dev-gone") << sentID;
  EXPECT_EQ(readJson(config).value("device_id", ""), "dev-new");
}

// The deleted mode of a normal start: quiet, visible to the app, until a start-fresh request newer
// than the deletion restarts the agent as a new station.
TEST_F(AgentRegistration, DeletedModeWaitsForAFreshStartFromTheApp) {
  const std::string consent = (dir / "feeding-consent.json").string();
  writeText(file("station-deleted.json"), R"({"deleted_at":"2026-12-01T00:00:00Z","device_id":"dev-gone"})");
  writeText(file("start-fresh.json"), R"({"requestedAtUtc":"2026-11-30T00:00:00Z"})");  // older: ignored

  // Started in the background, the agent should find the deletion record, announce it and keep
  // running instead of registering.
  auto agent = trust.startAgent({"--consent-file", consent, "--server", cp.url(), "--config", config.string()});
  ASSERT_TRUE(agent->waitForOutput("this station was deleted at the owner's request (2026-12-01T00:00:00Z)"))
      << agent->output();
  Json status = Json::object();
  // Polls for up to 200 × 25 ms = 5 s of real time until the status file reports the deleted mode.
  for (int i = 0; i < 200 && status.value("mode", "") != "deleted"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    status = readJson(file("feed-status.json"));
  }
  EXPECT_EQ(status.value("mode", ""), "deleted");
  EXPECT_EQ(status.value("deleted_at", ""), "2026-12-01T00:00:00Z");
  EXPECT_EQ(status.value("connected", true), false);
  // A terminate signal still ends the deleted mode with 0 and leaves the deletion record in place.
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->waitExit(), 0) << agent->output();
  EXPECT_TRUE(fs::exists(file("station-deleted.json")));

  // Now the request is newer than the deletion, so the next run acts on it.
  writeText(file("start-fresh.json"), R"({"requestedAtUtc":"2026-12-02T00:00:00Z"})");
  // This run clears both files and exits with 1 without contacting the server.
  auto r = run({"--consent-file", consent});
  EXPECT_EQ(r.exitCode, 1) << r.err;  // a restart
  EXPECT_TRUE(hasLine(r, "start fresh: deleted state cleared; restarting to register as a new station")) << r.err;
  EXPECT_FALSE(fs::exists(file("station-deleted.json")));
  EXPECT_FALSE(fs::exists(file("start-fresh.json")));
  EXPECT_EQ(cp.count(), 0u);

  r = run({"--register-only"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string sentID = cp.requests(kRegisterPath).at(0).json().value("device_id", "");
  EXPECT_TRUE(sentID.starts_with("dev-") && sentID != "dev-gone") << sentID;
}

// Status path for the identity dev-w that the tests below write into the config.
constexpr const char* kStatus = "/api/v2/feeder/device/dev-w/status";

TEST_F(AgentRegistration, WaitReadyExitCodeFollowsTheServerState) {
  writeText(config, R"({"device_id":"dev-w","token":"tok-w"})");
  struct Case {
    const char* name;
    Reply reply;
    int want;
    const char* line;
  };
  // The wait is long enough for a few queries even on a loaded machine; a confirmation ends it early.
  const Case cases[] = {
      {"feeding", Reply::json({{"state", "connected"}, {"feeding", true}, {"bytes_fed", 123456}}), 0,
       "server confirmed feeding (123456 bytes)"},
      {"starting", Reply::json({{"state", "starting"}, {"feeding", false}}), 3, "(state=starting)"},
      {"decoder started", Reply::json({{"state", "decoder_started"}, {"feeding", false}}), 4,
       "(state=decoder_started)"},
      {"connected, no data yet", Reply::json({{"state", "connected"}, {"feeding", false}}), 5, "(state=connected)"},
      {"unknown state", Reply::json({{"state", "warming_up"}, {"feeding", false}}), 2, "(state=warming_up)"},
      {"status fails", Reply::text(503, "busy"), 2, "server did not confirm feeding within 4s (state=)"},
  };
  // Each server state maps to its own exit code: 0 for confirmed feeding, 3 starting, 4
  // decoder_started, 5 connected without data, and 2 for an unknown state or a failed query.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cp.clearRequests();
    cp.script(kStatus, {c.reply});
    auto r = run({"--wait-ready", "4s"});
    EXPECT_EQ(r.exitCode, c.want) << r.err;
    EXPECT_TRUE(hasLine(r, c.line)) << r.err;
    ASSERT_GE(cp.count(kStatus), 1u);
    // The token travels in the X-Device-Token header and must not appear in the log.
    EXPECT_EQ(cp.requests(kStatus)[0].header("X-Device-Token"), "tok-w");
    EXPECT_EQ(r.err.find("tok-w"), std::string::npos);
    EXPECT_EQ(r.err.find("busy"), std::string::npos) << "failed status queries are not logged";
  }
}

TEST_F(AgentRegistration, WaitReadyRereadsTheConfigurationUntilRegistered) {
  // This reply confirms feeding at once, so the first status query ends the run.
  cp.script(kStatus, {Reply::json({{"state", "connected"}, {"feeding", true}, {"bytes_fed", 42}})});
  auto agent = trust.startAgent({"--wait-ready", "20s", "--server", cp.url(), "--config", config.string()});
  // No identity yet: nothing to ask about.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // With no ID or token in the config there is nothing to query, so no request is made.
  EXPECT_EQ(cp.count(), 0u);
  // The service registers meanwhile.
  writeText(config, R"({"device_id":"dev-w","token":"tok-w"})");
  // The agent rereads the config, finds the identity and makes its single status query well inside
  // the 20 s wait.
  EXPECT_EQ(agent->waitExit(std::chrono::seconds(10)), 0) << agent->output();
  EXPECT_NE(agent->output().find("server confirmed feeding (42 bytes)"), std::string::npos) << agent->output();
  EXPECT_EQ(cp.count(kStatus), 1u);
}

}  // namespace
}  // namespace orvane
