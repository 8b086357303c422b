// The real agent against a broken or hostile machine: every file it keeps or reads replaced by
// garbage, a folder, a pipe, a device or a link; a disk with no room left; a control plane that keeps
// it waiting. Whatever happens, the agent never hangs, never grows without bound, writes through no
// link, and stops within a second of SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/device.h"
#include "e2e/e2e_main.h"
#include "emu/station_world.h"

namespace orvane {
namespace {

// How soon the agent must be gone after SIGTERM. Instrumented builds spend their own time on the
// way out (the thread sanitizer's exit alone takes a good part of a second).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kStopWithin = std::chrono::seconds(3);
#else
constexpr auto kStopWithin = std::chrono::seconds(1);
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::StationWorld;
using nlohmann::json;
using e2e::countOf;

constexpr const char* kStateDeviceID = "dev-e2e-state-01";
constexpr const char* kToken = "tok-e2e-state-01";

using e2e::eventually;

// A tmpfs with no room left mounted over a folder, its files copied in first; unmounted on
// destruction.
class FullDisk {
 public:
  explicit FullDisk(const fs::path& dir) : dir_(dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files[e.path().filename().string()] = emu::readText(e.path());
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      throw std::runtime_error("mount tmpfs over " + dir.string() + ": " + std::strerror(errno));
    }
    for (const auto& [name, text] : files) emu::writeText(dir / name, text);
    // Fill it: big blocks first, then single bytes until nothing more fits.
    std::FILE* f = std::fopen((dir / "filler").c_str(), "w");
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::clearerr(f);
    while (std::fputc('x', f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  ~FullDisk() { ::umount2(dir_.c_str(), MNT_DETACH); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  fs::path dir_;
};

// The agent process itself (the world runs it as a child); 0 when gone.
pid_t agentPid() {
  auto pids = StationWorld::processesNamed("orvane-feed-age");  // comm is cut to 15 characters
  return pids.empty() ? 0 : pids[0];
}

// Peak resident memory of a process in kB; 0 when it cannot be read.
long peakRssKb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

json stateModesSamples() {
  return {{"generator", "modes"},
          {"args",
           {{"duration-s", 1},
            {"interval-ms", 2},
            {"addresses", {"4840d6", "abc123"}},
            {"levels", {-6, -12}},
            {"noise", -42},
            {"seed", 5}}},
          {"rate", "realtime"},
          {"loop", true},
          {"gain_scaling", true},
          {"frequencies", {{1089000000, 1091000000}}}};
}

class StateFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(e2e::namespaceError(), "") << "the end-to-end tests run as root in namespaces of their own";
  }
};

// ---- every file against every way a machine can break it ----

struct FileUnderTest {
  const char* name;
  bool settings;  // in the companion app's settings folder, else in the data folder
};

const FileUnderTest kFiles[] = {
    {"agent.json", false},
    {"remote-switches.json", false},
    {"feed-transport.json", false},
    {"station-deleted.json", false},
    {"agent.json.receiver-roles.json", false},
    {"agent.json.tuner-failures.json", false},
    {"receiver-role-overrides.json", false},
    {"registration-backoff.json", false},
    {"feed-status.json", false},
    {"device-public.json", false},
    {"receivers.json", false},
    {"feeding-consent.json", true},
    {"receiver-location.json", true},
    {"feeder-options.json", true},
    {"start-fresh.json", true},
};

void PrintTo(const FileUnderTest& f, std::ostream* os) { *os << f.name; }

enum class Harm { Garbage, Empty, Folder, Pipe, DevZero, LinkAtTemp, DiskFull };

const std::map<Harm, const char*> kHarmNames = {
    {Harm::Garbage, "garbage"},        {Harm::Empty, "empty"},     {Harm::Folder, "a folder"},
    {Harm::Pipe, "a named pipe"},      {Harm::DevZero, "a link to /dev/zero"},
    {Harm::LinkAtTemp, "a link planted at the temporary name"}, {Harm::DiskFull, "a full disk"},
};

class EveryFile : public StateFilesE2E, public ::testing::WithParamInterface<FileUnderTest> {};

TEST_P(EveryFile, SurvivesEveryHarmAndStopsWithinASecond) {
  const FileUnderTest file = GetParam();
  for (const auto& [harm, harmName] : kHarmNames) {
    SCOPED_TRACE(fmt::format("{} as {}", file.name, harmName));
    // A registered station without receivers: it goes straight to feeding, with nothing to stop
    // but itself.
    StationWorld::Options o;
    o.deviceID = kStateDeviceID;
    o.token = kToken;
    o.agentConfig = {{"device_id", kStateDeviceID}, {"token", kToken}};
    o.consent = "feed";
    auto w = std::make_unique<StationWorld>(o);
    const fs::path dir = file.settings ? w->consentFile().parent_path() : w->dataDir();
    const fs::path path = dir / file.name;
    const fs::path victim = w->dataDir().parent_path() / "victim.txt";
    emu::writeText(victim, "precious");
    ::chmod(victim.c_str(), 0644);

    std::optional<std::string> before;  // what a file we put there held
    std::unique_ptr<FullDisk> full;
    if (harm != Harm::DiskFull && harm != Harm::LinkAtTemp) fs::remove(path);  // the world's own copy
    switch (harm) {
      case Harm::Garbage:
        emu::writeText(path, "\x01{{\"device_id\": \x1b[31m garbage \xff");
        break;
      case Harm::Empty:
        emu::writeText(path, "");
        break;
      case Harm::Folder:
        fs::create_directories(path / "inner");
        break;
      case Harm::Pipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
      case Harm::DevZero:
        fs::create_symlink("/dev/zero", path);
        break;
      case Harm::LinkAtTemp:
        fs::create_symlink(victim, path.string() + ".tmp");
        break;
      case Harm::DiskFull:
        if (!fs::exists(path)) emu::writeText(path, "{}\n");
        full = std::make_unique<FullDisk>(dir);
        break;
    }
    if (fs::is_regular_file(fs::symlink_status(path))) before = emu::readText(path);

    w->startAgent();
    emu::ChildProcess& agent = w->agent();
    // Up in one of its modes (every one of them says "orvane feed agent"), or ended by a fatal
    // start-up error: anything but hanging.
    const bool settled = eventually(
        [&] { return agent.output().find("orvane feed agent") != std::string::npos || agent.waitExit(0ms); }, 20s);
    ASSERT_TRUE(settled) << "the agent neither came up nor ended\n" << agent.output();
    std::this_thread::sleep_for(1500ms);  // its first status writes and reads

    const pid_t pid = agentPid();
    if (pid != 0) {
      const long rss = peakRssKb(pid);
      EXPECT_GT(rss, 0);
      // Bounded, not small: a file that streams without end grew the agent to gigabytes. The bound
      // leaves room for the sanitizers' shadow memory.
      EXPECT_LT(rss, 512 * 1024) << "peak resident memory " << rss << " kB";
      const auto t0 = std::chrono::steady_clock::now();
      agent.signal(SIGTERM);
      const auto code = agent.waitExit(5s);
      const auto took = std::chrono::steady_clock::now() - t0;
      ASSERT_TRUE(code.has_value()) << "no exit after SIGTERM\n" << agent.output();
      EXPECT_EQ(*code, 0) << agent.output();
      EXPECT_LE(took, kStopWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                          << agent.output();
    }

    // Nothing was written through a link, and what is at the name is what we put there or a
    // regular file of the agent's.
    EXPECT_EQ(emu::readText(victim), "precious");
    EXPECT_EQ(emu::fileMode(victim), 0644u);
    const auto st = fs::symlink_status(path);
    switch (harm) {
      case Harm::Folder:
        EXPECT_TRUE(fs::is_directory(path / "inner"));
        break;
      case Harm::DevZero:
        EXPECT_TRUE(fs::is_symlink(st) || fs::is_regular_file(st));
        break;
      case Harm::Pipe:
        EXPECT_TRUE(fs::is_fifo(st) || fs::is_regular_file(st));
        break;
      default:
        if (fs::exists(st)) {
          ASSERT_TRUE(fs::is_regular_file(st));
          const std::string now = emu::readText(path);
          if (before && now != *before) {
            EXPECT_FALSE(json::parse(now, nullptr, false).is_discarded()) << "a torn file: " << now;
          }
        }
    }
    if (harm == Harm::DiskFull && before) {
      // Nothing the agent wrote there may have torn the file.
      const std::string now = emu::readText(path);
      EXPECT_TRUE(now == *before || !json::parse(now, nullptr, false).is_discarded()) << now;
    }
    const std::string log = agent.output();
    EXPECT_EQ(log.find("orvane-emu-world: left behind by the command"), std::string::npos) << log;
    w.reset();
    full.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(StateFiles, EveryFile, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileUnderTest>& param) {
                           std::string name;
                           for (const char* p = param.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// ---- registration ----

// The control plane throttles a brand-new station's registration; SIGTERM during the wait ends
// the agent at once, with a handful of lines (before: a spin that logged ~90 000 lines a second
// and never exited).
TEST_F(StateFilesE2E, SigtermDuringTheRegistrationRetryWaitExitsAtOnce) {
  StationWorld::Options o;
  o.devices = json::array({{{"name", "1-3"}, {"serial", "00000001"}, {"product", "RTL2838UHIDIR"},
                            {"samples", {{"generator", "noise"}, {"rate", "realtime"}, {"loop", true}}}}});
  StationWorld w(o);
  w.controlPlane().handle(kRegisterPath,
                          [](const emu::RecordedRequest&) { return emu::Reply::code(503).retryAfter("16"); });
  w.startAgent();
  ASSERT_TRUE(eventually([&] { return w.agent().output().find("(retrying in ") != std::string::npos; }, 30s))
      << w.agent().output();

  const auto t0 = std::chrono::steady_clock::now();
  w.agent().signal(SIGTERM);
  const auto code = w.agent().waitExit(5s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(code.has_value()) << "still running 5 s after SIGTERM; log size " << w.agent().output().size();
  EXPECT_EQ(*code, 0);
  EXPECT_LE(took, kStopWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const std::string log = w.agent().output();
  EXPECT_LE(countOf(log, "registration: "), 2u) << log.substr(0, 4000);
  EXPECT_LE(countOf(log, "\n"), 40u) << log.substr(0, 4000);
  EXPECT_EQ(w.controlPlane().count(kRegisterPath), 1u);
}

// A registered station whose disk is full still feeds: its identity is on disk and the server
// confirmed it, so the save that fails is told, not fatal.
TEST_F(StateFilesE2E, ARegisteredStationOnAFullDiskFeeds) {
  StationWorld::Options o;
  o.deviceID = kStateDeviceID;
  o.token = kToken;
  o.agentConfig = {{"device_id", kStateDeviceID}, {"token", kToken}, {"org_name", "Club"}};
  o.agentArgs = {"--org", "Another club"};  // a change that needs a save after registration
  o.devices = json::array({{{"name", "1-3"}, {"serial", "STN00042"}, {"product", "RTL2838UHIDIR"},
                            {"samples", stateModesSamples()}}});
  StationWorld w(o);
  const std::string config = emu::readText(w.configPath());
  FullDisk full(w.dataDir());
  w.startAgent();

  EXPECT_TRUE(w.feedServer().waitForBytes(0, 200, 90s)) << w.agent().output();
  const std::string log = w.agent().output();
  EXPECT_NE(log.find("cannot save config to " + w.configPath().string()), std::string::npos) << log;
  EXPECT_NE(log.find("registered as device " + std::string(kStateDeviceID)), std::string::npos) << log;
  EXPECT_EQ(emu::readText(w.configPath()), config);

  w.agent().signal(SIGTERM);
  const auto code = w.agent().waitExit(30s);
  ASSERT_TRUE(code.has_value()) << w.agent().output();
  EXPECT_EQ(*code, 0) << w.agent().output();
}

}  // namespace
}  // namespace orvane
