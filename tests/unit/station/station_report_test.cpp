/*
 * Covers the station report from file to server. Reading the receiver location file checks its
 * range and types, skips links and keeps the file's text out of its messages, and falls back along
 * a search list. Building the request fixes the key order, rounding and referral filtering, and
 * the signature covers server, device and every field. StationReporter decides when a report goes
 * out: a 50 s settle after a change, a resend after 6 h, a retry after 10 min or the longer
 * back-off, and a state file that survives a restart. Finally stationLoop runs against
 * emu::ControlPlane. The loop fixture swaps the global control back-off, the remote switches and
 * the extra CAs, and puts them back in its destructor.
 */
#include "station/station_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/switches.h"
#include "control/control_backoff.h"
#include "control/device.h"
#include "control/http_client.h"
#include "decoders/manager_iface.h"
#include "emu/control_plane.h"
#include "emu/emu_dirs.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::TempDir;
using emu::writeText;

// Returns the keys in the object's stored order, so a test can compare the order toJson writes
// them in.
std::vector<std::string> keys(const OrderedJson& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// A receiver built with an empty rid is left out of a built report's receivers list.
ReceiverInventory receiver(std::string key, std::string rid) {
  ReceiverInventory r;
  r.Key = std::move(key);
  r.Role = "adsb";
  r.ReceiverID = std::move(rid);
  return r;
}

// ---- the location file ----

TEST(ReceiverLocationFile, NumbersAreCheckedAndABadFilePassesTheSearchOn) {
  TempDir dir{"orvane-location"};
  const fs::path file = dir / "receiver-location.json";
  const fs::path fallback = dir / "fallback.json";
  writeText(fallback, R"({"latitude": -33.5, "longitude": 151.25})");
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool located;         // from `file` itself (else from the fallback, or nothing)
    double lat, lon;
    std::optional<double> height;
    bool problem;  // a line to log
  };
  // Two rules show in the table. A 0, 0 pin counts as unset: not located, and no problem logged. A
  // bad antenna height is dropped and reported, but the position is kept.
  const Case cases[] = {
      {"full", R"({"latitude":47.5,"longitude":-122.25,"antennaHeightAglFeet":30})", true, 47.5, -122.25, 30.0, false},
      {"integers", R"({"latitude":47,"longitude":8})", true, 47, 8, std::nullopt, false},
      {"edges inclusive", R"({"latitude":-90,"longitude":180,"antennaHeightAglFeet":-1500})", true, -90, 180, -1500.0,
       false},
      {"0, 5 is a place", R"({"latitude":0,"longitude":5})", true, 0, 5, std::nullopt, false},
      {"height too high", R"({"latitude":1,"longitude":2,"antennaHeightAglFeet":40000})", true, 1, 2, std::nullopt, true},
      {"height a text", R"({"latitude":1,"longitude":2,"antennaHeightAglFeet":"30"})", true, 1, 2, std::nullopt, true},
      {"missing file", nullptr, false, 0, 0, std::nullopt, false},
      {"0, 0 is the unset pin", R"({"latitude":0,"longitude":0})", false, 0, 0, std::nullopt, false},
      {"latitude out of range", R"({"latitude":90.5,"longitude":2})", false, 0, 0, std::nullopt, true},
      {"longitude out of range", R"({"latitude":1,"longitude":-180.01})", false, 0, 0, std::nullopt, true},
      {"NaN", R"({"latitude":NaN,"longitude":2})", false, 0, 0, std::nullopt, true},
      {"texts", R"({"latitude":"47.5","longitude":"8"})", false, 0, 0, std::nullopt, true},
      {"missing longitude", R"({"latitude":47.5})", false, 0, 0, std::nullopt, true},
      {"null latitude", R"({"latitude":null,"longitude":8})", false, 0, 0, std::nullopt, true},
      {"not an object", R"([47.5, 8])", false, 0, 0, std::nullopt, true},
      {"cut short", R"({"latitude":47.5,"long)", false, 0, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.content != nullptr) writeText(file, c.content);

    // The empty first entry adds nothing, so this result comes from `file` alone.
    const ReceiverLocation alone = readReceiverLocation({"", file});
    EXPECT_EQ(alone.located, c.located);
    EXPECT_EQ(!alone.problems.empty(), c.problem);
    if (!c.problem) {
      EXPECT_FALSE(alone.broken);
    } else {
      // The dropped height is reported but the location is not broken.
      EXPECT_EQ(alone.broken, !c.located);
      // The problem line names the file it came from.
      EXPECT_NE(alone.problems.front().find(file.string()), std::string::npos) << alone.problems.front();
    }
    if (c.located) {
      EXPECT_EQ(alone.latitude, c.lat);
      EXPECT_EQ(alone.longitude, c.lon);
      EXPECT_EQ(alone.antennaFt, c.height);
    }

    // Whatever this file lacks, the next file in the search may have.
    const ReceiverLocation searched = readReceiverLocation({file, fallback});
    ASSERT_TRUE(searched.located);
    EXPECT_EQ(searched.latitude, c.located ? c.lat : -33.5);
  }
}

