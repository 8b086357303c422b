#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "emu/agent_process.h"
#include "emu/decoder_world.h"
#include "emu/emu_dirs.h"
#include "emu/wait.h"
#include "platform/linux/cgroup.h"
#include "platform/procstop.h"
#include "util/clock.h"
#include "util/context.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Running: present and not a zombie.
bool running(int pid) { return !emu::processGone(pid); }

// The agent's own signal set-up (SIGTERM blocked in every thread, SIGPIPE and SIGHUP ignored), made
// before the first test starts the process service, so children are started from the same state
// as in the agent. SIGINT stays deliverable so an interactive run can still be stopped.
class AgentSignals : public ::testing::Environment {
 public:
  void SetUp() override {
    prepareProcessSignals();
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  }
};
[[maybe_unused]] auto* const kAgentSignals = ::testing::AddGlobalTestEnvironment(new AgentSignals);

// Output of a child, collected as the reader hands it over.
struct Collected {
  std::mutex mu;
  std::string text;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view b) {
      std::lock_guard lk(mu);
      text.append(b);
    };
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

bool waitDone(const std::shared_ptr<Process>& p, std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  ScopedCancel c(cancel);
  return p->done().wait(ctx);
}

bool exists(int pid) { return ::access(fmt::format("/proc/{}", pid).c_str(), F_OK) == 0; }

std::vector<int> parsePIDs(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  int v;
  while (in >> v) out.push_back(v);
  return out;
}

std::shared_ptr<Process> startSh(const std::string& script, Collected* out = nullptr, bool pipeStdin = false) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  if (out != nullptr) spec.output = out->sink();
  spec.pipeStdin = pipeStdin;
  auto r = startProcess(spec);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

// --- What a child starts with and how it ends ---

