/*
 * Tests how ServerConfig applies a server-sent JSON configuration to a DeviceConfig. Each key is
 * checked, normalised or rejected, accepted changes are saved to the scratch file, and the decoder
 * manager is asked to recycle only when a decoder-affecting setting changes. ConfigFakeManager
 * records recycle reasons and inventory reads so tests can count restarts. LogCapture lets tests
 * count log lines to check that a repeated rejection is reported once. Further tests cover
 * handleCommand, the gain_1090 labels and the autogain loop's thirty-second inventory polling on a
 * ManualClock.
 */
#include "control/server_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "decoders/decoder1090.h"
#include "emu/emu_dirs.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

// A decoder manager that records what it is asked.
class ConfigFakeManager final : public DecoderManagerIface {
 public:
  // Every read and write of enabled_ and recycles_ takes mu_, so the fake can be used from a
  // thread other than the test's.
  void setEnabled(bool on) override {
    std::lock_guard lk(mu_);
    enabled_ = on;
  }
  bool isEnabled() const override {
    std::lock_guard lk(mu_);
    return enabled_;
  }
  void requestRecycle(std::string reason) override {
    std::lock_guard lk(mu_);
    recycles_.push_back(std::move(reason));
  }
  DecoderStatus status() const override { return {}; }
  // Counts each call with an atomic rather than mu_, so the autogain loop test can poll the count
  // from the test thread while the loop thread increments it.
  std::vector<ReceiverInventory> inventory() const override {
    inventoryReads_.fetch_add(1);
    return {};
  }

  // Returns a copy taken under the lock, so a test can compare it after the applier has returned.
  std::vector<std::string> recycles() const {
    std::lock_guard lk(mu_);
    return recycles_;
  }
  int inventoryReads() const { return inventoryReads_.load(); }

 private:
  mutable std::mutex mu_;
  bool enabled_ = true;
  std::vector<std::string> recycles_;
  // Mutable because inventory() is const yet must still count its calls.
  mutable std::atomic<int> inventoryReads_{0};
};

// Builds host:port inside the build's network domain, e.g. ("feed", 30004) gives
// feed.<domain>:30004. The feed tests use addresses outside the domain to check refusal.
std::string inDomain(std::string_view label, int port) {
  return fmt::format("{}.{}:{}", label, build::kNetworkDomain, port);
}

