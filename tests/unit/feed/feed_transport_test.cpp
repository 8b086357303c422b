/*
 * Tests FeedTransport, which chooses between direct TCP on port 30004 and TLS on 443 by counting
 * failed dials per mode, switching after three. It saves mode, since and last_direct_try to a JSON
 * state file and probes the direct port on a timer while on TLS. The dial loop and the feed-test
 * command are built on top of it. Every test runs on a ManualClock with a captured log, so
 * switches, probes and retry sleeps happen only when the test advances time. Remote switches are
 * cleared before and after each test.
 */
#include "feed/feed_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/build_settings.h"
#include "config/switches.h"
#include "emu/emu_dirs.h"
#include "emu/test_ca.h"
#include "emu/tls_test_server.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

using emu::TestStreamServer;
using Behaviour = TestStreamServer::Behaviour;
using namespace std::chrono_literals;

// Kept as std::string so they compare directly with the mode strings that status(), current() and
// the dial results return.
const std::string kTCP(kModeTCP30004);
const std::string kTLS(kModeTLS443);

// The build's default TLS host: current() on TLS returns it with ":443" until the server or the
// switches supply another address.
std::string fallbackHost() { return build::kTLSFallbackHost; }
// Builds names inside the network domain, e.g. ("feed", 30004) gives "feed.<domain>:30004".
// setTLSAddr only accepts such names, as the address test shows.
std::string domainAddr(std::string_view sub, int port) {
  return fmt::format("{}.{}:{}", sub, build::kNetworkDomain, port);
}

// Feeds the JSON to the switches as if it came from the server and ignores the result. An empty
// object clears every switch.
void setSwitches(const Json& set) { (void)remoteSwitches().fromServer(&set); }

// Binds an ephemeral port and returns its address. The listener is destroyed on return, so later
// dials to it are refused, which the probe loop test's "Connection refused" check relies on.
std::string closedPort() {
  auto l = listenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  return (*l)->addr();  // closed when the listener goes
}

// Sends every dial of the network's names to local servers while keeping the names for TLS
// verification, the way a station's resolver would.
FeedDialer dialerTo(std::map<std::string, std::string> routes) {
  // Starts from the platform dialer so any member not overridden below keeps platform behaviour.
  FeedDialer d = FeedDialer::platform();
  // Captures the map by value. Addresses without a route pass through unchanged.
  auto route = [routes](std::string_view addr) {
    auto it = routes.find(std::string(addr));
    return it == routes.end() ? std::string(addr) : it->second;
  };
  // A separate platform copy is captured so the overriding lambdas call the real dialers rather
  // than the replaced members of d.
  FeedDialer platform = FeedDialer::platform();
  d.tcp = [route, platform](const Context& ctx, std::string_view addr, Duration timeout, TCPOptions o) {
    return platform.tcp(ctx, route(addr), timeout, o);
  };
  // Only the dial address is rerouted; name is passed through untouched, so certificate checks
  // still run against the network's host name.
  d.tls = [route, platform](const Context& ctx, std::string_view addr, std::string_view name, Duration timeout,
                            const TLSOptions& o) { return platform.tls(ctx, route(addr), name, timeout, o); };
  return d;
}

// Each test gets its own temp directory for the state file, a manual clock and a log capture.
class FeedTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { setSwitches(Json::object()); }
  void TearDown() override { setSwitches(Json::object()); }

  std::filesystem::path statePath() const { return dir / kFeedTransportFile; }
  // Falls back to a default Json when the file is missing or unparsable, so tests can read a state
  // that was never written.
  Json stateDoc() const {
    auto j = parseJson(emu::readText(statePath()));
    return j ? *j : Json();
  }
  // Reports n failed dials in mode, one result() call each.
  void fail(FeedTransport& t, const std::string& mode, int n) {
    for (int i = 0; i < n; ++i) t.result(mode, false);
  }

  emu::TempDir dir{"feed-transport"};
  ManualClock clock;
  LogCapture log;
};