TEST(ProcessService, ChildStartsCleanAndEndsWithGoTexts) {
  struct Case {
    const char* name;
    std::string script;
    std::string wantOutput;
    std::string wantErr;  // "" for success
    int wantCode;
  };
  const Case cases[] = {
      {"success", "exit 0", "", "", 0},
      {"both streams, exit status", "echo out; echo err >&2; echo out2; exit 3", "out\nerr\nout2\n", "exit status 3", 3},
      // The agent blocks SIGTERM in all its threads; a child that kept that mask could not be stopped.
      {"signal mask is empty", "kill -TERM $$; echo survived", "", "signal: terminated", -1},
      // The agent ignores SIGPIPE; a shell that starts with it ignored cannot even reset it.
      {"dispositions are default", "kill -PIPE $$; echo survived", "", "signal: broken pipe", -1},
      {"stdin is closed", "if read line; then echo got-input; else echo eof; fi", "eof\n", "", 0},
      {"below-normal priority", "nice", "10\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    auto p = startSh(c.script, &out);
    ASSERT_TRUE(p);
    ASSERT_TRUE(waitDone(p));
    EXPECT_EQ(p->exitError().message(), c.wantErr.empty() ? "<nil>" : c.wantErr);
    EXPECT_EQ(p->exitCode(), c.wantCode);
    EXPECT_EQ(out.get(), c.wantOutput);
  }
}

TEST(ProcessService, NoDescriptorOfTheAgentCrossesExec) {
  // Opened without close-on-exec, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Collected out;
  auto p = startSh("ls /proc/$$/fd", &out);
  ASSERT_TRUE(p && waitDone(p));
  ::close(leaky);
  // The shell itself has 0, 1 and 2; ls's own directory handle is not in the shell's list.
  EXPECT_EQ(out.get(), "0\n1\n2\n");
}

TEST(ProcessService, EveryByteIsDeliveredBeforeDone) {
  Collected out;
  auto p = startSh("head -c 3000000 /dev/zero; echo; echo last", &out);
  ASSERT_TRUE(p && waitDone(p));
  std::string got = out.get();
  EXPECT_EQ(got.size(), 3000000u + 6u);
  EXPECT_TRUE(got.ends_with("\nlast\n"));
}

// Children that stay running cost no thread each, and one that floods its output neither starves
// the others' output nor loses a byte.
TEST(ProcessService, ManyRunningChildrenShareOneOutputReader) {
  // The service (and its reader) may start with the first child of this program: start one first.
  auto first = startSh("echo warm");
  ASSERT_TRUE(first && waitDone(first));
  const size_t before = emu::threadsOfThisProcess();

  constexpr int kQuiet = 8;
  std::vector<Collected> quietOut(kQuiet);
  std::vector<std::shared_ptr<Process>> quiet;
  for (int i = 0; i < kQuiet; ++i) quiet.push_back(startSh(fmt::format("echo hello-{}; exec sleep 60", i), &quietOut[i]));
  Collected floodOut;
  auto flood = startSh("head -c 4000000 /dev/zero; echo; echo last", &floodOut);
  ASSERT_TRUE(flood);
  for (int i = 0; i < kQuiet; ++i) {
    ASSERT_TRUE(quiet[i]);
    EXPECT_TRUE(emu::eventually([&] { return quietOut[i].get() == fmt::format("hello-{}\n", i); }))
        << i << ": " << quietOut[i].get();
  }
  EXPECT_LE(emu::threadsOfThisProcess(), before + 1) << "a thread per running child";

  ASSERT_TRUE(waitDone(flood));
  const std::string got = floodOut.get();
  EXPECT_EQ(got.size(), 4000000u + 6u);
  EXPECT_TRUE(got.ends_with("\nlast\n"));
  for (auto& p : quiet) {
    EXPECT_FALSE(p->kill());
    EXPECT_TRUE(waitDone(p));
  }
}

TEST(ProcessService, ExecFailuresAreStartErrors) {
  auto dir = fs::temp_directory_path() / fmt::format("proc-test-{}", ::getpid());
  fs::create_directories(dir);
  const auto plain = (dir / "not-executable").string();
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  ::chmod(plain.c_str(), 0644);
  const auto garbage = (dir / "garbage").string();
  std::ofstream(garbage) << "this is not a program\n";
  ::chmod(garbage.c_str(), 0755);
  const auto missing = (dir / "missing").string();

  struct Case {
    std::string path;
    int errnum;
    std::string reason;
    bool executable;
  };
  const Case cases[] = {
      {missing, ENOENT, "no such file or directory", false},
      {plain, EACCES, "permission denied", false},
      {garbage, ENOEXEC, "exec format error", true},
      {dir.string(), EACCES, "permission denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ProcessSpec spec;
    spec.argv = {c.path};
    auto r = startProcess(spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "fork/exec " + c.path + ": " + c.reason);
    auto* d = r.error().find<ExecFailure>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->errnum, c.errnum);
    EXPECT_EQ(d->path, c.path);
    EXPECT_EQ(d->executable, c.executable);
  }
  fs::remove_all(dir);
  EXPECT_FALSE(startProcess(ProcessSpec{}).ok());
}

TEST(ProcessService, KillEndsTheChildAndThenReportsItFinished) {
  auto p = startSh("exec sleep 60");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->done().fired());
  EXPECT_EQ(p->exitError().message(), "<nil>") << "no exit error while running";
  bool seen = false;
  for (const auto& e : processSnapshot()) {
    if (e.pid != p->pid()) continue;
    seen = true;
    EXPECT_EQ(e.pgid, p->pid()) << "the child leads a process group of its own";
    EXPECT_EQ(e.ppid, ::getpid());
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(p->kill().ok());
  ASSERT_TRUE(waitDone(p));
  EXPECT_EQ(p->exitError().message(), "signal: killed");
  EXPECT_EQ(p->exitCode(), -1);
  Error again = p->kill();
  EXPECT_TRUE(isProcessFinished(again));
  EXPECT_EQ(again.message(), "os: process already finished");
}

TEST(ProcessService, PipedStdin) {
  Collected out;
  auto p = startSh("cat; echo end", &out, true);
  ASSERT_TRUE(p);
  // More than a pipe holds, so writeStdin has to wait for cat to drain it.
  std::string big(300000, 'x');
  EXPECT_TRUE(p->writeStdin(big).ok());
  EXPECT_TRUE(p->writeStdin("tail\n").ok());
  p->closeStdin();
  ASSERT_TRUE(waitDone(p));
  EXPECT_EQ(out.get(), big + "tail\nend\n");
  EXPECT_FALSE(p->writeStdin("late").ok());
  p->closeStdin();  // twice is fine

  auto unpiped = startSh("exit 0");
  ASSERT_TRUE(unpiped);
  EXPECT_FALSE(unpiped->writeStdin("x").ok());
  unpiped->closeStdin();
  ASSERT_TRUE(waitDone(unpiped));

  // A child that stops reading: the writer gets an error, not a hang.
  auto quitter = startSh("exit 0", nullptr, true);
  ASSERT_TRUE(quitter && waitDone(quitter));
  EXPECT_FALSE(quitter->writeStdin(big).ok());
}

TEST(ProcessService, CloseStdinReleasesABlockedWriter) {
  auto p = startSh("sleep 60", nullptr, true);  // never reads
  ASSERT_TRUE(p);
  Error werr;
  std::thread writer([&] { werr = p->writeStdin(std::string(1 << 20, 'x')); });
  std::this_thread::sleep_for(100ms);  // let it fill the pipe
  p->closeStdin();
  writer.join();
  EXPECT_FALSE(werr.ok());
  EXPECT_TRUE(p->kill().ok());
  EXPECT_TRUE(waitDone(p));
}

// Standard error on its own pipe, and standard output read by the owner.
TEST(ProcessService, StandardErrorApartAndStandardOutputReadByTheOwner) {
  Collected err;
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo one; echo oops >&2; cat; echo two; echo bye >&2"};
  spec.pipeStdin = true;
  spec.pipeStdout = true;
  spec.errorOutput = err.sink();
  auto r = startProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto p = *r;
  // More than a pipe holds goes through cat while the owner reads.
  const std::string big(300000, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(p->writeStdin(big).ok());
    p->closeStdin();
  });
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = p->readStdout(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got, "one\n" + big + "two\n");
  ASSERT_TRUE(waitDone(p));
  EXPECT_EQ(err.get(), "oops\nbye\n");

  // With output as well, each stream goes to its own callback.
  Collected out, err2;
  ProcessSpec both;
  both.argv = {"/bin/sh", "-c", "echo a; echo b >&2; echo c"};
  both.output = out.sink();
  both.errorOutput = err2.sink();
  auto q = startProcess(both);
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(waitDone(*q));
  EXPECT_EQ(out.get(), "a\nc\n");
  EXPECT_EQ(err2.get(), "b\n");
  EXPECT_FALSE((*q)->readStdout(buf, sizeof buf).ok()) << "not the owner's pipe";
}

