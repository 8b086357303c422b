/*
 * Tests the update policy: numeric version order, the only package and signature URLs allowed for
 * a version on the given host, manifest parsing into an optional offer, the manifest URL with a
 * device ID and a server override, server switches and the version window, the quiet periods after
 * start and after a disruption, the owner's options file, and the choice after a hash mismatch.
 * The remote switches are process-wide, so SwitchesReset clears them after each test that sets
 * them.
 */
#include "update/update_policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/switches.h"
#include "util/json.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "orvane.example";
// 64 hex digits, the length of a SHA-256 written in hex.
const std::string kSha(64, 'a');

std::string url(const std::string& version) { return expectedInstallerURL(version, kHost); }

// The result of fromServer is ignored. Each call replaces the earlier switches: after the paused
// pair, setting only autoupdate_enabled=false reports disabled and not paused.
void setSwitches(const Json& set) { (void)remoteSwitches().fromServer(&set); }

class SwitchesReset : public ::testing::Test {
 protected:
  // An empty object restores the defaults, so later tests see no leftover switches.
  void TearDown() override { setSwitches(Json::object()); }
};

TEST(UpdateVersion, NewerComparesNumbersNotText) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2.10", "1.2.9", true},  {"1.2.9", "1.2.10", false}, {"1.2.3", "1.2.3", false},
      {"2.0.0", "1.99.99", true}, {" 1.3.0 ", "1.2.0", true}, {"1.3", "1.2.0", false},
      {"1.3.0", "garbage", false}, {"v1.3.0", "1.2.0", false}, {"123456.0.0", "1.0.0", false},
  };
  // Parts compare as numbers: 1.2.10 is newer than 1.2.9. Surrounding spaces are trimmed. "1.3", a
  // leading "v", "garbage" and the six-digit part all give false.
  for (const auto& c : cases) EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateURL, OnlyTheVersionsOwnPackageOnTheControlPlaneHost) {
  const std::string good = url("1.4.0");
  // The only accepted form is https, the host with no port, /download/, then installerFileName for
  // that version and this machine's Debian architecture.
  EXPECT_EQ(good, std::string("https://orvane.example/download/orvane-feed-agent_1.4.0_") + debianArchitecture() + ".deb");
  struct Case {
    std::string url;
    const char* why;
  } refused[] = {
      {"http://orvane.example/download/" + installerFileName("1.4.0"), "plain http"},
      {"https://orvane.example:8443/download/" + installerFileName("1.4.0"), "a port"},
      {"https://orvane.example:443/download/" + installerFileName("1.4.0"), "even the default port"},
      {good + "?x=1", "a query"},
      {good + "#frag", "a fragment"},
      {"https://user@orvane.example/download/" + installerFileName("1.4.0"), "user information"},
      {"https://evil.example/download/" + installerFileName("1.4.0"), "another host"},
      {"https://orvane.example.evil.example/download/" + installerFileName("1.4.0"), "a host that only starts alike"},
      {"https://orvane.example/download/" + installerFileName("1.3.9"), "another version's file"},
      {"https://orvane.example/download/../download/" + installerFileName("1.4.0"), "another path"},
      {"https:orvane.example/download/" + installerFileName("1.4.0"), "an opaque URL"},
  };
  EXPECT_TRUE(allowedInstallerURL(good, "1.4.0", kHost));
  // "1.4" is not X.Y.Z, so even the correct 1.4.0 URL is refused for it.
  EXPECT_FALSE(allowedInstallerURL(good, "1.4", kHost)) << "an invalid version allows nothing";
  for (const auto& c : refused) EXPECT_FALSE(allowedInstallerURL(c.url, "1.4.0", kHost)) << c.why;
  // The signature URL must be the package URL plus ".sig"; ".asc" is refused.
  EXPECT_TRUE(allowedSignatureURL(good + ".sig", "1.4.0", kHost));
  EXPECT_FALSE(allowedSignatureURL(good + ".asc", "1.4.0", kHost));
}

