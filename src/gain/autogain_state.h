#pragma once
// What autogain knows about one receiver: its gain, what was measured at each gain, the ramp's
// bookkeeping, past decisions and a change waiting to be verified. Kept per receiver in
// "autogain.json" so that tuning survives restarts.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gain/autogain_params.h"
#include "gain/signal_meter.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

// One usable meter window.
struct agWindow {
  SysTime End = kZeroTime;
  Duration Dur{};
  std::int64_t Msgs = 0;
  std::int64_t Clip = 0;
  std::int64_t TopIcaoClip = 0;
  std::int64_t Strong = 0;
  int IcaoN = 0;
  std::array<std::int64_t, 256> Hist{};

  static agWindow from(const signalWindowResult& w);
};

struct agRamp {
  SysTime Started = kZeroTime;
  int Changes = 0;
  int Inband = 0;
  std::string LastDir;  // "+", "-" or empty
  double PausedS = 0;
  SysTime PausedUntil = kZeroTime;
  SysTime LastEval = kZeroTime;
  std::int64_t EvalMsgs = 0;
  double EvalKeptS = 0;
};

struct agAcc {
  std::int64_t Msgs = 0;
  double Clip = 0;  // adjusted clipped-message count
  std::int64_t Strong = 0;
  double KeptS = 0;
  double DayS = 0;
  int Windows = 0;
  std::int64_t IcaoSum = 0;
  std::array<std::int64_t, 16> Hist16{};
};

struct agGainRec {
  std::int64_t Msgs = 0;
  double Clip = 0;
  double KeptS = 0;
  int Windows = 0;
  std::int64_t IcaoSum = 0;
  SysTime Updated = kZeroTime;
};

struct agRecord {
  SysTime TS = kZeroTime;
  std::string Phase;
  std::string Action;
  double From = 0;
  double To = 0;
  std::string Reason;
  double Pct = 0;
  double Strong = 0;
  std::int64_t Msgs = 0;
  double KeptH = 0;
  std::string Guard;
};

struct agPending {
  double From = 0;
  double To = 0;
  SysTime Requested = kZeroTime;
  int Attempts = 1;
};

inline constexpr size_t kAgHistoryMax = 30;
inline constexpr size_t kAgRecentMax = 20;

struct agState {
  int V = 1;
  std::string DongleKey;
  std::string Mode = "ramp";
  double Gain = 0;
  int Idx = 0;
  SysTime Since = kZeroTime;
  agRamp Ramp;
  agAcc Acc;
  std::vector<agRecord> History;
  std::optional<agRecord> Last;
  std::map<std::string, agGainRec> PerGain;
  std::optional<SysTime> PinUntil;
  std::string ParamsVersion;
  int JitterS = 0;
  SysTime LastNightly = kZeroTime;
  SysTime LastEmergency = kZeroTime;
  SysTime SuspectSince = kZeroTime;
  std::optional<agPending> Pending;
  std::deque<agWindow> recent;  // not persisted

  // Counts a usable window into the accumulation, the current gain's record and the recent list.
  void addWindow(const agWindow& w, const agParams& p);
  // A change to `to` is on its way: the state already holds the new gain.
  void beginApply(SysTime now, double from, double to);
  // After a verified or reverted change: a fresh accumulation at the gain now in force.
  void resetAfterChange(SysTime now);
};

// The clipped-message count of a window, with one aircraft's share of the clipping discounted:
// when a single aircraft made most of it (a nearby transmitter, not the sky), it counts twice what
// the others made.
double adjustedClip(const agWindow& w, const agParams& p);

// Whether a product string names a receiver with a built-in amplifier.
bool lnaProduct(std::string_view product);

// A new receiver's state in the ramp phase at its start gain; `jitterS` spreads the nightly
// evaluations of many stations (0..SteadyJitter in seconds).
agState newAgState(const std::string& stateKey, std::string_view product, SysTime now, const agParams& p,
                   int jitterS);
// A uniform random jitter for newAgState.
int randomJitterS(const agParams& p);

// Local wall-clock helpers (the system's time zone).
int localHour(SysTime t);
SysTime localMidnight(SysTime t);

// The state as stored, and back. fromJson never fails: a wrong-typed field is left at its default.
OrderedJson toJson(const agState& s);
OrderedJson toJson(const agRecord& r);
OrderedJson toJson(const agPending& p);
agState agStateFromJson(const Json& j);

}  // namespace orvane
