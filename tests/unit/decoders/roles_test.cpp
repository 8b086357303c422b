// The role decision on fake probes and fake tuner-failure links, over a decoders folder of empty
// programs and a configuration in a scratch folder; unique serials; and the serial de-duplication in
// the emulated receiver world (that test starts this program inside a scenario, needs root and
// fails without it).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/switches.h"
#include "decoders/manager.h"
#include "decoders/manager_hooks.h"
#include "emu/agent_process.h"
#include "emu/emu_dirs.h"
#include "feed/stats.h"
#include "receivers/dongles.h"
#include "receivers/eeprom.h"
#include "receivers/role_memory.h"
#include "util/context.h"
#include "util/json.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::TempDir;

using Roles = std::vector<std::string>;
using RoleList = std::vector<DongleRole>;

// Two sticks of one model with the factory serial: no hint, no per-device memory.
const Dongle kStickA{0, "00000001", "RTL2838UHIDIR", "1-3"};
// Same serial and product as kStickA but on another index and port, so only the port tells them
// apart.
const Dongle kStickB{1, "00000001", "RTL2838UHIDIR", "1-4"};

// Sets remote switches for the life of the object; the server's silence (defaults) afterwards.
class SwitchSet {
 public:
  // Applies the switches as if the server had sent them; the destructor sends "{}" so that later
  // tests see the defaults again.
  explicit SwitchSet(const char* json) { set(json); }
  ~SwitchSet() { set("{}"); }
  SwitchSet(const SwitchSet&) = delete;
  SwitchSet& operator=(const SwitchSet&) = delete;
  static void set(const char* json) {
    // The fromServer result is discarded, so a parse that the switches reject does not fail the
    // test here.
    const Json j = Json::parse(json);
    (void)remoteSwitches().fromServer(&j);
  }
};

// What the fake tuner-failure links saw and answer.
struct FakeTuner {
  // tunerFailed answers true only for pairs in this set.
  std::set<std::pair<std::string, std::string>> failed;  // (receiver key, role)
  // Returned by every tunerAlternative call; an empty string means no other role fits.
  std::string alternative = "vdl2";
  // Returned by uatAvailable for every receiver.
  bool uat = false;

  // The file paths the manager passes to pointTunerFailures, in call order.
  std::vector<fs::path> pointed;
  // One entry per tunerFailed call: the receiver key, the role, and the ambiguity flag printed as
  // "true" or "false".
  std::vector<std::string> failedAsked;  // "key role ambiguous"
  struct AltCall {
    size_t pos;
    Roles provisional;
    std::string role;
    std::map<std::string, bool> available;
  };
  // One entry per tunerAlternative call, holding the arguments the tests check.
  std::vector<AltCall> altCalls;
};

