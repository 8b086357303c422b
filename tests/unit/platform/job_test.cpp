#include "platform/job.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "decoders/decoder_programs.h"
#include "emu/agent_process.h"
#include "emu/decoder_world.h"
#include "platform/linux/cgroup.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// A shell child whose output lines "<label> <pid>" name the processes it started.
class ShellTree {
 public:
  explicit ShellTree(const std::string& script) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    spec.output = [this](std::string_view b) {
      std::lock_guard lk(mu_);
      text_.append(b);
    };
    auto r = startProcess(spec);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) proc = *r;
  }
  ~ShellTree() {
    if (!proc) return;
    (void)killProcessTree(proc);
    // The process service joins the child's output reader before `done` fires: a test program that
    // ends right after the kill leaves no reader thread behind.
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    ScopedCancel c(cancel);
    (void)proc->done().wait(ctx);
  }
  // Waits for a line "ready"; then the labelled IDs.
  std::map<std::string, int> waitReady() {
    auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (text_.find("ready\n") != std::string::npos) break;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "no ready line";
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::map<std::string, int> ids;
    std::lock_guard lk(mu_);
    std::istringstream in(text_);
    std::string label;
    int pid;
    while (in >> label && label != "ready" && in >> pid) ids[label] = pid;
    return ids;
  }

  std::shared_ptr<Process> proc;

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(ProcessTree, DescendantsAreFoundBreadthFirst) {
  ShellTree t(
      "sleep 60 & echo child $!\n"
      "sh -c 'sleep 60 & echo grandchild $!; wait' & echo subshell $!\n"
      "sleep 0.2; echo ready; wait");
  ASSERT_TRUE(t.proc);
  auto ids = t.waitReady();
  ASSERT_EQ(ids.size(), 3u);
  auto got = descendantPIDs(t.proc->pid());
  ASSERT_EQ(got.size(), 3u);
  std::vector<int> firstLevel{got[0], got[1]};
  std::sort(firstLevel.begin(), firstLevel.end());
  std::vector<int> want{ids["child"], ids["subshell"]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(firstLevel, want);
  EXPECT_EQ(got[2], ids["grandchild"]);
  EXPECT_TRUE(descendantPIDs(ids["grandchild"]).empty());
}

TEST(ProcessTree, KillEndsTheWholeTreeOfAStubbornDecoder) {
  // The decoder ignores SIGTERM, has a child of its own, and left an orphan behind in its group
  // (the subshell that started it has exited, so it is no longer in the decoder's tree).
  ShellTree t(
      "trap '' TERM\n"
      "(sleep 60 & echo orphan $!)\n"
      "sleep 60 & echo grandchild $!\n"
      "echo ready; wait");
  ASSERT_TRUE(t.proc);
  auto ids = t.waitReady();
  ASSERT_EQ(ids.size(), 2u);
  auto tree = descendantPIDs(t.proc->pid());
  EXPECT_EQ(std::count(tree.begin(), tree.end(), ids["orphan"]), 0);

  EXPECT_TRUE(killProcessTree(t.proc).ok());
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  ScopedCancel c(cancel);
  ASSERT_TRUE(t.proc->done().wait(ctx)) << "the output pipe stayed open: something survived";
  EXPECT_EQ(t.proc->exitError().message(), "signal: killed");
  for (const auto& [label, pid] : ids) EXPECT_TRUE(emu::waitProcessGone(pid)) << label;

  EXPECT_TRUE(killProcessTree(t.proc).ok()) << "an ended process is not an error";
  EXPECT_TRUE(killProcessTree(nullptr).ok());
}

// Exited and reaped: no zombie left in the process table either.
bool waitReaped(int pid) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (fs::exists(fmt::format("/proc/{}", pid))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool waitRemoved(const std::string& dir) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (fs::exists(dir)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ProcessEntry entryOf(int pid) {
  for (const auto& e : processSnapshot()) {
    if (e.pid == pid) return e;
  }
  return {};
}

// Puts the process-wide choice back when a test is done with it.
struct ChildCgroups {
  explicit ChildCgroups(bool use) { useChildCgroups(use); }
  ~ChildCgroups() { useChildCgroups(true); }
};

// A decoder stand-in with helpers that leave its session: one in a session of its own that is
// still its child, and one that forked away from a parent that then ended (setsid -f), so the
// system handed it to the agent, outside the decoder's tree and process group.
constexpr const char* kDetachingDecoder =
    "trap '' TERM\n"
    "sleep 60 & echo child $!\n"
    "setsid sleep 60 >/dev/null 2>&1 & echo session $!\n"
    "echo detached $(setsid -f sh -c 'echo $$; exec sleep 60 >/dev/null 2>&1')\n"
    "echo ready; wait";

TEST(ProcessTree, KillReachesHelpersThatLeftTheSession) {
  struct Case {
    const char* name;
    bool cgroups;
  };
  for (const Case& c : {Case{"cgroup", true}, Case{"process groups", false}}) {
    SCOPED_TRACE(c.name);
    if (c.cgroups && cgroup::place() == nullptr) {
      std::cout << "no cgroup2 place for job groups here; the cgroup case is not run\n";
      continue;
    }
    ChildCgroups mode(c.cgroups);
    ShellTree t(kDetachingDecoder);
    ASSERT_TRUE(t.proc);
    auto ids = t.waitReady();
    ASSERT_EQ(ids.size(), 3u);
    const std::string group = t.proc->jobGroup();
    EXPECT_EQ(group.empty(), !c.cgroups);
    const ProcessEntry detached = entryOf(ids["detached"]);
    ASSERT_EQ(detached.ppid, selfPID()) << "the detached helper was not handed to the agent";
    ASSERT_NE(detached.pgid, t.proc->pid());

    EXPECT_TRUE(killProcessTree(t.proc).ok());
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    ScopedCancel sc(cancel);
    ASSERT_TRUE(t.proc->done().wait(ctx));
    EXPECT_TRUE(emu::waitProcessGone(ids["child"]));
    EXPECT_TRUE(emu::waitProcessGone(ids["session"])) << "a child in a session of its own is still in the tree";
    if (c.cgroups) {
      EXPECT_TRUE(waitReaped(ids["detached"])) << "the detached helper survived, or was left a zombie";
      EXPECT_TRUE(waitRemoved(group)) << "the job group was left behind";
    } else {
      // Out of reach of the tree walk and the process-group sweep: without a cgroup nothing tells
      // which job an orphan of the agent came from.
      EXPECT_FALSE(emu::processGone(ids["detached"]));
      ::kill(ids["detached"], SIGKILL);
      ::waitpid(ids["detached"], nullptr, 0);
    }
  }
}

TEST(ProcessTree, JobGroupOutlivesItsChildOnlyAsLongAsAHelperRunsInIt) {
  if (cgroup::place() == nullptr) GTEST_SKIP() << "no cgroup2 place for job groups here";
  ShellTree t("echo helper $(setsid -f sh -c 'echo $$; exec sleep 60 >/dev/null 2>&1')\necho ready");
  ASSERT_TRUE(t.proc);
  auto ids = t.waitReady();
  ASSERT_EQ(ids.size(), 1u);
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  ScopedCancel sc(cancel);
  ASSERT_TRUE(t.proc->done().wait(ctx));
  const std::string group = t.proc->jobGroup();
  ASSERT_FALSE(group.empty());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(group)) << "removed while the helper still runs in it";
  EXPECT_NE(emu::readText(fs::path(group) / "cgroup.procs").find(std::to_string(ids["helper"])), std::string::npos);

  ::kill(ids["helper"], SIGKILL);
  EXPECT_TRUE(waitReaped(ids["helper"])) << "the helper was left a zombie";
  EXPECT_TRUE(waitRemoved(group));
}

// --- Stopping a group ---

TEST(StopProcs, GraceThenKillThenReport) {
  struct Case {
    const char* name;
    bool killEndsB;
    const char* killErr;  // nullptr: the kill succeeds
    std::vector<std::string> wantLeft;
  };
  const Case cases[] = {
      {"killed in time", true, nullptr, {}},
      {"survives the kill", false, nullptr, {"b"}},
      {"kill fails", false, "boom", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    LogCapture logs;
    std::vector<std::string> killed;
    std::mutex mu;
    Signal aDone, bDone;
    auto killer = [&](const char* name, Signal done, bool ends) {
      return [&, name, done, ends]() -> Error {
        std::lock_guard lk(mu);
        killed.emplace_back(name);
        if (c.killErr != nullptr) return Error::make(c.killErr);
        if (ends) done.fire();
        return {};
      };
    };
    std::vector<stopProc> procs{{"a", aDone, killer("a", aDone, true)}, {"b", bDone, killer("b", bDone, c.killEndsB)}};
    bool beforeRan = false;
    std::vector<std::string> left;
    // a ends on its own one second into the grace.
    Registration aEnds = clock.after(1s, [aDone] { aDone.fire(); });
    std::thread t([&] { left = stopProcs(clock, procs, [&] { beforeRan = true; }, 3s, 10s); });
    ASSERT_TRUE(clock.awaitPending(2));
    EXPECT_TRUE(beforeRan);
    clock.advance(3s);
    if (!c.killEndsB) {
      // Once b has been killed, the next wait on the clock is the kill wait.
      auto end = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        {
          std::lock_guard lk(mu);
          if (!killed.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(clock.awaitPending(1));
      clock.advance(9s);
      EXPECT_EQ(clock.pending(), 1u) << "still waiting before the kill wait is over";
      clock.advance(1s);
    }
    t.join();
    EXPECT_EQ(killed, std::vector<std::string>{"b"}) << "only the one still running is killed";
    EXPECT_EQ(left, c.wantLeft);
    EXPECT_EQ(logs.count("stop b: kill: boom"), c.killErr != nullptr ? 1u : 0u);
  }
}

TEST(StopProcs, AllDoneWithinTheGraceNeedsNoKill) {
  ManualClock clock;
  Signal done;
  bool killCalled = false;
  std::vector<stopProc> procs{{"x", done, [&] {
                                 killCalled = true;
                                 return Error{};
                               }}};
  auto left = stopProcs(clock, procs, [&] { done.fire(); }, 3s, 10s);
  EXPECT_TRUE(left.empty());
  EXPECT_FALSE(killCalled);
  EXPECT_EQ(clock.pending(), 0u);
}

// --- The job-test diagnostic ---

TEST(JobTest, ChildDiesWithTheAgent) {
  auto dir = fs::temp_directory_path() / fmt::format("job-test-{}", ::getpid());
  fs::create_directories(dir);
  auto run = emu::runAgent({"--config", (dir / "agent.json").string(), "--job-test"});
  fs::remove_all(dir);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::smatch m;
  std::regex re("job-test: spawned child pid (\\d+) in kill-on-close job; exiting now \u2014 it must die with us");
  ASSERT_TRUE(std::regex_search(run.err, m, re)) << run.err;
  const int child = std::stoi(m[1]);
  EXPECT_TRUE(emu::waitProcessGone(child)) << "the sleep child outlived the agent";
}

// --- Small shared helpers ---

TEST(ExePath, InTheDecodersFolderOrOnTheSearchPath) {
  auto base = fs::temp_directory_path() / fmt::format("exepath-{}", ::getpid());
  const auto decoders = base / "decoders", shadow = base / "shadow", bin = base / "bin";
  for (const auto& d : {decoders, shadow, bin}) fs::create_directories(d);
  auto touch = [](const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  touch(decoders / "dump1090", 0755);
  touch(shadow / "tool", 0644);  // first on the path, but not executable
  touch(bin / "tool", 0755);

  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", (shadow.string() + ":" + bin.string()).c_str(), 1);
  struct Case {
    std::string dir, name;
    bool found;
    std::string path;
  };
  const Case cases[] = {
      {decoders.string(), "dump1090", true, (decoders / "dump1090").string()},
      {decoders.string() + "/", "dump1090", true, (decoders / "dump1090").string()},
      {decoders.string(), "readsb", false, ""},
      {decoders.string(), "tool", false, ""},  // the folder given is the only place looked at
      {"", "tool", true, (bin / "tool").string()},
      {"", "dump1090", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.name);
    auto r = decoders::exePath(c.dir, c.name);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.path, c.path);
    EXPECT_TRUE(r.err.ok());
  }
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(base);
}

TEST(Strings, CstrStopsAtTheFirstNul) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string> cases[] = {
      {"RTL2838UHIDIR\0\0\0"sv, "RTL2838UHIDIR"}, {"abc\0def"sv, "abc"}, {"full"sv, "full"}, {"\0x"sv, ""}, {""sv, ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(cstr(in), want);
}

}  // namespace
}  // namespace orvane
