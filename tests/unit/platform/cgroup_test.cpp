/*
 * Tests the cgroup helpers that place job groups. locate is fed mount-table and cgroup-file text
 * only, and turns them into the directory and hierarchy path of the process's cgroup2 group.
 * prepare checks a Place on the real file system and sweeps groups left by dead agents. killAll
 * and remove end a group's members and delete the group. The sweep test needs a live cgroup2 place
 * from cgroup::place() and skips without one.
 */
#include "platform/linux/cgroup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "emu/agent_process.h"
#include "emu/emu_dirs.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A hybrid layout: v1 controller hierarchies sit under a tmpfs, and the cgroup2 tree is mounted at
// /sys/fs/cgroup/unified.
constexpr const char* kHybridMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A cgroup2-only layout, with the unified tree mounted directly at /sys/fs/cgroup.
constexpr const char* kModernMounts =
    "22 28 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(JobGroups, LocateFindsTheAgentsGroupUnderTheCgroup2Mount) {
  struct Case {
    const char* name;
    std::string mounts, cgroup;
    std::string wantDir, wantPath, wantErr;  // wantErr: a part of the error message
  };
  // In the container case the mount's root field is /system.slice/box.service, so
  // /system.slice/box.service/agent maps to /sys/fs/cgroup/agent. The escaped case shows the octal
  // \040 in a mount point read back as a space.
  const Case cases[] = {
      {"hybrid system, delegated service", kHybridMounts,
       "4:memory:/system.slice/orvane.service\n0::/system.slice/orvane.service\n",
       "/sys/fs/cgroup/unified/system.slice/orvane.service", "/system.slice/orvane.service", ""},
      {"modern system, root group", kModernMounts, "0::/\n", "/sys/fs/cgroup", "/", ""},
      {"mounted from inside a group (a container)",
       "40 30 0:26 /system.slice/box.service /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/system.slice/box.service/agent\n", "/sys/fs/cgroup/agent", "/system.slice/box.service/agent", ""},
      {"escaped mount point", "42 32 0:39 / /mnt/cg\\040root rw - cgroup2 cgroup2 rw\n", "0::/a\n",
       "/mnt/cg root/a", "/a", ""},
      {"group outside the mounted part",
       "40 30 0:26 /system.slice/box.service /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/system.slice/other.service\n", "", "", "outside the cgroup2 tree"},
      {"cgroup v1 only", "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", "0::/\n", "", "",
       "no cgroup2 file system is mounted"},
      {"no unified line", kModernMounts, "4:memory:/x\n", "", "", "no \"0::\" line"},
      {"own group removed", kModernMounts, "0::/gone (deleted)\n", "", "", "was removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cgroup::locate(c.mounts, c.cgroup);
    // Error cases check only that the message contains wantErr, so the full wording may change
    // without breaking this table.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.wantErr), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->dir, c.wantDir);
    EXPECT_EQ(got->path, c.wantPath);
  }
}

TEST(JobGroups, PrepareRefusesAPlaceThatIsNoCgroup2Tree) {
  // What a namespace with a private /sys shows: the mount table still names the hierarchy, but the
  // path leads to another file system.
  emu::TempDir dir("cgroup-place");
  // The temp directory is an ordinary file system, so prepare must reject it even though the Place
  // looks well formed.
  cgroup::Place p{dir.path().string(), "/", false};
  Error err = cgroup::prepare(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), dir.path().string() + " is not a cgroup2 file system");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing is made in a refused place";

  cgroup::Place missing{(dir / "missing").string(), "/missing", false};
  // A directory that does not exist is refused as well.
  EXPECT_TRUE(cgroup::prepare(missing));
}

TEST(JobGroups, LeftoversOfADeadAgentAreRemovedWhenEmpty) {
  const cgroup::Place* place = cgroup::place();
  if (place == nullptr) GTEST_SKIP() << "no cgroup2 place for job groups here";
  // An agent ID that is surely not running any more: a child that has been reaped.
  const pid_t dead = ::fork();
  // The child exits at once and is reaped below, so its ID no longer names a running agent.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);

  // A group of this test's own: other programs of the suite that run at the same time sweep the
  // agent's group too, and would remove the dead agent's empty group before this test's sweep does.
  const std::string own = fmt::format("sweep-test-{}", ::getpid());
  const fs::path base = fs::path(place->dir) / own;
  ASSERT_TRUE(fs::create_directory(base)) << base;
  // Only groups named job-<agent pid>-<n> take part in the sweep. The first two belong to the dead
  // agent, the third to this running test, and the fourth does not match the pattern.
  const fs::path emptyDead = base / fmt::format("job-{}-1", dead);
  const fs::path busyDead = base / fmt::format("job-{}-2", dead);
  const fs::path emptyLive = base / fmt::format("job-{}-999999", ::getpid());
  const fs::path notOurs = base / fmt::format("other-{}", dead);
  for (const auto& d : {emptyDead, busyDead, emptyLive, notOurs}) ASSERT_TRUE(fs::create_directory(d)) << d;
  emu::ChildProcess member("/bin/sleep", {"60"});
  // Moving a live sleep into this group makes it non-empty.
  emu::writeText(busyDead / "cgroup.procs", std::to_string(member.pid()));

  LogCapture logs;
  // The root path "/" is replaced by "" so the result is "/sweep-test-123" and not
  // "//sweep-test-123". A path of "/a" gives "/a/sweep-test-123".
  cgroup::Place again{base.string(), (place->path == "/" ? "" : place->path) + "/" + own, place->canKill};
  EXPECT_TRUE(cgroup::prepare(again).ok());
  EXPECT_FALSE(fs::exists(emptyDead));
  EXPECT_TRUE(fs::exists(busyDead)) << "a group with members is never removed";
  EXPECT_TRUE(fs::exists(emptyLive)) << "a running agent's group may be about to be joined";
  EXPECT_TRUE(fs::exists(notOurs));
  // Exactly one group qualifies for removal: emptyDead.
  EXPECT_EQ(logs.count(fmt::format("removed 1 empty job groups left in {} by an earlier agent", base.string())), 1u);

  // killAll ends the sleep, which waitExit reports as 128 + SIGKILL.
  EXPECT_TRUE(cgroup::killAll(busyDead.string()).ok());
  EXPECT_EQ(member.waitExit(std::chrono::seconds(5)), 128 + SIGKILL);
  // base comes last because a group can be removed only once its child groups are gone.
  for (const auto& d : {busyDead, emptyLive, notOurs, base}) EXPECT_TRUE(cgroup::remove(d.string())) << d;
}

}  // namespace
}  // namespace orvane