// One station: a decoders folder holding `programs`, a configuration beside it, the fake links
// installed, a manager with a fake probe that answers `probeAnswer` and notes whom it probed.
class Station {
 public:
  // Each name in `programs` becomes an empty file with execute bits added under decoders/, and
  // DecoderDir points there. The hooks are installed before the first manager is built.
  Station(std::vector<std::string> programs, std::string defaultRole, bool uat = false) {
    fs::create_directories(dir_ / "decoders");
    for (const std::string& p : programs) {
      // The files are empty; only their names and execute bits matter to the role decision.
      emu::writeText(dir_ / "decoders" / p, "");
      fs::permissions(dir_ / "decoders" / p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
    }
    cfg.setPath(dir_ / "agent.json");
    cfg.DecoderDir = (dir_ / "decoders").string();
    cfg.DefaultRole = std::move(defaultRole);
    tuner->uat = uat;
    // The hooks in place before are kept, so the destructor can put them back.
    previous_ = installManagerHooks(fakeHooks(tuner));
    restart();
  }
  ~Station() { installManagerHooks(previous_); }
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // A new manager on the same configuration and files, as after an agent restart.
  void restart() {
    // The old manager is destroyed before the new one is built on the same configuration and
    // files.
    mgr.reset();
    mgr = std::make_unique<DecoderManager>(cfg, std::make_shared<Stats>());
    // The fake probe answers without listening and records the key of each receiver it is asked
    // about, so tests can tell whether a decision came from memory.
    mgr->probe = [this](const Context&, const Dongle& d) {
      probed.push_back(d.key());
      return probeAnswer;
    };
  }

  Roles assign(const std::vector<Dongle>& receivers) {
    Roles out;
    // The roles come back in the order of `receivers`.
    for (const roleAssignment& a : mgr->assignRoles(Context::background(), receivers)) out.push_back(a.Role);
    return out;
  }

  RoleList serverRoles() const {
    // Reads Roles under the configuration's shared lock.
    std::shared_lock lk(cfg.mu());
    return cfg.Roles;
  }

  // The overrides file sits beside agent.json in the scratch folder.
  void writeOverrides(const std::string& json) const { emu::writeText(dir_ / "receiver-role-overrides.json", json); }
  fs::path path(const char* name) const { return dir_ / name; }

  DeviceConfig cfg;
  std::shared_ptr<FakeTuner> tuner = std::make_shared<FakeTuner>();
  std::unique_ptr<DecoderManager> mgr;
  std::string probeAnswer = "vdl2";
  std::vector<std::string> probed;

 private:
  // Each hook captures the shared FakeTuner, so the record outlives the Station's own pointer.
  static std::shared_ptr<const ManagerHooks> fakeHooks(const std::shared_ptr<FakeTuner>& t) {
    auto h = std::make_shared<ManagerHooks>();
    h->uatAvailable = [t](const std::string&) { return t->uat; };
    h->pointTunerFailures = [t](const fs::path& file) { t->pointed.push_back(file); };
    h->tunerFailed = [t](const Dongle& d, const std::string& role, bool ambiguous) {
      t->failedAsked.push_back(fmt::format("{} {} {}", d.key(), role, ambiguous));
      return t->failed.count({d.key(), role}) > 0;
    };
    h->tunerAlternative = [t](size_t pos, const std::vector<Dongle>&, const Roles& provisional,
                              const std::string& role, const std::map<std::string, bool>& available,
                              const std::map<std::string, bool>&) {
      t->altCalls.push_back({pos, provisional, role, available});
      return t->alternative;
    };
    return h;
  }

  TempDir dir_{"roles"};
  std::shared_ptr<const ManagerHooks> previous_;
};

// ---- Receivers without any hint: the default, the decoders installed, the probe ----

TEST(AssignRolesTest, UnnamedReceiversFollowTheDefaultTheDecodersAndTheProbe) {
  struct Case {
    const char* label;
    std::vector<std::string> programs;
    const char* defaultRole;
    bool probeOn;
    bool uat;
    std::vector<Dongle> receivers;
    Roles want;
    // Keys of the receivers the probe was asked about; the fake's "vdl2" answer is what the want
    // column shows for them.
    std::vector<std::string> probed;  // the fake answers "vdl2"
    bool announced;                   // the probe of a receiver that another one's ADS-B covers is logged
  };
  const std::vector<Dongle> two = {kStickA, kStickB};
  const std::vector<std::string> both = {"dump1090", "dumpvdl2", "readsb"};
  // With default "adsb", the first stick takes ADS-B and the second is probed, because ADS-B is
  // already covered. With "auto", every stick is probed only when both dump1090 and dumpvdl2
  // exist. readsb alone gives "off", and a default whose decoder is missing falls back to adsb.
  const Case cases[] = {
      {"default adsb: the first by default, the second probed", both, "adsb", true, false, two, {"adsb", "vdl2"},
       {"1-4"}, true},
      {"default adsb, one receiver: nothing covers ADS-B yet", both, "adsb", true, false, {kStickA}, {"adsb"}, {},
       false},
      {"default adsb, probe switched off", both, "adsb", false, false, two, {"adsb", "adsb"}, {}, false},
      {"auto, both decoders: each probed", both, "auto", true, false, two, {"vdl2", "vdl2"}, {"1-3", "1-4"}, false},
      {"auto, both decoders, probe switched off", both, "auto", false, false, two, {"adsb", "adsb"}, {}, false},
      {"auto, only dumpvdl2", {"dumpvdl2"}, "auto", true, false, two, {"vdl2", "vdl2"}, {}, false},
      {"auto, only dump1090", {"dump1090"}, "auto", true, false, two, {"adsb", "adsb"}, {}, false},
      {"auto, no decoder", {}, "auto", true, false, two, {"off", "off"}, {}, false},
      {"auto, only readsb", {"readsb"}, "auto", true, false, two, {"off", "off"}, {}, false},
      {"default adsb, readsb and dumpvdl2", {"readsb", "dumpvdl2"}, "adsb", true, false, two, {"vdl2", "vdl2"}, {},
       false},
      {"default uat with the UAT decoders", {"dump1090"}, "uat", true, true, two, {"uat", "uat"}, {}, false},
      {"default uat without them", {"dump1090"}, "uat", true, false, two, {"adsb", "adsb"}, {}, false},
      {"default vdl2 without dumpvdl2", {"dump1090"}, "vdl2", true, false, two, {"adsb", "adsb"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The switch is set for one case only and returns to the defaults when sw is destroyed.
    SwitchSet sw(c.probeOn ? "{}" : R"({"role_probe": false})");
    Station st(c.programs, c.defaultRole, c.uat);
    LogCapture log;
    EXPECT_EQ(st.assign(c.receivers), c.want);
    EXPECT_EQ(st.probed, c.probed);

    // The announcement and the "remembered" line appear once for each probed receiver, and only in
    // the case where another receiver covers ADS-B.
    EXPECT_EQ(log.count("has no role/name hint and another receiver already covers ADS-B; probing VDL2 then ADS-B"),
              c.announced ? c.probed.size() : 0u);
    EXPECT_EQ(log.count("probed -> vdl2 (remembered)"), c.announced ? c.probed.size() : 0u);
    if (c.announced) {
      EXPECT_TRUE(log.contains("role: new dongle #1 (00000001) has no role/name hint and another receiver already "
                               "covers ADS-B; probing VDL2 then ADS-B"));
      EXPECT_TRUE(log.contains("role: dongle #1 (00000001) probed -> vdl2 (remembered)"));
    }

    // Every decision but "off" is kept under the port path, in memory and in the file.
    RoleList wantRoles;
    // "off" is never stored, so its position is skipped when building the expected list.
    for (size_t i = 0; i < c.receivers.size(); ++i)
      if (c.want[i] != "off") wantRoles.push_back({c.receivers[i].Port, c.want[i]});
    EXPECT_EQ(st.serverRoles(), wantRoles);
    // With nothing to keep, the file is not checked, so an "off"-only case may leave no file
    // behind.
    if (!wantRoles.empty()) {
      EXPECT_EQ(LoadConfig(st.path("agent.json")).Roles, wantRoles);
    }

    // So the next pass decides the same without listening again.
    EXPECT_EQ(st.assign(c.receivers), c.want);
    EXPECT_EQ(st.probed, c.probed) << "probed again";
  }
}

TEST(AssignRolesTest, DecisionsAreKeptUnderThePortPathOrTheSerialAndTheMemorySaved) {
  Station st({"dump1090", "dumpvdl2"}, "auto");
  // With an empty port, the decision is keyed by the serial "NOPORT7".
  const Dongle noPort{1, "NOPORT7", "RTL2838UHIDIR", ""};
  // An existing entry for the key is updated in place, not duplicated.
  st.cfg.Roles = {{"1-3", "off"}, {"9-9", "uat"}};
  st.cfg.LocalRoles = {{"1-3", "adsb"}};

  EXPECT_EQ(st.assign({kStickA, noPort}), (Roles{"adsb", "vdl2"}));
  EXPECT_EQ(st.probed, std::vector<std::string>{"NOPORT7"});
  const RoleList want = {{"1-3", "adsb"}, {"9-9", "uat"}, {"NOPORT7", "vdl2"}};
  EXPECT_EQ(st.serverRoles(), want);
  EXPECT_EQ(LoadConfig(st.path("agent.json")).Roles, want);

  // The role memory is kept in agent.json's path with ".receiver-roles.json" appended.
  const RoleMemory memory = loadRoleMemory(st.path("agent.json.receiver-roles.json"));
  ASSERT_EQ(memory.Ports.count("1-3"), 1u);
  // The port's memory pairs "serial|product" with the role decided.
  EXPECT_EQ(memory.Ports.at("1-3"), (RememberedRole{"00000001|RTL2838UHIDIR", "adsb", "adsb"}));
  ASSERT_EQ(memory.Ports.count("NOPORT7"), 1u);
  EXPECT_EQ(memory.Ports.at("NOPORT7").Role, "vdl2");
  // A serial other than the factory one is also remembered per device, under "serial|product".
  EXPECT_EQ(memory.Devices.at("NOPORT7|RTL2838UHIDIR"), "vdl2");
  // The manager points the tuner-failure store at agent.json's path with ".tuner-failures.json"
  // appended.
  EXPECT_EQ(st.tuner->pointed, std::vector<fs::path>{st.path("agent.json.tuner-failures.json")});
}

TEST(AssignRolesTest, WithoutAConfigurationFileNothingIsWritten) {
  Station st({"dump1090"}, "auto");
  // An empty path plus a restart: the manager is built on a configuration with no file.
  st.cfg.setPath({});
  st.restart();
  EXPECT_EQ(st.assign({kStickA}), Roles{"adsb"});
  EXPECT_EQ(st.serverRoles(), (RoleList{{"1-3", "adsb"}}));
  // The failure store is still pointed, but at an empty path.
  EXPECT_EQ(st.tuner->pointed, std::vector<fs::path>{fs::path()});
  EXPECT_FALSE(fs::exists(st.path("agent.json")));
  EXPECT_FALSE(fs::exists(st.path("agent.json.receiver-roles.json")));
}

// ---- Overrides, configured and remembered roles, hints ----

TEST(AssignRolesTest, OverrideBeatsMemoryBeatsHint) {
  // A serial that names its band.
  const Dongle uatStick{0, "UAT978-2", "RTL2838UHIDIR", "1-3"};
  // Memory of port "1-3" holding vdl2 for this serial and product.
  const RoleMemory remembersVDL2{{{"1-3", {"UAT978-2|RTL2838UHIDIR", "vdl2", ""}}}, {}, {}};
  // An override matching this stick by serial, product and port, and pinning adsb.
  const char* pinsADSB = R"([{"serial": "UAT978-2", "product": "RTL2838UHIDIR", "port": "1-3", "role": "adsb"}])";

  struct Case {
    const char* label;
    const RoleMemory* memory;
    const char* overrides;
    RoleList roles, localRoles;
    std::string want;
  };
  // Top to bottom, each case adds one source that outranks the one before: the serial's hint, then
  // a configured role, then a local role, then the port's memory, then an override. A server "off"
  // is kept as is.
  const Case cases[] = {
      {"the name's hint", nullptr, nullptr, {}, {}, "uat"},
      {"a configured role beats the hint", nullptr, nullptr, {{"1-3", "vdl2"}}, {}, "vdl2"},
      {"a local role beats the server's", nullptr, nullptr, {{"1-3", "vdl2"}}, {{"1-3", "adsb"}}, "adsb"},
      {"the server's off", nullptr, nullptr, {{"1-3", "off"}}, {}, "off"},
      {"the port's memory beats the hint", &remembersVDL2, nullptr, {}, {}, "vdl2"},
      {"an override beats the memory", &remembersVDL2, pinsADSB, {}, {}, "adsb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // uat is true so that the hint's "uat" is usable; otherwise the first case could not give it.
    Station st({"dump1090", "dumpvdl2"}, "adsb", true);
    // The memory and overrides are written to disk before assign, which reads them.
    if (c.memory) c.memory->save(st.path("agent.json.receiver-roles.json"));
    if (c.overrides) st.writeOverrides(c.overrides);
    st.cfg.Roles = c.roles;
    st.cfg.LocalRoles = c.localRoles;
    EXPECT_EQ(st.assign({uatStick}), Roles{c.want});
    // Every case has a decision before probing, so the probe must never be asked.
    EXPECT_TRUE(st.probed.empty());
  }
}

TEST(AssignRolesTest, APortableSerialKeepsItsRoleInAnotherPortAfterARestart) {
  Station st({"dump1090", "dumpvdl2"}, "auto");
  const Dongle before{0, "ABC123", "RTL2838UHIDIR", "1-3"};
  // The first sighting is probed, and the fake's "vdl2" is kept.
  EXPECT_EQ(st.assign({before}), Roles{"vdl2"});
  ASSERT_EQ(st.probed.size(), 1u);

  st.restart();  // the role memory comes back from its file
  // A second probe would now say "adsb", so a vdl2 result after the move can only come from
  // memory.
  st.probeAnswer = "adsb";
  const Dongle moved{0, "ABC123", "RTL2838UHIDIR", "1-4"};
  // The same serial on port "1-4" takes vdl2 from the serial's memory, which was reloaded from its
  // file by the restart.
  EXPECT_EQ(st.assign({moved}), Roles{"vdl2"});
  EXPECT_EQ(st.probed.size(), 1u) << "probed again after the move";
  // The old port's entry stays, and the new port gets its own.
  EXPECT_EQ(st.serverRoles(), (RoleList{{"1-3", "vdl2"}, {"1-4", "vdl2"}}));
}

TEST(AssignRolesTest, ServerSwitchChangesAreLoggedOncePerChange) {
  Station st({"dump1090"}, "auto");
  LogCapture log;
  const char* probeOff = "role: VDL2/ADS-B listening probe disabled (new unnamed dongles take ADS-B) by server switch role_probe";
  const char* probeOn = "role: VDL2/ADS-B listening probe re-enabled by server switch role_probe";
  const char* rerouteOff = "role: tune-failure reroute disabled by server switch tuner_reroute";
  const char* rerouteOn = "role: tune-failure reroute re-enabled by server switch tuner_reroute";

  (void)st.assign({kStickA});
  // With both switches at their defaults, nothing is logged.
  EXPECT_EQ(log.count("by server switch"), 0u) << "the defaults are no change";
  {
    // Turning both switches off logs each change once over two passes. Leaving the scope restores
    // the defaults, and the next two passes log each re-enable once.
    SwitchSet sw(R"({"role_probe": false, "tuner_reroute": false})");
    (void)st.assign({kStickA});
    (void)st.assign({kStickA});
  }
  (void)st.assign({kStickA});
  (void)st.assign({kStickA});
  for (const char* line : {probeOff, probeOn, rerouteOff, rerouteOn}) EXPECT_EQ(log.count(line), 1u) << line;
}

// ---- Tune-failure reroute ----

TEST(AssignRolesTest, ARerouteIsLoggedOnceAndSoIsItsEnd) {
  // Clears any switches left set by earlier tests before the station is built.
  SwitchSet defaults("{}");
  Station st({"dump1090", "dumpvdl2"}, "adsb");
  st.cfg.Roles = {{"1-3", "adsb"}, {"1-4", "adsb"}};
  // Only the second stick fails to tune adsb, so it alone is considered for a reroute.
  st.tuner->failed = {{"1-4", "adsb"}};
  LogCapture log;
  const char* moved = "role: dongle #1 (00000001) can't tune adsb and another receiver covers it; using it for vdl2";
  const char* back = "role: dongle #1 (00000001) back on adsb";

  EXPECT_EQ(st.assign({kStickA, kStickB}), (Roles{"adsb", "vdl2"}));
  // The two sticks share serial and product: the failure store is told the identity is ambiguous.
  EXPECT_EQ(st.tuner->failedAsked, (std::vector<std::string>{"1-3 adsb true", "1-4 adsb true"}));
  ASSERT_EQ(st.tuner->altCalls.size(), 1u);
  const FakeTuner::AltCall& call = st.tuner->altCalls[0];
  // The call is made for position 1 only, and it sees the roles both sticks would have had before
  // any reroute.
  EXPECT_EQ(call.pos, 1u);
  EXPECT_EQ(call.provisional, (Roles{"adsb", "adsb"}));
  EXPECT_EQ(call.role, "adsb");
  // uat is unavailable because the fake's uat flag is false; adsb and vdl2 are available because
  // dump1090 and dumpvdl2 are installed.
  EXPECT_EQ(call.available, (std::map<std::string, bool>{{"adsb", true}, {"uat", false}, {"vdl2", true}}));

  EXPECT_EQ(st.assign({kStickA, kStickB}), (Roles{"adsb", "vdl2"}));
  // The same reroute on a second pass is not logged again.
  EXPECT_EQ(log.count(moved), 1u);
  // The reroute is decided anew each pass; the configuration keeps the wanted role.
  EXPECT_EQ(st.serverRoles(), (RoleList{{"1-3", "adsb"}, {"1-4", "adsb"}}));

  st.tuner->failed.clear();
  // Once the failure clears, the stick is back on adsb. Over two passes, "back on adsb" is logged
  // once.
  EXPECT_EQ(st.assign({kStickA, kStickB}), (Roles{"adsb", "adsb"}));
  EXPECT_EQ(st.assign({kStickA, kStickB}), (Roles{"adsb", "adsb"}));
  EXPECT_EQ(log.count(moved), 1u);
  EXPECT_EQ(log.count(back), 1u);
}

TEST(AssignRolesTest, PinnedReceiversAndTheSwitchKeepTheirRoleDespiteATuneFailure) {
  struct Case {
    const char* label;
    const char* switches;
    RoleList localRoles;
    const char* overrides;
    const char* alternative;
  };
  // A local role, an override or the switch keeps the stick on adsb even though the failure is
  // known. An empty alternative leaves it there too.
  const Case cases[] = {
      {"a local role", "{}", {{"1-4", "adsb"}}, nullptr, "vdl2"},
      {"an override", "{}", {},
       R"([{"serial": "00000001", "product": "RTL2838UHIDIR", "port": "1-4", "role": "adsb"}])", "vdl2"},
      {"reroute switched off", R"({"tuner_reroute": false})", {}, nullptr, "vdl2"},
      {"no other role fits", "{}", {}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SwitchSet sw(c.switches);
    Station st({"dump1090", "dumpvdl2"}, "adsb");
    st.cfg.Roles = {{"1-3", "adsb"}, {"1-4", "adsb"}};
    st.cfg.LocalRoles = c.localRoles;
    if (c.overrides) st.writeOverrides(c.overrides);
    st.tuner->failed = {{"1-4", "adsb"}};
    st.tuner->alternative = c.alternative;
    LogCapture log;
    EXPECT_EQ(st.assign({kStickA, kStickB}), (Roles{"adsb", "adsb"}));
    // Because no case reroutes, no "can't tune" line may appear.
    EXPECT_EQ(log.count("can't tune"), 0u);
  }
}

// ---- Unique serials ----

TEST(UniqueSerialTest, FirstFreeNumberElseTheFallback) {
  std::set<std::string> allTaken, first999;
  // Every name from ORVANE001 to ORVANE99999, with numbers padded to at least three digits.
  for (int n = 1; n <= 99999; ++n) allTaken.insert(fmt::format("ORVANE{:03d}", n));
  for (int n = 1; n <= 999; ++n) first999.insert(fmt::format("ORVANE{:03d}", n));
  struct Case {
    const char* label;
    std::set<std::string> taken;
    std::string want;
  };
  // Only names in the padded ORVANE form count as taken ("ORVANE1" does not block "ORVANE001").
  // The lowest free number is used, with four digits once 1 to 999 are taken. When all are taken,
  // the result is the fallback "ORVANE000".
  const Case cases[] = {
      {"nothing taken", {}, "ORVANE001"},
      {"other serials do not count", {"00000001", "ORVANE1"}, "ORVANE001"},
      {"the first taken", {"ORVANE001"}, "ORVANE002"},
      {"a gap is filled", {"ORVANE001", "ORVANE003"}, "ORVANE002"},
      {"past three digits", first999, "ORVANE1000"},
      {"all taken", allTaken, "ORVANE000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(uniqueSerial(c.taken), c.want);
  }
}

// ---- Serial de-duplication ----

TEST(DedupeSerialsTest, DistinctSerialsAreLeftAlone) {
  TempDir dir("dedupe");
  DeviceConfig cfg;
  cfg.DecoderDir = dir.path().string();
  DecoderManager mgr(cfg, std::make_shared<Stats>());
  const std::vector<Dongle> list = {{0, "A1", "RTL2838UHIDIR", "1-3"}, {1, "B2", "RTL2838UHIDIR", "1-4"}};
  LogCapture log;
  // Distinct serials come back unchanged, with no dedupe log line.
  EXPECT_EQ(mgr.dedupeSerials(list), list);
  EXPECT_EQ(log.count("dedupe:"), 0u);
}

// Formats as "[index:port:serial ...]", with entries separated by one space.
std::string listText(const std::vector<Dongle>& list) {
  std::string out;
  for (const Dongle& d : list) out += fmt::format("{}{}:{}:{}", out.empty() ? "" : " ", d.Index, d.Port, d.Serial);
  return "[" + out + "]";
}

// Runs inside the world of DedupeInTheWorldTest: de-duplicates the receivers found plus one that
// has gone since it was listed, then prints what came back and what the EEPROMs hold.
TEST(DedupeProbe, DISABLED_RunInWorld) {
  // This test only makes sense inside the world set up by DedupeInTheWorldTest, which sets this
  // variable.
  ASSERT_NE(std::getenv("ORVANE_ROLES_DEDUPE_PROBE"), nullptr) << "started by DedupeInTheWorldTest only";
  DeviceConfig cfg;
  cfg.DecoderDir = ORVANE_EMU_LIB_DIR;
  DecoderManager mgr(cfg, std::make_shared<Stats>());
  std::vector<Dongle> list = enumerateDongles(cfg.DecoderDir);
  fmt::print(stderr, "result: before {}\n", listText(list));
  // Index 2 on port "1-9" is in the list but not in the world, standing for a receiver that went
  // away after it was listed.
  list.push_back(Dongle{2, "00000001", "RTL2838UHIDIR", "1-9"});
  std::string ports;
  for (const Dongle& d : mgr.dedupeSerials(list)) ports += " " + d.Port;
  fmt::print(stderr, "result: after{}\n", ports);
  // Reads the two EEPROMs of the world's receivers directly. An error message is printed in place
  // of a serial, so the line still appears.
  for (int i = 0; i < 2; ++i) {
    auto image = readEEPROM(cfg.DecoderDir, i);
    fmt::print(stderr, "result: eeprom {} {}\n", i,
               image.ok() ? parseEEPROMStrings(*image).serial : image.error().message());
  }
}

TEST(DedupeInTheWorldTest, DuplicatesGetNewSerialsAndTheReceiversAreListedAgain) {
  ASSERT_EQ(geteuid(), 0u) << "the emulated receiver world mounts file systems: run the tests as root";
  TempDir dir("dedupe-world");
  const fs::path scenario = dir / "scenario.json";
  // Two sticks in the world with the same factory serial.
  emu::writeText(scenario, R"({"devices": [
      {"name": "1-3", "manufacturer": "Realtek", "product": "RTL2838UHIDIR", "serial": "00000001"},
      {"name": "1-4", "manufacturer": "Realtek", "product": "RTL2838UHIDIR", "serial": "00000001"}]})");
  // Runs the with-receivers launcher on the scenario, which starts this same test binary with only
  // the disabled probe selected. TMPDIR keeps its scratch files in this test's folder.
  emu::ChildProcess p(
      (fs::path(ORVANE_SOURCE_DIR) / "tests/emu/with-receivers").string(),
      {scenario.string(), "--", fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=DedupeProbe.DISABLED_RunInWorld"},
      {std::string("ORVANE_EMU_LIB_DIR=") + ORVANE_EMU_LIB_DIR, std::string("ORVANE_EMU_WORLD=") + ORVANE_EMU_WORLD_BIN,
       "ORVANE_ROLES_DEDUPE_PROBE=1", "TMPDIR=" + dir.path().string()});
  ASSERT_EQ(p.waitExit(120s), 0) << p.output();

  std::vector<std::string> results, dedupe;
  for (const std::string& l : p.lines()) {
    // The probe prints lines that begin with "result: "; the prefix is stripped before comparing.
    if (l.rfind("result: ", 0) == 0) results.push_back(l.substr(8));
    const size_t at = l.find(" dedupe: ");
    // Log lines with " dedupe: " are kept from the word "dedupe" on, so whatever precedes it on
    // the line does not matter.
    if (at != std::string::npos) dedupe.push_back(l.substr(at + 1));
  }
  // What comes back is a fresh listing (the receiver that went away is not in it), and only the
  // second receiver's EEPROM has changed.
  EXPECT_EQ(results, (std::vector<std::string>{"before [0:1-3:00000001 1:1-4:00000001]", "after 1-3 1-4",
                                               "eeprom 0 00000001", "eeprom 1 ORVANE001"}))
      << p.output();
  // Three dedupe lines are expected: stick #1 rewritten, the missing #2 failing, and the cycling
  // notice.
  ASSERT_EQ(dedupe.size(), 3u) << p.output();
  EXPECT_EQ(dedupe[0], R"(dedupe: dongle #1 had duplicate serial "00000001"; rewrote to "ORVANE001")");
  EXPECT_TRUE(dedupe[1].starts_with(R"(dedupe: dongle #2 duplicate serial "00000001"; re-serial failed: )"))
      << dedupe[1];
  EXPECT_EQ(dedupe[2], "dedupe: cycling RTL-SDR devices so new serials take effect...");
}

}  // namespace
}  // namespace orvane
