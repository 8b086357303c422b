/*
 * Tests the auto-updater end to end against a local control plane served over TLS on loopback,
 * with a manual clock driving every wait. The Updater fixture trusts the control plane's CA, puts
 * the control backoff on the manual clock, and writes the publisher's public key and a small shell
 * script that acts as the root-side install unit; TearDown undoes the global changes. Tests
 * publish a manifest, package and signature with publish(), build an autoUpdater from options(),
 * and call start() then tick(), which returns the delay before the next check. Install outcomes
 * reach the updater through the install log the script appends to, so runAdvancing moves the clock
 * while the updater polls that log.
 */
#include "update/autoupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "config/switches.h"
#include "control/control_backoff.h"
#include "control/http_client.h"
#include "emu/control_plane.h"
#include "emu/emu_dirs.h"
#include "emu/wait.h"
#include "platform/process.h"
#include "emu/signing_key.h"
#include "util/log.h"
#include "util/signal.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using namespace emu;

// A fresh, empty scratch folder under the test temp folder.
std::filesystem::path scratch(const std::string& name) {
  // Named after the test and emptied first, so files from an earlier run never leak in.
  auto dir = std::filesystem::path(::testing::TempDir()) / ("orvane-update-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

constexpr const char* kManifestPath = "/update/feeder/linux.json";

// Polls for up to 2 s of real time (200 × 10 ms), since the line is logged on another thread.
bool eventuallyLogged(const LogCapture& logs, std::string_view line) {
  for (int i = 0; i < 200 && !logs.contains(line); ++i) std::this_thread::sleep_for(10ms);
  return logs.contains(line);
}

// The updater against a local control plane: the control-plane host is the local server's address,
// time is a manual clock, and the station's package manager is a stand-in that records the command
// it is given and reads the held package through the path it names, as dpkg would.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // The control plane's certificate authority joins the trusted roots so TLS to the local server
    // succeeds.
    setExtraRootCAs(cp.caPem());
    // The replacement backoff runs on the manual clock and passes each delay through unchanged, so
    // Retry-After waits are exact; the old one is kept for TearDown.
    previousBackoff = replaceControlBackoff(newControlBackoff(clock, [](Duration d) { return d; }));
    host = fmt::format("127.0.0.1:{}", cp.port());
    dir = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    pub = dir / "publisher.pem";
    publisher.writePublic(pub);
    standIn = dir / "install-unit";
    // The script copies the package ($1) to installed.deb and exits 0 at once; only if dpkg-output
    // exists does a detached job append, 50 ms later, "install request <id>" and that output to
    // the log ($2). runInstall therefore returns before any outcome is logged.
    writeFile(standIn, R"(#!/bin/bash
# Stand-in for the install unit (package log id): "installs" the staged package in the background,
# the way the unit would, detached from the caller, and logs under the request's mark.
here=$(dirname "$0")
cp "$1" "$here/installed.deb"
# What dpkg writes, when the test gives it an outcome; nothing when dpkg never gets to finish.
if [[ -f $here/dpkg-output ]]; then
  (setsid sh -c 'sleep 0.05; { echo "install request $3"; cat "$1"; } >> "$2"' sh "$here/dpkg-output" "$2" "$3" \
    </dev/null >/dev/null 2>&1 &)
fi
exit 0
)");
    ::chmod(standIn.c_str(), 0755);
  }
  // Restores the global backoff and trust roots, and clears the server switches so a pause set by
  // one test cannot hold the next.
  void TearDown() override {
    replaceControlBackoff(previousBackoff);
    setExtraRootCAs("");
    (void)remoteSwitches().fromServer(&emptySet);
  }

  std::string pkgPath(const std::string& v) { return "/download/" + installerFileName(v); }

  // Publishes version v with the given content; the manifest names `sha` (the right one by default).
  void publish(const std::string& v, const std::string& content, std::optional<std::string> sha = std::nullopt) {
    cp.script(kManifestPath, {manifest(v, sha.value_or(sha256Hex(content)))});
    cp.script(pkgPath(v), {emu::Reply::text(200, content, "application/octet-stream")});
    // The signature is made over the content with the key whose public half sits in pub, so the
    // updater's check passes unless a test changes the bytes.
    cp.script(pkgPath(v) + ".sig", {emu::Reply::text(200, publisher.sign(content), "application/octet-stream")});
  }
  emu::Reply manifest(const std::string& v, const std::string& sha) {
    // The URL points back at the same host, so the download's origin check accepts it.
    return emu::Reply::json({{"version", v}, {"url", "https://" + host + pkgPath(v)}, {"sha256", sha}});
  }

  AutoUpdaterOptions options() {
    AutoUpdaterOptions o;
    o.dir = dir / "update";
    o.optionsPath = dir / "feeder-options.json";
    o.deviceID = [] { return std::string("dev-1"); };
    o.host = host;
    o.publicKey = pub;
    // runInstall changes `installed` from the updater's thread, so both sides take mu.
    o.installedVersion = [this](const Context&) -> Result<std::string> {
      std::lock_guard lk(mu);
      return installed;
    };
    o.installLog = dir / "install.log";
    // The request file is written first, then the script runs with the package, the log and the
    // request id.
    o.runInstall = [this](const Context& c, const installRequest& req) -> Error {
      if (Error err = writeInstallRequest(req)) return err;
      (void)c;  // the manual clock moves in big steps; the stand-in runs in real time
      CapturedRun run = runCaptured(Context::background(), {standIn.string(), req.package.string(),
                                                            (dir / "install.log").string(), req.id}, 30s);
      if (run.err) return run.err;
      // The package manager took the staged bytes: from now on dpkg reports the new version.
      if (std::filesystem::exists(dir / "installed.deb")) {
        std::lock_guard lk(mu);
        installed = installedAfter;
      }
      return {};
    };
    // Started an hour ago, with no disruption and no random delay, so none of the policy waits
    // applies unless a test sets one.
    o.started = clock.now() - 1h;
    o.lastDisruption = [] { return kZeroTime; };
    o.random = [](Duration) { return Duration::zero(); };
    return o;
  }

  // Runs fn on a thread of its own; once the install has started, moves the manual clock whenever
  // the updater sleeps in its wait for dpkg (before that the only timers are the download's limits).
  template <class F>
  void runAdvancing(F fn) {
    // done is atomic because the polling loop here reads it while fn's thread sets it.
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    while (!done) {
      // awaitPending gives up to 50 ms of real time for a timer to appear; each step then lets the
      // script write before 10 s of clock time pass.
      if (std::filesystem::exists(dir / "installed.deb") && clock.awaitPending(1, 50ms)) {
        // dpkg's stand-in writes in real time; give it a moment per poll.
        std::this_thread::sleep_for(20ms);
        clock.advance(10s);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    t.join();
  }

  Json emptySet = Json::object();
  emu::ControlPlane cp;
  ManualClock clock;
  Context ctx = Context::background(clock);
  std::shared_ptr<ControlBackoffSet> previousBackoff;
  SigningKey publisher;
  std::string host;
  std::filesystem::path dir, pub, standIn;
  std::mutex mu;
  // The version reported before any install, and the one reported once the script has copied the
  // package.
  std::string installed = "1.3.9";
  std::string installedAfter = "1.4.0";
};

TEST_F(Updater, ManifestAnswers) {
  // A compact manifest (indent -1), valid and with a well-formed hash, that the cases below pad to
  // exact sizes.
  std::string valid = dumpJson(Json{{"version", "1.4.0"},
                                    {"url", "https://" + host + pkgPath("1.4.0")},
                                    {"sha256", std::string(64, 'c')}},
                               -1);
  auto padded = [&](size_t size) {
    std::string body = valid;
    // Spaces go in before the closing brace, keeping the JSON valid and the body exactly `size`
    // bytes.
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
  };
  struct Case {
    const char* name;
    emu::Reply reply;
    std::string error;  // empty: an offer
  } cases[] = {
      {"exactly the limit", emu::Reply::text(200, padded(16384), "application/json"), ""},
      {"one byte over", emu::Reply::text(200, padded(16385), "application/json"), "manifest too large"},
      {"none published", emu::Reply::code(404), "no update published"},
      {"server error", emu::Reply::text(500, "broken"), "manifest -> 500: broken"},
      {"redirect elsewhere", emu::Reply::code(302).header("Location", "https://evil.example/m.json"),
       "manifest -> 302: "},
  };
  // 16384 bytes is accepted and 16385 refused, so the manifest limit is 16 KiB inclusive; a 302 is
  // not followed and reports its code with an empty body.
  for (const auto& c : cases) {
    cp.script(kManifestPath, {c.reply});
    auto r = doFetchUpdateManifest(ctx, "dev-1", "1.3.9", host);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_TRUE(r->has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // The last request shows what a manifest check sends: the device id as the d query parameter,
  // the agent's User-Agent and no-cache.
  auto req = cp.requests(kManifestPath).back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, std::string(kManifestPath) + "?d=dev-1");
  EXPECT_EQ(req.header("User-Agent"), "orvane-feed-agent/0.5.17-feeder");
  EXPECT_EQ(req.header("Cache-Control"), "no-cache");
}

TEST_F(Updater, ManifestBackoffSparesNotPublishedButHoldsThrottling) {
  // The first fetch gets 404, the second 503 with a Retry-After of 120 seconds.
  cp.script(kManifestPath, {emu::Reply::code(404), emu::Reply::code(503).retryAfter("120")});
  // A 404 means nothing is published and sets no backoff, so the next fetch goes out.
  EXPECT_TRUE(isNoUpdatePublished(fetchUpdateManifest(ctx, "", "1.3.9", host).error()));
  EXPECT_EQ(fetchUpdateManifest(ctx, "", "1.3.9", host).error().message(), "manifest -> 503: ");
  // The 503 set a 120 s backoff: this fetch is refused locally, as the count of 2 shows.
  auto refused = fetchUpdateManifest(ctx, "", "1.3.9", host);
  EXPECT_TRUE(asBackoff(refused.error())) << refused.error().message();
  EXPECT_EQ(cp.count(kManifestPath), 2u) << "the refused fetch never reached the server";
  // 121 s is past the 120 s hold, so the next fetch reaches the server.
  clock.advance(121s);
  (void)fetchUpdateManifest(ctx, "", "1.3.9", host);
  EXPECT_EQ(cp.count(kManifestPath), 3u);
}

TEST_F(Updater, PolicyHoldsBackChecks) {
  publish("1.4.0", "package");
  struct Case {
    const char* name;
    std::function<void(AutoUpdaterOptions&)> setup;
    Duration next;
    std::string log;
  } cases[] = {
      {"just started", [&](AutoUpdaterOptions& o) { o.started = clock.now() - 5min; }, 5min,
       "auto-update: waiting (agent started recently)"},
      {"recovering", [&](AutoUpdaterOptions& o) { o.lastDisruption = [&] { return clock.now() - 1min; }; }, 5min,
       "auto-update: waiting (recovery in progress)"},
      {"owner said no", [&](AutoUpdaterOptions&) { writeFile(dir / "feeder-options.json", R"({"autoUpdate":false})"); },
       12h, ""},
      {"third counted failure", [&](AutoUpdaterOptions& o) {
         updateState s;
         s.Failures["1.4.0"] = 3;
         ASSERT_FALSE(saveUpdateState(o.dir / "state.json", s));
       }, 2h, "auto-update: 1.4.0 failed 3 times; waiting for a newer release"},
      {"attempted an hour ago", [&](AutoUpdaterOptions& o) {
         updateState s;
         s.LastAttempt["1.4.0"] = clock.now() - 1h;
         ASSERT_FALSE(saveUpdateState(o.dir / "state.json", s));
       }, 2h, "auto-update: 1.4.0 attempted 1h0m0s ago; retrying later"},
  };
  // Each case sets one reason to hold back; tick returns the wait before the next check: started 5
  // min ago or a disruption 1 min ago give 5 min, the owner's refusal 12 h, three counted failures
  // or an attempt 1 h ago 2 h.
  for (const auto& c : cases) {
    // A fresh update folder and no owner options per case; secureUpdateDir recreates the folder
    // the state cases save into.
    std::filesystem::remove_all(dir / "update");
    std::filesystem::remove(dir / "feeder-options.json");
    ASSERT_FALSE(secureUpdateDir(dir / "update"));
    AutoUpdaterOptions o = options();
    c.setup(o);
    autoUpdater u(clock, o);
    u.start(ctx);
    // Capturing from here on checks only the lines tick logs.
    LogCapture logs;
    EXPECT_EQ(u.tick(ctx), c.next) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name;
    }
    EXPECT_EQ(cp.count(pkgPath("1.4.0")), 0u) << c.name << ": nothing was downloaded";
  }
}

TEST_F(Updater, ServerPauseIsLoggedAndLiftingItWakesTheLoop) {
  autoUpdater u(clock, options());
  LogCapture logs;
  Json paused{{"autoupdate_paused", true}};
  (void)remoteSwitches().fromServer(&paused);
  // noteRemote returns false while the server holds updates and true once the hold is lifted
  // below, which is what wakes the loop.
  EXPECT_FALSE(u.noteRemote());
  EXPECT_TRUE(logs.contains(
      "auto-update: paused by server (autoupdate_paused); no manifest checks or installs until the server lifts it"));
  EXPECT_EQ(u.telemetry(ctx)["held_by_server"], "paused by server (autoupdate_paused)");
  // While paused, tick waits 12 h and sends no manifest request.
  EXPECT_EQ(u.tick(ctx), 12h);
  EXPECT_EQ(cp.count(kManifestPath), 0u);
  (void)remoteSwitches().fromServer(&emptySet);
  EXPECT_TRUE(u.noteRemote());
  EXPECT_TRUE(logs.contains("auto-update: server hold lifted (paused by server (autoupdate_paused))"));
}

TEST_F(Updater, InstallsAndTheRestartedAgentReportsInstalled) {
  const std::string content = "the 1.4.0 package";
  publish("1.4.0", content);
  {
    autoUpdater u(clock, options());
    u.start(ctx);
    // The install restarts the agent before dpkg reports a status: the stop ends the wait.
    auto [c, cancel] = withCancel(ctx);
    std::thread stopper([&, cancel = cancel] {
      while (!std::filesystem::exists(dir / "installed.deb")) std::this_thread::sleep_for(5ms);
      clock.awaitPending(1, 5s);
      cancel();
    });
    // The canceled tick still returns the usual 12 h.
    EXPECT_EQ(u.tick(c), 12h);
    stopper.join();
    auto s = u.state();
    // The pending record keeps the target and previous versions and the agent build that started
    // the install.
    ASSERT_TRUE(s.Pending);
    EXPECT_EQ(s.Pending->Version, "1.4.0");
    EXPECT_EQ(s.Pending->FromVersion, "1.3.9");
    EXPECT_EQ(s.Pending->FromAgent, "0.5.17-feeder");
    EXPECT_TRUE(s.LastAttempt.count("1.4.0"));
  }
  EXPECT_EQ(readFile(dir / "installed.deb"), content);
  // The request the root side reads: the staged file's name, the checked hash, the version, and
  // the ID under which the unit logs; the pending record keeps the ID.
  const Json request = Json::parse(readFile(dir / "update" / kInstallRequestFile));
  EXPECT_EQ(request.value("package", ""), installerFileName("1.4.0"));
  EXPECT_EQ(request.value("sha256", ""), sha256Hex(content));
  EXPECT_EQ(request.value("version", ""), "1.4.0");
  // The request id is 16 characters; the pending record keeps the same id so the next agent can
  // find its part of the log.
  EXPECT_EQ(request.value("request", "").size(), 16u) << request.dump();
  EXPECT_EQ(loadUpdateState(dir / "update" / "state.json").Pending->Request, request.value("request", ""));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "update" / "state.json").c_str(), &st), 0);
  // state.json is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next agent finds the new version installed.
  autoUpdater next(clock, options());
  next.start(ctx);
  OrderedJson t = next.telemetry(ctx);
  EXPECT_EQ(t["installed"], "1.4.0");
  EXPECT_FALSE(t.contains("pending"));
  EXPECT_EQ(t["last_result"]["status"], "installed");
  EXPECT_EQ(t["last_result"]["version"], "1.4.0");
  EXPECT_EQ(t["last_result"]["from_version"], "1.3.9");
  EXPECT_EQ(t["last_result"]["detail"], "agent 0.5.17-feeder -> 0.5.17-feeder");
  EXPECT_FALSE(std::filesystem::exists(dir / "update" / installerFileName("1.4.0"))) << "the package is removed";
}

