#pragma once
// Live message counts for the companion app: a ten-second rate window, the small JSON files that
// show it per VDL2 port and per receiver, and the observer that counts the SBS lines of an ADS-B
// decoder. Every counted message is also a role message for the liveness watchdog.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/signal.h"
#include "util/work_queue.h"
#include "util/time.h"

namespace orvane {

struct vdlBucket {
  std::int64_t second = 0;
  std::int64_t count = 0;
};

// Messages in the last ten seconds, one bucket per second, and the total since creation.
class vdlCounter {
 public:
  void add(SysTime now);
  // The live-status document: "updatedAt", "localPort", "active", "messagesPerSecond",
  // "totalMessages", "lastMessageAt".
  OrderedJson snapshot(SysTime now, int localPort, bool active) const;
  double rate(SysTime now) const;
  std::int64_t total() const { return total_; }

 private:
  std::array<vdlBucket, 10> buckets_{};
  std::int64_t total_ = 0;
  SysTime last_ = kZeroTime;
};

// The live file of a local UDP address, "vdl2-live-<port>.json" in `dataDir`, and its port; ("", 0)
// when the port is not 1 to 65535, the path "" when dataDir is empty.
std::pair<std::filesystem::path, int> vdlLivePath(const std::filesystem::path& dataDir, std::string_view localAddr);
// Writes a live file atomically as compact JSON; nothing for an empty path.
Error writeVDLLive(const std::filesystem::path& path, const OrderedJson& snapshot);

// The data folder of the live files and the VDL2 history: the agent's data folder unless a test
// points it elsewhere; empty means no files.
std::filesystem::path liveDataDir();
void setLiveDataDir(std::filesystem::path dir);

// One receiver's counter with its file, role + "-live-" + id + ".json": written at once, every
// second while it runs, and a last time with "active": false when it stops.
class receiverLive {
 public:
  receiverLive(const Context& ctx, std::string role, std::string id, std::filesystem::path dataDir);
  ~receiverLive();  // stops
  receiverLive(const receiverLive&) = delete;
  receiverLive& operator=(const receiverLive&) = delete;

  void add();
  void setActive(bool on);
  void publish();
  // Ends the publishing and writes the file a last time, as inactive. Calling it again does nothing.
  void stop();

 private:
  Clock& clock_;
  std::mutex publishMu_;
  std::mutex mu_;
  vdlCounter counter_;  // guarded by mu_
  bool active_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::filesystem::path path_;
  std::string role_;
  std::string id_;
  RepeatingJob ticks_;  // last
};

std::unique_ptr<receiverLive> newReceiverLive(const Context& ctx, const std::string& role, const std::string& id);

// Counts the "MSG," lines on an ADS-B decoder's local SBS port (in its live file, and as the
// receiver's last ADS-B message) until ctx ends. One thread watches every receiver's port. Returns
// at once; the signal fires once the watch has ended and written the live file a last time.
Signal watchADSB(const Context& ctx, int sbsPort, const std::string& rid);
// The same, returning only once ctx has ended and the watch is over.
void observeADSB(const Context& ctx, int sbsPort, const std::string& rid);

}  // namespace orvane
