#pragma once
// How the agent ends: the stop signals, the exit hook that lets the decoders release their
// receivers first, and the restart (exit code 1, which the service manager answers with a new
// start).

#include <functional>
#include <string_view>

#include "util/time.h"

namespace orvane {

// Ignores SIGPIPE and SIGHUP and blocks SIGTERM and SIGINT in the calling thread, so that every
// thread started afterwards inherits the mask (Windows: turns the system's error boxes off). Call
// first thing in main, before any thread exists.
void prepareProcessSignals();

// Starts the thread that turns SIGINT and SIGTERM into an orderly stop (on Windows the console
// control handler, for Ctrl+C, Ctrl+Break, the console closing, log-off and shutdown): logs the
// request by the signal's or event's name and cancels rootContext. Call once.
void startStopSignalHandler();

// Handles one stop request of the service manager: logs what asked ("SIGTERM", "SIGINT") and
// cancels rootContext.
void handleStopRequest(std::string_view what);

// The total time the exit path gives decoders to release their receivers: the stop grace (3 s)
// plus the kill wait (10 s) plus 2 s.
inline constexpr Duration kDecoderStopWait = 15s;

// The function that waits until no decoder holds a receiver, for at most the given time; true when
// that happened in time. Until something installs one, there are no decoders to wait for.
using DecoderIdleWait = std::function<bool(Duration limit)>;
void setDecoderIdleWait(DecoderIdleWait wait);

// Waits for the decoders to stop (at most kDecoderStopWait) and logs how it went.
void waitDecodersStopped();

// The exit hook: stop the decoders, then end the process with `code`. Replaceable (tests replace
// it); the default never returns.
using ExitHook = std::function<void(int code)>;
void setExitAfterStop(ExitHook hook);
void exitAfterStop(int code);
// exitAfterStop(1): the service manager starts a new agent.
void restartAgent();

}  // namespace orvane
