// The agent as an owner installs it: the Debian package of this build, installed with apt in a
// booted Debian 12 system, running as the service of the package under its own user. The network's
// control plane and feed server are this test's, on the loopback the system shares; the system
// trusts the test CA through its own trust store; the receivers come from the emulated world,
// which runs in the system as a service of its own. The only addition to the package's units is a
// drop-in that puts the emulated receiver libraries on the agent's library path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/build_settings.h"
#include "control/device.h"
#include "emu/control_plane.h"
#include "emu/emu_dirs.h"
#include "emu/feed_server.h"
#include "emu/station_world.h"
#include "emu/test_ca.h"
#include "emu/signing_key.h"
#include "emu/wait.h"
#include "installed/booted_system.h"
#include "config/agent_version.h"
#include "update/installer.h"
#include "update/update_policy.h"
#include "update/update_state.h"

namespace orvane::installed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::eventually;
using nlohmann::json;

constexpr const char* kDeviceID = "dev-inst-5e0c27b4";
constexpr const char* kToken = "tok-inst-secret-90ad";
constexpr const char* kKey = "1-3";
// The test's folder as the booted system sees it.
const fs::path kShared = "/orvane-test";
// The emulated receiver libraries, where the package's services can load them: the build folder is
// bound at its own path too, but a build under /tmp or a home folder is hidden from a service with
// PrivateTmp or ProtectHome, which then loads Debian's real librtlsdr and finds no receiver.
const fs::path kEmuLibs = "/opt/orvane-emu/lib";

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The one package of a folder.
fs::path packageIn(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".deb") return e.path();
  return {};
}

// A receiver that hears three aircraft on 1090 MHz (one second of samples, played in a loop).
json modesReceiver() {
  return {{"name", kKey},
          {"serial", "INST0001"},
          {"product", "RTL2838UHIDIR"},
          {"tuner", "R820T"},
          {"samples",
           {{"generator", "modes"},
            {"args",
             {{"duration-s", 1},
              {"interval-ms", 2},
              {"addresses", {"4840d6", "abc123", "3c6586"}},
              {"levels", {-6, -10, -14}},
              {"noise", -42},
              {"seed", 11},
              {"truth", (kShared / "1-3.truth.jsonl").string()}}},
            {"rate", "realtime"},
            {"loop", true},
            {"gain_scaling", true},
            {"frequencies", {{1089000000, 1091000000}}}}}};
}