TEST(UpdateManifest, ParseTable) {
  auto doc = [](const std::string& version, const std::string& u, const std::string& sha) {
    return dumpJson(Json{{"version", version}, {"url", u}, {"sha256", sha}});
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: no error
    bool offer = false;
  } cases[] = {
      {"newer", doc("1.4.0", url("1.4.0"), kSha), "", true},
      {"newer by a two-digit patch", doc("1.3.10", url("1.3.10"), kSha), "", true},
      {"installed version", doc("1.3.9", url("1.3.9"), kSha), "", false},
      {"older", doc("1.0.0", url("1.0.0"), kSha), "", false},
      {"not JSON", "{not json", "manifest: ", false},
      {"bad version", doc("1.4", url("1.4.0"), kSha), "manifest: bad version \"1.4\"", false},
      {"other host", doc("1.4.0", "https://evil.example/x.deb", kSha),
       "manifest: url \"https://evil.example/x.deb\" is not " + url("1.4.0"), false},
      {"port", doc("1.4.0", "https://orvane.example:444/download/" + installerFileName("1.4.0"), kSha),
       "manifest: url \"https://orvane.example:444/download/" + installerFileName("1.4.0") + "\" is not " + url("1.4.0"),
       false},
      {"query", doc("1.4.0", url("1.4.0") + "?a=b", kSha), "is not " + url("1.4.0"), false},
      {"short hash", doc("1.4.0", url("1.4.0"), std::string(63, 'a')), "manifest: bad sha256", false},
      {"non-hex hash", doc("1.4.0", url("1.4.0"), std::string(63, 'a') + "g"), "manifest: bad sha256", false},
      {"hash missing", dumpJson(Json{{"version", "1.4.0"}, {"url", url("1.4.0")}}), "manifest: bad sha256", false},
  };
  for (const auto& c : cases) {
    // Parsed against installed 1.3.9. r is a result holding an optional offer: an older or equal
    // version is ok with no offer, and 1.3.10 is newer by numeric order.
    auto r = parseUpdateManifest(c.body, "1.3.9", kHost);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->has_value(), c.offer) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Errors are matched as substrings, so a case can check only the tail, as the query case
      // does.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

TEST(UpdateManifest, UpperCaseHashIsKeptInLowerCase) {
  std::string upper(64, 'A');
  // The hash is padded with spaces and in upper case; the offer must hold it trimmed and in lower
  // case.
  auto r = parseUpdateManifest(dumpJson(Json{{"version", "2.0.0"}, {"url", url("2.0.0")}, {"sha256", " " + upper + " "}}),
                               "1.0.0", kHost);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->SHA256, std::string(64, 'a'));
}

TEST_F(SwitchesReset, ManifestURLAddsOnlyWellFormedDeviceIDs) {
  // The device ID is added as "d=". An empty ID, or one with a space or "&", is left off rather
  // than escaped.
  EXPECT_EQ(manifestURL("dev-1_A", kHost), "https://orvane.example/update/feeder/linux.json?d=dev-1_A");
  EXPECT_EQ(manifestURL("", kHost), "https://orvane.example/update/feeder/linux.json");
  EXPECT_EQ(manifestURL("a b&c", kHost), "https://orvane.example/update/feeder/linux.json");
  setSwitches({{"update_manifest_url", "https://orvane.example/m.json?ch=beta"}});
  // A server override URL that already has a query gets "&d=" instead of "?d=".
  EXPECT_EQ(manifestURL("dev", kHost), "https://orvane.example/m.json?ch=beta&d=dev");
}

