// The web console's checks, as real HTTP requests against the real server on loopback: each
// refused request gets a plain error page and leaves the owner's files as they were; the same
// requests done right change them.

#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "console/web.h"
#include "console/web_auth.h"
#include "receivers/role_memory.h"
#include "station/consent.h"
#include "unit/console/console_station.h"

namespace orvane::console {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";

// One server over a station's files; `lan` makes every peer count as another machine.
class WebFixture {
 public:
  explicit WebFixture(bool lan) {
    ServeOptions o;
    o.paths = station_.paths();
    o.consoleDir = station_.consoleDir();
    o.listen = "127.0.0.1";
    o.port = 0;
    if (lan) {
      o.localPeer = [](const std::string&) { return false; };
      EXPECT_FALSE(setPassword(station_.consoleDir(), kPassword));
    }
    web_ = std::make_unique<WebConsole>(o);
    const Error err = web_->start();
    EXPECT_FALSE(err) << err.message();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", web_->port());
  }

  int port() const { return web_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(web_->port()); }
  std::string origin() const { return "http://" + host(); }
  const ConsoleStation& station() const { return station_; }
  httplib::Client& client() { return *client_; }

  // A page view: the session cookie it hands out (or the one given) and the page's CSRF token.
  struct View {
    int status = 0;
    std::string cookie, csrf, body;
  };
  View get(const std::string& path, const std::string& cookie = "") {
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    View v;
    auto res = client_->Get(path.c_str(), h);
    if (!res) return v;
    v.status = res->status;
    v.body = res->body;
    v.cookie = cookie;
    const std::string set = res->get_header_value("Set-Cookie");
    if (!set.empty()) v.cookie = set.substr(0, set.find(';'));
    std::smatch m;
    static const std::regex token("name=\"csrf\" value=\"([0-9a-f]+)\"");
    if (std::regex_search(v.body, m, token)) v.csrf = m[1];
    return v;
  }

  int post(const std::string& path, httplib::Params form, httplib::Headers h = {}) {
    // An empty Origin means none is sent (a form that carries only a Referer).
    if (auto it = h.find("Origin"); it == h.end())
      h.emplace("Origin", origin());
    else if (it->second.empty())
      h.erase(it);
    auto res = client_->Post(path.c_str(), h, form);
    lastBody_ = res ? res->body : "";
    return res ? res->status : 0;
  }
  const std::string& lastBody() const { return lastBody_; }

  // Logs in with the password; the session cookie afterwards.
  std::string login(const std::string& password, int* status = nullptr) {
    View v = get("/login");
    httplib::Headers h{{"Cookie", v.cookie}};
    auto res = client_->Post("/login", h, httplib::Params{{"csrf", v.csrf}, {"password", password}});
    if (status) *status = res ? res->status : 0;
    if (!res) return "";
    const std::string set = res->get_header_value("Set-Cookie");
    return set.empty() ? v.cookie : set.substr(0, set.find(';'));
  }

