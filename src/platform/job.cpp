#include "platform/job.h"

#include <deque>
#include <map>
#include <optional>
#include <set>

#include "platform/linux/cgroup.h"
#include "util/log.h"
#include "util/waiter.h"

namespace orvane {

void assignChildToJob(const std::shared_ptr<Process>& child) {
  // Membership was settled by the process service when it started the child.
  (void)child;
}

std::vector<int> descendantPIDs(int root) {
  std::map<int, std::vector<int>> children;
  for (const auto& e : processSnapshot()) {
    if (e.pid == e.ppid) continue;
    children[e.ppid].push_back(e.pid);
  }
  std::vector<int> out;
  std::set<int> seen{root};
  std::deque<int> queue{root};
  while (!queue.empty()) {
    int p = queue.front();
    queue.pop_front();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (int c : it->second) {
      if (!seen.insert(c).second) continue;
      out.push_back(c);
      queue.push_back(c);
    }
  }
  return out;
}

void terminateJobProcess(int pid) {
  // Refused for anything that does not descend from the agent, such as a process that reused the ID.
  (void)killOwnDescendant(pid);
}

Error killProcessTree(const std::shared_ptr<Process>& process) {
  if (!process) return {};
  const int root = process->pid();
  // Children first, so none of them sees its parent die and carries on as an orphan.
  auto desc = descendantPIDs(root);
  for (auto it = desc.rbegin(); it != desc.rend(); ++it) terminateJobProcess(*it);
  Error err = process->kill();
  if (isProcessFinished(err)) err = {};
  // Its cgroup holds everything it ever started, wherever that went since: a new session, a double
  // fork away from its parent.
  if (const std::string group = process->jobGroup(); !group.empty()) {
    if (Error gerr = cgroup::killAll(group)) logf("kill {}: job group: {}", root, gerr);
  }
  // Grandchildren whose parent had already ended were handed to the agent and are no longer under
  // root, but they are still in its process group.
  for (const auto& e : processSnapshot()) {
    if (e.pgid == root && e.pid != root) terminateJobProcess(e.pid);
  }
  return err;
}

namespace {

// Waits until every process is done or `limit` has passed; true when all are done.
bool waitAllDone(Clock& clock, const std::vector<stopProc>& procs, Duration limit) {
  const MonoTime deadline = clock.monoNow() + limit;
  for (const auto& p : procs) {
    if (waitFirst(clock, deadline, p.done) == kTimedOut) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> stopProcs(Clock& clock, const std::vector<stopProc>& procs,
                                   const std::function<void()>& before, Duration grace, Duration killWait) {
  if (before) before();
  if (waitAllDone(clock, procs, grace)) return {};
  for (const auto& p : procs) {
    if (p.done.fired() || !p.kill) continue;
    if (Error err = p.kill()) logf("stop {}: kill: {}", p.name, err);
  }
  std::vector<std::string> left;
  if (waitAllDone(clock, procs, killWait)) return left;
  for (const auto& p : procs) {
    if (!p.done.fired()) left.push_back(p.name);
  }
  return left;
}

void ensureServiceConsole() {}

Error allocHiddenConsole() { return {}; }

}  // namespace orvane
