/*
 * Unit tests for the remote switch system. They cover the table of known switches, the parsing of
 * each switch kind, and the validators for versions, manifest URLs and feed hosts. They also cover
 * the RemoteSwitches store, which applies server sets, caches them to a file, logs changes and
 * problems, and notifies listeners. Store tests share a fixture whose log capture and manual clock
 * exist before the store that is built from that clock. Each server set goes through send, which
 * parses the JSON and hands a pointer to fromServer. The returned names are the switches whose
 * effective value changed, and load both reads a cache and fixes the path that later sets are
 * saved to.
 */
#include "config/switches.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_settings.h"
#include "emu/emu_dirs.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {
namespace {

using Names = std::vector<std::string>;
using List = std::vector<std::string>;

// Fails the current test and shows the text when it is not valid JSON, but still returns an empty
// Json so the caller can go on. Cases that need a rejected value therefore pass valid JSON of the
// wrong kind.
Json parse(std::string_view text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

// The host of the site URL ("orvane.example" with the default build settings).
std::string siteHost() {
  std::string s = build::kSiteURL;
  s = s.substr(s.find("//") + 2);
  return s.substr(0, s.find('/'));
}

// Builds "label.domain:port", the shape feedHostOK accepts. For example, ("a", "30004") gives
// "a.<domain>:30004".
std::string feedHost(std::string_view label, std::string_view port) {
  return fmt::format("{}.{}:{}", label, build::kNetworkDomain, port);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and replaces the file. It is used to plant cache contents and to put a plain file
// where a folder is expected.
void writeFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p);
  out << text;
}

// ---- single values ----

struct ValueCase {
  std::string name;
  std::string raw;  // JSON
  // nullopt means parseSwitchValue must reject the raw JSON.
  std::optional<SwitchValue> want;
};

TEST(ParseSwitchValue, AcceptsOnlyValuesOfTheKindWithinLimits) {
  const std::string h1 = feedHost("a", "30004");
  const std::string five = fmt::format(R"(["{0}","{0}","{0}","{0}","{0}"])", h1);
  const std::string six = fmt::format(R"(["{0}","{0}","{0}","{0}","{0}","{0}"])", h1);
  const std::string padded512 = std::string(507, ' ') + "1.2.3";  // still a version once trimmed
  // This is 508 spaces plus 5 characters, 513 in all, one past the 512 just above. It is rejected
  // although it trims to a valid version, so the length limit applies to the raw text. The
  // accepted 512 case also keeps its padding in the stored value.
  const std::string padded513 = std::string(508, ' ') + "1.2.3";

  // Integers accept whole-valued numbers in any JSON spelling: 120.0 and 1.2e2 both give 120.
  // Fractions, strings and booleans are refused, as are numbers too large for the switch, such as
  // 1e300. Lists hold at most five entries, and every entry must be a string that passes the
  // feed-host check.
  const std::vector<ValueCase> cases = {
      {"keepawake", "false", SwitchValue(false)},
      {"keepawake", "\"false\"", std::nullopt},
      {"keepawake", "0", std::nullopt},
      {"keepawake", "null", std::nullopt},
      {"watchdog_stall_s", "120", SwitchValue(std::int64_t{120})},
      {"watchdog_stall_s", "120.0", SwitchValue(std::int64_t{120})},
      {"watchdog_stall_s", "1.2e2", SwitchValue(std::int64_t{120})},
      {"watchdog_stall_s", "120.5", std::nullopt},
      {"watchdog_stall_s", "\"120\"", std::nullopt},
      {"watchdog_stall_s", "true", std::nullopt},
      {"watchdog_stall_s", "75", SwitchValue(std::int64_t{75})},  // limits are inclusive
      {"watchdog_stall_s", "74", std::nullopt},
      {"watchdog_stall_s", "3600", SwitchValue(std::int64_t{3600})},
      {"watchdog_stall_s", "3601", std::nullopt},
      {"watchdog_stall_s", "1e300", std::nullopt},
      {"watchdog_stall_s", "18446744073709551615", std::nullopt},
      {"usb_startup_settle_ms", "0", SwitchValue(std::int64_t{0})},
      {"usb_startup_settle_ms", "-1", std::nullopt},
      {"autoupdate_min_version", "\"1.2.3\"", SwitchValue(std::string("1.2.3"))},
      {"autoupdate_min_version", "\"\"", SwitchValue(std::string())},
      {"autoupdate_min_version", "\"1.2\"", std::nullopt},
      {"autoupdate_min_version", "123", std::nullopt},
      {"autoupdate_min_version", "\"" + padded512 + "\"", SwitchValue(padded512)},
      {"autoupdate_min_version", "\"" + padded513 + "\"", std::nullopt},
      {"update_manifest_url", "\"\"", SwitchValue(std::string())},
      {"update_manifest_url", "\"http://" + siteHost() + "/m.json\"", std::nullopt},
      {"feed_hosts", "[]", SwitchValue(List{})},
      {"feed_hosts", "[\"" + h1 + "\"]", SwitchValue(List{h1})},
      {"feed_hosts", five, SwitchValue(List(5, h1))},
      {"feed_hosts", six, std::nullopt},
      {"feed_hosts", fmt::format(R"(["{}","{}.{}"])", h1, "b", build::kNetworkDomain), std::nullopt},  // no port
      {"feed_hosts", fmt::format(R"(["{}",""])", h1), std::nullopt},
      {"feed_hosts", fmt::format(R"(["{}",1])", h1), std::nullopt},
      {"feed_hosts", "\"" + h1 + "\"", std::nullopt},
      {"fallback_hosts", "[\"evil.test:30004\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.raw.substr(0, 80));
    // Stops this test on an unknown name rather than dereferencing a null spec below.
    const SwitchSpec* spec = findSwitch(c.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(parseSwitchValue(*spec, parse(c.raw)), c.want);
  }
}

TEST(SwitchTable, HasTheKnownSwitchesWithTheirDefaults) {
  // Adding or removing a switch from the table means updating this count.
  EXPECT_EQ(switchNames().size(), 27u);
  EXPECT_EQ(findSwitch("no_such_switch"), nullptr);
  // Defaults that differ from the common "on".
  EXPECT_EQ(findSwitch("autoupdate_paused")->def, SwitchValue(false));
  EXPECT_EQ(findSwitch("antenna_check")->def, SwitchValue(false));
  EXPECT_EQ(findSwitch("live_meter")->def, SwitchValue(false));
  EXPECT_EQ(findSwitch("usb_settle_ms")->def, SwitchValue(std::int64_t{2000}));
  EXPECT_EQ(findSwitch("watchdog_backstop_s")->max, 86400);
}

// ---- validators ----

struct CheckCase {
  std::string text;
  bool want;
};

// Surrounding whitespace is trimmed, but whitespace alone is refused. Exactly three dot-separated
// parts of plain ASCII digits are needed; a part of 99999 passes while 123456 fails.
TEST(SwitchValidators, EmptyOrVersion) {
  const std::vector<CheckCase> cases = {
      {"", true},           {"1.2.3", true},       {" 1.2.3 ", true},      {"\t10.20.30\n", true},
      {"99999.0.0", true},  {"123456.0.0", false}, {"1.2", false},         {"1.2.3.4", false},
      {"v1.2.3", false},    {"1..3", false},       {"1.2.x", false},       {"  ", false},
      {"1.2.3-rc1", false}, {"1.2.3 4", false},    {"\xd9\xa1.2.3", false},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) EXPECT_EQ(emptyOrVersion(c.text), c.want) << quote(c.text);
}

// Only an https URL to exactly the site host, with no port, credentials or fragment, is accepted.
// It must have a path starting with '/', and a query may follow that path.
TEST(SwitchValidators, EmptyOrManifestURL) {
  // "{}" stands for the control plane's host.
  const std::vector<CheckCase> cases = {
      {"", true},
      {"https://{}/update/manifest.json", true},
      {"https://{}/m.json?channel=beta", true},
      {"https://{}/", true},
      {"http://{}/m.json", false},
      {"ftp://{}/m.json", false},
      {"https://{}", false},              // no path
      {"https://{}?x=1", false},          // no path before the query
      {"https://{}:443/m.json", false},   // any port
      {"https://{}:/m.json", false},      // even an empty one
      {"https://user@{}/m.json", false},
      {"https://user:pw@{}/m.json", false},
      {"https://@{}/m.json", false},
      {"https://{}/m.json#top", false},
      {"https://{}/m.json#", false},
      {"https:{}/m.json", false},         // opaque
      {"https:/{}/m.json", false},
      {"https:///{}/m.json", false},
      {"https://feed.{}/m.json", false},  // not the control plane itself
      {"https://{}.evil.test/m.json", false},
      {"https://evil.test/{}/m.json", false},
      {"https://{}./m.json", false},
      {"https://{}/a b", false},
      {"https://{}\\@evil.test/m.json", false},
      {"https://evil.test\\@{}/m.json", false},
      {" https://{}/m.json", false},
  };
  const std::string host = siteHost();
  for (const auto& c : cases) {
    // fmt::runtime is needed because each pattern is a runtime string. Every "{}" in it receives
    // the host.
    const std::string url = fmt::format(fmt::runtime(c.text), host);
    EXPECT_EQ(emptyOrManifestURL(url), c.want) << url;
  }
  std::string upper = host;
  // The cast to unsigned char keeps toupper defined for bytes with the high bit set.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(emptyOrManifestURL("https://" + upper + "/m.json")) << "host compared ignoring case";
  // The NUL is added through std::string so that it stays inside the string's length. The
  // validator must reject on seeing it rather than stop there.
  const std::string withNul = "https://" + host + "/m.json" + std::string(1, '\0') + "x";
  EXPECT_FALSE(emptyOrManifestURL(withNul));
}

TEST(SwitchValidators, FeedHostOK) {
  const std::string d = build::kNetworkDomain;
  // The port must be plain decimal digits in 1..65535, with no sign. The host must be the network
  // domain itself or end in "." plus it; a name that merely contains the domain, then continues,
  // fails.
  const std::vector<CheckCase> cases = {
      {"feed." + d + ":30004", true}, {d + ":1", true},           {"feed." + d + ":65535", true},
      {"feed." + d + ":0", false},    {"feed." + d + ":65536", false}, {"feed." + d, false},
      {"feed." + d + ":", false},     {"feed." + d + ":http", false},  {"feed." + d + ":-1", false},
      {"feed." + d + ":+80", false},  {"evil.test:30004", false},       {"feed." + d + ".evil.test:30004", false},
  };
  for (const auto& c : cases) EXPECT_EQ(feedHostOK(c.text), c.want) << quote(c.text);
}

// ---- the store ----

class RemoteSwitchesTest : public ::testing::Test {
 protected:
  std::vector<std::string> send(std::string_view set) {
    Json j = parse(set);
    return store.fromServer(&j);
  }
  std::filesystem::path cachePath() const { return dir / "remote-switches.json"; }

  // Members are built in declaration order, so the log capture and the clock exist before the
  // store, which takes the clock.
  emu::TempDir dir{"orvane-switches"};
  LogCapture log;
  ManualClock clock;
  RemoteSwitches store{clock};
};

TEST_F(RemoteSwitchesTest, OutOfRangeKeepsThePreviousValueAndIsLoggedOnce) {
  EXPECT_EQ(send(R"({"watchdog_stall_s": 120})"), Names{"watchdog_stall_s"});
  const std::string problem = "remote switches: ignored invalid entries (previous values kept): watchdog_stall_s=60";
  // A value of 60 is below the stall switch's lower limit of 75 shown above. It is rejected each
  // time but reported only once, since it is the same problem.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send(R"({"watchdog_stall_s": 60})"), Names{});
  // With a one-second unit, the stored 120 reads back as 120s. The accepted value wins over the
  // last argument.
  EXPECT_EQ(store.durationValue("watchdog_stall_s", 1s, 90s), 120s);
  EXPECT_EQ(log.count(problem), 1u);
  EXPECT_EQ(log.count("remote switch watchdog_stall_s:"), 1u) << "only the first set changed it";

  // Another bad value is another problem; a bad value with nothing before leaves the default.
  EXPECT_EQ(send(R"({"watchdog_stall_s": 61, "watchdog_silence_s": 5})"), Names{});
  EXPECT_TRUE(log.contains(
      "remote switches: ignored invalid entries (previous values kept): watchdog_silence_s=5, watchdog_stall_s=61"));
  EXPECT_EQ(store.durationValue("watchdog_stall_s", 1s, 90s), 120s);
  // watchdog_silence_s was never accepted, so the call returns its last argument.
  EXPECT_EQ(store.durationValue("watchdog_silence_s", 1s, 180s), 180s);
  EXPECT_FALSE(store.get("watchdog_silence_s").has_value());
}

TEST_F(RemoteSwitchesTest, ProblemListsAreSortedAndPrintPlainValues) {
  struct Case {
    std::string set;
    std::string problems;
  };
  // Problems are sorted by name, and unknown names are marked "(unknown)". A string value is
  // printed bare, while any other value is printed as compact JSON, as in the list and object
  // cases.
  const std::vector<Case> cases = {
      {R"({"zeta": 1, "keepawake": "no", "alpha": true})", "alpha (unknown), keepawake=no, zeta (unknown)"},
      {R"({"watchdog_stall_s": 120.5})", "watchdog_stall_s=120.5"},
      {R"({"watchdog_stall_s": "120"})", "watchdog_stall_s=120"},
      {R"({"feed_hosts": ["x", 2], "live_meter": null})", R"(feed_hosts=["x",2], live_meter=null)"},
      {R"({"keepawake": {"on": true}})", R"(keepawake={"on":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(send(c.set), Names{});
    const std::string want = "remote switches: ignored invalid entries (previous values kept): " + c.problems;
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1);
  }
  EXPECT_EQ(store.telemetry()["set"], OrderedJson::object()) << "unknown and rejected entries are not kept";
}

TEST_F(RemoteSwitchesTest, MalformedSetIsLoggedOnceAndChangesNothing) {
  // The store is given a cache, and then the file is removed after one good set. Any later rewrite
  // would therefore make the file reappear.
  store.load(cachePath());
  send(R"({"keepawake": false})");
  std::filesystem::remove(cachePath());
  int calls = 0;
  store.onChange([&](const Names&) { ++calls; });

  const std::string msg =
      "remote switches: ignoring malformed \"switches\" (not an object); keeping the last good set";
  // A JSON array is not an object. Three identical malformed sends log one line, keep the last
  // good set, and call no listener.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("[]"), Names{});
  EXPECT_EQ(log.count(msg), 1u);
  EXPECT_EQ(store.get("keepawake"), SwitchValue(false));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(cachePath()));

  // Another kind of bad value is reported again; a missing key does nothing at all.
  EXPECT_EQ(send(R"("keepawake=false")"), Names{});
  EXPECT_EQ(log.count(msg), 2u);
  // A null pointer stands for a reply without the key. It changes nothing and logs nothing.
  EXPECT_EQ(store.fromServer(nullptr), Names{});
  EXPECT_EQ(store.get("keepawake"), SwitchValue(false));
}

TEST_F(RemoteSwitchesTest, SwitchMissingFromTheSetReturnsToItsDefault) {
  EXPECT_EQ(send(R"({"keepawake": false})"), Names{"keepawake"});
  EXPECT_FALSE(store.boolValue("keepawake"));
  // An empty object drops keepawake, so its value returns to the default. That counts as a change
  // and is logged with "default".
  EXPECT_EQ(send("{}"), Names{"keepawake"});
  EXPECT_TRUE(log.contains("remote switch keepawake: false -> default true (server)"));
  EXPECT_TRUE(store.boolValue("keepawake"));
  EXPECT_FALSE(store.get("keepawake").has_value());
}

TEST_F(RemoteSwitchesTest, ChangesAreLoggedInTheirTextForms) {
  const std::string a = feedHost("feed", "30004");
  const std::string b = feedHost("mlat", "31090");
  send(fmt::format(R"({{"feed_hosts": ["{}","{}"], "autoupdate_min_version": "1.2.3", "watchdog_stall_s": 120}})", a, b));
  // Empty text is logged as "" and lists as bracketed, comma-joined entries. 120.0 equals the
  // stored 120, so the stall switch gets no second line.
  send(R"({"feed_hosts": [], "autoupdate_min_version": "", "watchdog_stall_s": 120.0})");
  const std::vector<std::string> want = {
      "remote switch autoupdate_min_version: default \"\" -> 1.2.3 (server)",
      fmt::format("remote switch feed_hosts: default [] -> [{},{}] (server)", a, b),
      "remote switch watchdog_stall_s: default 90 -> 120 (server)",
      "remote switch autoupdate_min_version: 1.2.3 -> \"\" (server)",
      fmt::format("remote switch feed_hosts: [{},{}] -> [] (server)", a, b),
  };
  EXPECT_EQ(log.lines(), want);
}

// Listeners run in registration order with the sorted changed names. get works inside a listener
// only because the lock is released first.
TEST_F(RemoteSwitchesTest, ListenersGetTheSortedChangedNamesAfterTheLockIsReleased) {
  std::vector<std::pair<int, Names>> calls;
  std::optional<SwitchValue> seen;
  store.onChange([&](const Names& changed) {
    calls.emplace_back(1, changed);
    seen = store.get("keepawake");  // would deadlock if called under the store's lock
  });
  store.onChange([&](const Names& changed) { calls.emplace_back(2, changed); });

  const std::string set = R"({"watchdog_stall_s": 100, "keepawake": false, "antenna_check": true})";
  EXPECT_EQ(send(set), (Names{"antenna_check", "keepawake", "watchdog_stall_s"}));
  const Names want = {"antenna_check", "keepawake", "watchdog_stall_s"};
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(1, want));
  EXPECT_EQ(calls[1], std::make_pair(2, want));
  EXPECT_EQ(seen, SwitchValue(false));

  // Sending the identical set again yields no changed names, so no listener runs.
  send(set);
  EXPECT_EQ(calls.size(), 2u) << "an unchanged set notifies nobody";
}

TEST_F(RemoteSwitchesTest, CacheRoundTripRestoresValuesButNotHearing) {
  store.load(cachePath());
  EXPECT_TRUE(log.lines().empty()) << "a missing cache is no news";
  // Advancing by 1500ms gives the saved time a fractional second in the file.
  clock.advance(1500ms);
  const std::string host = feedHost("feed", "30004");
  send(fmt::format(
      R"({{"keepawake": false, "usb_settle_ms": 2500, "autoupdate_max_version": "2.0.0", "feed_hosts": ["{}"]}})",
      host));

#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(cachePath().c_str(), &st), 0);
  // The cache file is created readable by everyone and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  const std::string text = readFile(cachePath());
  // The file is written with two-space indentation, with schema before saved_at.
  EXPECT_NE(text.find("\n  \"schema\": 1,\n  \"saved_at\": \"2026-01-01T00:00:01.5Z\""), std::string::npos) << text;
  const Json doc = parse(text);
  // Only the accepted switches are stored, not the full table with its defaults.
  EXPECT_EQ(doc["switches"], parse(fmt::format(R"({{"autoupdate_max_version": "2.0.0", "feed_hosts": ["{}"],
                                                   "keepawake": false, "usb_settle_ms": 2500}})",
                                               host)));

  // Nothing changed, nothing written.
  std::filesystem::remove(cachePath());
  send(fmt::format(
      R"({{"keepawake": false, "usb_settle_ms": 2500, "autoupdate_max_version": "2.0.0", "feed_hosts": ["{}"]}})",
      host));
  EXPECT_FALSE(std::filesystem::exists(cachePath()));
  store.save();

  LogCapture loaded;
  RemoteSwitches next(clock);
  next.load(cachePath());
  for (const auto& name : switchNames()) EXPECT_EQ(next.get(name), store.get(name)) << name;
  // Values loaded from the cache are logged with "cached" and the save time shown to whole
  // seconds.
  EXPECT_TRUE(loaded.contains("remote switch keepawake: default true -> false (cached 2026-01-01T00:00:01Z)"));
  // Loading a cache does not count as hearing from the server, so no received time is reported.
  EXPECT_FALSE(next.heardWithin(1h, clock.now()));
  EXPECT_FALSE(next.telemetry().contains("received_at"));
}

