/*
 * Tests HttpClient against a local emulated control plane served over HTTPS, checking both what
 * the emulator recorded and what the client returned. The fixture trusts the emulator's CA in
 * SetUp and drops that trust in TearDown, so each client made in a test body verifies against it;
 * the TLS tests build their own control plane and set and clear the trust themselves. The error
 * tests also check how throttleSignal classifies each failure: a client timeout or a context
 * deadline counts as throttling, while a cancel, a hang-up or a refused connection does not.
 */
#include "control/http_client.h"

#include <gtest/gtest.h>

#include "control/control_backoff.h"
#include "emu/control_plane.h"

namespace orvane {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { setExtraRootCAs(cp.caPem()); }
  void TearDown() override { setExtraRootCAs(""); }

  // No method is set here or in the empty-body test, yet both requests arrive as POST.
  HttpRequest post(const std::string& path, std::string body = "{}") {
    HttpRequest r;
    r.url = cp.url() + path;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }

  emu::ControlPlane cp;
};

// Three sends on one client must share one connection. Both the server's count and the client's
// own counter stay at 1, and the third request records the same connection as the first. The
// emulator answers unscripted paths with 404.
TEST_F(HttpClientTest, ReusesOneConnectionForSuccessiveRequests) {
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    // fmt doubles braces to write literal ones, so i = 2 sends {"n":2}.
    auto r = client.send(Context::background(), post("/a", fmt::format("{{\"n\":{}}}", i)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404);
  }
  EXPECT_EQ(cp.connections(), 1u);
  EXPECT_EQ(client.connectionsOpened(), 1u);
  auto reqs = cp.requests("/a");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body, R"({"n":2})");
  EXPECT_EQ(reqs[2].connection, reqs[0].connection);
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  HttpClient client;
  HttpRequest r = post("/p?x=1", R"({"k":"v"})");
  r.headers.emplace_back("X-One", "1");
  auto resp = client.send(Context::background(), r);
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = cp.waitFor(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->target, "/p?x=1");
  EXPECT_EQ(got->header("content-type"), "application/json");
  EXPECT_EQ(got->header("X-One"), "1");
  EXPECT_EQ(got->body, R"({"k":"v"})");
  // Without an Expect header, the body is not held back waiting for a 100 Continue.
  EXPECT_FALSE(got->hasHeader("Expect"));
}

// A request with only a URL still goes out as POST, with Content-Length 0 and no Content-Type, so
// no form type is added by default.
TEST_F(HttpClientTest, PostWithoutBodyHasNoFormContentType) {
  HttpClient client;
  HttpRequest r;
  r.url = cp.url() + "/empty";
  ASSERT_TRUE(client.send(Context::background(), r));
  auto got = cp.waitFor(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "POST");
  EXPECT_FALSE(got->hasHeader("Content-Type"));
  EXPECT_EQ(got->header("Content-Length"), "0");
}

TEST_F(HttpClientTest, ReplyBodyIsReadUpToTheLimit) {
  struct Case {
    size_t size;
    bool truncated;
  };
  // The cases straddle kHttpMaxReplyBytes. One byte below and exactly at the limit are read whole;
  // one byte over and 5 MiB are cut to the limit with truncated set. The body size is therefore
  // min(size, limit) each time.
  const Case cases[] = {
      {kHttpMaxReplyBytes - 1, false},
      {kHttpMaxReplyBytes, false},
      {kHttpMaxReplyBytes + 1, true},
      {5 * 1024 * 1024, true},
  };
  HttpClient client;
  for (const auto& c : cases) {
    cp.script("/big", {emu::Reply::huge(c.size)});
    auto r = client.send(Context::background(), post("/big"));
    ASSERT_TRUE(r) << c.size << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->truncated, c.truncated) << c.size;
    EXPECT_EQ(r->body.size(), std::min(c.size, kHttpMaxReplyBytes)) << c.size;
  }
  // The client still works after cutting a reply short.
  auto after = client.send(Context::background(), post("/small"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 404);
}