// A local user who may write the companion app's folder links the location file to a file only
// root may read, or fills it with another file's text: the agent (as root) neither follows the link
// nor puts the text in its log.
TEST(ReceiverLocationFile, NeitherFollowsALinkNorEchoesTheText) {
  TempDir dir{"orvane-location"};
  const fs::path secret = dir / "shadow";
  writeText(secret, "root:$6$Xy7qSecretHash:19000:0:99999:7:::\n");
  ::chmod(secret.c_str(), 0600);
  const fs::path file = dir / "receiver-location.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* why;
  };
  // A symlink must be refused as a link, and a non-JSON copy as not JSON. Neither the problem text
  // nor any log line may contain the secret file's text.
  const Case cases[] = {
      {"a link to a root-only file", [&] { fs::create_symlink(secret, file); }, "a link, not a file"},
      {"another file's text", [&] { fs::copy_file(secret, file); }, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    c.plant();
    LogCapture log;
    const ReceiverLocation loc = readReceiverLocation({file});
    EXPECT_FALSE(loc.located);
    ASSERT_EQ(loc.problems.size(), 1u);
    std::string told = loc.problems[0];
    // The problem and every log line are joined, so the checks below cover both channels.
    for (const std::string& line : log.lines()) told += "\n" + line;
    EXPECT_NE(told.find(c.why), std::string::npos) << told;
    EXPECT_EQ(told.find("root:"), std::string::npos) << told;
    EXPECT_EQ(told.find("Xy7q"), std::string::npos) << told;
  }
}

TEST(ReceiverLocationFile, SearchOrderIsTheFlagThenBesideTheConsentFile) {
  TempDir dir{"orvane-location"};
  fs::create_directories(dir / "app");
  const fs::path consent = dir / "app" / "feeding-consent.json";
  const fs::path flag = dir / "elsewhere.json";
  const auto search = receiverLocationSearch(flag, consent);
  // The flag's path comes first, then receiver-location.json in the consent file's folder.
  ASSERT_EQ(search, (std::vector<fs::path>{flag, dir / "app" / "receiver-location.json"}));
  // An empty flag or consent path still takes its place in the list, as an empty path.
  EXPECT_EQ(receiverLocationSearch("", consent).front(), fs::path());
  EXPECT_EQ(receiverLocationSearch("", "").back(), fs::path());

  // The file beside consent is used alone (10) until the flag's file exists, which then wins (11).
  writeText(search[1], R"({"latitude":10,"longitude":20})");
  EXPECT_EQ(readReceiverLocation(search).latitude, 10);
  writeText(flag, R"({"latitude":11,"longitude":21})");
  EXPECT_EQ(readReceiverLocation(search).latitude, 11);
}

// ---- building and signing ----

TEST(StationReport, BuiltFromItsSourcesWithKeysInOrder) {
  ReceiverLocation loc;
  loc.located = true;
  // Coordinates are rounded to six decimals, halves away from zero: 47.12345650000001 becomes
  // 47.123457 and -122.0000005 becomes -122.000001.
  loc.latitude = 47.12345650000001;
  loc.longitude = -122.0000005;
  loc.antennaFt = 25;
  const consentDoc consent{"feed", "2026-03", "2026-03-01T10:00:00Z", "ab c/d"};
  const stationReq req =
      buildStationReq(consent, loc, "msi", {receiver("1-1", "rid-a"), receiver("1-2", ""), receiver("1-3", "rid-c")});
  const OrderedJson j = req.toJson();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"lat", "lon", "antenna_ft", "terms_version", "terms_accepted_at",
                                               "referral", "install_source", "receivers"}));
  EXPECT_DOUBLE_EQ(j["lat"].get<double>(), 47.123457);
  EXPECT_DOUBLE_EQ(j["lon"].get<double>(), -122.000001);  // halves away from zero
  EXPECT_EQ(j["antenna_ft"], 25.0);
  EXPECT_EQ(j["referral"], "abcd");
  EXPECT_EQ(j["receivers"], OrderedJson({"rid-a", "rid-c"}));

  // Nothing known: only the receivers, as an empty list.
  const stationReq bare = buildStationReq({}, {}, "", {});
  EXPECT_EQ(dumpJson(bare.toJson(), -1), R"({"receivers":[]})");

  // A located report without a height leaves the height out.
  loc.antennaFt.reset();
  EXPECT_EQ(keys(buildStationReq({}, loc, "", {}).toJson()), (std::vector<std::string>{"lat", "lon", "receivers"}));
}

