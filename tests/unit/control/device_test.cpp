/*
 * Tests the device client for the control plane against a local emulated server that the client
 * trusts through an extra root CA. It covers the registration and telemetry bodies and their key
 * order, and which identity headers go with which arguments. It also covers the per-endpoint
 * back-off driven by Retry-After, errors for bad replies, refusal while the station is marked
 * deleted, the status query, keeping the token out of logs, and the URL and host-name helpers. The
 * fixture swaps in a process-wide back-off set that runs on a manual clock with an identity jitter
 * function, so hold times are exact, and restores the old set afterwards. `cp.waitFor(n, path)`
 * returns the n-th request recorded for a path.
 */
#include "control/device.h"

#include <gtest/gtest.h>

#include <thread>

#include "control/deleted.h"
#include "emu/control_plane.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {
namespace {

// A distinctive token, so a log search for it or its prefix finds any leak.
constexpr const char* kToken = "tok-SECRET-5f1e";

// Walks the ordered JSON so the test sees keys in the order they were serialised.
std::vector<std::string> keysOf(const OrderedJson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A local control plane trusted by the client, and the process-wide back-off on a manual clock.
class DeviceTest : public ::testing::Test {
 protected:
  // The jitter function returns the delay unchanged, so a Retry-After of 45 s holds for exactly 45
  // s of clock time.
  void SetUp() override {
    setExtraRootCAs(cp.caPem());
    previous = replaceControlBackoff(newControlBackoff(clock, [](Duration d) { return d; }));
    stationDeletedFlag = false;
  }
  // Restores in reverse order of SetUp, so later tests see the previous back-off set and no extra
  // root CA.
  void TearDown() override {
    stationDeletedFlag = false;
    replaceControlBackoff(previous);
    setExtraRootCAs("");
  }

  // Contexts run on the manual clock, so back-off timing follows `clock.advance` and not wall
  // time.
  Context ctx() { return Context::background(clock); }
  std::string telemetryURL() { return cp.url() + kTelemetryPath; }
  // An empty device ID means only the token header is sent.
  Error postTelemetry() { return postJSONAuth(ctx(), telemetryURL(), "", Secret(kToken), OrderedJson::object()); }

  ManualClock clock;
  emu::ControlPlane cp;
  std::shared_ptr<ControlBackoffSet> previous;
};

// The body keeps a fixed field order that is not alphabetical, and registration carries none of
// the three identity headers.
TEST_F(DeviceTest, RegistrationBodyKeysOrderAndHeaders) {
  registerReq req{"msi", "dev-9", "Acme", "a@b.example", "linux/amd64", "0.5.17-feeder", "host-1"};
  auto r = Register(ctx(), cp.url(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DeviceID, "dev-0001");
  EXPECT_EQ(r->Token.reveal(), "tok-0001");

  auto got = cp.waitFor(1, kRegisterPath);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->body,
            R"({"install_source":"msi","device_id":"dev-9","org_name":"Acme","user_email":"a@b.example",)"
            R"("platform":"linux/amd64","version":"0.5.17-feeder","hostname":"host-1"})");
  EXPECT_EQ(got->header("Content-Type"), "application/json");
  EXPECT_EQ(got->header("User-Agent"), "orvane-feed-agent/0.5.17-feeder");
  for (const char* identity : {"X-Device-Token", "X-Device-ID", "Authorization"}) {
    EXPECT_FALSE(got->hasHeader(identity)) << identity;
  }
}

// Empty fields are left out, but platform and version are always written, even when empty.
TEST_F(DeviceTest, RegistrationLeavesOutEmptyFieldsButNotPlatformAndVersion) {
  ASSERT_TRUE(Register(ctx(), cp.url(), registerReq{}));
  auto got = cp.waitFor(1, kRegisterPath);
  ASSERT_TRUE(got);
  EXPECT_EQ(keysOf(got->json()), (std::vector<std::string>{"platform", "version"}));
}

// A reply missing either field, or with an empty or non-string token, fails with the same message.
TEST_F(DeviceTest, RegistrationReplyWithoutIdentityIsAnError) {
  const std::pair<const char*, Json> cases[] = {
      {"no token", Json{{"device_id", "d"}}},
      {"no device id", Json{{"token", "t"}}},
      {"empty token", Json{{"device_id", "d"}, {"token", ""}}},
      {"token of the wrong type", Json{{"device_id", "d"}, {"token", 5}}},
      {"empty object", Json::object()},
  };
  for (const auto& [name, body] : cases) {
    cp.script(kRegisterPath, {emu::Reply::json(body)});
    auto r = Register(ctx(), cp.url(), registerReq{});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "register: server returned no device_id/token") << name;
  }
}

TEST_F(DeviceTest, IdentityHeadersFollowTheArguments) {
  struct Case {
    const char* name;
    std::string deviceID;
    std::string token;
    std::vector<std::pair<std::string, std::string>> want;  // value "" = absent
  };
  // Authorization appears only when both ID and token are given; a token alone sets only
  // X-Device-Token.
  const Case cases[] = {
      {"neither", "", "", {{"X-Device-Token", ""}, {"X-Device-ID", ""}, {"Authorization", ""}}},
      {"token only", "", "t1", {{"X-Device-Token", "t1"}, {"X-Device-ID", ""}, {"Authorization", ""}}},
      {"both", "d1", "t1", {{"X-Device-Token", "t1"}, {"X-Device-ID", "d1"}, {"Authorization", "Bearer t1"}}},
  };
  // Counts the requests to the station path across cases, so `waitFor` picks the one just sent.
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_FALSE(postJSONAuth(ctx(), cp.url() + kStationPath, c.deviceID, Secret(c.token), OrderedJson::object()));
    auto got = cp.waitFor(++n, kStationPath);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->header("User-Agent"), kUserAgent) << c.name;
    for (const auto& [h, v] : c.want) {
      EXPECT_EQ(got->hasHeader(h), !v.empty()) << c.name << " " << h;
      EXPECT_EQ(got->header(h), v) << c.name << " " << h;
    }
  }
}