TEST_F(Updater, DpkgFailureIsCountedAndALockedDpkgIsNot) {
  struct Case {
    const char* output;
    int code;
    bool transient;
  } cases[] = {
      {"Setting up orvane-feed-agent ...\ndpkg exit status: 1\n", 1, false},
      {"dpkg: error: dpkg frontend lock is locked by another process\ndpkg exit status: 2\n", 2, true},
  };
  // Exit status 1 is a real failure and counted; status 2 with the frontend lock message is
  // transient and not counted. Either way the next check is in 2 h and no install is pending.
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "update");
    std::filesystem::remove(dir / "installed.deb");
    publish("1.4.0", "package");
    writeFile(dir / "dpkg-output", c.output);
    installedAfter = "1.3.9";  // dpkg failed: the old version stays
    autoUpdater u(clock, options());
    u.start(ctx);
    Duration next{};
    // tick runs on its own thread while runAdvancing moves the clock through the updater's polls
    // of the install log.
    runAdvancing([&] { next = u.tick(ctx); });
    EXPECT_EQ(next, 2h);
    auto s = u.state();
    EXPECT_FALSE(s.Pending);
    ASSERT_TRUE(s.LastResult);
    EXPECT_EQ(s.LastResult->Status, "failed");
    EXPECT_EQ(s.LastResult->Code, c.code);
    EXPECT_EQ(s.LastResult->Detail, fmt::format("dpkg exit status {}", c.code));
    EXPECT_EQ(s.LastResult->Transient, c.transient);
    EXPECT_EQ(s.Failures.count("1.4.0"), c.transient ? 0u : 1u);
    // The telemetry's last_error carries the dpkg status code.
    EXPECT_EQ(u.telemetry(ctx)["last_error"], fmt::format("dpkg status {}", c.code));
  }
}