// Only ASCII letters, digits, '-', '.' and '_' are kept. For example "<script>x</script>" becomes
// "scriptxscript", and the accented letters around '-' vanish. The 64 limit applies after
// filtering: 70 spaces plus 70 b's gives 64 b's.
TEST(StationReport, ReferralKeepsSafeCharactersUpTo64) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ab c/d", "abcd"},
      {"Club-7.north_side", "Club-7.north_side"},
      {"<script>x</script>", "scriptxscript"},
      {"é-ü", "-"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(70, ' ') + std::string(70, 'b'), std::string(64, 'b')},  // counts kept characters only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildStationReq({"", "", "", c.in}, {}, "", {}).Referral, c.out) << c.in;
  }
}

TEST(StationReport, SignatureChangesWithServerDeviceAndEveryField) {
  ReceiverLocation loc;
  loc.located = true;
  loc.latitude = 1;
  loc.longitude = 2;
  const consentDoc consent{"feed", "v1", "t", "r"};
  const stationReq base = buildStationReq(consent, loc, "msi", {receiver("1-1", "rid")});
  const std::string sig = stationSig("https://a", "dev", base);
  // The signature is 64 lowercase hex characters, and the same inputs always give the same value.
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stationSig("https://a", "dev", base), sig);
  EXPECT_NE(stationSig("https://b", "dev", base), sig);
  EXPECT_NE(stationSig("https://a", "dev2", base), sig);
  auto changed = [&](auto edit) {
    stationReq r = base;
    edit(r);
    return stationSig("https://a", "dev", r);
  };
  // A change of 0.000001 in latitude, the smallest step after rounding, must change the signature.
  EXPECT_NE(changed([](stationReq& r) { r.Lat = 1.000001; }), sig);
  EXPECT_NE(changed([](stationReq& r) { r.AntennaFt = 10; }), sig);
  EXPECT_NE(changed([](stationReq& r) { r.TermsVersion = "v2"; }), sig);
  EXPECT_NE(changed([](stationReq& r) { r.Referral.clear(); }), sig);
  EXPECT_NE(changed([](stationReq& r) { r.Receivers.clear(); }), sig);
}

// ---- when a report goes out ----

class Reporter : public ::testing::Test {
 protected:
  // The post callback counts each attempt and fails while `fail` is set. The back-off callback
  // always returns the fixed `backoff`.
  StationReporter make(Duration backoff = Duration::zero()) {
    return StationReporter(state, clock, [this](const stationReq&) {
      posts.fetch_add(1);
      return fail ? errorf("server down") : Error();
    }, [backoff] { return backoff; });
  }

  TempDir dir{"orvane-station-reporter"};
  fs::path state = dir / "station-state.json";
  ManualClock clock;
  std::atomic<int> posts{0};
  bool fail = false;
  stationReq req;
};