// Two failures neither switch nor write the state file. The third one, 90s later, switches, which
// shows the gap between failures does not reset the count.
TEST_F(FeedTransportTest, ThreeDirectFailuresSwitchToTLSRememberedAcrossRestart) {
  FeedTransport t(statePath(), clock);
  auto before = t.current("feed.example:30004");
  EXPECT_EQ(before.mode, kTCP);
  fail(t, kTCP, 2);
  EXPECT_EQ(t.status().mode, kTCP);
  EXPECT_FALSE(before.switched.fired());
  EXPECT_FALSE(std::filesystem::exists(statePath()));

  clock.advance(90s);
  fail(t, kTCP, 1);
  EXPECT_EQ(t.status().mode, kTLS);
  EXPECT_EQ(t.status().since, clock.now());
  EXPECT_TRUE(before.switched.fired());
  // The signal handed out before the switch has fired; a new current() call returns an unfired one
  // plus the fallback address, whatever direct address is asked for.
  auto after = t.current("feed.example:30004");
  EXPECT_FALSE(after.switched.fired()) << "a fresh signal for the next switch";
  EXPECT_EQ(after.addr, fallbackHost() + ":443");
  EXPECT_EQ(log.count("feed transport: tcp30004 -> tls443 (direct port 30004 failed 3 times)"), 1u);

  Json doc = stateDoc();
  EXPECT_EQ(doc.value("mode", ""), kTLS);
  EXPECT_EQ(doc.value("since", ""), formatRFC3339Nano(clock.now()));
  // last_direct_try holds the zero time because no probe has run, which is why probeDue() is true
  // after the restart.
  EXPECT_EQ(doc.value("last_direct_try", ""), "0001-01-01T00:00:00Z");
  EXPECT_NE(emu::readText(statePath()).find("\n  \"mode\""), std::string::npos) << "two-space indentation";

  // A restart: the process-wide transport is replaced by one read from the file.
  clock.advance(1h);
  // Installs a transport loaded from the file as the process-wide one that feedTransport()
  // returns.
  auto restarted = useFeedTransportFile(statePath());
  EXPECT_EQ(feedTransport(), restarted);
  EXPECT_EQ(restarted->status().mode, kTLS);
  EXPECT_EQ(restarted->status().since, *parseRFC3339(doc.value("since", "")));
  EXPECT_TRUE(restarted->probeDue()) << "the probe time was never set";
  EXPECT_EQ(log.count("feed transport: starting on tls443 (remembered; direct port retried every 6h0m0s)"), 1u);
  // Installs one without a state file, so later users of the process-wide transport do not write
  // into this test's temp directory.
  replaceFeedTransport(newFeedTransport({}));
}

