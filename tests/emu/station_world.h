#pragma once
// A whole simulated station for end-to-end runs of the real agent: the network's servers on this
// machine's loopback and the agent's receivers in the emulated USB world.
//
// Everything lives in a private network and mount namespace, so the real ports are free and
// nothing is seen outside:
//   - the process is in the namespaces before it makes a StationWorld: it enters them from
//     main() before any thread starts (enterPrivateStation()), or it was started in them by
//     `unshare -mn` (then settleInPrivateStation()) or by tests/emu/with-station;
//   - /etc/hosts is replaced there so that the network's host names (the build settings) resolve
//     to 127.0.0.1, and the system CA bundle is the system's plus the world's test CA, so the agent
//     trusts the local servers exactly as a station trusts the network;
//   - the local control plane listens on 127.0.0.1:443 (the site URL), the local feed server on
//     127.0.0.1:30004 (the feed host's direct port);
//   - the agent runs under orvane-emu-world with the test's scenario, a decoders folder
//     (DecoderWorld) and a data folder of its own, and takes plug/unplug orders while it runs.
//
//   // main(): if (auto err = emu::enterPrivateStation(); !err.empty()) ...  (or see tests/e2e)
//   emu::StationWorld w({.devices = devs});
//   w.startAgent();
//   w.feedServer().waitForBytes(0, 100, 60s);
//   w.unplug("1-3");
//   w.queueCommand("disable");
//
// Needs root. Nothing in the agent knows it runs here.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/agent_process.h"
#include "emu/control_plane.h"
#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"
#include "emu/feed_server.h"
#include "emu/test_ca.h"

namespace orvane::emu {

// Moves the calling process into a new network namespace with its loopback up and a new mount
// namespace in which nothing propagates back. Must be called before the process starts a thread
// (namespaces belong to threads; later threads inherit them). An error text, empty on success.
std::string enterPrivateStation();
// For a process that was started in fresh namespaces (unshare -mn): brings the loopback up and
// lets StationWorld know. An error text, empty on success.
std::string settleInPrivateStation();
// Whether this process runs in a network namespace of its own (not the one of process 1).
bool inPrivateStation();
// For a test program's main: the first time (`insideVar` not in the environment) replaces the
// process with itself under `unshare -mn` (namespaces for the whole new process, whatever threads a
// sanitizer's runtime started before main) and returns only with an error text; inside (the
// variable set) removes the variable and settles in the namespaces, an error text or empty.
std::string runInPrivateStation(int argc, char** argv, const char* insideVar);

// The names a station resolves: the network's domain, the site's host, the feed host and the TLS
// fallback host.
std::vector<std::string> networkHostNames();

// The real feed port and the control plane's port in the world.
inline constexpr std::uint16_t kFeedPort = 30004;
inline constexpr std::uint16_t kControlPlanePort = 443;
// The TLS fallback feed host resolves to this loopback address of its own, where a TLS feed server
// listens on 443 beside the control plane's 127.0.0.1:443.
inline constexpr const char* kTLSFeedAddress = "127.0.0.2";
inline constexpr std::uint16_t kTLSFeedPort = 443;

// A feed server on the real feed port (in a private network namespace only).
std::unique_ptr<FeedServer> feedServerOnFeedPort();

// The ground truth that the sample generator wrote for a device: one entry per frame sent.
struct TruthFrame {
  std::string hex;
  int df = 0;
  std::string icao;
};
std::vector<TruthFrame> readTruth(const std::filesystem::path& file);

// A Beast stream as the feed server got it, split into frames: 0x1a, a type byte, the body with
// every doubled 0x1a undone. Bytes outside a frame are counted, not kept.
struct BeastFrame {
  char type = 0;     // '1' Mode A/C, '2' short, '3' long, 0xe3 receiver id, ...
  std::string body;  // unescaped; for '1'..'3': 6 bytes of time, 1 of signal, the message
  // The Mode S message in lower-case hex ('2' and '3' only; empty otherwise).
  std::string messageHex() const;
};
struct BeastStream {
  std::vector<BeastFrame> frames;
  size_t strayBytes = 0;     // bytes not inside any frame
  bool cutShort = false;     // the last frame is incomplete (the stream was cut in it)
};
BeastStream parseBeast(std::string_view raw);

// The Beast frame that announces a receiver: 0x1a 0xe3, then the 8 id bytes with every 0x1a doubled.
std::string receiverIdFrame(const std::array<std::uint8_t, 8>& id);
// The receiver id worked out independently of the agent: the first 8 bytes of
// SHA-256(device id + "|" + receiver key).
std::array<std::uint8_t, 8> expectedReceiverId(std::string_view deviceID, std::string_view key);
// Its text form: lower-case hex split 8-4-4.
std::string receiverIdText(const std::array<std::uint8_t, 8>& id);

class StationWorld {
 public:
  struct Options {
    // The scenario's devices (see tests/emu/README.md); sample generators' ground truth goes to
    // truthFile(name) unless the device names its own.
    nlohmann::json devices = nlohmann::json::array();
    // Extra keys for agent.json (merged over the defaults: server = the site URL, decoder_dir =
    // the decoders folder).
    nlohmann::json agentConfig = nlohmann::json::object();
    // The decoders folder; by default only "dump1090" (Debian's), so a configured readsb falls
    // back to it and no listening probe can run.
    DecoderWorld::Options decoders{.dump1090 = true, .readsb = false, .dumpvdl2 = false};
    // Registration hands out this identity.
    std::string deviceID = "dev-e2e-7c41a9d2";
    std::string token = "tok-e2e-secret-31f0";
    // The "config" object of every heartbeat reply (commands are added by queueCommand).
    nlohmann::json serverConfig = {{"telemetry_interval_s", 15}};
    // When set, a consent file with this choice ("feed", "preview") is written into a settings
    // folder and passed with --consent-file.
    std::optional<std::string> consent;
    // More command-line flags for the agent.
    std::vector<std::string> agentArgs;
    // A command the world runs the agent through (e.g. {"/usr/bin/env", "NAME=value"}); empty: none.
    std::vector<std::string> agentWrapper;
    // The emulated /sys/class/power_supply at start: "ac", "battery" or "none".
    std::string power = "none";
    // Files of the world's /etc/modprobe.d at start: name -> text.
    nlohmann::json modprobe = nlohmann::json::object();
    // The agent's system bus (DBUS_SYSTEM_BUS_ADDRESS, see system_bus.h); empty: an address where
    // no bus listens.
    std::string systemBus;
  };