TEST_F(Reporter, ChangedContentWaitsToSettleAndUnchangedGoesOutEverySixHours) {
  StationReporter r = make();
  // A first sighting of a signature starts a 50 s settle. At 49 s nothing goes out; at 50 s the
  // report is delivered.
  EXPECT_FALSE(r.offer("A", req).delivered);
  clock.advance(49s);
  EXPECT_FALSE(r.offer("A", req).delivered);
  clock.advance(1s);
  EXPECT_TRUE(r.offer("A", req).delivered);
  EXPECT_EQ(posts, 1);

  // The pin moved twice, 20 s apart: one report 50 s after the second move.
  clock.advance(10s);
  // Each new signature restarts the settle. C is offered 20 s after B, so delivery comes 50 s
  // after C, not 50 s after B.
  r.offer("B", req);
  clock.advance(20s);
  r.offer("C", req);
  clock.advance(40s);
  EXPECT_FALSE(r.offer("C", req).delivered);
  clock.advance(10s);
  EXPECT_TRUE(r.offer("C", req).delivered);
  EXPECT_EQ(posts, 2);

  // Unchanged: again after 6 h, not before.
  clock.advance(6h - 1s);
  EXPECT_FALSE(r.offer("C", req).delivered);
  clock.advance(1s);
  EXPECT_TRUE(r.offer("C", req).delivered);
  EXPECT_EQ(posts, 3);

  // A clock set back behind the last delivery sends again at once.
  clock.setWall(clock.now() - 1h);
  EXPECT_TRUE(r.offer("C", req).delivered);
  EXPECT_EQ(posts, 4);
}

TEST_F(Reporter, FailedDeliveryWaitsTenMinutesOrTheLongerBackOff) {
  fail = true;
  for (Duration backoff : {Duration(0s), Duration(25min)}) {
    SCOPED_TRACE(backoff.count());
    posts = 0;
    StationReporter r = make(backoff);
    r.offer("A", req);
    clock.advance(50s);
    auto first = r.offer("A", req);
    EXPECT_FALSE(first.delivered);
    EXPECT_TRUE(first.err);
    // After a failed post, the retry waits the longer of 10 min and the back-off. That gives 10
    // min for a zero back-off and 25 min for a 25 min back-off.
    const Duration wait = std::max<Duration>(10min, backoff);
    EXPECT_EQ(r.retryAt(), clock.now() + wait);
    clock.advance(wait - 1s);
    // Before retryAt, offer makes no post, so it reports no error and the post count stays at 1.
    EXPECT_FALSE(r.offer("A", req).err);  // not tried
    EXPECT_EQ(posts, 1);
    clock.advance(1s);
    EXPECT_TRUE(r.offer("A", req).err);
    EXPECT_EQ(posts, 2);
  }
  // Once it goes through, the retry time is cleared.
  fail = false;
  StationReporter r = make();
  r.offer("A", req);
  clock.advance(50s);
  fail = true;
  // This post fails and sets a retry 10 min ahead. The successful retry must clear it.
  r.offer("A", req);
  fail = false;
  clock.advance(10min);
  EXPECT_TRUE(r.offer("A", req).delivered);
  EXPECT_TRUE(isZero(r.retryAt()));
}

TEST_F(Reporter, StateFileCarriesTheDeliveryAcrossARestart) {
  {
    StationReporter r = make();
    r.offer("A", req);
    clock.advance(50s);
    ASSERT_TRUE(r.offer("A", req).delivered);
  }
  const std::string text = emu::readText(state);
  // The only newline is the last character, so the state is one compact line ending in a newline.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "written compact: " << text;
  auto doc = parseJson(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["sig"], "A");
  // sent_at parses back to the delivery instant and is written in RFC 3339 local time with
  // nanoseconds.
  EXPECT_EQ(parseRFC3339((*doc)["sent_at"].get<std::string>()), clock.now());
  EXPECT_EQ((*doc)["sent_at"], formatRFC3339NanoLocal(clock.now())) << "local time with its UTC offset";

  // The restarted agent does not post the same content again before 6 h have passed.
  clock.advance(5h);
  // The new reporter reads the state file, so the same signature counts as unchanged. At 5 h 50 s
  // after delivery nothing goes out; at 6 h 50 s it does, for 2 posts across both reporters.
  StationReporter again = make();
  clock.advance(50s);
  EXPECT_FALSE(again.offer("A", req).delivered);
  clock.advance(1h);
  EXPECT_TRUE(again.offer("A", req).delivered);
  EXPECT_EQ(posts, 2);

  // A broken state file means nothing was delivered yet.
  writeText(state, "{\"sig\":");
  StationReporter fresh = make();
  EXPECT_TRUE(fresh.sent().Sig.empty());
}

// ---- the loop against the control plane ----

class FakeManager final : public DecoderManagerIface {
 public:
  void setEnabled(bool) override {}
  bool isEnabled() const override { return true; }
  void requestRecycle(std::string) override {}
  DecoderStatus status() const override { return {}; }
  std::vector<ReceiverInventory> inventory() const override {
    std::lock_guard lk(mu_);
    return inv_;
  }
  void set(std::vector<ReceiverInventory> inv) {
    std::lock_guard lk(mu_);
    inv_ = std::move(inv);
  }