class InstalledStation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu::inPrivateStation()) << "the test program must run in a network namespace of its own";
    package_ = packageIn(fs::path(ORVANE_INSTALLED_PACKAGES) / "current");
    ASSERT_FALSE(package_.empty()) << "no package in " << ORVANE_INSTALLED_PACKAGES
                                   << "/current (the InstalledStation.Packages step makes it)";

    emu::ControlPlane::Options cpo;
    cpo.listen = fmt::format("127.0.0.1:{}", emu::kControlPlanePort);
    cpo.ca = &ca_;
    cp_ = std::make_unique<emu::ControlPlane>(cpo);
    cp_->script(kRegisterPath, {emu::Reply::registered(kDeviceID, kToken)});
    cp_->handle(kTelemetryPath, [](const emu::RecordedRequest&) {
      return emu::Reply::json({{"config", {{"telemetry_interval_s", 15}, {"switches", {{"antenna_check", true}}}}}});
    });
    feed_ = emu::feedServerOnFeedPort();

    fs::create_directories(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms::all);
    emu::writeText(dir_ / "shared" / "orvane-test-ca.crt", ca_.caCertPem());
    const json scenario = {{"devices", json::array({modesReceiver()})}, {"events", json::array()}};
    emu::writeText(dir_ / "shared" / "scenario.json", scenario.dump(2) + "\n");

    const std::string name = fmt::format("orvane-inst-{}", getpid());
    sys_ = std::make_unique<BootedSystem>(BootedSystem::Options{
        .tree = ORVANE_INSTALLED_TREE,
        .root = dir_ / "root",
        .machine = name,
        .binds = {{dir_ / "shared", kShared}},
        .readOnlyBinds = {{ORVANE_BUILD_DIR, ORVANE_BUILD_DIR},
                          {ORVANE_EMU_LIB_DIR, kEmuLibs},
                          {package_.parent_path(), "/orvane-packages"}}});
  }

  void TearDown() override {
    if (HasFailure() && sys_ && sys_->running()) {
      std::fprintf(stderr, "--- the agent's journal\n%s\n", sys_->journal("orvane-feed-agent").c_str());
      // What the agent's own mount namespace shows of the emulated receivers, and the world's side.
      const std::string pid = property("orvane-feed-agent.service", "MainPID");
      std::fprintf(stderr, "--- USB devices as the agent (pid %s) sees them\n%s\n", pid.c_str(),
                   sys_->enter({"nsenter", "-t", pid, "-m", "sh", "-c",
                                "ls -l /sys/bus/usb/devices/ /sys/bus/usb/devices/*/ 2>&1; "
                                "cat /var/lib/orvane/receivers.json 2>&1"})
                       .all()
                       .c_str());
      std::fprintf(stderr, "--- the emulated world's journal\n%s\n", sys_->journal("orvane-emu-world").c_str());
    }
    sys_.reset();
  }

  // The station as its owner sets it up (README, "Installing on a real station"), in a system
  // whose network names point at this test and whose trust store holds the test CA.
  void installStation() {
    std::string hosts = "127.0.0.1";
    for (const std::string& n : emu::networkHostNames()) hosts += " " + n;
    expectOk(sys_->sh(fmt::format("echo '{}' >>/etc/hosts", hosts)));
    expectOk(sys_->sh("cp /orvane-test/orvane-test-ca.crt /usr/local/share/ca-certificates/ && "
                      "update-ca-certificates >/dev/null"));
    expectOk(sys_->sh(fmt::format("mkdir -p /etc/systemd/system/orvane-feed-agent.service.d && "
                                  "printf '[Service]\\nEnvironment=LD_LIBRARY_PATH={}\\n' "
                                  ">/etc/systemd/system/orvane-feed-agent.service.d/emulated-receivers.conf",
                                  kEmuLibs.string())));
    const Outcome apt = sys_->run({"apt-get", "install", "-y", "-q", "--no-install-recommends",
                               "/orvane-packages/" + package_.filename().string()},
                              {.user = "", .env = {"DEBIAN_FRONTEND=noninteractive"}, .limit = 300s});
    ASSERT_EQ(apt.code, 0) << apt.all();
    expectOk(sys_->sh("systemctl disable --now dump1090-mutability 2>/dev/null || true"));
    // The world's programs use the libraries that came with the package.
    startReceiverWorld();
  }

  // The emulated receivers, served to the system's services from a service of its own.
  void startReceiverWorld() {
    const Outcome r = sys_->enter({"systemd-run", "--quiet", "--unit=orvane-emu-world", ORVANE_EMU_WORLD_BIN, "--system",
                               "--lib-dir", ORVANE_EMU_LIB_DIR, (kShared / "scenario.json").string(), "--", "sleep",
                               "infinity"});
    ASSERT_EQ(r.code, 0) << r.all();
    bool ended = false;
    eventually(
        [&] {
          ended = property("orvane-emu-world.service", "ActiveState") != "active";
          return ended || sys_->enter({"test", "-S", "/run/orvane-emu/world.sock"}).code == 0;
        },
        120s, 50ms);
    ASSERT_FALSE(ended) << sys_->journal("orvane-emu-world");
    ASSERT_EQ(sys_->enter({"test", "-S", "/run/orvane-emu/world.sock"}).code, 0) << sys_->journal("orvane-emu-world");
  }

  // The agent's half of a self-update, done as the agent does it once its check passed (its first
  // manifest check comes 20 to 60 minutes after start): the package and its signature staged in
  // its update folder with the install request, and the pending record in its state. Files as the
  // service's user owns them.
  installRequest stage(const fs::path& deb, const std::string& signature, const std::string& sha256,
                       const std::string& version, const std::string& id) {
    const fs::path stage = dir_ / "shared" / "stage";
    fs::remove_all(stage);
    fs::create_directories(stage);
    const std::string name = installerFileName(version);
    fs::copy_file(deb, stage / name);
    fs::copy_file(signature, stage / (name + ".sig"));
    installRequest req{.package = stage / name, .sha256 = sha256, .version = version, .id = id};
    EXPECT_FALSE(writeInstallRequest(req));
    expectOk(sys_->sh("install -o orvane -g orvane -m 0600 /orvane-test/stage/* /var/lib/orvane/update/"));
    return req;
  }

  // As the service's user: start the install unit, as the agent does (and wait for it here).
  Outcome startInstallUnit() {
    return sys_->run({"systemctl", "start", kInstallUnit}, {.user = "orvane", .env = {}, .limit = 300s});
  }

  std::string installedVersion() {
    return sys_->enter({"dpkg-query", "-W", "-f", "${Version}", "orvane-feed-agent"}).out;
  }

  // The root side refuses a staged package that another key signed, and one swapped after the
  // agent's check, and installs nothing; a good one it installs, the service comes back as the new
  // version and its heartbeat reports the install.
  void selfUpdate() {
    const fs::path next = packageIn(fs::path(ORVANE_INSTALLED_PACKAGES) / "next");
    ASSERT_FALSE(next.empty());
    const std::string nextVersion = next.filename().string().substr(std::string("orvane-feed-agent_").size(),
                                                                   next.filename().string().find('_', 18) - 18);
    const std::string current = installedVersion();
    ASSERT_FALSE(current.empty());
    ASSERT_NE(current, nextVersion);
    const std::string sha = emu::sha256Hex(emu::readFile(next));
    const std::string logPath = kInstallLogPath;

    struct Refusal {
      const char* name;
      fs::path deb;        // what lies in the staged folder
      std::string sig;     // its signature file
      const char* reason;  // in the unit's log
    } refusals[] = {
        {"signed by another key", next, next.parent_path() / "other-key.sig",
         "update refused: no trusted package signature (signature does not match the publisher's key)"},
        {"swapped after the agent's check", package_, next.string() + ".sig", "update refused: sha256 mismatch (got "},
    };
    int n = 0;
    for (const Refusal& r : refusals) {
      const std::string id = fmt::format("{:016x}", 0xa11ce0 + n++);
      stage(r.deb, r.sig, sha, nextVersion, id);
      const Outcome started = startInstallUnit();
      EXPECT_NE(started.code, 0) << r.name << "\n" << started.all();
      const std::string log = emu::readText(sys_->hostPath(logPath));
      EXPECT_NE(std::string(installLogFor(log, id)).find(r.reason), std::string::npos) << r.name << "\n" << log;
      EXPECT_NE(sys_->journal("orvane-feed-agent-update").find(r.reason), std::string::npos) << r.name;
      EXPECT_EQ(installedVersion(), current) << r.name;
      EXPECT_EQ(sys_->enter({"test", "-e", "/var/lib/orvane-feed-agent-update/staged"}).code, 1) << r.name;
    }
    // root's folder is out of the service user's reach: it cannot put its own bytes there.
    const Outcome intrude = sys_->run({"sh", "-c", "mkdir /var/lib/orvane-feed-agent-update/staged"},
                                      {.user = "orvane", .env = {}, .limit = 60s});
    EXPECT_NE(intrude.code, 0) << intrude.all();

    const std::string id = "00000000000b0071";
    stage(next, next.string() + ".sig", sha, nextVersion, id);
    updateState state = loadUpdateState(sys_->hostPath("/var/lib/orvane/update/state.json"));
    state.Pending = updatePending{.Version = nextVersion,
                                  .FromVersion = current,
                                  .FromAgent = agentVersion,
                                  .StartedAt = std::chrono::system_clock::now(),
                                  .MSI = "/var/lib/orvane/update/" + installerFileName(nextVersion),
                                  .Log = logPath,
                                  .Request = id};
    ASSERT_FALSE(saveUpdateState(dir_ / "shared" / "state.json", state));
    expectOk(sys_->sh("install -o orvane -g orvane -m 0600 /orvane-test/state.json /var/lib/orvane/update/state.json"));
    const size_t beats = cp_->count(kTelemetryPath);
    const Outcome started = startInstallUnit();
    EXPECT_EQ(started.code, 0) << started.all() << "\n" << sys_->journal("orvane-feed-agent-update");
    EXPECT_EQ(installedVersion(), nextVersion) << emu::readText(sys_->hostPath(logPath));
    EXPECT_EQ(installLogStatus(installLogFor(emu::readText(sys_->hostPath(logPath)), id)), 0);
    EXPECT_TRUE(eventually([&] { return property("orvane-feed-agent.service", "ActiveState") == "active"; }, 60s))
        << agentLog();
    // The restarted service resolves its pending install and says so in its heartbeat.
    bool reported = false;
    EXPECT_TRUE(eventually(
        [&] {
          const auto all = cp_->requests(kTelemetryPath);
          for (size_t i = beats; i < all.size() && !reported; ++i) {
            const json beat = json::parse(all[i].body, nullptr, false);
            const std::string text = beat.dump();
            reported = text.find(fmt::format("\"installed\":\"{}\"", nextVersion)) != std::string::npos &&
                       text.find("\"status\":\"installed\"") != std::string::npos;
          }
          return reported;
        },
        120s, 200ms))
        << agentLog();
    EXPECT_FALSE(sys_->enter({"test", "-e", state.Pending->MSI}).code == 0) << "the staged package is removed";
  }

  void giveConsent() { expectOk(sys_->run({"orvane-station", "consent", "feed"})); }

  static void expectOk(const Outcome& r) { EXPECT_EQ(r.code, 0) << r.all(); }

  std::string property(const std::string& unit, const std::string& name) {
    std::string v = sys_->enter({"systemctl", "show", "-P", name, unit}).out;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
  }

  std::string agentLog() { return sys_->journal("orvane-feed-agent"); }

  emu::TempDir dir_{"orvane-installed"};
  emu::TestCA ca_ = emu::TestCA::create("Orvane Installed Station Test CA");
  std::unique_ptr<emu::ControlPlane> cp_;
  std::unique_ptr<emu::FeedServer> feed_;
  fs::path package_;
  std::unique_ptr<BootedSystem> sys_;
};