// The non-object command entry is dropped, leaving two commands, and a command without args
// decodes to null args.
TEST_F(DeviceTest, TelemetrySendsTheTokenOnlyAndDecodesTheReply) {
  cp.script(kTelemetryPath, {emu::Reply::json({
                                {"enabled", false},
                                {"config", {{"gain", "40"}}},
                                {"commands", Json::array({Json{{"id", 7}, {"cmd", "enable"}, {"args", {{"x", 1}}}},
                                                          Json{{"id", 8}, {"cmd", "restart"}}, Json("junk")})},
                                {"latest_release", "0.6.0"},
                            })});
  telemetryReq req;
  req.DeviceID = "dev-9";
  req.Version = "0.5.17-feeder";
  req.UptimeS = 12;
  req.BytesFed = 3400;
  req.MsgRate = 2.5;
  req.Connected = true;
  req.Acked = {5, 6};
  req.Stats = OrderedJson{{"transport", "tcp30004"}};
  auto r = Telemetry(ctx(), cp.url(), Secret(kToken), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Enabled, std::optional<bool>(false));
  EXPECT_EQ(r->Config, (Json{{"gain", "40"}}));
  ASSERT_EQ(r->Commands.size(), 2u);
  EXPECT_EQ(r->Commands[0].ID, 7);
  EXPECT_EQ(r->Commands[0].Cmd, "enable");
  EXPECT_EQ(r->Commands[0].Args, (Json{{"x", 1}}));
  EXPECT_EQ(r->Commands[1].ID, 8);
  EXPECT_TRUE(r->Commands[1].Args.is_null());
  EXPECT_EQ(r->LatestRelease, "0.6.0");

  auto got = cp.waitFor(1, kTelemetryPath);
  ASSERT_TRUE(got);
  // Telemetry sends only the token header; the device ID travels in the body instead.
  EXPECT_EQ(got->header("X-Device-Token"), kToken);
  EXPECT_FALSE(got->hasHeader("X-Device-ID"));
  EXPECT_FALSE(got->hasHeader("Authorization"));
  EXPECT_EQ(got->body,
            R"({"device_id":"dev-9","version":"0.5.17-feeder","uptime_s":12,"bytes_fed":3400,"msg_rate":2.5,)"
            R"("connected":true,"acked":[5,6],"stats":{"transport":"tcp30004"}})");
}

// An empty stats object and an empty ack list are left out of the body. Reply fields of the wrong
// type are ignored: enabled becomes unset, config null and commands empty.
TEST_F(DeviceTest, TelemetryBodyLeavesOutEmptyOptionalKeys) {
  telemetryReq req;
  req.Stats = OrderedJson::object();
  EXPECT_EQ(keysOf(req.toJson()),
            (std::vector<std::string>{"device_id", "version", "uptime_s", "bytes_fed", "msg_rate", "connected"}));
  auto reply = telemetryResp::fromJson(Json{{"enabled", "yes"}, {"config", 3}, {"commands", "none"}});
  EXPECT_FALSE(reply.Enabled.has_value());
  EXPECT_TRUE(reply.Config.is_null());
  EXPECT_TRUE(reply.Commands.empty());
}

