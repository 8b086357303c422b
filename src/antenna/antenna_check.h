#pragma once
// Antenna checks on the owner's request. The companion app writes a request file into its settings
// folder; once a second the agent picks it up, validates it, keeps the receiver's decoder off
// through the USB gate, opens the receiver itself, measures (a sweep and a gain ladder with a
// verdict, or the live meter), gives the receiver back and waits for its decoder. A status file
// (with progress) and a result file in the "antenna-check" folder beside the configuration file
// tell the app what happened. Only the requested receiver is touched.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "antenna/antenna_dsp.h"
#include "config/config.h"
#include "decoders/manager_iface.h"
#include "receivers/receiver_inventory.h"
#include "receivers/sdrdev.h"
#include "receivers/usbgate.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

inline constexpr size_t kACRequestMax = 4096;

struct acRequest {
  std::string RequestID;
  SysTime RequestedAtUtc = kZeroTime;
  std::string ReceiverID;
  std::string Mode;
  std::optional<double> GainDB;
  int MeterSeconds = 0;
  bool Phone = false;
};

struct acStatus {
  std::string RequestID, Mode, State, Message;
  double Progress = 0;
  std::string ReceiverID, StartedAt, UpdatedAt, ResultFile;
  OrderedJson Recent = OrderedJson::array();
  std::string PhoneURL;
  std::vector<std::string> PhoneQR;
  std::string PhoneState, AgentVer;
  std::optional<bool> Restored;
};
OrderedJson toJson(const acStatus& s);

struct acState {
  SysTime LastCheck = kZeroTime, LastDisconnected = kZeroTime, LastMeter = kZeroTime, LastEnd = kZeroTime;
  std::string LastRequestID;

  // Empty when a run of `mode` may start at `now`, else the refusal text.
  std::string rateLimit(std::string_view mode, SysTime now) const;
  OrderedJson toJson() const;
  static acState fromJson(const Json& j);
};

struct ValidRequest {
  acRequest req;
  ReceiverInventory receiver;
};
// The request and its receiver, or the error text shown to the user.
Result<ValidRequest> validateACRequest(std::string_view bytes, SysTime now,
                                       const std::vector<ReceiverInventory>& inventory);

// The result of the last run for the heartbeat, reported once.
class antennaTelemetry {
 public:
  void set(OrderedJson result, std::string requestID);
  // A copy of the last result (a meter summary cut to three readings) and its request ID, unless it
  // was reported already.
  std::optional<std::pair<OrderedJson, std::string>> pending() const;
  void markSent(const std::string& requestID);

 private:
  mutable std::mutex mu_;
  std::optional<OrderedJson> result_;
  std::string id_, sent_;
};
antennaTelemetry& antennaCheckTelemetry();

// What a checker needs from around it; tests replace parts.
struct AntennaLinks {
  UsbGateSet* gate = nullptr;  // null: the process-wide gate
  Clock* clock = nullptr;      // null: the system clock
  // Opens the receiver with this key; the default finds its library index by USB port path.
  std::function<Result<std::unique_ptr<sdrDevice>>(const std::string& decoderDir, const std::string& key)> open;
  // Whether the receiver's 1090 decoder has a launch record and it runs; none without a record.
  // Default: the process-wide launch registry.
  std::function<std::optional<bool>(const std::string& key)> launchRunning;
  // Ends the agent for a restart when a receiver stops answering (default: the orderly exit, code 1).
  std::function<void()> restart;
  // The control plane's host name for texts and the phone view; the default is the configured server's.
  std::string controlHost;
  double ladderSecondsPerStep = 5;
};

class antennaChecker {
 public:
  antennaChecker(DeviceConfig& cfg, DecoderManagerIface& mgr, std::filesystem::path settingsDir,
                 std::filesystem::path checkDir, bool feeding, AntennaLinks links = {});
  ~antennaChecker();

  void recoverInterrupted();
  void pollOnce(const Context& ctx);

  acStatus status() const;
  bool running() const;
  bool cancelRequested(const std::string& requestID) const;
  std::optional<double> meterGainRequest(const std::string& requestID);
  std::optional<Json> loadBaseline(const std::string& receiverID) const;
  bool waitRestored(const Context& ctx, const std::string& key);

  void setStatus(const std::function<void(acStatus&)>& change);
  void refuse(const std::string& reason, const acRequest& req);
  // Removes a companion file the agent has read. One it may not remove (the owner's folder, read
  // only to the service) is remembered as it is and logged once: consumedAlready() then holds until
  // the file is written again, so it is acted on once, never at every poll.
  void consume(const std::filesystem::path& p);
  bool consumedAlready(const std::filesystem::path& p) const;

  const std::filesystem::path& checkDir() const { return checkDir_; }
  const std::string& controlHost() const { return links_.controlHost; }
  bool feeding() const { return feeding_; }
  DeviceConfig& config() { return cfg_; }
  Clock& clock() const { return *clock_; }

 private:
  struct RunState;
  void run(const Context& ctx, const ValidRequest& vr, acState state);
  Error measure(const Context& ctx, sdrDevice& dev, RunState& rs);

  DeviceConfig& cfg_;
  DecoderManagerIface& mgr_;
  std::filesystem::path settingsDir_, checkDir_;
  bool feeding_;
  AntennaLinks links_;
  UsbGateSet* gate_;
  Clock* clock_;
  mutable std::mutex mu_;
  acStatus status_;
  mutable std::mutex consumedMu_;
  std::set<std::string> undeletable_;  // path + "|" + identity of files read but not removable
  bool running_ = false;
};

// Writes a check-folder file: one-space indentation, folder created, atomic rename.
Error acWriteJSON(const std::filesystem::path& path, const OrderedJson& doc);
// Reads a check-folder or settings file of at most `limit` bytes ("<path> too large" when larger).
Result<Json> acReadJSON(const std::filesystem::path& path, size_t limit);

// The poll loop of the feeding (feeding = true) and offline modes; returns at once without a
// consent file path or a configuration file path.
void antennaCheckLoop(const Context& ctx, DeviceConfig& cfg, DecoderManagerIface& mgr,
                      const std::filesystem::path& consentFile, bool feeding, AntennaLinks links = {});

// Puts the last run's result into the heartbeat and marks it reported once the server took it.
void installAntennaTelemetry();

// The host name of a URL, lower-cased; empty when it does not parse.
std::string urlHost(const std::string& url);

}  // namespace orvane