TEST_F(RemoteSwitchesTest, UnreadableOrPartlyBadCaches) {
  struct Case {
    std::string content;
    std::string wantLog;  // "" = no line
    std::optional<SwitchValue> keepawake;
  };
  const std::string unreadable = "remote switches: ignoring unreadable cache " + cachePath().string() +
                                 " (built-in defaults)";
  // A wrong or missing schema, a switches value that is not an object, truncated JSON and an empty
  // file each discard the whole cache. A cache with only some bad entries keeps the good ones and
  // lists the rest, sorted.
  const std::vector<Case> cases = {
      {R"({"schema": 2, "saved_at": "2026-01-01T00:00:00Z", "switches": {"keepawake": false}})", unreadable,
       std::nullopt},
      {R"({"saved_at": "2026-01-01T00:00:00Z", "switches": {"keepawake": false}})", unreadable, std::nullopt},
      {R"({"schema": 1, "switches": [["keepawake", false]]})", unreadable, std::nullopt},
      {R"({"schema": 1, "switches": {"keepawake": fal)", unreadable, std::nullopt},
      {"", unreadable, std::nullopt},
      {R"({"schema": 1, "saved_at": "2026-01-01T00:00:00Z",
           "switches": {"keepawake": false, "watchdog_stall_s": 60, "bogus": 1}})",
       "remote switches: cache entries ignored: bogus (unknown), watchdog_stall_s=60", SwitchValue(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(cachePath(), c.content);
    LogCapture lc;
    RemoteSwitches s(clock);
    s.load(cachePath());
    EXPECT_TRUE(lc.contains(c.wantLog));
    EXPECT_EQ(s.get("keepawake"), c.keepawake);
    // The cached 60 is out of range in the last case, so the stall switch never holds a value.
    EXPECT_FALSE(s.get("watchdog_stall_s").has_value());
  }
}