// Retry-After is read as seconds or as any of three HTTP date forms, measured against the clock's
// now. A fresh back-off set per case keeps the buckets from one case out of the next.
TEST_F(DeviceTest, RetryAfterHoldsTheEndpointBackOnTheTestClock) {
  struct Case {
    const char* name;
    std::function<std::string(SysTime now)> retryAfter;
    Duration want;
  };
  const Case cases[] = {
      {"seconds", [](SysTime) { return std::string("45"); }, 45s},
      {"IMF-fixdate", [](SysTime now) { return emu::imfFixdate(now + 120s); }, 120s},
      {"RFC 850", [](SysTime now) { return emu::rfc850Date(now + 120s); }, 120s},
      {"asctime", [](SysTime now) { return emu::asctimeDate(now + 120s); }, 120s},
  };
  for (const auto& c : cases) {
    replaceControlBackoff(newControlBackoff(clock, [](Duration d) { return d; }));
    cp.clearRequests();
    cp.script(kTelemetryPath,
              {emu::Reply::text(503, "busy").retryAfter(c.retryAfter(clock.now())), emu::Reply::json({})});

    Error first = postTelemetry();
    const auto* status = asHttpStatus(first);
    ASSERT_NE(status, nullptr) << c.name << ": " << first.message();
    EXPECT_EQ(status->Status, 503);
    EXPECT_EQ(status->RetryAfter, c.want) << c.name;
    EXPECT_EQ(first.message(), fmt::format("{} -> 503: busy", telemetryURL()));

    // Example: for "45", advancing 44 s leaves 1 s, so the request is refused locally and never
    // sent.
    clock.advance(c.want - 1s);
    Error held = postTelemetry();
    ASSERT_NE(asBackoff(held), nullptr) << c.name << ": " << held.message();
    EXPECT_EQ(held.message(), "control plane backoff (1s left)");
    EXPECT_EQ(cp.count(kTelemetryPath), 1u) << c.name << ": a refused request was sent";
    EXPECT_EQ(controlBackoff()->get("telemetry").level(), 1) << "a refusal is not a failure";
    EXPECT_EQ(controlBackoff()->get("station").remaining(), 0s) << "other endpoints are not held";

    // After the full hold the request goes out, and its success drops the bucket back to level 0.
    clock.advance(1s);
    EXPECT_FALSE(postTelemetry()) << c.name;
    EXPECT_EQ(cp.count(kTelemetryPath), 2u);
    EXPECT_EQ(controlBackoff()->get("telemetry").level(), 0);
  }
}

// An oversized body, invalid JSON, a non-object and an empty body all fail without a status error
// and without arming the telemetry back-off; registration fails on the same replies.
TEST_F(DeviceTest, OversizedAndMalformedRepliesAreCleanErrors) {
  struct Case {
    const char* name;
    emu::Reply reply;
  };
  const Case cases[] = {
      {"5 MiB", emu::Reply::huge(5 * 1024 * 1024)},
      {"invalid JSON", emu::Reply::text(200, "{\"enabled\": tru", "application/json")},
      {"not an object", emu::Reply::json(Json::array({1, 2}))},
      {"empty body", emu::Reply::code(200)},
  };
  for (const auto& c : cases) {
    cp.script(kTelemetryPath, {c.reply});
    auto r = Telemetry(ctx(), cp.url(), Secret(kToken), telemetryReq{});
    EXPECT_FALSE(r) << c.name;
    EXPECT_FALSE(asHttpStatus(r.error())) << c.name;
    EXPECT_EQ(controlBackoff()->get("telemetry").remaining(), 0s) << c.name << ": a bad body is not throttling";
    cp.script(kRegisterPath, {c.reply});
    auto reg = Register(ctx(), cp.url(), registerReq{});
    EXPECT_FALSE(reg) << c.name;
  }
  // The same connection machinery keeps working afterwards.
  cp.script(kTelemetryPath, {emu::Reply::json({{"enabled", true}})});
  auto r = Telemetry(ctx(), cp.url(), Secret(kToken), telemetryReq{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Enabled, std::optional<bool>(true));
}

// The 503 arms the bucket at level 1. A later 200 whose body is not JSON, even with a decoder that
// accepts anything, does not reset it.
TEST_F(DeviceTest, ABadBodyLeavesAnArmedBucketArmed) {
  cp.script(kTelemetryPath, {emu::Reply::code(503), emu::Reply::text(200, "nonsense")});
  ASSERT_TRUE(postTelemetry());
  clock.advance(30s);
  Error err = postJSONAuth(ctx(), telemetryURL(), "", Secret(kToken), OrderedJson::object(),
                           [](const Json&) { return Error{}; });
  ASSERT_TRUE(err);
  EXPECT_EQ(controlBackoff()->get("telemetry").level(), 1);
}

// While the flag is set, registration, telemetry and authenticated posts fail with one fixed
// message before any request is made. The refusal is recognisable and is not reported as
// throttling.
TEST_F(DeviceTest, DeletedStationRefusesEveryGuardedRequestWithoutSending) {
  stationDeletedFlag = true;
  const std::string want = "station deleted at the owner's request; nothing is sent";
  auto reg = Register(ctx(), cp.url(), registerReq{});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(), want);
  auto tel = Telemetry(ctx(), cp.url(), Secret(kToken), telemetryReq{});
  ASSERT_FALSE(tel);
  EXPECT_EQ(tel.error().message(), want);
  Error station = postJSONAuth(ctx(), cp.url() + kStationPath, "d", Secret(kToken), OrderedJson::object());
  EXPECT_EQ(station.message(), want);
  EXPECT_TRUE(isStationDeletedRefusal(station));
  EXPECT_EQ(cp.count(), 0u);
  EXPECT_FALSE(throttleSignal(station).throttled);

  // The status query is not guarded by the flag and is still sent.
  auto st = DeviceStatus(ctx(), cp.url(), Secret(kToken), "dev-9");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(cp.count(), 1u);
}