TEST_F(HttpClientTest, StatusAndHeadersOfTheReply) {
  // The body keeps its leading spaces and trailing newline, so the client does not trim. Header
  // lookup ignores case, and an absent header reads as empty.
  cp.script("/x", {emu::Reply::text(503, "  busy \n").retryAfter("45")});
  HttpClient client;
  auto r = client.send(Context::background(), post("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "  busy \n");
  EXPECT_EQ(r->header("retry-after"), "45");
  EXPECT_EQ(r->header("X-Absent"), "");
}

// The send runs on its own thread while the server holds the reply for 60 s. waitFor makes sure
// the request has arrived before the cancel, so the cancel hits a request in flight. A cancel
// reads as "context canceled" and is not a throttle.
TEST_F(HttpClientTest, CancellingTheContextEndsASlowRequestPromptly) {
  cp.script("/slow", {emu::Reply::json({{"ok", true}}).after(60s)});
  HttpClient client;
  auto [ctx, cancel] = withCancel(Context::background());
  Result<HttpResponse> result = Error::make("not run");
  std::thread t([&, c = ctx] { result = client.send(c, post("/slow")); });
  ASSERT_TRUE(cp.waitFor(1, "/slow"));
  const auto start = std::chrono::steady_clock::now();
  cancel();
  t.join();
  // Bound far below the reply's delay and the 20 s limit: the request must not wait either out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(isCanceled(result.error())) << result.error().message();
  EXPECT_EQ(result.error().message(), fmt::format("Post \"{}/slow\": context canceled", cp.url()));
  EXPECT_FALSE(throttleSignal(result.error()).throttled);
}

// The deadline belongs to a ManualClock context, so the request ends when the test clock passes 20
// s, not on wall time. It ends as a deadline error, which does count as throttling.
TEST_F(HttpClientTest, AContextDeadlineOnTheTestClockEndsTheRequest) {
  cp.script("/slow", {emu::Reply::json({{"ok", true}}).after(60s)});
  ManualClock clock;
  auto [ctx, cancel] = withTimeout(Context::background(clock), 20s);
  ScopedCancel done(cancel);
  HttpClient client;
  Result<HttpResponse> result = Error::make("not run");
  std::thread t([&, c = ctx] { result = client.send(c, post("/slow")); });
  ASSERT_TRUE(cp.waitFor(1, "/slow"));
  clock.advance(20s);
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(isDeadlineExceeded(result.error())) << result.error().message();
  EXPECT_TRUE(throttleSignal(result.error()).throttled);
}

// A 300 ms client-wide limit against a 30 s reply gives a typed HTTP timeout. Its message is
// prefixed with the method and URL, and it is throttled with no retry-after, so a caller picks its
// own wait.
TEST_F(HttpClientTest, TheOverallLimitIsATypedTimeout) {
  cp.script("/slow", {emu::Reply::json({{"ok", true}}).after(30s)});
  HttpClient client({.timeout = 300ms});
  auto r = client.send(Context::background(), post("/slow"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isHttpTimeout(r.error())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("Post \"{}/slow\": ", cp.url()))) << r.error().message();
  Throttle t = throttleSignal(r.error());
  EXPECT_TRUE(t.throttled);
  EXPECT_EQ(t.retryAfter, 0s);
}

TEST_F(HttpClientTest, ServerThatHangsUpIsATransportError) {
  cp.script("/gone", {emu::Reply::hangup()});
  HttpClient client;
  auto r = client.send(Context::background(), post("/gone"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(throttleSignal(r.error()).throttled) << r.error().message();
}

// Two verification failures are covered: a CA that did not sign the server's certificate, and the
// right CA with a certificate for another host. The emulator must record no request in either
// case, so nothing is sent before verification. Trust is reset after each send.
TEST(HttpClientTLS, CertificatesThatDoNotCheckOutAreRefused) {
  emu::TestCA other = emu::TestCA::create("Other CA");
  struct Case {
    const char* name;
    std::vector<std::string> hostNames;
    bool trustCA;
  };
  const Case cases[] = {
      {"unknown authority", {}, false},
      {"wrong host name", {"elsewhere.example"}, true},
  };
  for (const auto& c : cases) {
    emu::ControlPlane cp({.hostNames = c.hostNames});
    setExtraRootCAs(c.trustCA ? cp.caPem() : other.caCertPem());
    HttpClient client;
    HttpRequest req;
    req.url = cp.url() + "/x";
    auto r = client.send(Context::background(), req);
    setExtraRootCAs("");
    EXPECT_FALSE(r) << c.name;
    EXPECT_EQ(cp.count(), 0u) << c.name << ": a request went out over an unverified connection";
  }
}

// The control plane lives only inside the block, which yields a port that nothing listens on
// afterwards. The refused connection is an error, but not a throttle.
TEST(HttpClientTLS, NothingListeningIsAnErrorNotAThrottle) {
  uint16_t port;
  {
    emu::ControlPlane cp;
    port = cp.port();
  }
  HttpClient client;
  HttpRequest req;
  req.url = fmt::format("https://127.0.0.1:{}/x", port);
  auto r = client.send(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_FALSE(throttleSignal(r.error()).throttled) << r.error().message();
}

}  // namespace
}  // namespace orvane
