// Self-update in the simulated station: the project's own package (scripts/package, signed with a
// key made here) offered by the local control plane on the network's name, the public key at the
// path the package installs it to, and stand-ins for the station's service manager and package
// manager on their real paths (the namespace has neither a service manager nor a package database
// to spare). The updater downloads, verifies, stages the package and starts the install unit, whose
// stand-in runs the package's real root-side program; that checks its own copy again and hands it
// to dpkg. The agent started afterwards with the new version reports the outcome in its heartbeat.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_main.h"
#include "emu/signing_key.h"
#include "emu/station_world.h"
#include "platform/process.h"
#include "config/agent_version.h"
#include "config/switches.h"
#include "update/autoupdate.h"
#include "util/context.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using e2e::eventually;

void executable(const fs::path& p, const std::string& text) {
  emu::writeFile(p, text);
  ::chmod(p.c_str(), 0755);
}

// The first "auto_update" object anywhere in a heartbeat.
const json* findAutoUpdate(const json& j) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find("auto_update"); it != j.end() && it->is_object()) return &*it;
  for (const auto& [k, v] : j.items()) {
    if (const json* found = findAutoUpdate(v)) return found;
  }
  return nullptr;
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
    ASSERT_TRUE(fs::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";
    key.writePrivate(scratch / "signing.pem");

    // The project's package of the next release, built and signed as a release is.
    const fs::path buildDir = fs::path(ORVANE_AGENT_BIN).parent_path();
    CapturedRun pkg = runCaptured(Context::background(),
                                  {std::string(ORVANE_SOURCE_DIR) + "/scripts/package", "--sign",
                                   (scratch / "signing.pem").string(), "--version", "0.5.18", "--build-dir",
                                   buildDir.string(), "--out", (scratch / "out").string(), "--fast"},
                                  300s);  // an instrumented build's programs take long to strip and pack
    ASSERT_EQ(pkg.exitCode, 0) << pkg.output;
    deb = scratch / "out" / installerFileName("0.5.18");
    ASSERT_TRUE(fs::exists(deb)) << pkg.output;
    content = emu::readFile(deb);

    // The public key where the package puts it, through an overlay on /usr/share in this namespace.
    fs::create_directories(scratch / "ovl");
    ASSERT_EQ(::mount("tmpfs", (scratch / "ovl").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    fs::create_directories(scratch / "ovl" / "upper");
    fs::create_directories(scratch / "ovl" / "work");
    const std::string opts = fmt::format("lowerdir=/usr/share,upperdir={},workdir={}", (scratch / "ovl" / "upper").string(),
                                         (scratch / "ovl" / "work").string());
    ASSERT_EQ(::mount("overlay", "/usr/share", "overlay", 0, opts.c_str()), 0) << std::strerror(errno);
    fs::create_directories(fs::path(kUpdatePublicKeyPath).parent_path());
    key.writePublic(kUpdatePublicKeyPath);

    // The package manager: dpkg-query answers from a file that dpkg's stand-in writes once it has
    // "installed" a package. dpkg opens the package at once, as the real one does, and finishes
    // when the test lets it.
    state = scratch / "pm";
    fs::create_directories(state);
    emu::writeFile(state / "version", "0.5.17\n");
    executable(scratch / "dpkg-query", fmt::format(R"(#!/bin/sh
[ "$*" = '-W -f ${{Version}} orvane-feed-agent' ] || exit 1
cat {0}/version
)", state.string()));
    executable(scratch / "dpkg", fmt::format(R"(#!/bin/bash
printf '%s\n' "$@" > {0}/dpkg.args
pkg=${{@: -1}}
exec 3<"$pkg" || exit 2
touch {0}/opened
for i in $(seq 300); do [ -e {0}/go ] && break; sleep 0.1; done
cat <&3 > {0}/installed.deb
/usr/bin/dpkg-deb -f {0}/installed.deb Version > {0}/version
echo "Setting up orvane-feed-agent ($(cat {0}/version)) ..."
)", state.string()));
    // The service manager: records the command and, for the install unit, runs the unit's command
    // line (the package's) detached. Like the real one it returns once the job is queued: the
    // program starts only after this process has gone.
    rootSide = scratch / "root-side";
    fs::create_directories(rootSide);
    executable(scratch / "systemctl", fmt::format(R"sh(#!/bin/bash
printf '%s\n' "$@" > {0}/systemctl.args
[ "$*" = 'start --no-block orvane-feed-agent-update.service' ] || exit 1
caller=$$
(while kill -0 "$caller" 2>/dev/null; do sleep 0.05; done
 exec setsid {1} --staged "$(cat {0}/update-dir)" --work {2} >{0}/root-side.out 2>&1 </dev/null) \
  >/dev/null 2>&1 </dev/null &
exit 0
)sh", state.string(), (fs::path(ORVANE_AGENT_BIN).parent_path() / "orvane-feed-agent-update").string(),
                                                  rootSide.string()));
    for (const char* tool : {"dpkg-query", "dpkg", "systemctl"}) {
      const fs::path target = fs::path("/usr/bin") / tool;
      ASSERT_EQ(::mount((scratch / tool).c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << tool;
    }
  }

  // Undone in reverse, so other cases in the same process see the station's own tools again.
  void TearDown() override {
    for (const char* tool : {"systemctl", "dpkg", "dpkg-query"}) ::umount2((fs::path("/usr/bin") / tool).c_str(), MNT_DETACH);
    ::umount2("/usr/share", MNT_DETACH);
    ::umount2((scratch / "ovl").c_str(), MNT_DETACH);
  }

  emu::TempDir scratchDir{"orvane-update-e2e"};
  fs::path scratch = scratchDir.path();
  emu::SigningKey key;
  fs::path deb, state, rootSide;
  std::string content;
};

TEST_F(UpdateE2E, VerifiesDownloadsInstallsAndTheNewAgentReportsInstalled) {
  emu::StationWorld::Options o;
  o.consent = "feed";
  o.devices = json::array({{{"name", "1-3"},
                            {"serial", "UPD00001"},
                            {"samples", {{"generator", "noise"}, {"rate", "realtime"}, {"loop", true}}}}});
  emu::StationWorld w(o);
  const std::string sha = emu::sha256Hex(content);
  const std::string path = "/download/" + installerFileName("0.5.18");
  w.controlPlane().script("/update/feeder/linux.json",
                          {emu::Reply::json({{"version", "0.5.18"},
                                             {"url", fmt::format("https://{}{}", controlPlaneHost(), path)},
                                             {"sha256", sha}})});
  w.controlPlane().script(path, {emu::Reply::text(200, content, "application/vnd.debian.binary-package")});
  w.controlPlane().script(path + ".sig",
                          {emu::Reply::text(200, emu::readFile(deb.string() + ".sig"), "application/octet-stream")});

  // The diagnostics of the real binary.
  CapturedRun verified = runCaptured(Context::background(),
                                     {ORVANE_AGENT_BIN, "--verify-update-file", deb.string(), "--verify-update-sha256", sha}, 60s);
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_NE(verified.output.find("verified: sha256 and package signature of publisher \"Talmery Services LLC\""),
            std::string::npos)
      << verified.output;
  CapturedRun refused = runCaptured(
      Context::background(),
      {ORVANE_AGENT_BIN, "--verify-update-file", deb.string(), "--verify-update-sha256", std::string(64, '0')}, 60s);
  EXPECT_EQ(refused.exitCode, 4) << refused.output;
  EXPECT_NE(refused.output.find("refused: sha256 mismatch (got " + sha + ")"), std::string::npos) << refused.output;
  CapturedRun dry = runCaptured(Context::background(),
                                {ORVANE_AGENT_BIN, "--config", w.configPath().string(), "--auto-update-dry-run",
                                 "--auto-update-dry-run-download"},
                                120s);
  EXPECT_EQ(dry.exitCode, 0) << dry.output;
  EXPECT_NE(dry.output.find("installed orvane-feed-agent: \"0.5.17\" (err <nil>)"), std::string::npos) << dry.output;
  EXPECT_NE(dry.output.find("offer: 0.5.18 https://"), std::string::npos) << dry.output;
  EXPECT_NE(dry.output.find("verified: sha256 and package signature"), std::string::npos) << dry.output;

  // The updater of the running 0.5.17 agent: its time on a manual clock, everything else real.
  {
    ManualClock clock;
    AutoUpdaterOptions uo;
    uo.dir = w.dataDir() / "update";
    uo.installLog = rootSide / "install.log";
    // The install unit's fixed command line names the station's update folder.
    emu::writeFile(state / "update-dir", uo.dir.string());
    uo.deviceID = [] { return std::string("dev-e2e-7c41a9d2"); };
    uo.started = clock.now() - 1h;
    uo.lastDisruption = [] { return kZeroTime; };
    autoUpdater u(clock, uo);
    ASSERT_FALSE(secureUpdateDir(uo.dir));
    u.start(Context::background(clock));
    auto [ctx, cancel] = withCancel(Context::background(clock));
    std::thread t([&, ctx = ctx] { (void)u.tick(ctx); });
    // dpkg has the package open: this agent is now stopped, as the package's restart would do.
    const bool opened = eventually([&] { return fs::exists(state / "opened"); }, 60s);
    cancel();
    t.join();
    ASSERT_TRUE(opened);
    auto s = u.state();
    ASSERT_TRUE(s.Pending);
    EXPECT_EQ(s.Pending->Version, "0.5.18");
    EXPECT_EQ(s.Pending->FromVersion, "0.5.17");
  }
  EXPECT_EQ(emu::readFile(state / "systemctl.args"), "start\n--no-block\norvane-feed-agent-update.service\n");
  // dpkg gets the root side's own copy, never the agent's staged file.
  EXPECT_NE(emu::readFile(state / "dpkg.args").find("-i\n" + (rootSide / "staged" / installerFileName("0.5.18")).string()),
            std::string::npos)
      << emu::readFile(state / "dpkg.args") << emu::readFile(state / "root-side.out");
  emu::writeFile(state / "go", "");
  ASSERT_TRUE(eventually([&] { return emu::readFile(state / "version") == "0.5.18\n"; }, 30s));
  EXPECT_EQ(emu::readFile(state / "installed.deb"), content);

  // The new version's agent resolves the pending install and says so in its heartbeat.
  w.startAgent();
  auto beat = w.waitForHeartbeat(
      [](const json& hb) {
        const json* au = findAutoUpdate(hb);
        return au && au->contains("last_result") && (*au)["last_result"].value("status", "") == "installed";
      },
      90s);
  ASSERT_TRUE(beat) << w.agent().output();
  const json* au = findAutoUpdate(*beat);
  ASSERT_NE(au, nullptr);
  EXPECT_EQ((*au)["installed"], "0.5.18");
  EXPECT_EQ((*au)["last_result"]["version"], "0.5.18");
  EXPECT_EQ((*au)["last_result"]["from_version"], "0.5.17");
  EXPECT_FALSE(au->contains("pending"));
}

// The package itself, as Debian's tools see it: dpkg-deb and lintian accept it, every file is where
// the README says, and the signature verifies with OpenSSL's own tool against the key inside it.
TEST(DebianPackage, DebianToolsAcceptItAndFilesAreWhereTheReadmeSays) {
  emu::TempDir dir{"orvane-package"};
  emu::SigningKey key;
  key.writePrivate(dir / "signing.pem");
  const fs::path buildDir = fs::path(ORVANE_AGENT_BIN).parent_path();
  auto run = [](std::vector<std::string> argv) { return runCaptured(Context::background(), argv, 300s); };
  CapturedRun pkg = run({std::string(ORVANE_SOURCE_DIR) + "/scripts/package", "--sign", (dir / "signing.pem").string(),
                         "--build-dir", buildDir.string(), "--out", dir.path().string(), "--fast"});
  ASSERT_EQ(pkg.exitCode, 0) << pkg.output;
  std::string version = agentVersion;
  version = version.substr(0, version.find('-'));
  const fs::path deb = dir / installerFileName(version);
  ASSERT_TRUE(fs::exists(deb)) << pkg.output;

  CapturedRun info = run({"/usr/bin/dpkg-deb", "--info", deb.string()});
  EXPECT_EQ(info.exitCode, 0) << info.output;
  EXPECT_NE(info.output.find("Depends: "), std::string::npos);
  EXPECT_NE(info.output.find("dump1090-mutability, rtl-sdr"), std::string::npos) << info.output;
  CapturedRun lint = run({"/usr/bin/lintian", "--fail-on", "error", deb.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
  EXPECT_EQ(lint.output.find("\nE: "), std::string::npos) << lint.output;
  EXPECT_NE(lint.output.rfind("E: ", 0), 0u) << lint.output;

  const std::string readme = emu::readText(fs::path(ORVANE_SOURCE_DIR) / "README.md");
  const std::string contents = run({"/usr/bin/dpkg-deb", "--contents", deb.string()}).output;
  for (const char* file : {"/usr/bin/orvane-feed-agent", "/lib/systemd/system/orvane-feed-agent.service",
                           "/usr/lib/orvane-feed-agent/orvane-feed-agent-update",
                           "/lib/systemd/system/orvane-feed-agent-update.service",
                           "/usr/bin/orvane-station", "/lib/systemd/system/orvane-station.service",
                           "/lib/udev/rules.d/60-orvane-rtl-sdr.rules", "/usr/lib/orvane-feed-agent/decoders",
                           "/usr/share/orvane-feed-agent/update-signing-key.pem",
                           "/usr/share/polkit-1/rules.d/60-orvane-feed-agent.rules", "/etc/default/orvane-feed-agent"}) {
    EXPECT_NE(readme.find(std::string("`") + file + "`"), std::string::npos) << file << " is not in the README";
    EXPECT_NE(contents.find(std::string(" .") + file), std::string::npos) << file << " is not in the package";
  }
  EXPECT_NE(contents.find("./usr/lib/orvane-feed-agent/decoders/dump1090 -> ../../../bin/dump1090-mutability"),
            std::string::npos)
      << contents;
  CapturedRun conffiles = run({"/bin/sh", "-c", "dpkg-deb --ctrl-tarfile \"$1\" | tar -xOf - ./conffiles", "sh", deb.string()});
  EXPECT_EQ(conffiles.output, "/etc/default/orvane-feed-agent\n");

  CapturedRun pub = run({"/bin/sh", "-c",
                         "dpkg-deb --fsys-tarfile \"$1\" | tar -xOf - ./usr/share/orvane-feed-agent/update-signing-key.pem > \"$2\"",
                         "sh", deb.string(), (dir / "pub.pem").string()});
  ASSERT_EQ(pub.exitCode, 0) << pub.output;
  CapturedRun verify = run({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.pem").string(), "-rawin",
                            "-in", deb.string(), "-sigfile", deb.string() + ".sig"});
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
}

}  // namespace
}  // namespace orvane