 private:
  ConsoleStation station_;
  std::unique_ptr<WebConsole> web_;
  std::unique_ptr<httplib::Client> client_;
  std::string lastBody_;
};

bool ownerFilesUntouched(const ConsoleStation& s) {
  return !fs::exists(s.settings() / "feeding-consent.json") &&
         !fs::exists(s.settings() / "receiver-location.json") &&
         !fs::exists(s.data() / "receiver-role-overrides.json") &&
         !fs::exists(s.requests() / "antenna-check-request.json");
}

struct SecurityCase {
  std::string name;
  bool lan;
  // Sends the request (or requests) and returns the status of the one that must be refused.
  std::function<int(WebFixture&)> attempt;
  int status;
};

const std::vector<SecurityCase>& securityCases() {
  static const std::vector<SecurityCase> cases = {
      {"PostWithoutCsrfToken", false,
       [](WebFixture& w) {
         const auto v = w.get("/settings");
         return w.post("/consent", {{"choice", "feed"}}, {{"Cookie", v.cookie}});
       },
       403},
      {"PostWithAnotherSessionsToken", false,
       [](WebFixture& w) {
         const auto mine = w.get("/settings");
         const auto theirs = w.get("/settings");
         return w.post("/consent", {{"csrf", theirs.csrf}, {"choice", "feed"}}, {{"Cookie", mine.cookie}});
       },
       403},
      {"PostWithAnotherOrigin", false,
       [](WebFixture& w) {
         const auto v = w.get("/settings");
         return w.post("/location", {{"csrf", v.csrf}, {"latitude", "50"}, {"longitude", "8"}},
                       {{"Cookie", v.cookie}, {"Origin", "http://evil.example"}});
       },
       403},
      {"PostWithAnotherReferer", false,
       [](WebFixture& w) {
         const auto v = w.get("/receivers");
         return w.post("/role", {{"csrf", v.csrf}, {"receiver", "1-3"}, {"role", "off"}},
                       {{"Cookie", v.cookie}, {"Origin", ""}, {"Referer", "http://evil.example/receivers"}});
       },
       403},
      // DNS rebinding: a name that now points here, but is not the station's.
      {"HostThatIsNotTheStations", false,
       [](WebFixture& w) {
         const auto v = w.get("/settings");
         const std::string evil = "evil.example:" + std::to_string(w.port());
         httplib::Headers h{{"Cookie", v.cookie}, {"Host", evil}, {"Origin", "http://" + evil}};
         return w.post("/consent", {{"csrf", v.csrf}, {"choice", "preview"}}, h);
       },
       400},
      {"PageWithHostThatIsNotTheStations", false,
       [](WebFixture& w) {
         auto res = w.client().Get("/", {{"Host", "rebind.evil.example"}});
         return res ? res->status : 0;
       },
       400},
      {"LanPostWithoutLogin", true,
       [](WebFixture& w) {
         const auto v = w.get("/login");  // a session and a token, but not logged in
         return w.post("/antenna/start", {{"csrf", v.csrf}, {"receiver", "1-3"}}, {{"Cookie", v.cookie}});
       },
       403},
      {"LanPageWithoutLoginGoesToLogin", true, [](WebFixture& w) { return w.get("/settings").status; }, 303},
      {"LanSixthWrongPasswordInAMinute", true,
       [](WebFixture& w) {
         for (int i = 0; i < 5; ++i) {
           int status = 0;
           w.login("wrong password " + std::to_string(i), &status);
           EXPECT_EQ(status, 403) << "wrong password " << i;
         }
         // The sixth try is refused unchecked, even with the right password...
         int status = 0;
         const std::string cookie = w.login(kPassword, &status);
         // ...and leaves no logged-in session behind.
         const auto v = w.get("/settings", cookie);
         EXPECT_EQ(v.status, 303);
         EXPECT_EQ(w.post("/consent", {{"csrf", v.csrf}, {"choice", "feed"}}, {{"Cookie", cookie}}), 403);
         return status;
       },
       429},
  };
  return cases;
}

class WebSecurity : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(WebSecurity, RefusedWithNothingWritten) {
  const SecurityCase& c = GetParam();
  WebFixture w(c.lan);
  EXPECT_EQ(c.attempt(w), c.status) << w.lastBody();
  EXPECT_TRUE(ownerFilesUntouched(w.station()));
}

INSTANTIATE_TEST_SUITE_P(Web, WebSecurity, ::testing::ValuesIn(securityCases()),
                         [](const ::testing::TestParamInfo<SecurityCase>& i) { return i.param.name; });

// The same forms done right: on loopback without a login, from the LAN after one.
TEST(WebForms, LoopbackFormsWriteTheOwnersFiles) {
  WebFixture w(false);
  const auto v = w.get("/settings");
  ASSERT_EQ(v.status, 200);
  ASSERT_FALSE(v.csrf.empty());
  EXPECT_NE(v.cookie.find("orvane_session="), std::string::npos);
  EXPECT_EQ(w.post("/consent", {{"csrf", v.csrf}, {"choice", "preview"}}, {{"Cookie", v.cookie}}), 303);
  EXPECT_EQ(readConsentChoice(w.station().settings() / "feeding-consent.json").choice, "preview");
  EXPECT_EQ(w.post("/role", {{"csrf", v.csrf}, {"receiver", "1-4"}, {"role", "off"}}, {{"Cookie", v.cookie}}),
            303);
  const auto o = readReceiverRoleOverrides(w.station().data() / "agent.json");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].Role, "off");
  // A value out of range is a plain error and writes nothing.
  EXPECT_EQ(
      w.post("/location", {{"csrf", v.csrf}, {"latitude", "95"}, {"longitude", "8"}}, {{"Cookie", v.cookie}}),
      400);
  EXPECT_NE(w.lastBody().find("latitude 95 is out of range"), std::string::npos) << w.lastBody();
  EXPECT_FALSE(fs::exists(w.station().settings() / "receiver-location.json"));
}

TEST(WebForms, LanLoginThenFormsWork) {
  WebFixture w(true);
  int status = 0;
  const std::string cookie = w.login(kPassword, &status);
  ASSERT_EQ(status, 303);
  const auto v = w.get("/settings", cookie);
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(w.post("/consent", {{"csrf", v.csrf}, {"choice", "feed"}}, {{"Cookie", cookie}}), 303);
  EXPECT_EQ(readConsentChoice(w.station().settings() / "feeding-consent.json").choice, "feed");
  // Logged out, the session is gone.
  EXPECT_EQ(w.post("/logout", {{"csrf", v.csrf}}, {{"Cookie", cookie}}), 303);
  EXPECT_EQ(w.get("/settings", cookie).status, 303);
}

// Beyond loopback only with a password.
TEST(WebServe, RefusesToListenBeyondLoopbackWithoutAPassword) {
  ConsoleStation s;
  ServeOptions o;
  o.paths = s.paths();
  o.consoleDir = s.consoleDir();
  o.listen = "0.0.0.0";
  o.port = 0;
  WebConsole web(o);
  const Error err = web.start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("only with a password"), std::string::npos) << err.message();
}

// The password is kept as an Argon2id hash, readable by its owner only.
TEST(WebServe, PasswordIsStoredAsAnArgon2idHash) {
  ConsoleStation s;
  const auto r = s.run({"password"}, nullptr, std::string(kPassword) + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string file = emu::readText(passwordFile(s.consoleDir()));
  EXPECT_EQ(file.find(kPassword), std::string::npos);
  const auto hash = storedPasswordHash(s.consoleDir());
  ASSERT_TRUE(hash.has_value()) << file;
  EXPECT_TRUE(hash->starts_with("$argon2id$"));
  EXPECT_TRUE(verifyPassword(*hash, kPassword));
  EXPECT_FALSE(verifyPassword(*hash, "correct horse battery!"));
  EXPECT_EQ(emu::fileMode(passwordFile(s.consoleDir())) & 0777, 0600u);
  EXPECT_EQ(s.run({"password"}, nullptr, "short\n").code, 2);
}

}  // namespace
}  // namespace orvane::console
