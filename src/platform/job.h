#pragma once
// Process lifetime: the agent never leaves a child behind. On Linux the "job" that holds the
// agent's children is made of what the process service gives every child at start: a cgroup of its
// own where the system lets the agent make one, a process group of its own and a parent-death
// signal, with the agent as the subreaper of orphaned grandchildren. Process trees are killed
// child first, and only processes that descend from the agent are ever signalled.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/signal.h"
#include "util/time.h"

namespace orvane {

// Puts a started child into the agent's kill-on-close job. On Linux the process service already
// made every child a member when it started it (own cgroup where possible, own process group,
// parent-death signal), so this does nothing; it stays so that every start reads the same on every
// platform.
void assignChildToJob(const std::shared_ptr<Process>& child);

// The descendants of `root` (root excluded), breadth-first over the parent links of a snapshot of
// the process table, children in ascending ID order. Empty when the table cannot be read.
std::vector<int> descendantPIDs(int root);

// Kills `process` and the processes that belong to its job: its descendants in reverse order of
// descendantPIDs (the most recently found first), then the process itself, then every process in
// its cgroup when it has one (all it started, however far it detached), then any process still
// left in its process group (orphaned grandchildren that the system handed to the agent are no
// longer in the tree). Without a cgroup, a descendant that moved to a session of its own and whose
// parent then ended is out of reach of both walks. A process that has already finished is not an
// error; any other kill error of the process itself is returned (a failed cgroup kill is logged).
// Nothing for a null process.
Error killProcessTree(const std::shared_ptr<Process>& process);

// Kills process `pid` when it is the agent's own (a descendant of the agent); an ID that now
// names some other process is never touched.
void terminateJobProcess(int pid);

// One process of a group stopped together.
struct stopProc {
  std::string name;           // for logs
  Signal done;                // fires when the process has exited
  std::function<Error()> kill;  // kills it; may be empty
};

// Stops a group of processes: runs `before` (when given; for example closing their input), waits
// up to `grace` for all of them to finish, kills those still running (a kill error is logged
// "stop <name>: kill: <error>"), waits up to `killWait` more, and returns the names of those still
// running, in list order. The waits run on `clock`; they are not cut short by cancellation, since
// stopping is what follows a cancellation.
std::vector<std::string> stopProcs(Clock& clock, const std::vector<stopProc>& procs,
                                   const std::function<void()>& before, Duration grace, Duration killWait);

// The service console and the hidden console have no Linux counterpart (the stop events arrive as
// SIGTERM and SIGINT): both do nothing there.
void ensureServiceConsole();
Error allocHiddenConsole();

}  // namespace orvane