TEST_F(FeedTransportTest, LoadTakesOnlyKnownModes) {
  struct Case {
    const char* name;
    std::string file;
    std::string wantMode;
    bool sinceIsNow;
  };
  // An unknown mode or unparsable text falls back to tcp30004 with since set to now. A zero since
  // on a valid tls443 record is also replaced by now.
  const std::vector<Case> cases = {
      {"tls with times", R"({"mode":"tls443","since":"2025-06-01T10:00:00Z","last_direct_try":"2025-06-01T11:00:00Z"})",
       kTLS, false},
      {"zero since becomes now", R"({"mode":"tls443","since":"0001-01-01T00:00:00Z"})", kTLS, true},
      {"unknown mode", R"({"mode":"udp","since":"2025-06-01T10:00:00Z"})", kTCP, true},
      {"not json", "{mode", kTCP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::writeText(statePath(), c.file);
    FeedTransport t(statePath(), clock);
    EXPECT_EQ(t.status().mode, c.wantMode);
    if (c.sinceIsNow) {
      EXPECT_EQ(t.status().since, clock.now());
    } else {
      EXPECT_EQ(formatRFC3339(t.status().since), "2025-06-01T10:00:00Z");
    }
  }
}

// With the switch off, ten direct failures neither change the mode nor log any transport message.
TEST_F(FeedTransportTest, FallbackSwitchedOffKeepsDirect) {
  setSwitches({{"feed_tls_fallback", false}});
  FeedTransport t(statePath(), clock);
  fail(t, kTCP, 10);
  EXPECT_EQ(t.status().mode, kTCP);
  EXPECT_FALSE(log.contains("feed transport:"));
}

// Turning the switch off while on TLS takes effect at the next current() call: that call returns
// the direct address, fires the old signal and records the time as last_direct_try.
TEST_F(FeedTransportTest, FallbackSwitchedOffWhileOnTLSReturnsAtNextDial) {
  FeedTransport t(statePath(), clock);
  fail(t, kTCP, 3);
  auto onTLS = t.current("d:1");
  setSwitches({{"feed_tls_fallback", false}});
  clock.advance(10min);
  auto cur = t.current(domainAddr("feed", 30004));
  EXPECT_EQ(cur.mode, kTCP);
  EXPECT_EQ(cur.addr, domainAddr("feed", 30004));
  EXPECT_TRUE(onTLS.switched.fired());
  EXPECT_TRUE(log.contains("feed transport: tls443 -> tcp30004 (TLS 443 fallback disabled by server switch feed_tls_fallback)"));
  EXPECT_EQ(stateDoc().value("last_direct_try", ""), formatRFC3339Nano(clock.now()));
}

TEST_F(FeedTransportTest, CountingRules) {
  // An empty path gives a transport that keeps its state in memory only.
  FeedTransport t({}, clock);
  fail(t, kTCP, 3);
  ASSERT_EQ(t.status().mode, kTLS);

  // A late report for the mode just left is ignored.
  fail(t, kTCP, 3);
  EXPECT_EQ(t.status().mode, kTLS);

  // Two failures and a success start the count over.
  fail(t, kTLS, 2);
  t.result(kTLS, true);
  fail(t, kTLS, 2);
  EXPECT_EQ(t.status().mode, kTLS);

  // Only the third failure since the success counts as the third in a row, so this one switches
  // back.
  fail(t, kTLS, 1);
  EXPECT_EQ(t.status().mode, kTCP);
  EXPECT_TRUE(log.contains("feed transport: tls443 -> tcp30004 (TLS 443 failed 3 times)"));
}

TEST_F(FeedTransportTest, AddressesFromSwitchesAndServerTLSAddress) {
  FeedTransport t(statePath(), clock);
  const std::string direct = domainAddr("feed", 30004);
  EXPECT_EQ(t.current(direct).addr, direct);

  struct Case {
    std::string addr;
    bool taken;
  };
  // Rejected: empty, a host outside the network domain, a bare IP, and a repeat of the address
  // already held. Only a new in-domain name returns true.
  const std::vector<Case> cases = {
      {"", false},
      {"tls.evil.example:443", false},
      {"127.0.0.1:443", false},
      {domainAddr("tls2", 443), true},
      {domainAddr("tls2", 443), false},  // the same again
  };
  for (const auto& c : cases) EXPECT_EQ(t.setTLSAddr(c.addr), c.taken) << c.addr;

  fail(t, kTCP, 3);
  EXPECT_EQ(t.current(direct).addr, domainAddr("tls2", 443));

  // A fallback_hosts switch overrides the server's TLS address; dropping it brings the server's
  // address back.
  setSwitches({{"feed_hosts", Json::array({domainAddr("feed-a", 30004)})},
               {"fallback_hosts", Json::array({domainAddr("tls-b", 443)})}});
  EXPECT_EQ(t.current(direct).addr, domainAddr("tls-b", 443));
  setSwitches({{"feed_hosts", Json::array({domainAddr("feed-a", 30004)})}});
  EXPECT_EQ(t.current(direct).addr, domainAddr("tls2", 443));

  // The server's TLS address lives in memory only.
  FeedTransport restarted(statePath(), clock);
  EXPECT_EQ(restarted.current(direct).addr, fallbackHost() + ":443");
  // The restart loads tls443 from the file and has only the build default for TLS. Three TLS
  // failures return it to direct, where feed_hosts replaces the direct address passed to
  // current().
  restarted.result(kTLS, false);
  fail(restarted, kTLS, 2);
  EXPECT_EQ(restarted.current(direct).addr, domainAddr("feed-a", 30004));
}

TEST_F(FeedTransportTest, ProbeTimingAndReturnToDirect) {
  FeedTransport t(statePath(), clock);
  EXPECT_FALSE(t.probeDue()) << "no probe while direct";
  fail(t, kTCP, 3);
  EXPECT_TRUE(t.probeDue()) << "the first probe follows a switch at once";
  auto sig = t.current("d:1").switched;

  t.probeResult(false);
  EXPECT_EQ(t.status().mode, kTLS);
  EXPECT_EQ(stateDoc().value("last_direct_try", ""), formatRFC3339Nano(clock.now())) << "the probe time is saved";
  // A failed probe at T makes the next one due at exactly T+6h: false at 6h-1s, true one second
  // later.
  clock.advance(6h - 1s);
  EXPECT_FALSE(t.probeDue());
  clock.advance(1s);
  EXPECT_TRUE(t.probeDue());

  // Set before the successful probe so the next fallback waits 10min counted from the return.
  t.setRetryEvery(10min);
  t.probeResult(true);
  EXPECT_EQ(t.status().mode, kTCP);
  EXPECT_TRUE(sig.fired());
  EXPECT_TRUE(log.contains("feed transport: tls443 -> tcp30004 (direct port 30004 reachable again)"));

  // After falling back again, the probe waits for the interval counted from the return.
  fail(t, kTCP, 3);
  EXPECT_FALSE(t.probeDue());
  clock.advance(10min);
  EXPECT_TRUE(t.probeDue());
}

// The probe loop on the manual clock: a first check at once, then one per period.
TEST_F(FeedTransportTest, ProbeLoopFindsTheDirectPortAgain) {
  FeedTransport t(statePath(), clock);
  fail(t, kTCP, 3);
  // Starts closed; the server's address replaces it under mu below, because the loop thread reads
  // it through directAddr.
  std::string direct = closedPort();
  std::mutex mu;
  auto directAddr = [&] {
    std::lock_guard lk(mu);
    return direct;
  };
  // The loop thread's context runs on the manual clock, so its 60s ticks only come from
  // clock.advance.
  Thread loop("probe", Context::background(clock),
              [&](const Context& ctx) { transportProbeLoopEvery(ctx, t, directAddr, 60s); });

  // Polls in real time for up to about 5s, since the loop thread writes its log on its own
  // schedule.
  auto waitLog = [&](std::string_view needle) {
    for (int i = 0; i < 500 && !log.contains(needle); ++i) std::this_thread::sleep_for(10ms);
    return log.contains(needle);
  };
  ASSERT_TRUE(waitLog("feed transport: direct port still unreachable (dial tcp " + direct));
  EXPECT_TRUE(log.contains("Connection refused); staying on tls443"));
  // Waits for the failed probe to be saved, because that time is the base for the 2min interval
  // set below.
  for (int i = 0; i < 500 && stateDoc().value("last_direct_try", "") == "0001-01-01T00:00:00Z"; ++i) {
    std::this_thread::sleep_for(10ms);  // the probe's outcome is recorded just after the log line
  }

  TestStreamServer server({Behaviour::kEcho, std::nullopt});
  {
    std::lock_guard lk(mu);
    direct = server.addr();
  }
  // With a 2min interval from the failed probe, the tick at +60s does not probe and the tick at
  // +120s does. awaitPending(1) ensures the loop is asleep on the clock before each advance, so no
  // tick is lost.
  t.setRetryEvery(2min);
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(60s);  // a tick, but the probe is not due yet
  ASSERT_TRUE(clock.awaitPending(1));
  EXPECT_EQ(t.status().mode, kTLS);
  clock.advance(60s);
  ASSERT_TRUE(waitLog("feed transport: tls443 -> tcp30004 (direct port 30004 reachable again)"));
  loop.stop();
  EXPECT_EQ(t.status().mode, kTCP);
  // A single "unreachable" line shows the +60s tick did not probe.
  EXPECT_EQ(log.count("feed transport: direct port still unreachable"), 1u);
}

// Two CAs: the transport trusts only ca, so certificates issued by otherCA fail verification.
class FeedTransportTLSTest : public FeedTransportTest {
 protected:
  emu::TestCA ca = emu::TestCA::create();
  emu::TestCA otherCA = emu::TestCA::create("Other CA");

  // A transport with no state file that trusts ca, routes the fallback host to the given local
  // server and is already on TLS.
  std::shared_ptr<FeedTransport> tlsTransport(const std::string& serverAddr) {
    auto t = newFeedTransport({}, clock);
    t->setRootCAs(ca.caCertPem());
    t->setDialer(dialerTo({{fallbackHost() + ":443", serverAddr}}));
    fail(*t, kTCP, 3);
    return t;
  }
};

TEST_F(FeedTransportTLSTest, BadCertificatesCountAsFailedDials) {
  struct Case {
    const char* name;
    bool trusted;
    std::string certHost;
  };
  const std::vector<Case> cases = {
      {"untrusted issuer", false, fallbackHost()},
      {"another host's certificate", true, "other." + std::string(build::kNetworkDomain)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each server's certificate fails verification, either through the issuer or through the host
    // name. Three such failures take the transport back to TCP, like any other failed dial.
    TestStreamServer server({Behaviour::kEcho, (c.trusted ? ca : otherCA).issue({c.certHost})});
    auto t = tlsTransport(server.addr());
    for (int i = 0; i < 3; ++i) {
      FeedDial d = dialFeed(Context::background(clock), *t, "d:1", 5s);
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.mode, kTLS);
      EXPECT_NE(d.err.message().find("failed to verify certificate"), std::string::npos) << d.err.message();
      t->result(d.mode, false);
    }
    EXPECT_EQ(t->status().mode, kTCP);
  }
}

TEST_F(FeedTransportTLSTest, DialLoopFallsBackToTLSAfterThreeFailedDirectDials) {
  TestStreamServer server({Behaviour::kEcho, ca.issue({fallbackHost()})});
  auto t = newFeedTransport(statePath(), clock);
  t->setRootCAs(ca.caCertPem());
  t->setDialer(dialerTo({{fallbackHost() + ":443", server.addr()}}));
  const std::string direct = closedPort();

  FeedDial got;
  std::atomic<bool> finished{false};
  std::thread dialer([&] {
    // The loop logs under the "orvane" prefix, and the 5s argument shows up as "(retry 5s)" after
    // each failed direct dial.
    got = dialFeedLoopWith(Context::background(clock), *t, "orvane", direct, 10s, 5s);
    finished = true;
  });
  // A connect to a closed port also waits on the clock for a moment, so each retry's sleep is
  // recognised by its log line first.
  for (size_t i = 1; i <= 3; ++i) {
    // Waits up to about 5s of real time for the i-th retry line before checking that the sleep is
    // pending.
    for (int j = 0; j < 1000 && log.count("(retry 5s)") < i; ++j) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(log.count("(retry 5s)"), i);
    ASSERT_TRUE(clock.awaitPending(1));
    clock.advance(5s);
  }
  dialer.join();
  ASSERT_TRUE(finished.load());
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.mode, kTLS);
  EXPECT_EQ(got.addr, fallbackHost() + ":443");
  EXPECT_EQ(got.conn->transport(), "tls");
  // Exactly three direct failures were logged: the third switched to TLS, and the next attempt
  // connected to the fallback.
  EXPECT_EQ(log.count("orvane: dial " + direct + " (tcp30004) failed: dial tcp " + direct), 3u);
  EXPECT_TRUE(log.contains("(retry 5s)"));
  EXPECT_TRUE(log.contains("orvane: connected " + fallbackHost() + ":443 (tls443)"));
  EXPECT_EQ(stateDoc().value("mode", ""), kTLS);
  // A fresh transport built from the same file starts on TLS, proving the switch was saved.
  EXPECT_EQ(FeedTransport(statePath(), clock).status().mode, kTLS);
}

