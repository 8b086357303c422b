#pragma once
// The port guard: notices when a local port that one of the agent's decoders needs is held by
// another program, names that program, and moves the receiver to free ports of a reserved range.
// ADS-B decoders listen on a Beast and an SBS port (TCP); a VDL2 relay receives on a UDP port.
//
// A move is requested by a check (before an ADS-B decoder's first start, 4 s after each start, on
// the manager's periodic pass, after runs of empty feed links) or by a VDL2 relay that could not
// bind; the decoder manager applies it on its next pass (applyMoves), which restarts the
// receiver's decoder and feed link on the new ports. At most 4 moves per receiver within an hour;
// the last 10 moves are reported in the heartbeat. The owner learns of it through the issue table
// ("port@" + receiver key) and the receiver note.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/listeners.h"
#include "receivers/receiver_inventory.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"
#include "util/registration.h"
#include "util/time.h"
#include "util/work_queue.h"

namespace orvane {

// Another program on a port a decoder needs.
struct PortClash {
  std::string Role;
  int Port = 0;      // the port in conflict
  int PID = 0;       // one process holding it; 0 when none is known
  std::string Name;  // that process's name; may be empty
  int Owners = 0;    // distinct processes listening on the port
  std::string Why;   // what found it
  // "pid N, name", or "pid N" without a name.
  std::string owner() const;
  bool operator==(const PortClash&) const = default;
};

// One applied move, as the heartbeat's "port_moves" lists it.
struct PortMove {
  std::string Receiver;
  std::string Role;
  int From = 0;
  int To = 0;
  int ToSBS = 0;  // ADS-B moves: the new SBS port
  int OwnerPID = 0;
  std::string Owner;
  int Owners = 0;
  std::string Why;
  SysTime At = kZeroTime;
  OrderedJson toJson() const;
};

// The reserved ranges: ADS-B pairs (39150 + 10i, 39151 + 10i) for i < 50, VDL2 ports 39650 + i
// for i < 100.
inline constexpr int kRelocBeastBase = 39150;
inline constexpr int kRelocPairs = 50;
inline constexpr int kRelocVDL2Base = 39650;
inline constexpr int kRelocVDL2Ports = 100;

// The distinct processes, ascending, that listen on `port` on a wildcard or loopback address (the
// decoders bind loopback; a listener on another address does not stand in their way).
std::vector<int> portOwners(const std::vector<LocalListener>& listeners, int port);
// The first port of `ports` (ports <= 0 skipped) with an owner other than `decoderPID` (0: none
// known) and `selfPID`: that owner, the lowest, with the port's owner count.
std::optional<PortClash> findClash(const std::vector<LocalListener>& listeners, const std::vector<int>& ports,
                                   int decoderPID, int selfPID);
// Whether an error says that the address was already in use.
bool isAddrInUse(const Error& err);

// What the guard reads from the system and how it tells the manager; replaceable in tests.
struct PortGuardEnv {
  std::function<Result<std::vector<LocalListener>>(const ListenerQuery&)> tcpListeners;
  std::function<Result<std::vector<LocalListener>>(const ListenerQuery&)> udpListeners;
  std::function<std::string(int pid)> processName;
  // Whether 127.0.0.1:port can be bound now (TCP, or UDP with `udp`).
  std::function<bool(int port, bool udp)> canListen;
  int selfPID = 0;
  Clock* clock = nullptr;  // null: the system clock
  // Called after a move was requested (wakes the decoder manager).
  std::function<void()> nudge;
};
// The system's tables and process names under `root`, real binds, this process, the system clock
// and no nudge.
PortGuardEnv systemPortGuardEnv(const std::filesystem::path& root);

class PortGuard {
 public:
  explicit PortGuard(PortGuardEnv env);
  ~PortGuard();
  PortGuard(const PortGuard&) = delete;
  PortGuard& operator=(const PortGuard&) = delete;

  // An ADS-B decoder started with `pid` on `ports`: registered, and checked 4 s later.
  void decoderStarted(const std::string& key, const std::string& role, int pid, const std::vector<int>& ports);
  // Forgets the decoder when `pid` is the one registered for `key`.
  void decoderExited(const std::string& key, int pid);
  // Before the first start of an ADS-B decoder: true when a move was requested (the caller waits).
  bool preStart(const std::string& key, const std::string& role, const std::vector<int>& ports);
  // The periodic check of every running decoder (at most every 30 s).
  void checkAll();
  // The feed link of `key` found `n` decoder connections in a row without data.
  void emptyLinks(const std::string& key, int n);
  // A VDL2 relay could not run on `port`: true when it was taken and a move was requested.
  bool udpBindFailed(const std::string& key, int port, const Error& err);
  // Applies the requested moves to the manager's port allocator (its task only).
  void applyMoves(ReceiverPorts& ports);
  // The receiver is gone: its pending move and its port issue go.
  void forget(const std::string& key);
  // The last 10 moves, oldest first.
  std::vector<PortMove> telemetry() const;
  // Waits until the checks that came due after a start have run (they run on the guard's own
  // worker, as reading the system's tables is no job for the timer thread).
  void settle();

 private:
  struct Running {
    std::string role;
    int pid = 0;
    std::vector<int> ports;
  };

  void check(const std::string& key, const std::string& why, bool forced);
  // The listeners on `ports` worth reading: the agent and its running decoders are looked at
  // first, since nearly every listener on those ports is theirs.
  ListenerQuery query(std::vector<int> ports) const;
  bool request(const std::string& key, PortClash clash);
  void moved(const std::string& key, const ReceiverPortSet& from, const ReceiverPortSet& to,
             const PortClash& clash);
  void failed(const std::string& key, const std::string& reason, const PortClash& clash);
  Clock& clock() const;

  PortGuardEnv env_;

  mutable std::mutex mu_;  // guards what follows up to the timers
  std::map<std::string, Running> running_;
  std::map<std::string, PortClash> pending_;
  std::map<std::string, MonoTime> lastCheck_;
  std::optional<MonoTime> lastAll_;
  std::map<std::string, std::vector<MonoTime>> moveTimes_;
  std::vector<PortMove> moves_;

  // The checks 4 s after a start, one per receiver (a new start replaces the old one's).
  std::mutex timersMu_;
  std::map<std::string, Registration> startChecks_;
  WorkQueue checks_{"port-guard"};  // last: runs checks that use everything above
};

// The agent's guard (reads the system's tables; its nudge wakes the decoder manager).
PortGuard& portGuard();

}  // namespace orvane