  explicit StationWorld(Options opts);
  ~StationWorld();  // kills the agent's world if it still runs, then undoes the mounts
  StationWorld(const StationWorld&) = delete;
  StationWorld& operator=(const StationWorld&) = delete;

  // Starts the agent (through orvane-emu-world). Its log and the world's lines are in agent().
  void startAgent();
  // The world process that runs the agent: signals sent to it reach the agent, its exit code is
  // the agent's.
  ChildProcess& agent();
  bool started() const { return agent_ != nullptr; }
  // Starts the agent once more after the last one has ended, as the service wrapper does: the same
  // station, data folder and decoders folder, the scenario's receiver world afresh.
  void restartAgent();

  // Orders to the receiver world while the agent runs; each waits (real time) until the world
  // confirms it and fails the calling test when it does not.
  void plug(std::string_view device);
  void unplug(std::string_view device);
  void control(std::string_view line);

  // Replaces the "config" object of the heartbeat replies from now on.
  void setServerConfig(nlohmann::json config);

  // Adds a command ("enable", "disable", ...) to the next heartbeat reply; its ID.
  long long queueCommand(std::string cmd, nlohmann::json args = nlohmann::json::object());

  // The heartbeats received so far (request bodies, in order).
  std::vector<nlohmann::json> heartbeats() const;
  // Real-time wait for a heartbeat, after the first `after` ones, that satisfies pred; the last
  // one seen (or nullopt) when the limit passes first.
  std::optional<nlohmann::json> waitForHeartbeat(const std::function<bool(const nlohmann::json&)>& pred,
                                                 std::chrono::milliseconds limit, size_t after = 0) const;

  ControlPlane& controlPlane() { return *cp_; }
  FeedServer& feedServer() { return *feed_; }
  // The TLS fallback's feed server (the fallback host on port 443).
  FeedServer& tlsFeedServer() { return *tlsFeed_; }
  DecoderWorld& decoders() { return decoders_; }
  const Options& options() const { return opts_; }

  // The agent's data folder (configuration, receivers.json, role memory, ...).
  std::filesystem::path dataDir() const { return dir_.path() / "data"; }
  std::filesystem::path configPath() const { return dataDir() / "agent.json"; }
  std::filesystem::path receiversFile() const { return dataDir() / "receivers.json"; }
  std::filesystem::path scenarioFile() const { return dir_.path() / "scenario.json"; }
  std::filesystem::path truthFile(std::string_view device) const;
  std::filesystem::path consentFile() const { return dir_.path() / "settings" / "feeding-consent.json"; }
  // The agent's system data folder (its "ProgramData" is dir/ProgramData): live files, VDL2 history.
  std::filesystem::path systemDataDir() const { return dir_.path() / "ProgramData" / "Orvane"; }

  // Processes in this network namespace (the agent's decoders among them) whose name is `comm`.
  static std::vector<pid_t> processesNamed(std::string_view comm);

 private:
  void mountOver(const std::filesystem::path& source, const std::filesystem::path& target);

  Options opts_;
  TempDir dir_{"orvane-station"};
  TestCA ca_;
  std::unique_ptr<ControlPlane> cp_;
  std::unique_ptr<FeedServer> feed_;
  std::unique_ptr<FeedServer> tlsFeed_;
  DecoderWorld decoders_;
  std::vector<std::filesystem::path> mounts_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> pendingCommands_;
  long long nextCommandID_ = 1;
  std::unique_ptr<ChildProcess> agent_;
  size_t controlConfirmed_ = 0;
};

}  // namespace orvane::emu