// A 410 on telemetry is a plain status error with its body. It neither sets the deleted flag nor
// raises the back-off level.
TEST_F(DeviceTest, GoneOnAnOrdinaryRequestIsAnOrdinaryStatusError) {
  cp.script(kTelemetryPath, {emu::Reply::text(410, "gone")});
  auto r = Telemetry(ctx(), cp.url(), Secret(kToken), telemetryReq{});
  ASSERT_FALSE(r);
  const auto* status = asHttpStatus(r.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Status, 410);
  EXPECT_EQ(status->Body, "gone");
  EXPECT_FALSE(stationDeletedFlag.load());
  EXPECT_FALSE(isStationDeletedRefusal(r.error()));
  EXPECT_EQ(controlBackoff()->get("telemetry").level(), 0);
}

// Three scripted replies are answered in turn: a decodable status, a 404 and a non-JSON 200.
TEST_F(DeviceTest, DeviceStatusHeadersDecodingAndErrors) {
  const std::string path = "/api/v2/feeder/device/dev-9/status";
  cp.script(path, {emu::Reply::json({{"state", "decoder_started"}, {"feeding", true}, {"bytes_fed", 123456789012}}),
                   emu::Reply::text(404, " no such device\n"), emu::Reply::text(200, "<html>")});
  auto st = DeviceStatus(ctx(), cp.url(), Secret(kToken), "dev-9");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->State, "decoder_started");
  EXPECT_TRUE(st->Feeding);
  EXPECT_EQ(st->BytesFed, 123456789012);
  auto got = cp.waitFor(1, path);
  ASSERT_TRUE(got);
  // The status query is a POST with an empty body and no Content-Type. It sends the token both as
  // X-Device-Token and as a Bearer header, but no device ID header.
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->body, "");
  EXPECT_FALSE(got->hasHeader("Content-Type"));
  EXPECT_FALSE(got->hasHeader("X-Device-ID"));
  EXPECT_EQ(got->header("X-Device-Token"), kToken);
  EXPECT_EQ(got->header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(got->header("User-Agent"), kUserAgent);

  auto missing = DeviceStatus(ctx(), cp.url(), Secret(kToken), "dev-9");
  ASSERT_FALSE(missing);
  // The 404 body is trimmed of spaces and the newline before it goes into the message.
  EXPECT_EQ(missing.error().message(), "status -> 404: no such device");
  EXPECT_FALSE(DeviceStatus(ctx(), cp.url(), Secret(kToken), "dev-9")) << "a body that is not JSON";
}