TEST_F(FeedTransportTLSTest, DialLoopEndsWithTheStopContext) {
  auto t = newFeedTransport({}, clock);
  auto [ctx, cancel] = withCancel(Context::background(clock));
  FeedDial got;
  // The loop keeps failing on a closed port, so it can only end through the context.
  std::thread dialer([&, c = ctx] { got = dialFeedLoopWith(c, *t, "orvane", closedPort(), 10s, 5s); });
  ASSERT_TRUE(clock.awaitPending(1));
  // Cancelling while the loop sleeps makes it return a cancellation error with no connection.
  cancel();
  dialer.join();
  EXPECT_TRUE(isCanceled(got.err));
  EXPECT_EQ(got.conn, nullptr);
}

// feed-test with the direct port unreachable and the fallback reachable, on the manual clock.
TEST_F(FeedTransportTLSTest, FeedTestReportsTheFallback) {
  TestStreamServer server({Behaviour::kEcho, ca.issue({fallbackHost()})});
  auto t = tlsTransport(server.addr());
  // Start over on the direct port: the test walks the whole way.
  t->probeResult(true);
  ASSERT_EQ(t->status().mode, kTCP);
  log.clear();

  std::atomic<bool> finished{false};
  int code = -1;
  std::thread run([&] {
    code = runFeedTest(Context::background(clock), *t, closedPort(), 20s);
    finished = true;
  });
  // Moves the manual clock along in small steps until the test ends.
  for (int i = 0; i < 2000 && !finished.load(); ++i) {
    clock.advance(50ms);
    std::this_thread::sleep_for(2ms);
  }
  run.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(log.contains("feed transport: tcp30004 -> tls443 (direct port 30004 failed 3 times)"));
  EXPECT_TRUE(log.contains("feed-test: link up over tls443"));
  EXPECT_TRUE(log.contains("feed-test: done, transport=tls443 since "));
  EXPECT_TRUE(log.contains(", connected=true"));
  // No bytes reach the server: the feed-test only establishes the link, as the direct-port CLI
  // test also checks.
  EXPECT_EQ(server.bytesReceived(), 0u);
}

}  // namespace
}  // namespace orvane