 private:
  mutable std::mutex mu_;
  std::vector<ReceiverInventory> inv_;
};

class StationLoopTest : public ::testing::Test {
 protected:
  // The clients trust the control plane's CA. The global control back-off is swapped for one on
  // the manual clock whose adjustment returns each duration unchanged; the old one is kept to
  // restore later. A consent file with terms and one receiver are in place before any loop starts.
  StationLoopTest() {
    setExtraRootCAs(cp.caPem());
    previousBackoff_ = replaceControlBackoff(newControlBackoff(clock, [](Duration d) { return d; }));
    fs::create_directories(dir / "app");
    cfg.setPath(dir / "agent.json");
    cfg.Server = cp.url();
    cfg.InstallSource = "deb";
    cfg.setIdentity("dev-1", "tok-1");
    writeText(consent, R"({"choice":"feed","termsVersion":"2026-03","termsAcceptedAtUtc":"2026-03-01T10:00:00Z"})");
    mgr.set({receiver("1-1", "rid-1")});
  }
  ~StationLoopTest() override {
    // The loop thread is replaced with an empty one before the switches, the back-off and the CA
    // list are restored.
    loop_ = Thread();
    Json none = Json::object();
    remoteSwitches().fromServer(&none);
    replaceControlBackoff(previousBackoff_);
    setExtraRootCAs("");
  }

  void start() {
    loop_ = Thread("station-test", Context::background(clock), [this](const Context& c) {
      // The search list is built once here: the flag's file first, then the file beside the
      // consent file.
      stationLoop(c, cfg, mgr, consent, receiverLocationSearch(flag, consent));
    });
    settle();
  }
  void settle() { ASSERT_TRUE(clock.awaitPending(1)); }
  // Advances in steps of the loop's period.
  void run(Duration total) {
    // Time moves in whole loop periods, with a settle after each, so every pass runs. A total that
    // is not a multiple of the period is rounded up.
    for (Duration done{0}; done < total; done += kStationEvery) {
      clock.advance(kStationEvery);
      settle();
    }
  }
  // The n-th report, already received.
  OrderedJson report(size_t n) {
    // Checks that exactly n reports have arrived so far, then returns the n-th one's body.
    EXPECT_EQ(cp.count(kStationPath), n);
    auto r = cp.waitFor(n, kStationPath, 1s);
    return r ? r->json() : OrderedJson();
  }

  emu::ControlPlane cp;
  TempDir dir{"orvane-station-loop"};
  fs::path consent = dir / "app" / "feeding-consent.json";
  fs::path beside = dir / "app" / "receiver-location.json";
  fs::path flag = dir / "flag-location.json";
  ManualClock clock;
  DeviceConfig cfg;
  FakeManager mgr;
  LogCapture log;

 private:
  std::shared_ptr<ControlBackoffSet> previousBackoff_;
  Thread loop_;
};

TEST_F(StationLoopTest, ReportsTheLocationAndResendsWhenTheFileChanges) {
  writeText(beside, R"({"latitude":47.5,"longitude":-122.25,"antennaHeightAglFeet":30})");
  start();
  // Reaching the start delay makes the loop offer the report. The 60 s that follow cover the 50 s
  // settle.
  clock.advance(kStationStartDelay);  // the first step offers the report
  settle();
  run(60s);  // settled: delivered
  OrderedJson first = report(1);
  // The consent file has no referral, so that key is absent.
  EXPECT_EQ(keys(first), (std::vector<std::string>{"lat", "lon", "antenna_ft", "terms_version", "terms_accepted_at",
                                                   "install_source", "receivers"}));
  EXPECT_EQ(first["lat"], 47.5);
  EXPECT_EQ(first["install_source"], "deb");
  EXPECT_EQ(first["receivers"], OrderedJson({"rid-1"}));
  auto req = cp.waitFor(1, kStationPath, 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header("X-Device-ID"), "dev-1");
  EXPECT_EQ(req->header("Authorization"), "Bearer tok-1");
  EXPECT_TRUE(log.contains(R"(station: reported (located=true receivers=1 terms="2026-03"))"));

  // The owner moves the pin; the flag's file then wins over the one beside the consent file.
  writeText(beside, R"({"latitude":48,"longitude":-122.25})");
  run(120s);
  EXPECT_EQ(report(2)["lat"], 48.0);
  EXPECT_FALSE(report(2).contains("antenna_ft"));
  // The flag's file now exists and wins over the file beside consent.
  writeText(flag, R"({"latitude":-33.5,"longitude":151})");
  run(120s);
  EXPECT_EQ(report(3)["lat"], -33.5);

  // Nothing changes: nothing more for hours.
  run(5h);
  EXPECT_EQ(cp.count(kStationPath), 3u);

  // Removing the pin is a change too: the report goes out without a location.
  fs::remove(flag);
  fs::remove(beside);
  run(120s);
  EXPECT_FALSE(report(4).contains("lat"));
}