// A parse failure is reported as a test failure quoting the text, and a default Json is returned
// so the test can carry on.
Json parse(std::string_view text) {
  auto j = parseJson(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

// A configuration saved in a scratch folder, a switch store and a feed transport of its own, and a
// fresh rejection memory for every test.
class ApplyConfig : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir and clock exist before switches and transport
  // take the clock. The applier's lambda returns whatever transport points to at call time.
  ApplyConfig()
      : switches(clock),
        transport(std::make_shared<FeedTransport>(std::filesystem::path(), clock)),
        applier(switches, [this] { return transport; }) {
    cfg.setPath(dir / "agent.json");
    cfg.DeviceID = "dev-1";
    cfg.Server = "https://control.invalid";
    cfg.Feed = inDomain("feed", 30004);
    cfg.VDL2Feed = inDomain("feed", 5552);
    cfg.Gain = "40";
    // Writes a known baseline, gain 40 and both feeds in the domain, so saved() can show which
    // applied changes reached disk. The check expects Save to report no error.
    EXPECT_FALSE(cfg.Save());
  }

  // The applier takes the config by pointer; a null pointer or non-object JSON is exercised
  // separately in AbsentOrNonObjectConfigDoesNothing.
  void apply(std::string_view json) {
    const Json c = parse(json);
    applier.apply(cfg, mgr, &c);
  }

  // The configuration as saved.
  DeviceConfig saved() const { return LoadConfig(dir / "agent.json"); }

  emu::TempDir dir{"orvane-srvcfg"};
  ManualClock clock;
  RemoteSwitches switches;
  std::shared_ptr<FeedTransport> transport;
  ServerConfig applier;
  DeviceConfig cfg;
  ConfigFakeManager mgr;
  LogCapture log;
};

// Rejections are remembered by value: the second "70" is silent, "80" is new and logged, giving
// two lines. A rejected gain keeps 40 and never triggers a recycle.
TEST_F(ApplyConfig, RepeatedBadGainIsLoggedOnceAndGainStays) {
  apply(R"({"gain":"70"})");
  apply(R"({"gain":"70"})");
  apply(R"({"gain":"80"})");
  EXPECT_EQ(log.count("ignoring invalid gain "), 2u);
  EXPECT_TRUE(log.contains(R"(ignoring invalid gain "70" (a number 0..60 dB); keeping 40)"));
  EXPECT_TRUE(log.contains(R"(ignoring invalid gain "80" (a number 0..60 dB); keeping 40)"));
  EXPECT_EQ(cfg.Gain, "40");
  EXPECT_TRUE(mgr.recycles().empty());

  // A value of the wrong type is not a rejection to report.
  apply(R"({"gain":70})");
  // A number instead of a string is skipped without a log line, so the count stays at 2.
  EXPECT_EQ(log.count("ignoring invalid gain "), 2u);
}

// Every change of "decoder_978", even from the unset setting to the chain it already stood for,
// resets the 978 decoder selector through its link: the way back after a sticky fallback.
TEST_F(ApplyConfig, AChangedDecoder978ResetsTheSelector) {
  // The reset link is a process-wide hook; the Unlink guard clears it on every exit path, so no
  // later code calls a lambda that refers to this test's local counter.
  int resets = 0;
  setDecoder978ResetLink([&] { ++resets; });
  struct Unlink {
    ~Unlink() { setDecoder978ResetLink(nullptr); }
  } unlink;
  // Starts from the unset value, so the first apply counts as a change even though the unset
  // setting already meant the same chain.
  cfg.Decoder978 = "";
  apply(R"({"decoder_978":"dump978fa"})");
  EXPECT_EQ(resets, 1);
  // dump978-fa normalises to dump978fa, which equals the stored value, so nothing resets.
  apply(R"({"decoder_978":"dump978-fa"})");
  EXPECT_EQ(resets, 1) << "no change, no reset";
  apply(R"({"decoder_978":"dump978"})");
  EXPECT_EQ(resets, 2);
  // An unknown name is rejected and leaves the setting alone, so there is no change and no reset.
  apply(R"({"decoder_978":"nope"})");
  EXPECT_EQ(resets, 2);
}

// "default" for gain_1090 is stored as the empty string, which the log line labels max. The change
// is saved and recycles the decoders once with the reason "config updated".
TEST_F(ApplyConfig, Gain1090DefaultMeansMaximumAndRestartsDecoders) {
  cfg.Gain1090 = "autogain";
  apply(R"({"gain_1090":"default"})");
  EXPECT_EQ(cfg.Gain1090, "");
  EXPECT_EQ(saved().Gain1090, "");
  EXPECT_EQ(mgr.recycles(), std::vector<std::string>{"config updated"});
  EXPECT_TRUE(log.contains(fmt::format(
      "config updated (feed={} vdl2={} decoder_1090=readsb decoder_978=dump978fa gain_1090=max gain=40)",
      cfg.Feed, cfg.VDL2Feed)));
}

// The summary line shows the decoders and gain as they take effect, with the auto form kept whole.
// Several changed keys in one apply give one log line and one recycle.
TEST_F(ApplyConfig, ConfigUpdatedLineShowsEffectiveDecodersAndAutoFormParameters) {
  apply(R"({"gain_1090":"auto-verbose,30","decoder_1090":"dump1090","decoder_978":"dump978","gain":"33.8"})");
  EXPECT_TRUE(log.contains(fmt::format(
      "config updated (feed={} vdl2={} decoder_1090=dump1090 decoder_978=dump978 gain_1090=auto-verbose,30 gain=33.8)",
      cfg.Feed, cfg.VDL2Feed)));
  EXPECT_EQ(log.count("config updated"), 1u);
  EXPECT_EQ(mgr.recycles().size(), 1u);
}

// Uses the process-wide selector, so it is reset both before and after, to keep sticky state from
// leaking into other tests.
TEST_F(ApplyConfig, ChangedDecoder1090GivesReadsbAnotherChance) {
  Decoder1090Selector& sel = decoder1090Selector();
  sel.reset();
  const MonoTime t = clock.monoNow();
  // Three exits without data in quick succession make the fallback stick. noteReadsbExit returns
  // true only on the exit that makes it stick.
  auto threeQuickExits = [&] {
    bool stuck = false;
    for (int i = 0; i < 3; ++i) stuck = sel.noteReadsbExit(t + std::chrono::seconds(i), false, "");
    return stuck;
  };
  ASSERT_TRUE(threeQuickExits());
  // The same value again is no change: the fallback stays.
  apply(R"({"decoder_1090":""})");
  // Still stuck from before, so three more exits report nothing new and return false.
  EXPECT_FALSE(threeQuickExits());
  // A real change resets the selector, clearing the stickiness and the exit count, so three fresh
  // exits stick again.
  apply(R"({"decoder_1090":"dump1090"})");
  EXPECT_TRUE(threeQuickExits()) << "a new setting forgets the fallback";
  sel.reset();
}

// The message lists the accepted gain_1090 forms and quotes the kept value. The same rejected text
// sent twice is logged once.
TEST_F(ApplyConfig, BadGain1090IsLoggedWithTheKeptValue) {
  cfg.Gain1090 = "49.6";
  apply(R"({"gain_1090":"loud"})");
  apply(R"({"gain_1090":"loud"})");
  EXPECT_EQ(log.count("ignoring invalid gain_1090"), 1u);
  EXPECT_TRUE(log.contains(
      R"(ignoring invalid gain_1090 "loud" ("", -10, 0..60 dB, autogain, auto[-verbose][,floor[,low[,high[,loud]]]]); keeping "49.6")"));
  EXPECT_EQ(cfg.Gain1090, "49.6");
}

// Names are trimmed and lower-cased, dump978-fa folds into dump978fa, and "default" clears to the
// empty setting. A rejected name keeps the previous value: after "default" cleared decoder_978,
// rejecting "auto" leaves "". After dump1090 was stored, rejecting dump1090-fa leaves dump1090.
TEST_F(ApplyConfig, DecoderNamesAreNormalisedOrRejected) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;        // stored value afterwards
    const char* rejection;   // expected log line, or nullptr
  };
  const std::vector<Case> cases = {
      {"decoder_978", "  DUMP978-FA ", "dump978fa", nullptr},
      {"decoder_978", "dump978", "dump978", nullptr},
      {"decoder_978", "default", "", nullptr},
      {"decoder_978", "auto", "", R"(ignoring unknown decoder_978 "auto" (dump978fa | dump978))"},
      {"decoder_1090", " ReadSB", "readsb", nullptr},
      {"decoder_1090", "dump1090", "dump1090", nullptr},
      {"decoder_1090", "dump1090-fa", "dump1090", R"(ignoring unknown decoder_1090 "dump1090-fa" (dump1090 | readsb))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Clearing per case makes the no-"ignoring" check see only this case's output.
    log.clear();
    apply(fmt::format(R"({{"{}":"{}"}})", c.key, c.value));
    // Picks the config field the key writes and reads it after apply.
    const std::string& stored = std::string_view(c.key) == "decoder_978" ? cfg.Decoder978 : cfg.Decoder1090;
    EXPECT_EQ(stored, c.want);
    if (c.rejection) {
      EXPECT_TRUE(log.contains(c.rejection));
    } else {
      EXPECT_EQ(log.count("ignoring"), 0u);
    }
  }
}