// The root side refuses the staged package (changed after the agent's check): the refusal is read
// from its part of the install unit's log, recorded and counted; an earlier request's "dpkg exit
// status: 0" in the same log is not taken for this one.
TEST_F(Updater, RootSideRefusalIsRecordedAndAnEarlierRequestsStatusIgnored) {
  publish("1.4.0", "package");
  // A log from an earlier request that ended with status 0; the updater must read only the lines
  // after its own "install request <id>" mark, which the script writes.
  writeFile(dir / "install.log", "install request 00000000000000aa\ndpkg exit status: 0\n");
  // The root side's refusal line; its detail is recorded without the "update refused: " prefix.
  writeFile(dir / "dpkg-output", "update refused: sha256 mismatch (got 12ab, requested 34cd)\n");
  installedAfter = "1.3.9";  // nothing was installed
  autoUpdater u(clock, options());
  u.start(ctx);
  runAdvancing([&] { (void)u.tick(ctx); });
  auto s = u.state();
  EXPECT_FALSE(s.Pending);
  ASSERT_TRUE(s.LastResult);
  EXPECT_EQ(s.LastResult->Status, "refused");
  EXPECT_EQ(s.LastResult->Detail, "sha256 mismatch (got 12ab, requested 34cd)");
  // A refusal counts as one failure of 1.4.0.
  EXPECT_EQ(s.Failures["1.4.0"], 1);
  EXPECT_EQ(u.telemetry(ctx)["last_error"], "refused by the installer: sha256 mismatch (got 12ab, requested 34cd)");
  EXPECT_FALSE(std::filesystem::exists(dir / "update" / installerFileName("1.4.0"))) << "the staged package is removed";
}

