/*
 * Keeps two replaceable hooks, the decoder idle wait and the exit hook, behind one mutex and runs
 * the agent's stop path. A stop request only cancels the root context. exitAfterStop copies the
 * current hook under the lock and calls it; the default one cancels, waits for decoders, flushes
 * the log and ends the process.
 */
#include "platform/procstop.h"

#include <cmath>
#include <mutex>

#include "platform/stop_system.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {
namespace {

std::mutex hooksMu;  // leaf lock over the two replaceable functions below

// Allocated once and never deleted, so it outlives other static objects during exit.
DecoderIdleWait& idleWait() {
  static auto* w = new DecoderIdleWait();
  return *w;
}

void defaultExit(int code) {
  logf("stopping decoders before exit (code {})", code);
  cancelRootContext();
  waitDecodersStopped();
  logFlush();
  endAgentProcess(code);
}

ExitHook& exitHook() {
  static auto* h = new ExitHook(defaultExit);
  return *h;
}

}  // namespace

void handleStopRequest(std::string_view what) {
  logf("service stop requested ({}); stopping decoders", what);
  cancelRootContext();
}

void setDecoderIdleWait(DecoderIdleWait wait) {
  std::lock_guard lk(hooksMu);
  idleWait() = std::move(wait);
}

void waitDecodersStopped() {
  DecoderIdleWait wait;
  {
    std::lock_guard lk(hooksMu);
    wait = idleWait();
  }
  // Copied under the lock, then called unlocked so a long wait never holds hooksMu.
  if (!wait) return;
  Clock& clock = systemClock();
  const MonoTime start = clock.monoNow();
  const bool idle = wait(kDecoderStopWait);
  const Duration took = clock.monoNow() - start;
  if (!idle) {
    logf("shutdown: decoders still running after {}; exiting anyway", formatDuration(kDecoderStopWait));
  } else if (took > 100ms) {
    // Rounds to tens of milliseconds: 1234 ms becomes 123 ms, times 10 gives 1230 ms.
    const auto rounded = std::chrono::round<std::chrono::milliseconds>(took / 10) * 10;
    logf("shutdown: all decoders stopped in {}", formatDuration(rounded));
  }
}

void setExitAfterStop(ExitHook hook) {
  std::lock_guard lk(hooksMu);
  exitHook() = std::move(hook);
}

void exitAfterStop(int code) {
  ExitHook hook;
  {
    std::lock_guard lk(hooksMu);
    hook = exitHook();
  }
  // Called unlocked: the default hook reaches waitDecodersStopped, which takes hooksMu again.
  hook(code);
}

void restartAgent() { exitAfterStop(1); }

}  // namespace orvane
