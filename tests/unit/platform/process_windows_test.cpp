// The process service on Windows, with a child program of the test's own (orvane-test-child.exe).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "emu/emu_dirs.h"
#include "emu/wait.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/strings.h"

namespace orvane {
namespace {

// Beside the test program.
const std::string kChild = (executablePath().parent_path() / "orvane-test-child.exe").string();

// Gathers the chunks a process's output sink receives; the mutex guards `text` because the sink
// may run on another thread while the test reads it. The lambda captures `this`, so a Collect must
// outlive any process writing to it.
struct Collect {
  std::mutex mu;
  std::string text;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view b) {
      std::lock_guard lk(mu);
      text.append(b);
    };
  }
  // Returns a copy taken under the lock, so callers can compare or print it while more output may
  // still arrive.
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

// Fills only argv, the output sink and the nice value; every other ProcessSpec field keeps its
// default. The default nice matches what the priority test expects as "below normal".
ProcessSpec specOf(std::vector<std::string> argv, std::function<void(std::string_view)> output = {},
                   int nice = kBelowNormalNice) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.output = std::move(output);
  spec.nice = nice;
  return spec;
}

// On failure the error message goes into the test log and nullptr comes back, so the caller's
// ASSERT_TRUE(p) stops the test instead of dereferencing.
std::shared_ptr<Process> start(ProcessSpec spec) {
  auto p = startProcess(spec);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : nullptr;
}

// Waits for the child's end, not for ever: a fault that keeps it (or its output) alive fails the test.
bool ends(const std::shared_ptr<Process>& p) {
  // cancel() runs once the wait returns, whether the child ended or the 20 s limit did.
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  const bool done = p->done().wait(ctx);
  cancel();
  return done;
}

// Takes a fresh process table on every call, so repeated polls see a process disappear.
bool running(int pid) {
  const auto table = processSnapshot();
  return std::any_of(table.begin(), table.end(), [pid](const ProcessEntry& e) { return e.pid == pid; });
}

// The number after `word ` in the output, once it is there.
int numberAfter(Collect& c, const std::string& word) {
  // Stays 0 if the line never shows up; callers catch that with ASSERT_GT.
  int found = 0;
  emu::eventually([&] {
    const std::string text = c.get();
    const size_t at = text.find(word + " ");
    if (at == std::string::npos) return false;
    // Requires the newline too, so a line still being written is not parsed half-way.
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    // For text "child 4120\n" and word "child": at is 0, the digits start at 6 and their length is
    // 10 - 0 - 5 - 1 = 4, giving 4120.
    found = std::atoi(text.substr(at + word.size() + 1, end - at - word.size() - 1).c_str());
    return true;
  });
  return found;
}

// Arguments reach the program as given, however they are quoted.
TEST(WindowsProcess, ArgumentsArriveAsGiven) {
  // Spaces, an empty argument, embedded quotes, a trailing backslash, backslash runs before
  // quotes, a tab and non-ASCII text each need their own quoting on the command line.
  const std::vector<std::string> args = {
      "plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slash \"q\"", "tab\there", "a\\\\\"b", "ümlaut"};
  Collect c;
  ProcessSpec spec;
  spec.argv = {kChild, "args"};
  // The arguments follow the child's "args" mode word, which prints each one back.
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.output = c.sink();
  auto p = start(spec);
  ASSERT_TRUE(p);
  ASSERT_TRUE(ends(p));
  std::string want;
  // Each argument comes back in brackets on its own line, so an empty one shows as "[]" and a lost
  // one shows as a missing line.
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(c.get(), want);
  EXPECT_EQ(p->exitCode(), 0);
}