TEST_F(Updater, HashMismatchRetriesOnceWithTheNewHashOrCounts) {
  const std::string content = "the real package";
  struct Case {
    const char* name;
    std::vector<emu::Reply> manifests;  // the check's, then the refetch's
    bool installs;
    bool transient;
  } cases[] = {
      {"manifest corrected", {manifest("1.4.0", std::string(64, 'e')), manifest("1.4.0", sha256Hex(content))}, true,
       false},
      {"manifest still names the bad hash",
       {manifest("1.4.0", std::string(64, 'e')), manifest("1.4.0", std::string(64, 'E'))}, false, false},
      {"manifest gone on refetch", {manifest("1.4.0", std::string(64, 'e')), emu::Reply::code(404)}, false, true},
  };
  // The first manifest names a hash the content does not match, so the updater fetches the
  // manifest once more: a corrected hash installs; another wrong one (E's instead of e's) is
  // refused and counted; a 404 on refetch is refused as transient and not counted.
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "update");
    std::filesystem::remove(dir / "installed.deb");
    publish("1.4.0", content);
    // Replaces the single manifest that publish scripted with the check's and the refetch's
    // replies, served in order.
    cp.script(kManifestPath, c.manifests);
    {
      std::lock_guard lk(mu);
      // An earlier case may have moved installed to 1.4.0.
      installed = "1.3.9";
    }
    // dpkg reports success, so only the hash decides whether anything installs.
    writeFile(dir / "dpkg-output", "dpkg exit status: 0\n");
    autoUpdater u(clock, options());
    u.start(ctx);
    runAdvancing([&] { (void)u.tick(ctx); });
    auto s = u.state();
    EXPECT_EQ(std::filesystem::exists(dir / "installed.deb"), c.installs) << c.name;
    if (!c.installs) {
      ASSERT_TRUE(s.LastResult) << c.name;
      EXPECT_EQ(s.LastResult->Status, "refused") << c.name;
      EXPECT_EQ(s.LastResult->Transient, c.transient) << c.name;
      EXPECT_EQ(s.Failures.count("1.4.0"), c.transient ? 0u : 1u) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir / "update" / installerFileName("1.4.0"))) << c.name;
    }
  }
}