// The cases share one config, so a value that is not applied expects the previous result: the
// quoted "20" and 0 both leave 600. 45.9 is cut to 45 and 1e12 is clamped to 600. Only changes
// log, so 601 clamping to the stored 600 adds no line. The four lines are for 15, 30, 45 and 600.
TEST_F(ApplyConfig, TelemetryIntervalIsClampedAndSavedWithoutRestart) {
  struct Case {
    const char* value;
    long long want;
  };
  const std::vector<Case> cases = {
      {"5", 15}, {"0.4", 30}, {"-1", 30}, {"45.9", 45}, {"1e12", 600}, {"\"20\"", 600}, {"601", 600}, {"0", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    apply(fmt::format(R"({{"telemetry_interval_s":{}}})", c.value));
    EXPECT_EQ(cfg.TelemetryIntervalS, c.want);
    EXPECT_EQ(saved().TelemetryIntervalS, c.want);
  }
  EXPECT_EQ(log.count("telemetry interval set to"), 4u);  // 15, 30, 45, 600
  EXPECT_TRUE(log.contains("telemetry interval set to 15 s"));
  EXPECT_TRUE(mgr.recycles().empty());
}

// Roles are matched by dongle key: existing keys are updated in place, new keys are appended, and
// a non-string value is skipped. The first apply changes nothing and does not recycle; the second
// changes A and adds C, and recycles once.
TEST_F(ApplyConfig, RolesUpdateOrAppendAndOnlyChangesRestart) {
  cfg.Roles = {{"A", "adsb"}, {"B", "uat"}};
  apply(R"({"roles":{"A":"adsb","B":7}})");
  EXPECT_EQ(cfg.Roles, (std::vector<DongleRole>{{"A", "adsb"}, {"B", "uat"}}));
  EXPECT_TRUE(mgr.recycles().empty());

  apply(R"({"roles":{"A":"vdl2","C":"off"}})");
  EXPECT_EQ(cfg.Roles, (std::vector<DongleRole>{{"A", "vdl2"}, {"B", "uat"}, {"C", "off"}}));
  EXPECT_EQ(saved().Roles, cfg.Roles);
  EXPECT_EQ(mgr.recycles(), std::vector<std::string>{"config updated"});
}

// A feed_hosts change in the switches block recycles with its own reason and without the "config
// updated" line. Repeating it is no change. A switches block that omits feed_hosts returns it to
// its default, which counts as a change again.
TEST_F(ApplyConfig, FeedEndpointSwitchChangeRecyclesOnItsOwn) {
  const std::string body = fmt::format(R"({{"switches":{{"feed_hosts":["{}"]}}}})", inDomain("f2", 30004));
  apply(body);
  EXPECT_EQ(mgr.recycles(), std::vector<std::string>{"remote switches: feed endpoints changed"});
  EXPECT_FALSE(log.contains("config updated"));

  apply(body);  // nothing changed this time
  EXPECT_EQ(mgr.recycles().size(), 1u);

  apply(R"({"switches":{"keepawake":false}})");  // feed_hosts back to its default
  EXPECT_EQ(mgr.recycles().size(), 2u);
}

// An address outside the allowed domain is dropped without any log line, and resending the current
// address is no change. Two valid new addresses in one body give one recycle.
TEST_F(ApplyConfig, FeedAddressesMustBeAllowedAndNew) {
  const std::string before = cfg.Feed;
  apply(R"({"feed":"evil.example.com:30004","vdl2_feed":""})");
  EXPECT_EQ(cfg.Feed, before);
  EXPECT_TRUE(mgr.recycles().empty());
  EXPECT_TRUE(log.lines().empty());

  apply(fmt::format(R"({{"feed":"{}"}})", before));
  EXPECT_TRUE(mgr.recycles().empty());

  const std::string next = inDomain("feed2", 30004);
  apply(fmt::format(R"({{"feed":"{}","vdl2_feed":"{}"}})", next, inDomain("vdl", 5552)));
  EXPECT_EQ(cfg.Feed, next);
  EXPECT_EQ(saved().Feed, next);
  EXPECT_EQ(saved().VDL2Feed, inDomain("vdl", 5552));
  EXPECT_EQ(mgr.recycles().size(), 1u);
}

// Addresses used to be checked trimmed but stored as sent, and a port that is not a number passed,
// so every dial failed afterwards.
TEST_F(ApplyConfig, FeedAddressesAreStoredAsCheckedAndBadPortsRefused) {
  const std::string before = cfg.Feed;
  // Each bad address differs only in its port part: trailing text, a port above 65535, and zero.
  for (const std::string& bad : {inDomain("feed2", 30004) + "x", inDomain("feed2", 70000), inDomain("feed2", 0)}) {
    apply(fmt::format(R"({{"feed":"{}","vdl2_feed":"{}"}})", bad, bad));
    EXPECT_EQ(cfg.Feed, before) << bad;
  }
  EXPECT_TRUE(mgr.recycles().empty());

  const std::string next = inDomain("feed2", 30004);
  // Padded addresses pass and are stored trimmed, and saved() confirms the trimmed form on disk.
  apply(fmt::format(R"({{"feed":"  {}\t","vdl2_feed":" {} "}})", next, inDomain("vdl", 5552)));
  EXPECT_EQ(cfg.Feed, next);
  EXPECT_EQ(saved().Feed, next);
  EXPECT_EQ(saved().VDL2Feed, inDomain("vdl", 5552));

  // The TLS address: a padded one is kept trimmed, one with a bad port never replaces it.
  const std::string tls = inDomain("tls2", 443);
  apply(fmt::format(R"({{"feed_tls":" {} "}})", tls));
  // Cuts off the port and appends ":x"; this is refused and does not replace the stored TLS
  // address.
  apply(fmt::format(R"({{"feed_tls":"{}:x"}})", tls.substr(0, tls.rfind(':'))));
  EXPECT_EQ(log.count("feed transport: TLS fallback endpoint set to"), 1u);
  EXPECT_TRUE(log.contains("feed transport: TLS fallback endpoint set to " + tls));
  // After kFailuresToSwitch failed plain-TCP results the transport switches to its TLS fallback,
  // whose address must be the trimmed one.
  for (int i = 0; i < kFailuresToSwitch; ++i) transport->result(kModeTCP30004, false);
  EXPECT_EQ(transport->current(next).addr, tls);
}

// feed_tls only updates the transport: the same address twice logs once, an out-of-domain one is
// ignored silently, nothing recycles, and exactly one log line is written overall.
TEST_F(ApplyConfig, TLSFallbackAddressGoesToTheTransportOnly) {
  const std::string tls = inDomain("tls2", 443);
  apply(fmt::format(R"({{"feed_tls":"{}"}})", tls));
  apply(fmt::format(R"({{"feed_tls":"{}"}})", tls));
  apply(R"({"feed_tls":"tls.example.com:443"})");
  EXPECT_EQ(log.count("feed transport: TLS fallback endpoint set to " + tls), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(mgr.recycles().empty());
}

// Only numeric values are kept, ordered by key as in a std::map, and saved at once without a
// recycle. The log shows the map as map[k:v ...]. Sending the same numbers again logs nothing, and
// a map with no numbers clears the params and logs map[].
TEST_F(ApplyConfig, AutogainParamsKeepNumbersAndSaveAtOnce) {
  apply(R"({"autogain_params":{"b":2.5,"a":1,"c":"x","d":true}})");
  EXPECT_EQ(cfg.AutogainParams, (std::map<std::string, double>{{"a", 1}, {"b", 2.5}}));
  EXPECT_EQ(saved().AutogainParams, cfg.AutogainParams);
  EXPECT_TRUE(log.contains("autogain params updated: map[a:1 b:2.5]"));

  apply(R"({"autogain_params":{"a":1,"b":2.5}})");
  EXPECT_EQ(log.count("autogain params updated"), 1u);

  apply(R"({"autogain_params":{"c":"x"}})");
  EXPECT_TRUE(cfg.AutogainParams.empty());
  EXPECT_TRUE(log.contains("autogain params updated: map[]"));
  EXPECT_TRUE(mgr.recycles().empty());
}

// Each key is applied on its own: the bad gain, decoder name, interval and roles are skipped,
// while gain_1090 "42" is applied, saved and causes one recycle.
TEST_F(ApplyConfig, BadValuesDoNotStopTheOtherKeys) {
  apply(R"({"gain":"99","gain_1090":"42","decoder_978":"nope","telemetry_interval_s":"x","roles":[1]})");
  EXPECT_EQ(cfg.Gain, "40");
  EXPECT_EQ(cfg.Gain1090, "42");
  EXPECT_EQ(saved().Gain1090, "42");
  EXPECT_EQ(mgr.recycles().size(), 1u);
}

// Null and a JSON array are both ignored before any key is looked at: no log line and no recycle.
TEST_F(ApplyConfig, AbsentOrNonObjectConfigDoesNothing) {
  applier.apply(cfg, mgr, nullptr);
  const Json list = parse("[1,2]");
  applier.apply(cfg, mgr, &list);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(mgr.recycles().empty());
}

// Each case uses a fresh config, manager and log. The manager starts in the opposite state
// wherever the command sets it, so the final check proves the command changed it. handleCommand
// returns true only for restart. Every command first logs its id, name and args as map[...] with
// sorted keys. Restart, update and unknown commands add a second line.
TEST(HandleCommand, ActsOnTheFourCommandsAndLogsEachOne) {
  struct Case {
    const char* cmd;
    const char* args;  // JSON
    bool restart;
    std::optional<bool> enabled;  // manager state afterwards, when the command sets it
    const char* line;             // the second log line, or nullptr
  };
  const std::vector<Case> cases = {
      {"enable", "null", false, true, nullptr},
      {"disable", R"({"why":"owner","n":2})", false, false, nullptr},
      {"restart", "{}", true, std::nullopt, "restart requested; exiting for the service to relaunch"},
      {"update", "{}", false, std::nullopt,
       "update command ignored: Orvane Feeder agents are updated only by the signed installer"},
      {"reboot", "{}", false, std::nullopt, R"(unknown command "reboot", ignoring)"},
  };
  const std::vector<std::string> firstLines = {
      "command #7: enable map[]", "command #7: disable map[n:2 why:owner]", "command #7: restart map[]",
      "command #7: update map[]", "command #7: reboot map[]"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.cmd);
    DeviceConfig cfg;
    ConfigFakeManager mgr;
    mgr.setEnabled(!c.enabled.value_or(true));
    LogCapture log;
    EXPECT_EQ(handleCommand(cfg, mgr, 7, c.cmd, parse(c.args)), c.restart);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], firstLines[i]);
    if (c.line) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1], c.line);
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
    if (c.enabled) {
      EXPECT_EQ(mgr.isEnabled(), *c.enabled);
    }
  }
}