TEST_F(RemoteSwitchesTest, SaveFailureIsLogged) {
  // A plain file stands where the cache's folder should be, so saving must fail. The OS error text
  // follows the colon.
  writeFile(dir / "file", "not a folder");
  const auto path = dir / "file" / "remote-switches.json";
  store.load(path);
  send(R"({"keepawake": false})");
  EXPECT_TRUE(log.contains("remote switches: cannot save " + path.string() + ": ")) << testing::PrintToString(log.lines());
  EXPECT_EQ(store.get("keepawake"), SwitchValue(false)) << "the set applies even when it cannot be cached";
}

TEST_F(RemoteSwitchesTest, AntennaSwitchesNeedARecentServerSet) {
  writeFile(cachePath(), R"({"schema": 1, "saved_at": "2026-01-01T00:00:00Z", "switches": {"antenna_check": true}})");
  store.load(cachePath());
  EXPECT_TRUE(store.boolValue("antenna_check"));
  // antennaOn needs the boolean to be on and a server set heard recently. A value loaded from the
  // cache alone is not enough.
  EXPECT_FALSE(store.antennaOn("antenna_check")) << "the cache alone does not count";

  send(R"({"antenna_check": true})");
  EXPECT_TRUE(store.antennaOn("antenna_check"));
  EXPECT_FALSE(store.antennaOn("live_meter")) << "off by default";
  // The window is between 14 and 16 minutes after the last server set.
  clock.advance(14min);
  EXPECT_TRUE(store.antennaOn("antenna_check"));
  clock.advance(2min);
  EXPECT_FALSE(store.antennaOn("antenna_check"));
  EXPECT_TRUE(store.boolValue("antenna_check"));

  // The same set again changes nothing but is heard.
  EXPECT_EQ(send(R"({"antenna_check": true})"), Names{});
  EXPECT_TRUE(store.antennaOn("antenna_check"));
}

