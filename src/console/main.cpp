// orvane-station: the owner's console of a Linux station (console/cli.h).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "console/cli.h"

namespace {

// Counts SIGINT and SIGTERM deliveries; runCli reads it through CliEnv to cancel a check or stop
// serving.
std::atomic<int> gInterrupts{0};

extern "C" void onInterrupt(int) {
  gInterrupts.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // With this handler both signals only increment the counter instead of ending the process,
  // leaving each command to decide when to stop.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  orvane::console::CliEnv env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.in = &std::cin;
  env.interrupts = &gInterrupts;
  env.tty = isatty(STDOUT_FILENO) == 1;
  return orvane::console::runCli(std::vector<std::string>(argv + 1, argv + argc), env);
}
