#pragma once
// Job groups: each child of the agent that the process service starts gets a cgroup (version 2)
// of its own, created under the agent's own group, and joins it before it runs its program, so
// that whatever it starts later, however it detaches (a new session, a double fork), is born in
// that group and ends with it. This takes a place where the agent may create groups: the cgroup2
// hierarchy mounted and the agent's group writable by it, as systemd hands it to a service run
// with Delegate=yes (or root anywhere). Only membership, cgroup.kill and cgroup.procs are used: no
// controllers are enabled, so the agent stays in its own group beside its children's groups.
// Where there is no such place, process groups, the parent-death signal and the subreaper hold
// the children instead (platform/process.h).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace orvane::cgroup {

// Where the agent makes its job groups.
struct Place {
  std::string dir;       // the agent's own group as a directory, e.g. /sys/fs/cgroup/system.slice/x.service
  std::string path;      // the same group as the system names it in /proc/<pid>/cgroup, e.g. /system.slice/x.service
  bool canKill = false;  // groups have cgroup.kill (kernel 5.14 on)
};

// The place, decided once per process (thread-safe) with one log line saying how the agent holds
// its children; nullptr when job groups cannot be had (or ORVANE_NO_CGROUPS is set to anything but
// "" or "0" in the environment: for machines whose cgroup setup must be avoided). The decision also
// removes the empty "job-*" groups under the agent's group whose agent no longer runs (one that was
// killed could not remove them itself).
const Place* place();

// What decides it, from the texts of /proc/self/mountinfo and /proc/self/cgroup: the mount point
// of the cgroup2 hierarchy and the directory there of the group the "0::" line names. Errors say
// why there is none ("no cgroup2 file system is mounted", ...).
Result<Place> locate(std::string_view mountinfo, std::string_view procCgroup);
// Checks that a group can be made, joined and killed under `place.dir` (a trial group, removed
// again) and fills in canKill; an error says why not. Then removes the empty leftover "job-*"
// groups there of agents that no longer run; groups with members are never touched.
Error prepare(Place& place);

// A new empty group for one child under the place ("job-<agent pid>-<n>", n counting up past
// names taken by others). Returns its directory.
Result<std::string> create(const Place& place);

// Kills every process in the group: through cgroup.kill, or where there is none by sending
// SIGKILL to the members listed in cgroup.procs until the list stays empty (a bounded number of
// rounds). A group that no longer exists is not an error.
Error killAll(const std::string& dir);

// Removes the group once it is empty: true when it is gone (or was never there), false while
// members are left (or when the removal failed for another reason, which is logged).
bool remove(const std::string& dir);

// Kills what is left in every job group this agent made and has not removed yet, and removes the
// groups (waiting up to 2 s for them to empty): the end of the agent's jobs when it exits, called
// by the exit hook before _exit. It is not run from an exit handler: the process service's thread
// would reap the killed children while the program's statics are being destroyed. Groups that a
// program left at an exit without the hook empty when their members die with it (parent-death
// signal) and are removed by the next agent's start.
void endAll();

// The group directory's name prefix of this agent's job groups, as /proc/<pid>/cgroup shows them:
// "<place path>/job-<agent pid>-".
std::string ownJobPrefix(const Place& place);

}  // namespace orvane::cgroup