// The label folds automatic forms into autogain and the empty form into max; the log value keeps
// the text but shows empty as max. An auto form whose floor is above 49.6 is not automatic, so its
// label is the text itself.
TEST(GainLabels, LabelAndLogValue) {
  struct Case {
    const char* form;
    const char* label;
    const char* logValue;
  };
  const std::vector<Case> cases = {
      {"", "max", "max"},
      {"autogain", "autogain", "autogain"},
      {"auto", "autogain", "auto"},
      {"auto-verbose,12.5,30,40,250", "autogain", "auto-verbose,12.5,30,40,250"},
      {"auto,60", "auto,60", "auto,60"},  // floor above 49.6: not an automatic form
      {"-10", "-10", "-10"},
      {"49.6", "49.6", "49.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(gain1090Label(c.form), c.label);
    EXPECT_EQ(gain1090LogValue(c.form), c.logValue);
  }
}

// awaitPending(1) makes sure the loop is waiting on the ManualClock before time moves. At 29 s
// nothing has run; the first read comes at 30 s and each further 30 s adds one.
TEST(AutogainLoop, ReadsTheInventoryEveryThirtySecondsUntilStopped) {
  ManualClock clock;
  auto [ctx, cancel] = withCancel(Context::background(clock));
  DeviceConfig cfg;
  ConfigFakeManager mgr;
  Thread loop("autogain-test", ctx, [&](const Context& c) { autogainLoop(c, cfg, mgr); });
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(29s);
  EXPECT_EQ(mgr.inventoryReads(), 0);
  for (int i = 1; i <= 3; ++i) {
    clock.advance(i == 1 ? 1s : 30s);
    // The pass runs on the loop's thread; wait until it has gone back to its ticker.
    for (int spin = 0; spin < 2000 && mgr.inventoryReads() < i; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(mgr.inventoryReads(), i);
  }
  // Cancelling the context ends the loop, so join returns.
  cancel();
  loop.join();
}

}  // namespace
}  // namespace orvane