// A damaged location file counts as absent: the terms and receivers still reach the control plane,
// without a location, and the file's fault is logged once, not every minute.
TEST_F(StationLoopTest, ABrokenLocationFileCountsAsAbsent) {
  // A latitude of 200 is out of range, so the report goes out without a location. The fault is
  // logged once over ten minutes of passes.
  writeText(beside, R"({"latitude":200,"longitude":8})");
  start();
  clock.advance(kStationStartDelay);
  settle();
  run(10min);
  OrderedJson first = report(1);
  EXPECT_FALSE(first.contains("lat")) << first.dump();
  EXPECT_EQ(first["terms_version"], "2026-03");
  EXPECT_EQ(first["receivers"], OrderedJson({"rid-1"}));
  EXPECT_EQ(log.count("\"latitude\" 200 is outside -90 to 90"), 1u) << "logged once, not every minute";

  writeText(beside, R"({"latitude":47.5,"longitude":8.25})");
  run(120s);
  ASSERT_EQ(report(2)["lat"], 47.5);

  // Each damaged file must send exactly one report without lat and log exactly one line about the
  // file.
  const char* broken[] = {R"({"latitude":95,"longitude":8.25})", R"({"latitude":"47.5","longitude":8.25})",
                          R"({"longitude":8.25})", R"({"latitude":NaN,"longitude":8.25})", R"({"latitude":47.)"};
  size_t sent = 2;
  for (const char* content : broken) {
    SCOPED_TRACE(content);
    // Back to a good location first, so each damaged file is a change of the report.
    writeText(beside, R"({"latitude":47.5,"longitude":8.25})");
    run(120s);
    if (cp.count(kStationPath) > sent) {
      ASSERT_EQ(report(++sent)["lat"], 47.5);
    }
    log.clear();
    writeText(beside, content);
    run(120s);
    ASSERT_EQ(cp.count(kStationPath), sent + 1) << "the report goes out without the location";
    EXPECT_FALSE(report(++sent).contains("lat"));
    EXPECT_EQ(log.count("station: receiver location " + beside.string()), 1u);
  }
}

TEST_F(StationLoopTest, ServerSwitchAndFailedDeliveries) {
  // With station_report false, nothing is posted, and the disabling is logged once.
  Json off = Json::parse(R"({"station_report": false})");
  remoteSwitches().fromServer(&off);
  start();
  clock.advance(kStationStartDelay);
  settle();
  run(5min);
  EXPECT_EQ(cp.count(kStationPath), 0u);
  EXPECT_EQ(log.count("station: reporting disabled (nothing is posted) by server switch station_report"), 1u);

  // The next post is answered with 500 and the one after with a JSON object.
  cp.script(kStationPath, {emu::Reply::code(500), emu::Reply::json(Json::object())});
  Json on = Json::object();
  // An empty switch object brings station_report back to its default, which re-enables reporting.
  remoteSwitches().fromServer(&on);
  run(120s);
  EXPECT_EQ(log.count("station: reporting re-enabled by server switch station_report"), 1u);
  ASSERT_EQ(cp.count(kStationPath), 1u);
  EXPECT_TRUE(log.contains("(retry in 10m0s)")) << "the retry waits ten minutes";
  // The failure came within the last 120 s, so 8 min later the 10 min retry has not yet come. Two
  // more minutes bring the second post, which succeeds.
  run(8min);
  EXPECT_EQ(cp.count(kStationPath), 1u);
  run(2min);
  EXPECT_EQ(cp.count(kStationPath), 2u);
  EXPECT_TRUE(log.contains("station: reported (located=false receivers=1"));
}

}  // namespace
}  // namespace orvane
