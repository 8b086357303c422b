// The stop signals on Linux: SIGTERM and SIGINT, taken by a thread of their own with sigwait.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/linux/cgroup.h"
#include "platform/procstop.h"
#include "platform/stop_system.h"

namespace orvane {
namespace {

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

void endAgentProcess(int code) {
  cgroup::endAll();  // what the decoders left in their cgroups goes with the agent
  _exit(code);
}

}  // namespace orvane