TEST_F(RemoteSwitchesTest, AccessorsFallBack) {
  EXPECT_TRUE(store.boolValue("keepawake"));
  EXPECT_FALSE(store.boolValue("autoupdate_paused"));
  // An unknown name, or a switch of another kind, reads as false rather than failing.
  EXPECT_FALSE(store.boolValue("no_such_switch"));
  EXPECT_FALSE(store.boolValue("watchdog_stall_s")) << "not a boolean switch";
  EXPECT_EQ(store.durationValue("usb_settle_ms", 1ms, 2s), 2s);
  EXPECT_EQ(store.textValue("update_manifest_url"), "");
  EXPECT_EQ(store.listValue("feed_hosts"), List{});

  const std::string url = "https://" + siteHost() + "/m.json";
  const std::string host = feedHost("feed", "30004");
  send(fmt::format(R"({{"usb_settle_ms": 750, "update_manifest_url": "{}", "fallback_hosts": ["{}"],
                       "autoupdate_paused": true}})",
                   url, host));
  EXPECT_EQ(store.durationValue("usb_settle_ms", 1ms, 2s), 750ms);
  EXPECT_EQ(store.textValue("update_manifest_url"), url);
  EXPECT_EQ(store.listValue("fallback_hosts"), List{host});
  EXPECT_TRUE(store.boolValue("autoupdate_paused"));
}