TEST_F(Updater, DownloadRefusesOversizeAndOtherOrigins) {
  updateOffer offer{"1.4.0", "https://" + host + pkgPath("1.4.0"), std::string(64, 'a')};
  auto path = dir / "pkg.deb";
  updateOffer elsewhere = offer;
  elsewhere.URL = "https://evil.example" + pkgPath("1.4.0");
  // A URL on another host than the control plane is refused.
  EXPECT_EQ(downloadInstaller(ctx, elsewhere, path, host).message(), "unexpected download origin");
  cp.script(pkgPath("1.4.0"), {emu::Reply::code(404)});
  EXPECT_EQ(downloadInstaller(ctx, offer, path, host).message(), "download: HTTP 404");
  cp.script(pkgPath("1.4.0"), {emu::Reply::text(200, "pkg", "application/octet-stream")});
  // The package is fine but its signature is one byte over kMaxSignatureBytes.
  cp.script(pkgPath("1.4.0") + ".sig", {emu::Reply::text(200, std::string(kMaxSignatureBytes + 1, 's'))});
  EXPECT_EQ(downloadInstaller(ctx, offer, path, host).message(), "signature: update is too large");
  // The failed downloads leave no package file.
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is left behind";
}

// The package goes to its file as it arrives: with half of it sent, half of it is on disk (a
// package of 200 MiB held in memory whole would not fit a small station).
TEST_F(Updater, DownloadStreamsThePackageToItsFile) {
  // 2 MiB: a first MiB of 'p' and a second of 'q'.
  const std::string content = std::string(1 << 20, 'p') + std::string(1 << 20, 'q');
  updateOffer offer{"1.4.0", "https://" + host + pkgPath("1.4.0"), sha256Hex(content)};
  const auto path = dir / "pkg.deb";
  Signal rest;
  // The server sends the first MiB and holds the rest until `rest` fires.
  cp.script(pkgPath("1.4.0"), {emu::Reply::text(200, content, "application/octet-stream").pauseAfter(1 << 20, rest)});
  cp.script(pkgPath("1.4.0") + ".sig", {emu::Reply::text(200, "sig", "application/octet-stream")});
  Error err;
  std::thread download([&] { err = downloadInstaller(Context::background(), offer, path, host); });
  std::error_code ec;
  // The file reaching exactly 1 MiB while the server waits shows bytes are written as they arrive;
  // the error_code form avoids throwing before the file exists.
  const bool halfOnDisk = emu::eventually([&] { return std::filesystem::file_size(path, ec) == (1u << 20); }, 20s);
  rest.fire();
  download.join();
  EXPECT_TRUE(halfOnDisk) << "the first half was not written before the rest came";
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(path), content);
  // The package and its signature file end up side by side, the package readable by its owner
  // only.
  EXPECT_EQ(emu::fileMode(path), 0600u);
  EXPECT_EQ(readFile(path.string() + ".sig"), "sig");

  // A download ended partway (here by the caller's deadline) leaves nothing behind.
  cp.script(pkgPath("1.4.0"), {emu::Reply::text(200, content, "application/octet-stream").pauseAfter(1 << 19, Signal())});
  auto [cut, cancel] = withTimeout(Context::background(), 2s);
  // Calls cancel when the scope ends, releasing the deadline.
  ScopedCancel done(cancel);
  // A set Error converts to true.
  EXPECT_TRUE(downloadInstaller(cut, offer, path, host));
  EXPECT_FALSE(std::filesystem::exists(path)) << "the partial package is removed";
}