// apt installs the package with its dependencies from Debian's archive; the service is enabled
// and runs as the package's user; it registers with the control plane it trusts through the
// system's trust store, and an emulated receiver's Mode S messages reach the feed server behind
// the receiver's identifier frame.
TEST_F(InstalledStation, InstallsRegistersAndFeedsAsItsOwnUser) {
  installStation();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(property("orvane-feed-agent.service", "UnitFileState"), "enabled");
  EXPECT_TRUE(eventually([&] { return property("orvane-feed-agent.service", "ActiveState") == "active"; }, 60s))
      << agentLog();
  const std::string pid = property("orvane-feed-agent.service", "MainPID");
  const Outcome user = sys_->enter({"ps", "-o", "user=", "-p", pid});
  EXPECT_EQ(user.out, "orvane\n") << user.all();

  giveConsent();
  ASSERT_TRUE(cp_->waitFor(1, kRegisterPath, 120s)) << agentLog();
  std::string config;
  EXPECT_TRUE(eventually(
      [&] {
        config = emu::readText(sys_->hostPath("/var/lib/orvane/agent.json"));
        return config.find(kDeviceID) != std::string::npos;
      },
      60s, 50ms))
      << config;

  std::set<std::string> sent17;
  ASSERT_TRUE(eventually(
      [&] {
        for (const emu::TruthFrame& t : emu::readTruth(dir_ / "shared" / "1-3.truth.jsonl"))
          if (t.df == 17) sent17.insert(t.hex);
        return !sent17.empty();
      },
      60s));
  const std::string idFrame = emu::receiverIdFrame(emu::expectedReceiverId(kDeviceID, kKey));
  const auto conn = feed_->waitForStart(idFrame, 0, 180s);
  ASSERT_TRUE(conn) << "no feed connection starts with the receiver's identifier frame\n" << agentLog();
  size_t got = 0;
  EXPECT_TRUE(eventually(
      [&] {
        got = 0;
        for (const emu::BeastFrame& f : emu::parseBeast(feed_->received(*conn)).frames)
          got += sent17.count(f.messageHex());
        return got >= 50;
      },
      120s, 100ms))
      << got << " generated DF17 frames fed\n"
      << agentLog();

  // USB power saving: the package's udev rule keeps every RTL2832U powered; the service (which
  // may not write sysfs) reads the receiver's value and reports it instead of failing to write it.
  const std::string rules = emu::readText(sys_->hostPath("/lib/udev/rules.d/60-orvane-rtl-sdr.rules"));
  for (const char* product : {"2832", "2838"}) {
    bool found = false;
    std::istringstream lines(rules);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("#") || line.find(fmt::format("ATTR{{idProduct}}==\"{}\"", product)) == std::string::npos)
        continue;
      found = true;
      EXPECT_NE(line.find("ATTR{idVendor}==\"0bda\""), std::string::npos) << line;
      EXPECT_NE(line.find("ATTR{power/control}=\"on\""), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << "no rule for 0bda:" << product << "\n" << rules;
  }
  EXPECT_NE(agentLog().find("usb power saving left on for /sys/bus/usb/devices/1-3/power/control=auto"),
            std::string::npos)
      << agentLog();
  EXPECT_EQ(agentLog().find("/power/control: Permission denied"), std::string::npos) << agentLog();
  EXPECT_EQ(agentLog().find("/power/autosuspend_delay_ms: Permission denied"), std::string::npos) << agentLog();
  // A backup that the service's user wrote, naming a file outside sysfs: root's restore refuses it.
  expectOk(sys_->sh("echo original >/etc/orvane-victim && "
                    "echo '{\"/etc/orvane-victim\": {\"existed\": true, \"value\": \"changed\"}}' "
                    ">/var/lib/orvane/usb-power-backup.json && chown orvane: /var/lib/orvane/usb-power-backup.json"));
  const Outcome restore = sys_->run({"orvane-feed-agent", "--usb-power", "restore"});
  EXPECT_NE(restore.err.find("usb-power restore: refusing /etc/orvane-victim: not a USB power value below "
                             "/sys/bus/usb/devices/*/power/"),
            std::string::npos)
      << restore.all();
  EXPECT_EQ(emu::readText(sys_->hostPath("/etc/orvane-victim")), "original\n");

  // The owner's console asks for an antenna check, in the requests folder where the service may
  // delete what it takes: the request is consumed once, the status reads "done", a result exists.
  const Outcome check = sys_->run({"orvane-station", "antenna-check"}, {.user = "orvane-console", .env = {}, .limit = 240s});
  EXPECT_EQ(check.code, 0) << check.all() << "\n" << agentLog();
  EXPECT_NE(sys_->enter({"test", "-e", "/var/lib/orvane/requests/antenna-check-request.json"}).code, 0);
  json status = json::parse(emu::readText(sys_->hostPath("/var/lib/orvane/antenna-check/status.json")), nullptr, false);
  EXPECT_EQ(status.value("state", ""), "done") << status.dump(2);
  EXPECT_TRUE(fs::exists(sys_->hostPath("/var/lib/orvane/antenna-check/last-check.json")));

  // A stale request, as the console's user would leave it: refused once and logged once, and
  // gone, not refused again at every poll of the folder.
  expectOk(sys_->sh("printf '{\"requestId\":\"stale-inst-01\",\"requestedAtUtc\":\"%s\",\"receiverId\":\"x\","
                    "\"mode\":\"check\"}' \"$(date -u -d '-10 min' +%Y-%m-%dT%H:%M:%SZ)\" "
                    ">/var/lib/orvane/requests/antenna-check-request.json && "
                    "chown orvane-console:orvane-console /var/lib/orvane/requests/antenna-check-request.json"));
  const std::string refusal = "antenna check: request \"stale-inst-01\" refused";
  ASSERT_TRUE(eventually([&] { return agentLog().find(refusal) != std::string::npos; }, 60s, 100ms)) << agentLog();
  // Well over ten polls: until the next heartbeat.
  const size_t beats = cp_->count(kTelemetryPath);
  ASSERT_TRUE(eventually([&] { return cp_->count(kTelemetryPath) > beats; }, 60s, 100ms));
  EXPECT_EQ(countOf(agentLog(), refusal), 1u) << agentLog();
  EXPECT_EQ(countOf(agentLog(), "cannot remove"), 0u) << agentLog();
  EXPECT_NE(sys_->enter({"test", "-e", "/var/lib/orvane/requests/antenna-check-request.json"}).code, 0);
  status = json::parse(emu::readText(sys_->hostPath("/var/lib/orvane/antenna-check/status.json")), nullptr, false);
  EXPECT_EQ(status.value("state", ""), "refused") << status.dump(2);
  // The folders as the package makes them, and the agent's unit agrees with that (systemd warns otherwise).
  EXPECT_EQ(sys_->enter({"stat", "-c", "%U:%G %a", "/etc/orvane"}).out, "root:orvane-console 2775\n");
  EXPECT_EQ(sys_->enter({"stat", "-c", "%U:%G %a", "/var/lib/orvane/requests"}).out, "orvane:orvane-console 2770\n");
  EXPECT_EQ(sys_->journal("orvane-feed-agent").find("ConfigurationDirectory 'orvane' already exists but the mode"),
            std::string::npos);

  // The owner registers by hand as root (sudo orvane-feed-agent --register-only), then restarts the
  // service: the service still reads its identity, so it keeps its device ID and token.
  const Outcome reg = sys_->run({"orvane-feed-agent", "--register-only"});
  EXPECT_EQ(reg.code, 0) << reg.all();
  const Outcome owner = sys_->enter({"stat", "-c", "%U:%G %a", "/var/lib/orvane/agent.json"});
  EXPECT_EQ(owner.out, "orvane:orvane 600\n") << owner.all();
  const size_t registrations = cp_->count(kRegisterPath);
  const auto starts = [&] { return countOf(agentLog(), fmt::format("(device {})", kDeviceID)); };
  const size_t startsBefore = starts();
  expectOk(sys_->run({"systemctl", "restart", "orvane-feed-agent"}));
  ASSERT_TRUE(eventually([&] { return starts() > startsBefore; }, 120s, 100ms)) << agentLog();
  const json saved = json::parse(emu::readText(sys_->hostPath("/var/lib/orvane/agent.json")), nullptr, false);
  EXPECT_EQ(saved.value("device_id", ""), kDeviceID) << saved.dump(2);
  EXPECT_EQ(saved.value("token", ""), kToken) << saved.dump(2);
  // Its registration refresh at start carries the identity it read.
  const auto refresh = cp_->waitFor(registrations + 1, kRegisterPath, 60s);
  ASSERT_TRUE(refresh) << agentLog();
  EXPECT_EQ(refresh->json().value("device_id", ""), kDeviceID) << refresh->body;
  EXPECT_EQ(agentLog().find("cannot read"), std::string::npos) << agentLog();

  // The service's user has no way to root beyond what the package allows: no transient unit of
  // its own choosing, no start of any other unit.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"systemd-run", "--wait", "--quiet", "true"},
        std::vector<std::string>{"systemctl", "start", "systemd-tmpfiles-clean.service"},
        std::vector<std::string>{"systemctl", "restart", "dbus.service"}}) {
    const Outcome as = sys_->run(argv, {.user = "orvane", .env = {}, .limit = 60s});
    EXPECT_NE(as.code, 0) << argv[0] << " " << argv[1] << "\n" << as.all();
    EXPECT_TRUE(as.err.find("Interactive authentication required") != std::string::npos ||
                as.err.find("Access denied") != std::string::npos)
        << as.all();
  }
}

