// runCaptured, the same on every system; only the end of a program that ran past its limit, with
// all it started, is each system's own (killCapturedRun).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/captured_run.h"
#include "platform/process.h"
#include "util/clock.h"
#include "util/waiter.h"

namespace orvane {

CapturedRun runCaptured(const Context& ctx, const std::vector<std::string>& argv, Duration limit) {
  struct Collected {
    std::mutex mu;
    std::string text;
  };
  auto collected = std::make_shared<Collected>();
  ProcessSpec spec;
  spec.argv = argv;
  spec.output = [collected](std::string_view b) {
    std::lock_guard lk(collected->mu);
    collected->text.append(b);
  };
  CapturedRun run;
  auto started = startProcess(spec);
  if (!started) {
    run.err = started.error();
    return run;
  }
  auto proc = *started;
  Signal done = proc->done();
  Clock& clock = ctx.clock();
  size_t first = waitFirst(clock, clock.monoNow() + limit, done, ctx);
  if (first != 0) {
    run.err = first == 1 ? ctx.err()
                         : Error::make("timed out", Error{}, std::make_shared<RunTimedOut>());
    // Whatever it started goes too, or the output pipe would stay open.
    killCapturedRun(*proc);
    // Not for ever: a program stuck in the kernel, or a helper that escaped the kill and keeps
    // the output open, must not hold the caller (the 978 selector runs this under its lock).
    (void)waitFirst(clock, clock.monoNow() + kCapturedKillWait, done);
  } else {
    run.err = proc->exitError();
  }
  run.exitCode = proc->exitCode();
  std::lock_guard lk(collected->mu);
  run.output = std::move(collected->text);
  return run;
}

}  // namespace orvane