TEST_F(Updater, LoopChecksTwentyMinutesAfterStartOrSoonerWhenWoken) {
  cp.script(kManifestPath, {emu::Reply::code(404)});
  struct Case {
    const char* name;
    bool wake;
    Duration firstCheck;
  } cases[] = {{"scheduled", false, 20min}, {"woken by a lifted hold", true, 5min}};
  // The loop's first check comes 20 min after it starts, or 5 min after wake().
  for (const auto& c : cases) {
    cp.clearRequests();
    autoUpdater u(clock, options());
    LogCapture logs;
    auto [loopCtx, cancel] = withCancel(ctx);
    Thread loop("auto-update-test", loopCtx, [&u](const Context& lc) { u.run(lc); });
    // Waits until the loop sleeps on the clock, so wake() and the advances below act on that
    // sleep.
    ASSERT_TRUE(clock.awaitPending(1));
    if (c.wake) {
      u.wake();
      // The log line shows the loop has rescheduled before time moves.
      ASSERT_TRUE(eventuallyLogged(logs, "auto-update: next check in 5m0s"));
    }
    // One second short of the first check nothing is sent; the last second brings the request.
    clock.advance(c.firstCheck - 1s);
    EXPECT_EQ(cp.count(kManifestPath), 0u) << c.name;
    clock.advance(1s);
    // waitFor blocks in real time, since the request goes out on the loop's thread.
    EXPECT_TRUE(cp.waitFor(1, kManifestPath).has_value()) << c.name;
    cancel();
    loop.join();
  }
}

}  // namespace
}  // namespace orvane
