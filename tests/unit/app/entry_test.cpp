// The agent's start-up as a whole program: the real binary against a throwaway data folder.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "control/device.h"
#include "emu/agent_process.h"
#include "emu/control_plane.h"
#include "emu/emu_dirs.h"
#include "emu/trusted_run.h"
#include "util/json.h"

namespace orvane {
namespace {

using emu::AgentRun;
using emu::ChildProcess;
using emu::runAgent;

void expectEveryLineIsALogLine(const std::vector<std::string>& lines) {
  for (const auto& line : lines) EXPECT_TRUE(emu::isLogLine(line)) << "not a log line: " << line;
}

Json readJsonFile(const std::filesystem::path& p) {
  auto text = readFileLimited(p);
  if (!text.ok()) return Json();
  auto j = parseJson(*text);
  return j.ok() ? *j : Json();
}

// Registration goes to a local control plane that the agent trusts through the system CA bundle.
struct Registering {
  Registering() {
    // The server keeps the ID the device brings.
    cp.handle(kRegisterPath, [](const emu::RecordedRequest& req) {
      return emu::Reply::registered(req.json().value("device_id", ""), "tok-entry");
    });
  }
  emu::ControlPlane cp;
  emu::TrustedRun trust{cp.caPem()};
};

TEST(Entry, RegisterOnlyCreatesAndKeepsADurableIdentity) {
  ASSERT_TRUE(emu::TrustedRun::available()) << "run as root";
  Registering server;
  emu::TempDir dir;
  const auto cfgPath = dir / "data" / "agent.json";
  AgentRun first = server.trust.runAgent(
      {"--config", cfgPath.string(), "--server", server.cp.url(), "--register-only", "--org", "Flying Club"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  expectEveryLineIsALogLine(first.lines);

  Json saved = readJsonFile(cfgPath);
  const std::string id = saved.value("device_id", "");
  ASSERT_EQ(id.size(), 4u + 24u) << saved.dump();
  EXPECT_EQ(id.rfind("dev-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(first.err.find("device_id=" + id + " feed=feed.orvane.example:30004 vdl2=feed.orvane.example:5552 "
                           "org=\"Flying Club\""),
            std::string::npos)
      << first.err;

  AgentRun second =
      server.trust.runAgent({"--config", cfgPath.string(), "--server", server.cp.url(), "--register-only"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(readJsonFile(cfgPath).value("device_id", ""), id);  // never regenerated
  ASSERT_EQ(server.cp.count(kRegisterPath), 2u);
  EXPECT_EQ(server.cp.requests(kRegisterPath)[1].json().value("device_id", ""), id);
}

TEST(Entry, StopsInOrderOnTerminateAndInterrupt) {
  ASSERT_TRUE(emu::TrustedRun::available()) << "run as root";
  Registering server;
  for (int sig : {SIGTERM, SIGINT}) {
    emu::TempDir dir;
    // A registered station feeds at once; an unregistered one would wait for a receiver first.
    AgentRun reg = server.trust.runAgent(
        {"--register-only", "--config", (dir / "agent.json").string(), "--server", server.cp.url()});
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    auto started = server.trust.startAgent({"--config", (dir / "agent.json").string(), "--server", server.cp.url()});
    ChildProcess& agent = *started;
    ASSERT_TRUE(agent.waitForOutput("orvane feed agent 0.5.17-feeder (device dev-")) << agent.output();
    agent.signal(SIGHUP);  // ignored: a closed terminal does not stop the service
    agent.signal(sig);
    ASSERT_EQ(agent.waitExit(), 0) << agent.output();
    // Named by its signal: a Linux service manager sends no console control events.
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_NE(agent.output().find("service stop requested (" + name + "); stopping decoders"), std::string::npos)
        << agent.output();
    ASSERT_FALSE(agent.lines().empty());
    EXPECT_TRUE(agent.lines().back().ends_with(" stopped")) << agent.output();
    expectEveryLineIsALogLine(agent.lines());
  }
}

TEST(Entry, FatalAndUsageOutcomes) {
  emu::TempDir dir;
  const std::string cfg = (dir / "agent.json").string();
  {
    std::ofstream(dir / "not-a-folder") << "x";
    AgentRun r = runAgent({"--config", (dir / "not-a-folder" / "agent.json").string(), "--install-source", "msi"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot save install source: "), std::string::npos) << r.err;
    expectEveryLineIsALogLine(r.lines);
  }
  {
    AgentRun r = runAgent({"--config", cfg, "--set-serial", "7"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("--set-serial expects idx=serial (e.g. 1=ORVANE001)"), std::string::npos) << r.err;
  }
  {
    AgentRun r = runAgent({"--config", cfg, "--set-serial", "x=ORVANE001"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("--set-serial bad index: "), std::string::npos) << r.err;
  }
  {
    // No server state can be learned yet: the wait ends at its deadline with the usage-error code.
    AgentRun r = runAgent({"--config", cfg, "--wait-ready", "300ms"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("server did not confirm feeding within 300ms (state=)"), std::string::npos) << r.err;
    expectEveryLineIsALogLine(r.lines);
  }
}

// The install source is applied before any command that follows it; a short wait-ready (with no
// identity, so no request) ends the run there without the save that registration makes.
TEST(Entry, InstallSourceIsSavedOnlyWhenItChanges) {
  emu::TempDir dir;
  const auto cfgPath = dir / "agent.json";
  ASSERT_EQ(runAgent({"--config", cfgPath.string(), "--wait-ready", "1ms", "--install-source", "msi"}).exitCode, 2);
  EXPECT_EQ(readJsonFile(cfgPath).value("install_source", ""), "msi");
  // The same value again causes no save: every save replaces the file (a new inode).
  struct stat before {}, after {};
  ASSERT_EQ(stat(cfgPath.c_str(), &before), 0);
  AgentRun r = runAgent({"--config", cfgPath.string(), "--wait-ready", "1ms", "--install-source", "msi"});
  ASSERT_EQ(r.exitCode, 2) << r.err;
  ASSERT_EQ(stat(cfgPath.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(runAgent({"--config", cfgPath.string(), "--wait-ready", "1ms", "--install-source", "zip"}).exitCode, 2);
  ASSERT_EQ(stat(cfgPath.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(readJsonFile(cfgPath).value("install_source", ""), "zip");
}

}  // namespace
}  // namespace orvane
