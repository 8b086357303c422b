#pragma once
// Autogain's decisions: pure functions of one receiver's state, the parameters and the time. A new
// receiver ramps quickly toward the target band of clipped messages, then holds steady with one
// evaluation a night, guarded against sudden heavy overload and against oscillating between two
// gains. Applying a move is the manager's job; a decision only changes the bookkeeping.

#include <optional>
#include <string>
#include <utility>

#include "gain/autogain_params.h"
#include "gain/autogain_state.h"
#include "util/time.h"

namespace orvane {

// The decision for the state now, if any. Never changes Gain, Idx or Pending.
std::optional<agRecord> agDecide(agState& s, SysTime now, const agParams& p);

std::optional<agRecord> agDecideRamp(agState& s, SysTime now, const agParams& p);
std::optional<agRecord> agDecideSteady(agState& s, SysTime now, const agParams& p);
// Heavy recent clipping for a long time steps down at once, whatever the phase.
std::optional<agRecord> agEmergency(agState& s, SysTime now, const agParams& p);
// (reason, gain): the target unchanged, or ("osc_pin", the lower gain) when the move would complete
// a back-and-forth between two gains; then the state is pinned.
std::pair<std::string, double> agOscCheck(agState& s, SysTime now, const std::string& reason, double target,
                                          const agParams& p);
bool agNightlyDue(const agState& s, SysTime now, const agParams& p);

struct agGuard {
  bool fired = false;
  std::string text;
};
// The receiver hears far fewer messages than at another gain, or (with checkClip) clips heavily.
agGuard overloadSuspect(const agState& s, SysTime now, bool checkClip, const agParams& p);
// A step up to `target` is blocked when that gain gave fewer messages than now.
agGuard upBlocked(const agState& s, SysTime now, double target, const agParams& p);
// Whether a per-gain record can be compared with the current accumulation.
bool comparable(const agGainRec* rec, const agState& s, SysTime now, const agParams& p);

// Messages per kept second; 0 without kept time.
double agRate(std::int64_t msgs, double keptS);
// Acc.Clip * 100 / Acc.Msgs; 0 without messages.
double agClipPct(const agAcc& a);

}  // namespace orvane