TEST(ProcessService, CloseStdoutReleasesABlockedReader) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 60"};
  spec.pipeStdout = true;
  auto r = startProcess(spec);
  ASSERT_TRUE(r.ok());
  auto p = *r;
  Error rerr;
  std::thread reader([&] {
    char buf[16];
    auto n = p->readStdout(buf, sizeof buf);
    rerr = n.ok() ? Error() : n.error();
  });
  std::this_thread::sleep_for(50ms);
  p->closeStdout();
  reader.join();
  EXPECT_TRUE(rerr);
  p->closeStdout();  // twice is fine
  EXPECT_TRUE(p->kill().ok());
  EXPECT_TRUE(waitDone(p));
}

// --- Orphans ---

TEST(ProcessService, OrphanedGrandchildIsReapedWithoutStealingOtherChildren) {
  // A child this test starts itself and waits for: it must keep its exit status.
  emu::ChildProcess own("/bin/sh", {"-c", "exit 7"});
  auto end = std::chrono::steady_clock::now() + 5s;
  while (running(own.pid()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(exists(own.pid())) << "an exited child of ours stays until its owner waits for it";

  // A service child that leaves a grandchild behind; the grandchild ends shortly after.
  Collected out;
  auto p = startSh("sleep 0.3 & echo $!", &out);
  ASSERT_TRUE(p && waitDone(p));
  auto ids = parsePIDs(out.get());
  ASSERT_EQ(ids.size(), 1u);
  const int orphan = ids[0];
  end = std::chrono::steady_clock::now() + 10s;
  while (exists(orphan) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(exists(orphan)) << "the orphan was left a zombie";

  ASSERT_TRUE(exists(own.pid()));
  EXPECT_EQ(own.waitExit(2s), 7);
}

// The voluntary context switches of this process's thread named `name` (each one a wake-up after
// a wait); nullopt when there is no such thread.
std::optional<long> wakeUps(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = emu::readText(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    const std::string status = emu::readText(task.path() / "status");
    const size_t at = status.find("voluntary_ctxt_switches:");
    if (at == std::string::npos) return std::nullopt;
    return std::stol(status.substr(at + std::strlen("voluntary_ctxt_switches:")));
  }
  return std::nullopt;
}

TEST(ProcessService, SleepsWhileItsChildrenRunAndWakesWhenOneLeavesAnOrphan) {
  // A child that runs on, and a grandchild it leaves to the agent: nothing ends for a while, so
  // the service has no reason to wake (it used to look through every process once a second).
  Collected out;
  auto p = startSh("sleep 30 >/dev/null 2>&1 & echo $!; exec sleep 30", &out);
  ASSERT_TRUE(p);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (parsePIDs(out.get()).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(parsePIDs(out.get()).size(), 1u);
  const int grandchild = parsePIDs(out.get())[0];
  std::this_thread::sleep_for(100ms);
  const auto before = wakeUps("proc-service");
  ASSERT_TRUE(before.has_value()) << "no thread named proc-service";
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(wakeUps("proc-service"), before) << "the process service woke with nothing to do";

  // The child goes, its grandchild is handed to the agent and then ends: it is reaped at once.
  ASSERT_TRUE(p->kill().ok());
  ASSERT_TRUE(waitDone(p));
  ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (exists(grandchild) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(exists(grandchild)) << "the orphan was left a zombie";
}

// --- Short runs ---

TEST(ProcessService, RunCapturedCollectsOutputAndExit) {
  struct Case {
    const char* name;
    std::string script;
    std::string wantOutput;
    std::string wantErr;
    int wantCode;
  };
  const Case cases[] = {
      {"version", "echo 'readsb version 3.14'; echo warn >&2", "readsb version 3.14\nwarn\n", "<nil>", 0},
      {"exit 64 keeps output", "echo dump978-fa 9.0; exit 64", "dump978-fa 9.0\n", "exit status 64", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runCaptured(Context::background(), {"/bin/sh", "-c", c.script}, 5s);
    EXPECT_EQ(run.output, c.wantOutput);
    EXPECT_EQ(run.err.message(), c.wantErr);
    EXPECT_EQ(run.exitCode, c.wantCode);
  }
  auto missing = runCaptured(Context::background(), {"/nonexistent/readsb", "--version"}, 5s);
  EXPECT_EQ(missing.err.message(), "fork/exec /nonexistent/readsb: no such file or directory");
}

TEST(ProcessService, RunCapturedKillsAtTheLimitAndOnCancel) {
  for (bool cancelIt : {false, true}) {
    SCOPED_TRACE(cancelIt ? "cancelled" : "time limit");
    ManualClock clock;
    auto [ctx, cancel] = withCancel(Context::background(clock));
    CapturedRun run;
    const std::string pidFile = fmt::format("{}/proc-test-run-{}", fs::temp_directory_path().string(), ::getpid());
    ::unlink(pidFile.c_str());
    // The grandchild holds the output pipe too: the run must not wait for it to end on its own.
    std::thread t([&, ctx = ctx] {
      run = runCaptured(ctx, {"/bin/sh", "-c", "sleep 60 & echo $! >" + pidFile + "; echo started; exec sleep 61"}, 5s);
    });
    ASSERT_TRUE(clock.awaitPending(1));
    std::vector<int> ids;
    for (auto end = std::chrono::steady_clock::now() + 10s; ids.empty() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
      std::ifstream in(pidFile);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().ends_with("\n")) ids = parsePIDs(ss.str());
    }
    ::unlink(pidFile.c_str());
    if (cancelIt) {
      cancel();
    } else {
      clock.advance(5s);
    }
    t.join();
    if (cancelIt) {
      EXPECT_TRUE(isCanceled(run.err)) << run.err.message();
    } else {
      EXPECT_EQ(run.err.message(), "timed out");
      EXPECT_TRUE(isRunTimedOut(run.err));
    }
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(emu::waitProcessGone(ids[0]));
  }
}

// A helper that escaped the kill (a session of its own, no cgroup) keeps the output pipe open, as a
// program stuck in the kernel keeps its exit: the run gives it up after the kill wait instead of
// holding its caller without end.
TEST(ProcessService, RunCapturedGivesUpAKilledProgramThatDoesNotGo) {
  useChildCgroups(false);
  struct Restore {
    ~Restore() { useChildCgroups(true); }
  } restore;
  ManualClock clock;
  const std::string pidFile = fmt::format("{}/proc-test-escaped-{}", fs::temp_directory_path().string(), ::getpid());
  ::unlink(pidFile.c_str());
  std::atomic<bool> returned{false};
  CapturedRun run;
  std::thread t([&] {
    run = runCaptured(Context::background(clock),
                      {"/bin/sh", "-c",
                       "( setsid sh -c 'echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
                           " && exec sleep 600' & ); exec sleep 601"},
                      5s);
    returned = true;
  });
  for (auto end = std::chrono::steady_clock::now() + 10s; !fs::exists(pidFile) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream in(pidFile);
  int helper = 0;
  in >> helper;
  ::unlink(pidFile.c_str());
  ASSERT_GT(helper, 0);

  clock.advance(5s);  // the limit: the program is killed, the helper is not
  for (auto end = std::chrono::steady_clock::now() + 20s; !returned && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
    if (clock.pending() > 0) clock.advance(1s);
  }
  const bool gaveUp = returned.load();
  ::kill(helper, SIGKILL);
  t.join();
  EXPECT_TRUE(gaveUp) << "runCaptured still waits for the killed program";
  EXPECT_TRUE(isRunTimedOut(run.err)) << run.err.message();
  // The given-up program's output reader ends with the helper; the test ends only after the
  // service has taken it back (a thread that ends unjoined at exit is a leak to the race checker).
  for (auto end = std::chrono::steady_clock::now() + 20s; trackedChildren() > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(trackedChildren(), 0) << "the given-up program was never taken back after its helper died";
}

// --- Whose processes may be killed, and what happens when the agent dies ---

// Not a test on its own: the program runs itself with this selected to be a process that is
// killed or that tries to kill (see the tests below).
TEST(ProcessHelper, DISABLED_Run) {
  const char* mode = std::getenv("ORVANE_PROC_HELPER");
  if (mode == nullptr) GTEST_SKIP();
  std::string m = mode;
  if (m == "spawn") {
    // Children through the service; then wait to be killed.
    std::vector<std::shared_ptr<Process>> kids;
    for (const char* s : {"exec sleep 60", "trap '' TERM; exec sleep 60"}) kids.push_back(startSh(s));
    std::string line = "children:";
    for (auto& k : kids) line += fmt::format(" {}", k ? k->pid() : 0);
    line += "\n";
    (void)!::write(2, line.data(), line.size());
    std::this_thread::sleep_for(60s);
  } else if (m.starts_with("kill:")) {
    int target = std::atoi(m.c_str() + 5);
    Error err = killOwnDescendant(target);
    std::string line = "result: " + err.message() + "\n";
    (void)!::write(2, line.data(), line.size());
  }
}

emu::ChildProcess runHelper(const std::string& mode) {
  return emu::ChildProcess("/proc/self/exe",
                           {"--gtest_also_run_disabled_tests", "--gtest_filter=ProcessHelper.DISABLED_Run"},
                           {"ORVANE_PROC_HELPER=" + mode});
}

TEST(ProcessService, ChildrenDieWithAKilledAgent) {
  // /proc/self/exe is resolved by the helper's start, i.e. this very program.
  auto helper = runHelper("spawn");
  ASSERT_TRUE(helper.waitForOutput("children:")) << helper.output();
  std::string out = helper.output();
  auto ids = parsePIDs(out.substr(out.find("children:") + 9));
  ASSERT_EQ(ids.size(), 2u) << out;
  for (int id : ids) ASSERT_TRUE(running(id)) << id;
  // The cgroups of its children, where it holds them so.
  const cgroup::Place* place = cgroup::place();
  const std::string prefix = fmt::format("job-{}-", helper.pid());
  auto groupsLeft = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(place->dir)) n += e.path().filename().string().starts_with(prefix);
    return n;
  };
  if (place != nullptr) {
    EXPECT_EQ(groupsLeft(), 2u);
  }

  helper.signal(SIGKILL);
  EXPECT_EQ(helper.waitExit(), 128 + SIGKILL);
  for (int id : ids) EXPECT_TRUE(emu::waitProcessGone(id)) << "child " << id << " outlived the agent";

  // The killed agent could not remove them; the next agent's start does (as here this program's
  // own sweep, unless a program that started meanwhile was first), once they are empty.
  if (place != nullptr) {
    cgroup::Place again = *place;
    EXPECT_TRUE(cgroup::prepare(again).ok());
    EXPECT_EQ(groupsLeft(), 0u);
  }
}

TEST(ProcessService, OnlyOwnDescendantsAreKilled) {
  // A process that is not a descendant of the helper (its sibling), as a reused ID would be.
  emu::ChildProcess stranger("/bin/sleep", {"60"});
  auto helper = runHelper(fmt::format("kill:{}", stranger.pid()));
  EXPECT_EQ(helper.waitExit(), 0) << helper.output();
  EXPECT_NE(helper.output().find(fmt::format("result: process {} is not ours", stranger.pid())), std::string::npos)
      << helper.output();
  EXPECT_TRUE(running(stranger.pid()));

  // Our own child, by contrast, is killed; a gone one is reported as finished.
  auto p = startSh("exec sleep 60");
  ASSERT_TRUE(p);
  EXPECT_TRUE(killOwnDescendant(p->pid()).ok());
  ASSERT_TRUE(waitDone(p));
  EXPECT_EQ(p->exitError().message(), "signal: killed");
  EXPECT_TRUE(isProcessFinished(killOwnDescendant(p->pid())));
  EXPECT_FALSE(killOwnDescendant(::getpid()).ok()) << "the agent is not its own descendant";
}

}  // namespace
}  // namespace orvane
