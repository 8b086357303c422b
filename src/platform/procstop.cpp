#include "platform/procstop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "platform/linux/cgroup.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {
namespace {

std::mutex hooksMu;  // leaf lock over the two replaceable functions below

DecoderIdleWait& idleWait() {
  static auto* w = new DecoderIdleWait();
  return *w;
}

void defaultExit(int code) {
  logf("stopping decoders before exit (code {})", code);
  cancelRootContext();
  waitDecodersStopped();
  cgroup::endAll();  // what the decoders left in their cgroups goes with the agent
  logFlush();
  _exit(code);
}

ExitHook& exitHook() {
  static auto* h = new ExitHook(defaultExit);
  return *h;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareProcessSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);  // a closed terminal or a reload request must not stop the service
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void handleStopRequest(std::string_view what) {
  logf("service stop requested ({}); stopping decoders", what);
  cancelRootContext();
}

void startStopSignalHandler() {
  // A thread of its own that lives as long as the process: sigwait is the only safe place to turn a
  // signal into a log line and a cancellation.
  std::thread([] {
    pthread_setname_np(pthread_self(), "stop-signals");
    sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      handleStopRequest(sig == SIGINT ? "SIGINT" : "SIGTERM");
    }
  }).detach();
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
  if (!wait) return;
  Clock& clock = systemClock();
  const MonoTime start = clock.monoNow();
  const bool idle = wait(kDecoderStopWait);
  const Duration took = clock.monoNow() - start;
  if (!idle) {
    logf("shutdown: decoders still running after {}; exiting anyway", formatDuration(kDecoderStopWait));
  } else if (took > 100ms) {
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
  hook(code);
}

void restartAgent() { exitAfterStop(1); }

}  // namespace orvane