TEST(WindowsProcess, OutputErrorsAndExitStatus) {
  struct Case {
    const char* name;
    bool separateErrors;
    std::string code;
    std::string wantOutput;
    std::string wantErrors;
    std::string wantExitError;
  };
  // Without an error sink, standard error joins the output sink in order; with one, the streams
  // split. Exit code 0 gives no exit error, 3 gives "exit status 3".
  const std::vector<Case> cases = {
      {"together", false, "0", "out-err-", "", ""},
      {"apart", true, "3", "out-", "err-", "exit status 3"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Collect out, err;
    ProcessSpec spec;
    // The child's print mode takes the output text, the error text and the exit code.
    spec.argv = {kChild, "print", "out-", "err-", tc.code};
    spec.output = out.sink();
    if (tc.separateErrors) spec.errorOutput = err.sink();
    auto p = start(spec);
    ASSERT_TRUE(p);
    EXPECT_GT(p->pid(), 0);
    ASSERT_TRUE(ends(p));
    EXPECT_EQ(out.get(), tc.wantOutput);
    EXPECT_EQ(err.get(), tc.wantErrors);
    const Error exitErr = p->exitError();
    EXPECT_EQ(exitErr ? exitErr.message() : "", tc.wantExitError);
    EXPECT_EQ(p->exitCode(), std::stoi(tc.code));
  }
  // Polled rather than checked once: both processes must have left the service's count of tracked
  // children.
  ASSERT_TRUE(emu::eventually([] { return trackedChildren() == 0; }));
}

TEST(WindowsProcess, InputPipeAndOwnerReadOutput) {
  ProcessSpec spec;
  spec.argv = {kChild, "cat"};
  // Both pipes are owned by the test, so no output sink is set and stdout is read by hand below.
  spec.pipeStdin = true;
  spec.pipeStdout = true;
  auto p = start(spec);
  ASSERT_TRUE(p);
  // writeStdin returns an error value, so false means the write succeeded.
  ASSERT_FALSE(p->writeStdin("through the pipe"));
  // Closing stdin gives the child end of input, which lets it finish; a write after the close must
  // fail.
  p->closeStdin();
  EXPECT_TRUE(p->writeStdin("late"));
  std::string got;
  char buf[256];
  // Reads until a zero-byte read, which marks the end of the child's stdout.
  for (;;) {
    auto n = p->readStdout(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "through the pipe");
  ASSERT_TRUE(ends(p));
  EXPECT_EQ(p->exitCode(), 0);
  p->closeStdout();
  // After closeStdout a read fails outright instead of reporting zero bytes.
  EXPECT_FALSE(p->readStdout(buf, sizeof buf).ok());
}

TEST(WindowsProcess, KillEndsTheChildOnceAndStartErrorsSayWhy) {
  auto p = start(specOf({kChild, "sleep"}));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->done().fired());
  // The first kill succeeds; the second, after the child ended, must report that the process is
  // already finished.
  ASSERT_FALSE(p->kill());
  ASSERT_TRUE(ends(p));
  // A killed child reports no exit code of its own, so exitCode() is -1.
  EXPECT_EQ(p->exitError().message(), "signal: killed");
  EXPECT_EQ(p->exitCode(), -1);
  EXPECT_TRUE(isProcessFinished(p->kill()));

  // A path that does not exist must fail at start with the path in the message and in the
  // ExecFailure detail.
  const std::string missing = kChild + ".missing.exe";
  auto bad = startProcess(specOf({missing}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "fork/exec " + missing + ": no such file or directory");
  const auto* detail = bad.error().find<ExecFailure>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->path, missing);
  EXPECT_FALSE(detail->executable);
  // A spec with no argv fails too.
  EXPECT_FALSE(startProcess({}).ok());
}

TEST(WindowsProcess, DecodersRunBelowNormalPriority) {
  struct Case {
    int nice;
    std::string want;
  };
  // The child reports its own priority class: kBelowNormalNice must give "below normal" and 0
  // "normal".
  for (const Case& tc : {Case{kBelowNormalNice, "below normal"}, Case{0, "normal"}}) {
    Collect c;
    auto p = start(specOf({kChild, "priority"}, c.sink(), tc.nice));
    ASSERT_TRUE(p);
    ASSERT_TRUE(ends(p));
    EXPECT_EQ(c.get(), tc.want) << "nice " << tc.nice;
  }
}

// The job holds all the child starts: it may not break away, and when the one holding the job goes
// (here a program of its own that started the child through the process service, killed as the
// agent would be), the child and its own child go with it.
TEST(WindowsProcess, TheJobRefusesBreakawayAndDiesWithItsHolder) {
  Collect c;
  // In agent mode the child starts its own child and grandchild through the process service and
  // prints their pids and whether breakaway was refused.
  auto holder = start(specOf({kChild, "agent"}, c.sink()));
  ASSERT_TRUE(holder);
  const int child = numberAfter(c, "child");
  const int grandchild = numberAfter(c, "grandchild");
  ASSERT_GT(child, 0) << c.get();
  ASSERT_GT(grandchild, 0) << c.get();
  EXPECT_NE(c.get().find("breakaway refused"), std::string::npos) << c.get();
  EXPECT_TRUE(running(child));
  EXPECT_TRUE(running(grandchild));

  // Only the holder is killed; the job must take down the child and grandchild with it.
  ASSERT_FALSE(holder->kill());
  EXPECT_TRUE(emu::eventually([&] { return !running(child) && !running(grandchild); }))
      << "left running: " << (running(child) ? "child " : "") << (running(grandchild) ? "grandchild" : "");
  ASSERT_TRUE(ends(holder));
}

TEST(WindowsProcess, CapturedRunEndsAHangingTreeAtItsLimit) {
  // Print mode with empty error text and exit code 0: the captured output must be exactly "v1.2"
  // with no error.
  CapturedRun quick = runCaptured(Context::background(), {kChild, "print", "v1.2", "", "0"}, std::chrono::seconds(20));
  EXPECT_FALSE(quick.err) << quick.err.message();
  EXPECT_EQ(quick.output, "v1.2");

  // The limit passes on a manual clock once the program has started its own child.
  emu::TempDir dir;
  // Tree mode writes the grandchild's pid into this file, which tells the test when the tree
  // exists.
  const std::string pidFile = (dir / "grandchild").string();
  ManualClock clock;
  CapturedRun hung;
  // runCaptured blocks until its 5 s limit, which only passes when the test advances the manual
  // clock, so it runs on its own thread.
  std::thread t([&] { hung = runCaptured(Context::background(clock), {kChild, "tree", pidFile}, std::chrono::seconds(5)); });
  int grandchild = 0;
  ASSERT_TRUE(emu::eventually([&] {
    grandchild = std::atoi(emu::readText(pidFile).c_str());
    return grandchild > 0;
  }));
  // Waits until runCaptured has registered its deadline on the clock; advancing before that would
  // leave the limit unreached and the join would hang.
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(std::chrono::seconds(5));
  t.join();
  EXPECT_TRUE(isRunTimedOut(hung.err)) << hung.err.message();
  EXPECT_NE(hung.output.find("grandchild " + std::to_string(grandchild)), std::string::npos) << hung.output;
  // Ending the run at its limit must also end the grandchild, not only the direct child.
  EXPECT_TRUE(emu::eventually([&] { return !running(grandchild); }));
}

}  // namespace
}  // namespace orvane
