/*
 * Tests for the agent's device configuration: gain string checks, the feed-address policy,
 * interval clamping and default paths, then loading, saving, identity creation and concurrent use
 * of a DeviceConfig. Loading tests write a file into a fresh emu::TempDir, call LoadConfig on it
 * and compare fields with defaults or expected values. LogCapture records what the code logged, so
 * a test can assert on exact messages or on there being none. Saving tests go the other way: they
 * set fields, call Save and read back the text or the ordered JSON. Save and EnsureDeviceIdentity
 * return an Error that is falsy on success, which is why ASSERT_FALSE guards each call.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "config/build_settings.h"
#include "emu/emu_dirs.h"
#include "platform/system.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Directory of the running test binary; expectDefaults compares DecoderDir against it, because a
// file with no decoder_dir must give this directory.
std::string exeDir() { return executablePath().parent_path().string(); }

// Every feed case below is built from this build-time domain, so the tests hold for whatever
// domain the build is configured with.
const std::string kDomain = build::kNetworkDomain;

// ---- gain forms ----

TEST(ConfigGain, UATVDL2Forms) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Accepted forms are plain decimals from 0 to 60 with an optional fraction. Exponents, hex,
  // digit separators, surrounding spaces, units, the empty string and words like inf or nan are
  // refused. 60.01 fails only because it lies just above the top.
  const Case cases[] = {
      {"40", true},   {"60", true},    {"0", true},    {"49.6", true}, {"60.0", true}, {"0.5", true},
      {"60.01", false}, {"61", false}, {"-1", false},  {"1e1", false}, {"0x20", false}, {"4_0", false},
      {" 40", false}, {"40 ", false},  {"", false},    {"abc", false}, {"inf", false},  {"nan", false},
      {"40dB", false}, {"4 0", false},
  };
  // Streaming the text into the failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(validGainUATVDL2(c.text), c.valid) << c.text;
}

TEST(ConfigGain, Forms1090) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Plain 1090 gains allow the empty string, -10, autogain, and 0 to 60 with at most two decimals;
  // 5.123 fails on its third decimal and 60.5 on range. Auto forms take up to four numbers: floor,
  // noise low, noise high and loud. A missing number keeps its default, and the numbers must keep
  // noise low ≤ noise high < loud. For example, auto,30,37 fails because noise low 37 is above the
  // default noise high of 36.
  const Case cases[] = {
      {"", true},
      {"-10", true},
      {"autogain", true},
      {"0", true},
      {"49.6", true},
      {"60", true},
      {"60.00", true},
      {"60.5", false},
      {"100", false},
      {"5.123", false},
      {"-5", false},
      {" 40", false},
      {"auto", true},
      {"auto-verbose", true},
      {"auto,30,20,25,200", true},
      {"auto-verbose,12.5,20,25,200", true},
      {"auto,49.6", true},
      {"auto,0", true},
      {"auto,30,36", true},            // noise low equal to the default noise high
      {"auto,30,37", false},           // noise low above the default noise high
      {"auto,30,20,243", false},       // noise high not below the default loud
      {"auto,30,40,30,200", false},    // noise low above noise high
      {"auto,30,20,250,200", false},   // noise high not below loud
      {"auto,30,20,25,25", false},     // noise high equal to loud
      {"auto,30,20,25,256", false},    // loud out of range
      {"auto,30,0", false},            // noise low out of range
      {"auto,50", false},              // floor above 49.6
      {"auto,49.61", false},
      {"auto,", false},
      {"auto,30,20,25,200,1", false},
      {"Auto", false},
      {"auto-quiet", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validGain1090(c.text), c.valid) << c.text;
    // Every auto form except the separate word autogain must get the same verdict from the parser
    // as from the validator, so the two cannot disagree.
    if (std::string_view(c.text).starts_with("auto") && std::string_view(c.text) != "autogain") {
      EXPECT_EQ(parseReadsbAutoGain(c.text).has_value(), c.valid) << c.text;
    }
  }
}

// With no numbers the result has no floor and noise low, noise high and loud of 34, 36 and 243.
// auto,30,20 sets floor 30 and noise low 20 and leaves 36 and 243.
TEST(ConfigGain, ParseReadsbAutoGainParts) {
  auto plainAuto = parseReadsbAutoGain("auto");
  ASSERT_TRUE(plainAuto);
  EXPECT_FALSE(plainAuto->verbose);
  // floorDB is optional and stays empty when the text gives no floor.
  EXPECT_FALSE(plainAuto->floorDB);
  EXPECT_EQ(plainAuto->noiseLow, 34);
  EXPECT_EQ(plainAuto->noiseHigh, 36);
  EXPECT_EQ(plainAuto->loud, 243);

  auto full = parseReadsbAutoGain("auto-verbose,12.5,20,25,200");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->verbose);
  EXPECT_EQ(full->floorDB, 12.5);
  EXPECT_EQ(full->noiseLow, 20);
  EXPECT_EQ(full->noiseHigh, 25);
  EXPECT_EQ(full->loud, 200);

  auto partial = parseReadsbAutoGain("auto,30,20");  // the rest keep their defaults
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->floorDB, 30.0);
  EXPECT_EQ(partial->noiseLow, 20);
  EXPECT_EQ(partial->noiseHigh, 36);
  EXPECT_EQ(partial->loud, 243);

  // autogain and a bare number are valid 1090 gains but not auto forms, so the parser returns
  // nothing for them.
  EXPECT_FALSE(parseReadsbAutoGain("autogain"));
  EXPECT_FALSE(parseReadsbAutoGain("40"));
}

// ---- feed policy ----

TEST(ConfigFeed, AllowedFeed) {
  // An upper-cased copy of the domain, used to show that host matching ignores letter case.
  std::string upper = kDomain;
  // Casting to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string addr;
    bool allowed;
  };
  // An address passes only when its host is the domain itself or a name under it (a dot before the
  // domain). The match ignores case, drops one trailing dot and trims white space around the
  // address. The port must be decimal, from 1 to 65535, with no sign and no trailing text. Bare IP
  // addresses, bracketed hosts and extra colons are refused.
  const Case cases[] = {
      {"feed." + kDomain + ":30004", true},
      {kDomain + ":30004", true},  // the bare domain
      {"FEED." + upper + ".:30004", true},
      {"  a.b." + kDomain + ":5552 ", true},
      {kDomain + ".evil.com:30004", false},  // only begins with the domain
      {"evil" + kDomain + ":30004", false},  // ends with the domain's letters, not under it
      {"feed." + kDomain, false},            // no port
      {"feed." + kDomain + ":", false},
      {":30004", false},
      {"", false},
      {"feed." + kDomain + "..:30004", false},  // only one trailing dot is dropped
      {"a:b:" + kDomain + ":30004", false},
      {"[::1]:30004", false},
      {"127.0.0.1:30004", false},
      // Every dial to a port that is not a number fails, so such an address is refused here.
      {"feed." + kDomain + ":65535", true},
      {"feed." + kDomain + ":3OOO4", false},
      {"feed." + kDomain + ":http", false},
      {"feed." + kDomain + ":0", false},
      {"feed." + kDomain + ":65536", false},
      {"feed." + kDomain + ":+443", false},
      {"feed." + kDomain + ":-1", false},
      {"feed." + kDomain + ":30004 x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowedFeed(c.addr), c.allowed) << c.addr;
    // allowedFeed and checkedFeed must give the same verdict for every case.
    EXPECT_EQ(checkedFeed(c.addr).has_value(), c.allowed) << c.addr;
  }
  // What was checked is what is kept: the address without the white space around it.
  EXPECT_EQ(checkedFeed("  a.b." + kDomain + ":5552 \t"), "a.b." + kDomain + ":5552");
}

// sanitizeFeeds returns true only when it replaced something. A refused non-empty address is
// swapped for its default, with one log line naming the old value and the new one. An allowed
// address is kept, and an empty one is left for loading to fill.
TEST(ConfigFeed, SanitizeFeedsLogsAndResets) {
  DeviceConfig cfg;
  cfg.Feed = "evil.com:30004";
  cfg.VDL2Feed = "feed." + kDomain + ":5552";
  {
    LogCapture log;
    EXPECT_TRUE(sanitizeFeeds(cfg));
    EXPECT_EQ(cfg.Feed, defaultFeedAddr());
    EXPECT_EQ(cfg.VDL2Feed, "feed." + kDomain + ":5552");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"feed \"evil.com:30004\" is not an " + kDomain +
                                                    " endpoint; using " + defaultFeedAddr()});
  }
  // A host with no port is refused as well, so the VDL2 feed falls back to its default.
  cfg.VDL2Feed = "vdl.example.net";
  {
    LogCapture log;
    EXPECT_TRUE(sanitizeFeeds(cfg));
    EXPECT_EQ(cfg.VDL2Feed, defaultVDL2FeedAddr());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"vdl2 feed \"vdl.example.net\" is not an " + kDomain +
                                                    " endpoint; using " + defaultVDL2FeedAddr()});
  }
  cfg.Feed.clear();  // empty addresses are left to the defaults of loading
  {
    LogCapture log;
    EXPECT_FALSE(sanitizeFeeds(cfg));
    EXPECT_EQ(cfg.Feed, "");
    EXPECT_TRUE(log.lines().empty());
  }
  // The built-in defaults must themselves pass the policy they are reset to.
  EXPECT_TRUE(allowedFeed(defaultFeedAddr()));
  EXPECT_TRUE(allowedFeed(defaultVDL2FeedAddr()));
}

// ---- intervals and paths ----

TEST(Config, TelemetryIntervalBounds) {
  struct Case {
    long long seconds;
    Duration want;
  };
  // Worked cases: 5 is raised to the floor of 15 s and 10000 is lowered to the cap of 600 s. 0 or
  // a negative value counts as unset and gives 30 s. Values inside 15 to 600, such as 90, pass
  // through unchanged.
  for (Case c : {Case{5, 15s}, Case{10000, 600s}, Case{0, 30s}, Case{-7, 30s}, Case{15, 15s}, Case{600, 600s},
                 Case{90, 90s}}) {
    DeviceConfig cfg;
    cfg.TelemetryIntervalS = c.seconds;
    EXPECT_EQ(cfg.telemetryInterval(), c.want) << c.seconds;
  }
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves any earlier value before changing it, so the destructor can put it back; a null value
  // removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  // Restores the saved value, or removes the variable when it was unset at construction.
  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");  // an empty value removes the variable
#else
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
#endif
  }
  const char* name_;
  // Empty when the variable did not exist at construction, which is different from a variable set
  // to an empty string.
  std::optional<std::string> old_;
};

// With ProgramData unset or empty, both paths fall back to a fixed directory. With it set, the
// config file sits in a subfolder of that directory.
TEST(Config, DefaultPathsFollowProgramData) {
  {
    ScopedEnv env("ProgramData", nullptr);
    EXPECT_EQ(defaultConfigPath(), fs::path("/var/lib/orvane/agent.json"));
    EXPECT_EQ(defaultDataDir(), fs::path("/var/lib/orvane"));
  }
  {
    ScopedEnv env("ProgramData", "");
    EXPECT_EQ(defaultConfigPath(), fs::path("/var/lib/orvane/agent.json"));
  }
  emu::TempDir dir;
  ScopedEnv env("ProgramData", dir.path().string().c_str());
  EXPECT_EQ(defaultConfigPath(), dir / "Orvane" / "agent.json");
  // LoadConfig with an empty path resolves to the same default path right away, as path() shows.
  EXPECT_EQ(LoadConfig("").path(), dir / "Orvane" / "agent.json");

  // settingsSibling swaps the file name for another in the same directory; an empty path stays
  // empty rather than becoming a bare file name.
  EXPECT_EQ(settingsSibling("/a/b/agent.json", "consent.json"), fs::path("/a/b/consent.json"));
  EXPECT_EQ(settingsSibling("", "consent.json"), fs::path());
}

// ---- loading ----

void expectDefaults(const DeviceConfig& cfg) {
  // The baseline that every absent or unreadable file must give: an empty identity, the build's
  // site URL and feed host, local decoders on the loopback address, gain 40, role auto, the nine
  // default VDL2 frequencies, no roles or autogain parameters, and interval 0 (unset).
  EXPECT_EQ(cfg.DeviceID, "");
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.InstallSource, "");
  EXPECT_EQ(cfg.Server, defaultServerURL());
  EXPECT_EQ(cfg.Server, build::kSiteURL);
  EXPECT_EQ(cfg.Feed, std::string(build::kFeedHost) + ":30004");
  EXPECT_EQ(cfg.LocalBeast, "127.0.0.1:30005");
  EXPECT_EQ(cfg.VDL2Feed, std::string(build::kFeedHost) + ":5552");
  EXPECT_EQ(cfg.LocalVDL2, "127.0.0.1:5553");
  EXPECT_EQ(cfg.Gain, "40");
  EXPECT_EQ(cfg.Gain1090, "");
  EXPECT_EQ(cfg.DefaultRole, "auto");
  EXPECT_EQ(cfg.VDL2Freqs, (std::vector<std::string>{"136650000", "136700000", "136725000", "136750000",
                                                      "136775000", "136800000", "136825000", "136875000",
                                                      "136975000"}));
  EXPECT_TRUE(cfg.Roles.empty());
  EXPECT_TRUE(cfg.LocalRoles.empty());
  EXPECT_TRUE(cfg.AutogainParams.empty());
  EXPECT_EQ(cfg.TelemetryIntervalS, 0);
  EXPECT_EQ(cfg.DecoderDir, exeDir());
}

TEST(ConfigLoad, BrokenFilesGiveDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no file
  };
  // Each case must record the path on the config and fall back to every default. The cases are a
  // missing file, an empty one, text that is not JSON, JSON cut off before any identity, and valid
  // JSON that is not an object.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"garbage", "garbage \x01\xFF"},
      {"truncated before any identity", R"({"server": "https://x)"},
      {"a list", R"(["device_id", "dev-1"])"},
      {"null", "null"},
      {"a number", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::TempDir dir;
    auto path = dir / "agent.json";
    // Without content the file is never created, which gives the missing case.
    if (c.content) emu::writeText(path, *c.content);
    DeviceConfig cfg = LoadConfig(path);
    EXPECT_EQ(cfg.path(), path);
    expectDefaults(cfg);
  }

  emu::TempDir dir;
  // A directory standing where the file should be must also read as defaults rather than fail.
  fs::create_directories(dir / "agent.json" / "inner");
  DeviceConfig cfg = LoadConfig(dir / "agent.json");
  expectDefaults(cfg);
}

// A write cut off by a crash or a full disk: what is still whole of the identity is kept, and the
// damaged file itself is kept beside the new one (the newest three) with a line that says where.
TEST(ConfigLoad, ACutOffFileKeepsItsIdentityAndIsKeptBeside) {
  struct Case {
    const char* name;
    std::string content;
    const char* id;
    const char* token;
  };
  // Recovery keeps a device_id or token value only if its closing quote is present. A token cut
  // before its quote is lost, an escape in the id is not decoded, and an id with forbidden
  // characters is dropped while the token beside it survives.
  const std::vector<Case> cases = {
      {"cut in a later value", R"({"device_id": "dev-1", "token": "t0k/+=", "server": "https://x)", "dev-1", "t0k/+="},
      {"cut after a value", "{\n  \"token\": \"tok\",\n  \"device_id\" :\t\"dev-2\",", "dev-2", "tok"},
      {"cut inside the token", R"({"device_id": "dev-3", "token": "tok-hal)", "dev-3", ""},
      {"an escape in the id is not guessed at", R"({"device_id": "dev-\u0034", "token": "tok", )", "", "tok"},
      {"a forbidden id is not recovered", "{\"device_id\": \"dev\x1b[31m\", \"token\": \"tok\", ", "", "tok"},
      {"garbage", "\x01\x02garbage", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::TempDir dir;
    const auto path = dir / "agent.json";
    emu::writeText(path, c.content);
    LogCapture log;
    DeviceConfig cfg = LoadConfig(path);
    EXPECT_EQ(cfg.DeviceID, c.id);
    EXPECT_EQ(cfg.Token, c.token);
    // The log names the damaged file by its full path.
    EXPECT_TRUE(log.contains("agent.json: " + path.string() + " is not a readable configuration"));
    EXPECT_EQ(emu::readText(path), c.content) << "loading changes nothing";

    // Where no id was recovered, EnsureDeviceIdentity creates one; both it and the following Save
    // must succeed over the damaged file.
    ASSERT_FALSE(cfg.EnsureDeviceIdentity());
    ASSERT_FALSE(cfg.Save());
    // After those calls exactly one agent.json.broken- sibling must exist, holding the original
    // bytes, and the log must name it.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("agent.json.broken-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(emu::readText(kept[0]), c.content);
    EXPECT_TRUE(log.contains("kept it as " + kept[0].string()));
    // Reloading the rewritten file must give back the recovered token. The id is compared only
    // when one was recovered, since otherwise a fresh one was generated.
    DeviceConfig back = LoadConfig(path);
    if (*c.id != '\0') {
      EXPECT_EQ(back.DeviceID, c.id);
    }
    EXPECT_EQ(back.Token, c.token);
  }

  // Broken again and again: the newest three copies stay; a readable file is never copied.
  emu::TempDir dir;
  const auto path = dir / "agent.json";
  // A fixed start time makes the kept names predictable; each later copy is stamped one minute on.
  const SysTime t0 = SysTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1));
  for (int i = 0; i < 5; ++i) {
    // Each text is cut-off JSON, so every call keeps a copy.
    emu::writeText(path, "{\"device_id\": \"dev-1\", " + std::to_string(i));
    keepBrokenConfig(path, t0 + std::chrono::minutes(i));
  }
  // keepBrokenConfig must not copy a file that reads as valid configuration.
  emu::writeText(path, R"({"device_id": "dev-1"})");
  keepBrokenConfig(path, t0 + std::chrono::minutes(9));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // agent.json plus three kept copies. Of the five broken writes numbered 0 to 4, only 2, 3 and 4
  // remain. Sorted names put the oldest kept copy (2) just after agent.json and the newest (4)
  // last.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "agent.json");
  EXPECT_EQ(emu::readText(dir / names[3]), "{\"device_id\": \"dev-1\", 4");
  EXPECT_EQ(emu::readText(dir / names[1]), "{\"device_id\": \"dev-1\", 2");
}

// Device IDs and tokens go into headers, URL paths and file names: one with characters that could
// forge a header or a log line is refused on load, and neither the value nor its pieces reach the log.
TEST(ConfigLoad, IdentityValuesWithForbiddenCharactersAreRefused) {
  struct Case {
    const char* name;
    Json identity;
    const char* id;
    const char* token;
  };
  // The last case shows forms that must pass: ids made of letters, digits, '-', '.', '_' and '~',
  // and tokens that may also hold '/', '+' and '='. Control characters, spaces, NUL and a relative
  // path in the id are refused, and each refusal loses only its own field. The NUL case gives an
  // explicit length of 14 so the string keeps the bytes after the NUL.
  const std::vector<Case> cases = {
      {"CR/LF in the token", {{"device_id", "dev-1"}, {"token", "tok\r\nX-Injected: yes"}}, "dev-1", ""},
      {"a space in the token", {{"device_id", "dev-1"}, {"token", "tok en"}}, "dev-1", ""},
      {"ESC in the device ID", {{"device_id", "dev-1\x1b[31mINJECTED"}, {"token", "tok"}}, "", "tok"},
      {"a newline in the device ID", {{"device_id", "dev-1\n2026/01/01 00:00:00 INJECTED"}, {"token", "tok"}}, "", "tok"},
      {"NUL in the device ID", {{"device_id", std::string("dev-1\0INJECTED", 14)}, {"token", "tok"}}, "", "tok"},
      {"a path in the device ID", {{"device_id", "../INJECTED"}, {"token", "tok"}}, "", "tok"},
      {"a server's own forms pass", {{"device_id", "3f2a-9c.B_x~1"}, {"token", "eyJhbGciOi.J9/+=="}},
       "3f2a-9c.B_x~1", "eyJhbGciOi.J9/+=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::TempDir dir;
    emu::writeText(dir / "agent.json", c.identity.dump());
    LogCapture log;
    DeviceConfig cfg = LoadConfig(dir / "agent.json");
    EXPECT_EQ(cfg.DeviceID, c.id);
    EXPECT_EQ(cfg.Token, c.token);
    // No log line may carry the marker text, so a refused value is reported by field name only.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("INJECTED"), std::string::npos) << line;
      EXPECT_EQ(line.find("Injected"), std::string::npos) << line;
    }
    if (*c.id == '\0') {
      EXPECT_TRUE(log.contains("agent.json: device_id holds characters a device ID may not hold"));
    }
    if (*c.token == '\0') {
      EXPECT_TRUE(log.contains("agent.json: token holds characters a token may not hold"));
    }
  }
}

TEST(ConfigLoad, ReadsEveryField) {
  emu::TempDir dir;
  auto path = dir / "agent.json";
  // The file starts with extra bytes before the brace and carries an unknown key and an extra key
  // inside a role. All of it must load without a single log line.
  emu::writeText(path, "\xEF\xBB\xBF" R"({
    "install_source": "msi", "device_id": "dev-1", "token": "tok", "org_name": "Org",
    "user_email": "a@b", "server": "https://s", "feed": "f:1", "local_beast": "l:2",
    "decoder_dir": "/opt/dec", "vdl2_feed": "v:3", "local_vdl2": "lv:4", "gain": "49.6",
    "gain_1090": "auto,30,20,25,200", "decoder_1090": "readsb", "decoder_978": "dump978fa",
    "default_role": "1090", "vdl2_freqs": ["136650000"],
    "roles": [{"serial": "s1", "role": "1090"}, {"serial": "s2", "role": "978", "extra": 1}],
    "local_roles": [{"serial": "s3", "role": "vdl2"}],
    "autogain_params": {"step": 1, "target": -2.5}, "telemetry_interval_s": 60,
    "unknown_key": {"nested": [1, 2]}
  })");
  LogCapture log;
  DeviceConfig c = LoadConfig(path);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(c.InstallSource, "msi");
  EXPECT_EQ(c.identity(), std::make_pair(std::string("dev-1"), std::string("tok")));
  EXPECT_EQ(c.OrgName, "Org");
  EXPECT_EQ(c.UserEmail, "a@b");
  EXPECT_EQ(c.Server, "https://s");
  EXPECT_EQ(c.Feed, "f:1");
  EXPECT_EQ(c.LocalBeast, "l:2");
  EXPECT_EQ(c.DecoderDir, "/opt/dec");
  EXPECT_EQ(c.VDL2Feed, "v:3");
  EXPECT_EQ(c.LocalVDL2, "lv:4");
  EXPECT_EQ(c.Gain, "49.6");
  EXPECT_EQ(c.Gain1090, "auto,30,20,25,200");
  EXPECT_EQ(c.Decoder1090, "readsb");
  EXPECT_EQ(c.Decoder978, "dump978fa");
  EXPECT_EQ(c.DefaultRole, "1090");
  EXPECT_EQ(c.VDL2Freqs, std::vector<std::string>{"136650000"});
  // The extra key inside the second role is dropped and the role itself is kept.
  EXPECT_EQ(c.Roles, (std::vector<DongleRole>{{"s1", "1090"}, {"s2", "978"}}));
  EXPECT_EQ(c.LocalRoles, (std::vector<DongleRole>{{"s3", "vdl2"}}));
  // Autogain parameters are read as doubles, whole numbers included.
  EXPECT_EQ(c.AutogainParams, (std::map<std::string, double>{{"step", 1.0}, {"target", -2.5}}));
  EXPECT_EQ(c.TelemetryIntervalS, 60);
}

// A field of the wrong JSON type falls back to its default on its own. In a list or map, one
// element of the wrong type drops the whole field, and a fractional interval reads as 0.
TEST(ConfigLoad, WrongTypesLoseOnlyThatField) {
  emu::TempDir dir;
  auto path = dir / "agent.json";
  emu::writeText(path, R"({
    "device_id": "dev-1", "token": 7, "server": ["https://s"], "feed": null, "org_name": "Org",
    "roles": {"serial": "s1", "role": "1090"},
    "local_roles": [{"serial": "s1", "role": "1090"}, "s2"],
    "autogain_params": {"step": 1, "target": "high"},
    "vdl2_freqs": ["136650000", 136700000],
    "telemetry_interval_s": 1.5,
    "gain": 40, "decoder_1090": false, "default_role": {}
  })");
  DeviceConfig c = LoadConfig(path);
  EXPECT_EQ(c.DeviceID, "dev-1");
  EXPECT_EQ(c.OrgName, "Org");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.Server, defaultServerURL());
  EXPECT_EQ(c.Feed, defaultFeedAddr());
  EXPECT_TRUE(c.Roles.empty());
  EXPECT_TRUE(c.LocalRoles.empty());
  EXPECT_TRUE(c.AutogainParams.empty());
  EXPECT_EQ(c.VDL2Freqs, defaultVDL2Freqs());
  EXPECT_EQ(c.TelemetryIntervalS, 0);
  EXPECT_EQ(c.Gain, "40");
  EXPECT_EQ(c.Decoder1090, "");
  EXPECT_EQ(c.DefaultRole, "auto");

  // A string interval also reads as 0. Inside a role, a non-string serial becomes empty while the
  // entry is kept.
  emu::writeText(path, R"({"telemetry_interval_s": "60", "roles": [{"serial": 5, "role": "1090"}]})");
  c = LoadConfig(path);
  EXPECT_EQ(c.TelemetryIntervalS, 0);
  EXPECT_EQ(c.Roles, (std::vector<DongleRole>{{"", "1090"}}));
}

TEST(ConfigLoad, GainsAreValidatedOnLoad) {
  struct Case {
    const char* gain;
    const char* wantGain;
  };
  // Bad UAT/VDL2 gains, including the empty string, become 40; 0, 60 and 33.8 are kept as written.
  for (Case c : {Case{"1e1", "40"}, Case{"0x20", "40"}, Case{"61", "40"}, Case{" 40", "40"}, Case{"", "40"},
                 Case{"60", "60"}, Case{"0", "0"}, Case{"33.8", "33.8"}}) {
    emu::TempDir dir;
    emu::writeText(dir / "agent.json", Json{{"gain", c.gain}}.dump());
    LogCapture log;
    EXPECT_EQ(LoadConfig(dir / "agent.json").Gain, c.wantGain) << c.gain;
    EXPECT_TRUE(log.lines().empty()) << c.gain;  // the UAT/VDL2 gain is replaced silently
  }

  struct Case1090 {
    const char* gain;
    const char* want;
  };
  // Bad 1090 gains become the empty default, and valid ones, the empty string included, are kept.
  for (Case1090 c : {Case1090{"auto,50", ""}, Case1090{"100", ""}, Case1090{"max\"\n", ""},
                     Case1090{"auto-verbose", "auto-verbose"}, Case1090{"-10", "-10"}, Case1090{"", ""}}) {
    emu::TempDir dir;
    emu::writeText(dir / "agent.json", Json{{"gain_1090", c.gain}}.dump());
    LogCapture log;
    // Read again and again (the wait for a confirmed feed re-reads the file every 250 ms): the
    // bad value is told once.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(LoadConfig(dir / "agent.json").Gain1090, c.want) << c.gain;
    // Across the three loads there must be exactly one line, and it holds the bad value passed
    // through quote().
    if (std::string_view(c.want) != c.gain) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{"agent.json gain_1090 " + quote(c.gain) +
                                                      " is not a valid form; using the default"});
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.gain;
    }
  }
}

// ---- saving ----

TEST(ConfigSave, WritesFieldOrderAndOmitsEmptyFields) {
  // A default-constructed record, unlike a loaded one, has empty server and feed values. Its save
  // still writes those five keys and omits every other empty or zero field.
  emu::TempDir dir;
  DeviceConfig cfg;
  // setPath gives a record that was never loaded a place to save to.
  cfg.setPath(dir / "agent.json");
  ASSERT_FALSE(cfg.Save());
  EXPECT_EQ(emu::readText(dir / "agent.json"),
            "{\n  \"device_id\": \"\",\n  \"token\": \"\",\n  \"server\": \"\",\n  \"feed\": \"\",\n"
            "  \"local_beast\": \"\"\n}\n");

  cfg.DeviceID = "dev-1";
  cfg.Token = "t";
  cfg.Server = "https://s";
  cfg.Feed = "f:1";
  cfg.LocalBeast = "l:2";
  cfg.Gain = "40";
  cfg.Roles = {{"s1", "1090"}};
  // The saved text lists step before target, whatever order they were given in.
  cfg.AutogainParams = {{"target", -2.5}, {"step", 3}};
  cfg.TelemetryIntervalS = 60;
  ASSERT_FALSE(cfg.Save());
  EXPECT_EQ(emu::readText(dir / "agent.json"), R"({
  "device_id": "dev-1",
  "token": "t",
  "server": "https://s",
  "feed": "f:1",
  "local_beast": "l:2",
  "gain": "40",
  "roles": [
    {
      "serial": "s1",
      "role": "1090"
    }
  ],
  "autogain_params": {
    "step": 3,
    "target": -2.5
  },
  "telemetry_interval_s": 60
}
)");
}

// Setting every field checks the full key order, and checks that loading the saved file gives the
// same JSON as the record that wrote it.
TEST(ConfigSave, FullRecordKeepsKeyOrderAndRoundTrips) {
  emu::TempDir dir;
  DeviceConfig cfg;
  cfg.setPath(dir / "agent.json");
  cfg.InstallSource = "msi";
  cfg.DeviceID = "dev-1";
  cfg.Token = "tok";
  cfg.OrgName = "Org";
  cfg.UserEmail = "a@b";
  cfg.Server = "https://s";
  cfg.Feed = "f:1";
  cfg.LocalBeast = "l:2";
  cfg.DecoderDir = "/opt/dec";
  cfg.VDL2Feed = "v:3";
  cfg.LocalVDL2 = "lv:4";
  cfg.Gain = "33.8";
  cfg.Gain1090 = "autogain";
  cfg.Decoder1090 = "readsb";
  cfg.Decoder978 = "dump978";
  cfg.DefaultRole = "978";
  cfg.VDL2Freqs = {"136650000", "136700000"};
  cfg.Roles = {{"s1", "1090"}};
  cfg.LocalRoles = {{"s2", "vdl2"}};
  cfg.AutogainParams = {{"a", 0.125}};
  cfg.TelemetryIntervalS = 45;
  ASSERT_FALSE(cfg.Save());

  // The ordered parse keeps keys in file order, which the key comparison below depends on.
  auto doc = parseOrderedJson(emu::readText(dir / "agent.json"));
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"install_source", "device_id", "token", "org_name", "user_email",
                                            "server", "feed", "local_beast", "decoder_dir", "vdl2_feed",
                                            "local_vdl2", "gain", "gain_1090", "decoder_1090", "decoder_978",
                                            "default_role", "vdl2_freqs", "roles", "local_roles",
                                            "autogain_params", "telemetry_interval_s"}));

  DeviceConfig back = LoadConfig(dir / "agent.json");
  // Comparing the dumped JSON of both records covers every field at once.
  EXPECT_EQ(dumpJson(back.toJson()), dumpJson(cfg.toJson()));
  EXPECT_EQ(back.path(), cfg.path());
}

// Keys this version does not know (a newer version's, the owner's) are written back as they were.
TEST(ConfigSave, UnknownKeysSurviveASave) {
  // Unknown keys go after the known ones, in their file order. A known key of the wrong type is
  // rewritten from the record, so gain 12 becomes the default "40".
  emu::TempDir dir;
  const auto path = dir / "agent.json";
  emu::writeText(path, R"({"zeta": {"nested": [1, 2]}, "device_id": "dev-1", "token": "tok", "alpha": "kept",
                           "gain": 12})");
  DeviceConfig cfg = LoadConfig(path);
  // setIdentity changes the id and the token together.
  cfg.setIdentity("dev-2", "tok-2");
  ASSERT_FALSE(cfg.Save());
  auto doc = parseOrderedJson(emu::readText(path));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["zeta"], OrderedJson::parse(R"({"nested": [1, 2]})"));
  EXPECT_EQ((*doc)["alpha"], "kept");
  EXPECT_EQ((*doc)["device_id"], "dev-2");
  EXPECT_EQ((*doc)["gain"], "40") << "a known key with a wrong type is the record's, not kept as it was";
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"zeta", "alpha"}));

  // A copy of the record carries them too.
  DeviceConfig copy = cfg;
  // Overwriting the file with {} shows that the kept keys come from the copy, not from re-reading
  // the file.
  emu::writeText(path, "{}");
  ASSERT_FALSE(copy.Save());
  EXPECT_EQ((*parseOrderedJson(emu::readText(path)))["alpha"], "kept");
}

// A directory at the temporary-file path blocks the write. Save must report that path and leave
// both the old file and the blocking directory untouched.
TEST(ConfigSave, FailedSaveKeepsTheOldFile) {
  emu::TempDir dir;
  auto path = dir / "agent.json";
  DeviceConfig cfg = LoadConfig(path);
  cfg.setIdentity("dev-old", "tok-old");
  ASSERT_FALSE(cfg.Save());
  const std::string before = emu::readText(path);

  // Something that is not ours sits where the temporary file goes.
  fs::create_directories(dir / "agent.json.tmp" / "keep");
  cfg.setIdentity("dev-new", "tok-new");
  Error err = cfg.Save();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("agent.json.tmp"), std::string::npos) << err.message();
  EXPECT_EQ(emu::readText(path), before);
  EXPECT_TRUE(fs::is_directory(dir / "agent.json.tmp" / "keep"));
}

// ---- identity ----

TEST(ConfigIdentity, CreatedOncePersistedAndReloaded) {
  // LoadConfig on a missing path creates nothing. The first EnsureDeviceIdentity makes and saves
  // the id, and later calls and reloads keep it. A config in another directory gets a different
  // id.
  emu::TempDir dir;
  auto path = dir / "agent.json";
  DeviceConfig cfg = LoadConfig(path);
  EXPECT_EQ(cfg.DeviceID, "");
  EXPECT_FALSE(fs::exists(path));

  ASSERT_FALSE(cfg.EnsureDeviceIdentity());
  const std::string id = cfg.identity().first;
  // The id is "dev-" followed by 24 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("^dev-[0-9a-f]{24}$"))) << id;
#ifndef _WIN32
  EXPECT_EQ(emu::fileMode(path), 0600u);
#endif
  EXPECT_EQ(LoadConfig(path).DeviceID, id);

  ASSERT_FALSE(cfg.EnsureDeviceIdentity());
  EXPECT_EQ(cfg.DeviceID, id);
  DeviceConfig again = LoadConfig(path);
  ASSERT_FALSE(again.EnsureDeviceIdentity());
  EXPECT_EQ(again.DeviceID, id);

  emu::TempDir other;
  DeviceConfig second = LoadConfig(other / "agent.json");
  ASSERT_FALSE(second.EnsureDeviceIdentity());
  EXPECT_NE(second.DeviceID, id);
}

// When the save after creating an id fails, the new id is cleared again, the token loaded earlier
// is kept and the file is left byte for byte.
TEST(ConfigIdentity, FailedPersistClearsTheNewIdentity) {
  emu::TempDir dir;
  auto path = dir / "agent.json";
  emu::writeText(path, R"({"token": "kept"})");
  const std::string before = emu::readText(path);
  fs::create_directories(dir / "agent.json.tmp" / "keep");

  DeviceConfig cfg = LoadConfig(path);
  Error err = cfg.EnsureDeviceIdentity();
  ASSERT_TRUE(err);
  // rfind with position 0 tests that the message starts with the prefix; the rest must be exactly
  // the cause's message.
  EXPECT_EQ(err.message().rfind("persist device identity: ", 0), 0u) << err.message();
  ASSERT_TRUE(err.cause());
  EXPECT_EQ(err.message(), "persist device identity: " + err.cause().message());
  EXPECT_EQ(cfg.DeviceID, "");
  EXPECT_EQ(cfg.Token, "kept");
  EXPECT_EQ(emu::readText(path), before);

  fs::remove_all(dir / "agent.json.tmp");  // once the way is clear, a retry succeeds
  ASSERT_FALSE(cfg.EnsureDeviceIdentity());
  EXPECT_EQ(LoadConfig(path).DeviceID, cfg.DeviceID);
}

// ---- concurrency ----

TEST(ConfigConcurrency, IdentityChangesAndSavesDoNotRace) {
  // One record is shared by three threads. The saver stops the others after 30 saves, the writer
  // keeps replacing the pair, and the reader checks each pair and copies the record.
  emu::TempDir dir;
  auto path = dir / "agent.json";
  DeviceConfig cfg = LoadConfig(path);
  std::atomic<bool> stop{false};

  std::thread saver([&] {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(cfg.Save());
    stop = true;
  });
  std::thread writer([&] {
    // Id and token share the number i, so a pair read whole has equal suffixes after the
    // four-character prefix.
    for (int i = 0; !stop; ++i) cfg.setIdentity("dev-" + std::to_string(i), "tok-" + std::to_string(i));
  });
  std::thread reader([&] {
    while (!stop) {
      auto [id, tok] = cfg.identity();
      if (!id.empty()) {
        EXPECT_EQ(id.substr(4), tok.substr(4));  // never half of one pair
      }
      DeviceConfig copy(cfg);
      EXPECT_EQ(copy.path(), path);
      (void)copy.telemetryInterval();
    }
  });
  saver.join();
  writer.join();
  reader.join();

  // Every save wrote a whole pair.
  DeviceConfig saved = LoadConfig(path);
  // The id may still be empty if every save ran before the writer's first setIdentity.
  if (!saved.DeviceID.empty()) {
    EXPECT_EQ(saved.DeviceID.substr(4), saved.Token.substr(4));
  }

  ASSERT_FALSE(cfg.Save());
  DeviceConfig back = LoadConfig(path);
  EXPECT_EQ(back.identity(), cfg.identity());

  // Copy assignment must carry the identity and the path, as the copy constructor does above.
  DeviceConfig assigned;
  assigned = back;
  EXPECT_EQ(assigned.identity(), back.identity());
  EXPECT_EQ(assigned.path(), path);
}

// The heartbeat's configuration, a re-registration and the decoder manager's role memory can save
// at the same moment. Every file a reader finds must be one writer's whole record, and no save may
// fail because another one took its temporary file.
// Not on Windows: there a reader that does not share delete access (std::ifstream) holds off the
// replace, and 20 000 written-through saves take minutes under wine.
#ifndef _WIN32
TEST(ConfigConcurrency, ConcurrentSaversLeaveOneWritersWholeFile) {
  // On a memory file system: 20 000 saves must not wait for a disk's flushes.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  emu::TempDir dir("orvane-savers", base);
  const fs::path path = dir / "agent.json";
  // Builds a record from the file under one writer's name; its text differs from the other
  // writer's in id, token, org and roles.
  auto record = [&](const std::string& who) {
    DeviceConfig c = LoadConfig(path);
    c.setIdentity("dev-" + who, "tok-" + who);
    c.OrgName = who;
    // A few roles: the race is in the temporary file and the rename, not in the record's size, and
    // 20 000 serialisations must stay cheap in the instrumented builds too.
    for (int i = 0; i < 4; ++i) c.Roles.push_back({who + "-" + std::to_string(i), i % 2 ? "adsb" : "uat"});
    return c;
  };
  DeviceConfig a = record("writer-a");
  DeviceConfig b = record("writer-b");
  std::set<std::string> whole;
  // Each record is saved once on its own and its text captured, so whole holds exactly the two
  // files a complete save can leave.
  for (const DeviceConfig* c : {&a, &b}) {
    ASSERT_FALSE(c->Save());
    whole.insert(emu::readText(path));
  }
  ASSERT_EQ(whole.size(), 2u);

  // Two savers at 10000 saves each.
  constexpr int kSaves = 10000;
  std::atomic<int> running{2};
  std::atomic<int> failed{0};
  // Every failure is counted, but only the first is reported, so repeats do not flood the output.
  auto saver = [&](const DeviceConfig& c) {
    for (int i = 0; i < kSaves; ++i) {
      if (Error err = c.Save()) {
        if (failed++ == 0) ADD_FAILURE() << "save " << i << ": " << err.message();
      }
    }
    --running;
  };
  int reads = 0, torn = 0;
  std::string firstTorn;
  std::thread ta(saver, std::cref(a));
  std::thread tb(saver, std::cref(b));
  // The main thread reads the file until both savers finish. Any text that is neither whole record
  // counts as torn, and the first one is kept for the message.
  while (running > 0) {
    const std::string text = emu::readText(path);
    ++reads;
    if (!whole.contains(text) && torn++ == 0) firstTorn = text;
  }
  ta.join();
  tb.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads; the first:\n" << firstTorn;
  EXPECT_TRUE(whole.contains(emu::readText(path)));
  // No temporary file may be left behind after the last save.
  EXPECT_FALSE(fs::exists(dir / "agent.json.tmp"));
}
#endif

}  // namespace
}  // namespace orvane