TEST_F(RemoteSwitchesTest, TelemetryDocument) {
  // Before any server set, telemetry holds an empty set and no received time.
  EXPECT_EQ(dumpJson(store.telemetry(), -1), R"({"set":{}})");
  clock.advance(5min);
  const std::string host = feedHost("feed", "30004");
  // The unknown "x" is dropped. The dumped set lists the accepted switches sorted by name,
  // followed by the clock time of the set.
  send(fmt::format(R"({{"watchdog_stall_s": 120, "keepawake": false, "feed_hosts": ["{}"], "x": 1}})", host));
  EXPECT_EQ(dumpJson(store.telemetry(), -1),
            fmt::format(R"({{"set":{{"feed_hosts":["{}"],"keepawake":false,"watchdog_stall_s":120}},)"
                        R"("received_at":"2026-01-01T00:05:00Z"}})",
                        host));
}

TEST_F(RemoteSwitchesTest, ReadersRunAlongsideServerSets) {
  std::atomic<bool> stop{false};
  auto reader = [&] {
    while (!stop.load()) {
      (void)store.boolValue("keepawake");
      (void)store.listValue("feed_hosts");
      (void)store.telemetry();
      (void)store.antennaOn("antenna_check");
    }
  };
  std::thread r1(reader), r2(reader);
  std::atomic<int> notified{0};
  store.onChange([&](const Names&) { ++notified; });
  for (int i = 0; i < 200; ++i) {
    // Each send flips keepawake and antenna_check between the set and the defaults, so every one
    // of the 200 sends notifies. The readers meanwhile exercise every reading path under
    // contention.
    send(i % 2 ? "{}" : R"({"keepawake": false, "antenna_check": true})");
  }
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(notified.load(), 200);
}

TEST(SwitchEdge, FirstCallComparesWithTheDefault) {
  // changed compares each value with the last one this instance saw for that name. On the first
  // call it compares with the switch's default, so a value equal to the default reports no change.
  SwitchEdge edge;
  EXPECT_FALSE(edge.changed("keepawake", true));      // default on
  EXPECT_TRUE(edge.changed("keepawake", false));
  EXPECT_FALSE(edge.changed("keepawake", false));
  EXPECT_TRUE(edge.changed("keepawake", true));
  EXPECT_TRUE(edge.changed("antenna_check", true));   // default off
  EXPECT_FALSE(edge.changed("antenna_check", true));
  SwitchEdge other;
  EXPECT_FALSE(other.changed("antenna_check", false)) << "each user has its own memory";
}

}  // namespace
}  // namespace orvane