// The station after a reboot, through a self-update, and when the owner removes the package.
TEST_F(InstalledStation, ComesBackAfterABootUpdatesThroughTheRootSideAndLeavesAsDebianSays) {
  installStation();
  ASSERT_FALSE(HasFailure());
  giveConsent();
  ASSERT_TRUE(cp_->waitFor(1, kRegisterPath, 120s)) << agentLog();
  ASSERT_TRUE(eventually(
      [&] { return emu::readText(sys_->hostPath("/var/lib/orvane/agent.json")).find(kDeviceID) != std::string::npos; },
      60s, 50ms));

  // A second boot of the same system: the service starts by itself, with the same identity.
  EXPECT_TRUE(sys_->powerOff()) << "the system did not power off by itself";
  sys_->boot();
  startReceiverWorld();
  EXPECT_TRUE(eventually([&] { return property("orvane-feed-agent.service", "ActiveState") == "active"; }, 60s))
      << agentLog();
  const auto again = cp_->waitFor(2, kRegisterPath, 120s);
  ASSERT_TRUE(again) << agentLog();
  EXPECT_EQ(again->json().value("device_id", ""), kDeviceID) << again->body;
  EXPECT_TRUE(eventually([&] { return agentLog().find(fmt::format("(device {})", kDeviceID)) != std::string::npos; },
                         60s, 100ms))
      << agentLog();

  selfUpdate();
  if (HasFailure()) return;

  // remove: the programs and units go, the service stops; configuration files and state stay.
  const auto exists = [&](const char* path) { return sys_->enter({"test", "-e", path}).code == 0; };
  Outcome r = sys_->run({"apt-get", "remove", "-y", "-q", "orvane-feed-agent"},
                        {.user = "", .env = {"DEBIAN_FRONTEND=noninteractive"}, .limit = 300s});
  ASSERT_EQ(r.code, 0) << r.all();
  EXPECT_EQ(property("orvane-feed-agent.service", "ActiveState"), "inactive");
  for (const char* gone : {"/usr/bin/orvane-feed-agent", "/lib/systemd/system/orvane-feed-agent.service",
                           "/usr/share/polkit-1/rules.d/60-orvane-feed-agent.rules",
                           "/lib/udev/rules.d/60-orvane-rtl-sdr.rules"})
    EXPECT_FALSE(exists(gone)) << gone;
  for (const char* kept : {"/etc/default/orvane-feed-agent", "/etc/orvane/feeding-consent.json",
                           "/var/lib/orvane/agent.json"})
    EXPECT_TRUE(exists(kept)) << kept;

  // purge: the package's configuration and state go too; the system users may stay.
  r = sys_->run({"apt-get", "purge", "-y", "-q", "orvane-feed-agent"},
                {.user = "", .env = {"DEBIAN_FRONTEND=noninteractive"}, .limit = 300s});
  ASSERT_EQ(r.code, 0) << r.all();
  for (const char* gone : {"/etc/default/orvane-feed-agent", "/etc/orvane", "/var/lib/orvane", "/var/lib/orvane-console"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_EQ(sys_->enter({"dpkg-query", "-W", "-f", "${Status}", "orvane-feed-agent"}).out.find("installed"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::installed