TEST_F(SwitchesReset, ServerSwitchesPausedWinsAndVersionWindow) {
  // With no switches set, updates are allowed.
  EXPECT_TRUE(autoUpdateRemote().ok);
  // When enabled and paused are both set, paused wins.
  setSwitches({{"autoupdate_enabled", true}, {"autoupdate_paused", true}});
  EXPECT_EQ(autoUpdateRemote().reason, "paused by server (autoupdate_paused)");
  setSwitches({{"autoupdate_enabled", false}});
  EXPECT_EQ(autoUpdateRemote().reason, "disabled by server (autoupdate_enabled=false)");

  // Both ends of the window are inclusive: 1.2.0 and 1.5.0 pass, while 1.1.9 and 1.5.1 get a
  // reason naming the bound.
  setSwitches({{"autoupdate_min_version", "1.2.0"}, {"autoupdate_max_version", "1.5.0"}});
  struct Case {
    const char* version;
    std::string reason;
  } cases[] = {{"1.1.9", "below autoupdate_min_version 1.2.0"},
               {"1.2.0", ""},
               {"1.5.0", ""},
               {"1.5.1", "above autoupdate_max_version 1.5.0"}};
  for (const auto& c : cases) {
    Allowed a = updateVersionAllowed(c.version);
    EXPECT_EQ(a.ok, c.reason.empty()) << c.version;
    EXPECT_EQ(a.reason, c.reason) << c.version;
  }
}

TEST(UpdateQuiet, StartAndDisruptionHoldBack) {
  // A fixed time, so the cases do not depend on the clock.
  const SysTime now = SysTime(std::chrono::hours(24 * 365 * 56));
  struct Case {
    Duration sinceStart;
    std::optional<Duration> sinceDisruption;
    Duration d;
    std::string reason;
  } cases[] = {
      {9min, std::nullopt, 10min, "agent started recently"},
      {10min, std::nullopt, 10min, ""},
      {1h, 9min, 10min, "recovery in progress"},
      {1h, 10min, 10min, ""},
      {1h, 3min, 2min, ""},
      {1h, 1min, 2min, "recovery in progress"},
  };
  for (const auto& c : cases) {
    // kZeroTime stands for no disruption at all. A gap equal to d passes: 10 minutes since start
    // with d of 10 minutes is allowed, 9 is held.
    Allowed a = quietFor(now, c.d, now - c.sinceStart, c.sinceDisruption ? now - *c.sinceDisruption : kZeroTime);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.ok, c.reason.empty());
  }
}

// A missing file, broken JSON or a missing key all leave updates on; only an explicit false turns
// them off.
TEST(UpdateOptions, OwnerChoiceDefaultsToOn) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "update-options";
  std::filesystem::create_directories(dir);
  auto file = dir / "feeder-options.json";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool enabled;
  } cases[] = {
      {"no file", std::nullopt, true},
      {"not JSON", std::string("{"), true},
      {"no key", std::string(R"({"other":1})"), true},
      {"off", std::string(R"({"autoUpdate":false})"), false},
      {"off after a byte-order mark", std::string("\xEF\xBB\xBF{\"autoUpdate\":false}"), false},
      {"on", std::string(R"({"autoUpdate":true})"), true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.content) std::ofstream(file) << *c.content;
    EXPECT_EQ(autoUpdateEnabled(file), c.enabled) << c.name;
  }
  // An empty path means no file, so updates stay on.
  EXPECT_TRUE(autoUpdateEnabled(""));
}

TEST(UpdateMismatch, RefetchDecides) {
  const updateOffer old{"1.4.0", url("1.4.0"), kSha};
  updateOffer changed = old;
  changed.SHA256 = std::string(64, 'b');
  updateOffer sameUpper = old;
  sameUpper.SHA256 = std::string(64, 'A');
  updateOffer other{"1.5.0", url("1.5.0"), kSha};

  // Same version with a different hash: retry with the refetched offer.
  auto d = hashMismatchDecision(old, changed, {});
  EXPECT_EQ(d.retry, changed);
  EXPECT_FALSE(d.same);
  // A hash that differs only in case counts as the same offer, so there is no retry.
  d = hashMismatchDecision(old, sameUpper, {});
  EXPECT_FALSE(d.retry);
  EXPECT_TRUE(d.same);
  // Another version, no offer, or a failed fetch give neither a retry nor a same verdict.
  for (const auto& [r, err] : {std::pair<std::optional<updateOffer>, Error>{other, {}},
                               {std::nullopt, {}},
                               {changed, Error::make("network down")}}) {
    d = hashMismatchDecision(old, r, err);
    EXPECT_FALSE(d.retry);
    EXPECT_FALSE(d.same);
  }
}

}  // namespace
}  // namespace orvane
