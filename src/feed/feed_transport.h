#pragma once
// The feed transport: whether the feed goes to the direct port 30004 over plain TCP ("tcp30004")
// or, where that port is blocked, over TLS to the fallback host on port 443 ("tls443"). It switches
// after three consecutive failures, remembers its choice across restarts in
// "feed-transport.json", and while on TLS probes the direct port now and then to return to it.
// Remote switches steer it: "feed_tls_fallback" (may it fall back at all), "feed_hosts" and
// "fallback_hosts" (the addresses to dial in each mode).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/signal.h"
#include "util/time.h"

namespace orvane {

inline constexpr std::string_view kModeTCP30004 = "tcp30004";
inline constexpr std::string_view kModeTLS443 = "tls443";

inline constexpr const char* kFeedTransportFile = "feed-transport.json";
inline constexpr Duration kDirectRetryEvery = std::chrono::hours(6);
inline constexpr int kFailuresToSwitch = 3;

// The network's TLS fallback host with port 443.
std::string defaultTLSFallbackAddr();

// How the transport opens connections: the platform's dials unless replaced (tests point the
// network's host names at local servers this way, keeping the names for verification).
struct FeedDialer {
  std::function<Result<StreamPtr>(const Context&, std::string_view addr, Duration timeout, TCPOptions)> tcp;
  std::function<Result<StreamPtr>(const Context&, std::string_view addr, std::string_view serverName,
                                  Duration timeout, const TLSOptions&)>
      tls;
  static FeedDialer platform();
};

class FeedTransport {
 public:
  // An empty path keeps the state in memory only. Starts on "tcp30004", then loads the state file.
  explicit FeedTransport(std::filesystem::path statePath, Clock& clock = systemClock());
  FeedTransport(const FeedTransport&) = delete;
  FeedTransport& operator=(const FeedTransport&) = delete;

  // Reads the state file, when there is a path.
  void load();

  // The TLS address the server configured ("feed_tls"): false, and nothing changes, for an empty
  // address, one outside the network's domain, or the one already in use. Kept in memory only.
  bool setTLSAddr(const std::string& addr);

  struct Current {
    std::string mode;
    std::string addr;  // the address to dial
    Signal switched;   // fires at the next mode switch
  };
  // The mode, the address to dial (given the configured direct address) and the switch signal.
  Current current(const std::string& directAddr);

  struct Status {
    std::string mode;
    SysTime since;
  };
  Status status() const;

  // A dial or link outcome in `mode`; ignored unless `mode` is the current one.
  void result(std::string_view mode, bool success);

  // While on TLS: is a probe of the direct port due?
  bool probeDue() const;
  void probeResult(bool success);

  Duration retryEvery() const;
  void setRetryEvery(Duration d);
  // Trusted roots for the TLS mode as PEM; empty means the system's.
  void setRootCAs(std::string pem);
  std::string rootCAs() const;
  void setDialer(FeedDialer d);
  FeedDialer dialer() const;
  Clock& clock() const { return clock_; }

 private:
  void switchLocked(std::string_view to, std::string_view reason);
  void saveLocked() const;

  Clock& clock_;
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::string mode_{kModeTCP30004};
  int fails_ = 0;
  SysTime since_;
  SysTime lastDirectTry_ = kZeroTime;
  std::string tlsAddr_;
  Duration retryEvery_ = kDirectRetryEvery;
  Signal switched_;
  std::string rootCAs_;
  FeedDialer dialer_;
};

std::shared_ptr<FeedTransport> newFeedTransport(const std::filesystem::path& statePath, Clock& clock = systemClock());

// The process-wide transport: in memory only until the feeding mode replaces it.
std::shared_ptr<FeedTransport> feedTransport();
void replaceFeedTransport(std::shared_ptr<FeedTransport> t);
// The feeding mode's start: a transport backed by `statePath` becomes the process-wide one; a
// remembered TLS mode is logged.
std::shared_ptr<FeedTransport> useFeedTransportFile(const std::filesystem::path& statePath);

struct FeedDial {
  StreamPtr conn;
  std::string mode;
  std::string addr;
  Error err;
  Signal switched;  // the transport's switch signal as it was when the dial began
};

// One dial in the current mode: plain TCP, or TLS with the address's host as the server name and
// full verification. 30 s TCP keep-alive.
FeedDial dialFeed(const Context& stop, FeedTransport& t, const std::string& directAddr, Duration timeout);

// Dials until connected, reporting each failed dial to the transport and waiting `retry` between
// attempts. A completed dial is not reported: the caller reports the link as good once it has
// stayed up past the quick-failure time. Ends only with the stop context (then err is its error).
FeedDial dialFeedLoopWith(const Context& stop, FeedTransport& t, std::string_view label, const std::string& directAddr,
                          Duration timeout, Duration retry);

// Probes the direct port while on TLS: at once, then every `period`, until the stop context ends.
void transportProbeLoopEvery(const Context& stop, FeedTransport& t, const std::function<std::string()>& directAddr,
                             Duration period);

// How long the feed-test holds each link: the forwarder's quick-failure time, so that a link it
// reports as up is one the forwarder would count as good.
inline constexpr Duration kFeedTestHold = std::chrono::seconds(20);

// The feed-test diagnostic: dials the feed with the fallback for `duration` without sending data
// and logs what happened; 0 when a link came up and the server did not break it within the hold,
// else 1. A `directRetry` above 0 replaces the probe interval.
int feedTestCommand(const std::string& directAddr, Duration duration, Duration directRetry);
// The same on a given transport and stop context.
int runFeedTest(const Context& stop, FeedTransport& t, const std::string& directAddr, Duration duration);

}  // namespace orvane