// The ID is percent-encoded as one segment: "/" becomes %2F, "?" %3F and "=" %3D, while dots stay
// as they are.
TEST_F(DeviceTest, DeviceStatusKeepsTheDeviceIDInsideItsPathSegment) {
  // The ID is stored text from the server; it must not walk the query to another resource.
  const std::string path = "/api/v2/feeder/device/..%2Fadmin%3Fx%3D1/status";
  cp.script(path, {emu::Reply::json({{"state", "starting"}})});
  auto st = DeviceStatus(ctx(), cp.url(), Secret(kToken), "../admin?x=1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->State, "starting");
  EXPECT_TRUE(cp.waitFor(1, path));
}

// A 503 with a 600 s Retry-After does not hold the status query; the second call is sent at once.
TEST_F(DeviceTest, DeviceStatusBypassesTheBackoff) {
  const std::string path = "/api/v2/feeder/device/dev-9/status";
  cp.script(path, {emu::Reply::code(503).retryAfter("600"), emu::Reply::json({{"state", "connected"}})});
  EXPECT_FALSE(DeviceStatus(ctx(), cp.url(), Secret(kToken), "dev-9"));
  auto st = DeviceStatus(ctx(), cp.url(), Secret(kToken), "dev-9");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(cp.count(path), 2u);
}

// Each telemetry attempt advances an hour, so the back-off from the previous error has expired and
// the next request is sent. Errors from 401, 503, a bad body, a 403 status, a refused connection
// and a `Secret` formatted directly are all logged. None may show the token or its prefix.
TEST_F(DeviceTest, TheTokenNeverReachesALogLine) {
  LogCapture logs;
  cp.script(kTelemetryPath, {emu::Reply::code(401), emu::Reply::code(503), emu::Reply::text(200, "{bad")});
  const std::string statusPath = "/api/v2/feeder/device/dev-9/status";
  cp.script(statusPath, {emu::Reply::code(403)});
  for (int i = 0; i < 3; ++i) {
    auto r = Telemetry(ctx(), cp.url(), Secret(kToken), telemetryReq{});
    logf("telemetry: {}", r.error());
    clock.advance(1h);
  }
  auto st = DeviceStatus(ctx(), cp.url(), Secret(kToken), "dev-9");
  logf("wait-ready: {}", st.error());
  auto down = DeviceStatus(ctx(), "https://127.0.0.1:1", Secret(kToken), "dev-9");
  logf("wait-ready: {}", down.error());
  Error refused = postJSONAuth(ctx(), "https://127.0.0.1:1/x", "dev-9", Secret(kToken), OrderedJson::object());
  logf("station report: {}", refused);
  logf("registration: token {}", Secret(kToken));
  EXPECT_GE(logs.lines().size(), 7u);
  EXPECT_EQ(logs.count(kToken), 0u);
  EXPECT_EQ(logs.count("tok-SECRET"), 0u);
}

// 4 threads × 5 posts = 20 requests; each must be sent, and none refused by the shared bucket.
TEST_F(DeviceTest, ConcurrentRequestsToOneEndpointAllGoThrough) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (postTelemetry()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cp.count(kTelemetryPath), 20u);
}

// URLs whose path ends in a known endpoint map to its bucket name, whatever the base path, port or
// query. Other paths map to the path itself, and a URL with no path maps to itself.
TEST(EndpointForURL, NamedBucketsAndPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://orvane.example/api/v2/feeder/device/telemetry", "telemetry"},
      {"https://orvane.example/base/api/v2/feeder/device/telemetry?x=1", "telemetry"},
      {"https://orvane.example/api/v2/feeder-app/station", "station"},
      {"https://orvane.example:8443/api/v2/feeder/device/register", "register"},
      {"https://orvane.example/api/v2/feeder-app/live", "/api/v2/feeder-app/live"},
      {"https://orvane.example/api/v2/feeder/device/telemetry/extra", "/api/v2/feeder/device/telemetry/extra"},
      {"https://orvane.example", "https://orvane.example"},
      {"/api/v2/feeder-app/station", "station"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(endpointForURL(url), want) << url;
}

// Whitespace is trimmed before cutting to 63 bytes, so 63 characters padded with spaces come back
// whole.
TEST(ComputerName, TrimmedAndCutTo63Bytes) {
  EXPECT_EQ(cutHostName(std::string(80, 'h')), std::string(63, 'h'));
  EXPECT_EQ(cutHostName(" \tstation-7\n"), "station-7");
  EXPECT_EQ(cutHostName("  " + std::string(63, 'a') + "  "), std::string(63, 'a'));
  EXPECT_EQ(cutHostName(""), "");
  std::string name = computerName();
  EXPECT_LE(name.size(), 63u);
  EXPECT_EQ(name, std::string(trimSpace(name)));
}

// On other builds only the "os/arch" shape is checked.
TEST(RunningPlatform, NamesThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(runningPlatform(), "linux/amd64");
#else
  EXPECT_NE(runningPlatform().find('/'), std::string::npos);
#endif
}

}  // namespace
}  // namespace orvane
