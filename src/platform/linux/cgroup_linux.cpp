#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/cgroup.h"
#include "platform/process.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane::cgroup {
namespace {

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// `path` lies at or below `root` (both absolute, "/" the top).
bool within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.substr(0, root.size()) == root && (path.size() == root.size() || path[root.size()] == '/');
}

bool agentAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Empty "job-<pid>-<n>" groups whose agent is no longer running: what an agent that was killed
// outright left behind. Groups of running agents are left alone, even empty (one is about to be
// joined); groups with members are never touched.
void removeLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name.substr(0, 4) != "job-" || ent->d_type != DT_DIR) continue;
    std::string_view rest = name.substr(4);
    long long pid = 0;
    if (!parseInt(rest.substr(0, rest.find('-')), pid) || agentAlive(static_cast<long>(pid))) continue;
    stale.emplace_back(name);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& name : stale) {
    if (::rmdir((dir + "/" + name).c_str()) == 0) removed++;
  }
  if (removed > 0) logf("removed {} empty job groups left in {} by an earlier agent", removed, dir);
}

std::once_flag gOnce;
std::optional<Place> gPlace;

// The job groups this agent made and has not removed yet (never destroyed: the exit hook may
// read it while other threads still run).
struct Made {
  std::mutex mu;
  std::set<std::string> dirs;
};
Made& made() {
  static auto* m = new Made();
  return *m;
}

}  // namespace

Result<Place> locate(std::string_view mountinfo, std::string_view procCgroup) {
  std::optional<std::string> own;
  forEachLine(procCgroup, [&](std::string_view line) {
    if (!own && line.substr(0, 3) == "0::") own = std::string(trimSpace(line.substr(3)));
  });
  if (!own || own->empty() || (*own)[0] != '/') return Error::make("the agent is in no cgroup2 group (no \"0::\" line)");
  if (own->size() > 10 && own->ends_with(" (deleted)")) return errorf("the agent's group {} was removed", *own);

  bool anyMount = false;
  Error lastErr;
  std::optional<Place> found;
  forEachLine(mountinfo, [&](std::string_view line) {
    if (found) return;
    auto f = fields(line);
    // "id parent major:minor root mountpoint options [optional...] - fstype source superoptions"
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") sep++;
    if (f.size() < 5 || sep + 1 >= f.size() || f[sep + 1] != "cgroup2") return;
    anyMount = true;
    const std::string root = unescapeMountField(f[3]), point = unescapeMountField(f[4]);
    if (!within(*own, root)) {
      lastErr = errorf("the agent's group {} is outside the cgroup2 tree mounted at {} ({})", *own, point, root);
      return;
    }
    std::string rel = root == "/" ? *own : own->substr(root.size());
    Place p;
    p.path = *own;
    p.dir = point;
    if (!rel.empty() && rel != "/") p.dir = point == "/" ? rel : point + rel;
    found = std::move(p);
  });
  if (found) return *found;
  if (!anyMount) return Error::make("no cgroup2 file system is mounted");
  return lastErr;
}

Error prepare(Place& place) {
  struct statfs fs {};
  if (::statfs(place.dir.c_str(), &fs) != 0) return errorf("cannot reach {}: {}", place.dir, errnoText(errno));
  // A mount table can name a hierarchy that another mount hides (a private /sys in a namespace).
  if (fs.f_type != CGROUP2_SUPER_MAGIC) return errorf("{} is not a cgroup2 file system", place.dir);
  if (::access(place.dir.c_str(), W_OK) != 0) return errorf("{} is not writable: {}", place.dir, errnoText(errno));
  auto trial = create(place);
  if (!trial) return trial.error();
  const bool procs = ::access((*trial + "/cgroup.procs").c_str(), W_OK) == 0;
  place.canKill = ::access((*trial + "/cgroup.kill").c_str(), W_OK) == 0;
  (void)remove(*trial);
  if (!procs) return errorf("cannot move processes into the groups under {}", place.dir);
  removeLeftovers(place.dir);
  return {};
}

const Place* place() {
  std::call_once(gOnce, [] {
    const char* off = std::getenv("ORVANE_NO_CGROUPS");
    Error why;
    if (off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0) {
      why = Error::make("ORVANE_NO_CGROUPS is set");
    } else {
      auto mounts = readFileLimited("/proc/self/mountinfo");
      auto groups = readFileLimited("/proc/self/cgroup");
      if (!mounts) {
        why = mounts.error();
      } else if (!groups) {
        why = groups.error();
      } else if (auto p = locate(*mounts, *groups); !p) {
        why = p.error();
      } else if (Error err = prepare(*p)) {
        why = err;
      } else {
        gPlace = std::move(*p);
      }
    }
    if (gPlace) {
      logf("decoder processes are held in cgroup {}{}", gPlace->dir,
           gPlace->canKill ? "" : " (no cgroup.kill: members are killed one by one)");
    } else {
      logf("decoder processes are held in process groups (no cgroup: {})", why);
    }
  });
  return gPlace ? &*gPlace : nullptr;
}

Result<std::string> create(const Place& place) {
  static std::atomic<unsigned> counter{0};
  const int self = ::getpid();
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string dir = fmt::format("{}/job-{}-{}", place.dir, self, counter.fetch_add(1) + 1);
    if (::mkdir(dir.c_str(), 0755) == 0) {
      std::lock_guard lk(made().mu);
      made().dirs.insert(dir);
      return dir;
    }
    if (errno != EEXIST) return errorf("create job group {}: {}", dir, errnoText(errno));
  }
  return errorf("create job group under {}: every name tried is taken", place.dir);
}

Error killAll(const std::string& dir) {
  int fd = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    const bool ok = ::write(fd, "1", 1) == 1;
    const int e = errno;
    ::close(fd);
    if (ok || e == ENOENT || e == ENODEV) return {};
    return errorf("write {}/cgroup.kill: {}", dir, errnoText(e));
  }
  if (errno != ENOENT) return errorf("open {}/cgroup.kill: {}", dir, errnoText(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};  // the group is gone, and its members with it
  // A kernel without cgroup.kill: kill the members one by one until none is left (a member may
  // fork while the list is read, so read it again).
  for (int round = 0; round < 50; round++) {
    auto procs = readFileLimited(dir + "/cgroup.procs");
    if (!procs) return {};
    bool any = false;
    forEachLine(*procs, [&](std::string_view line) {
      long long pid = 0;
      if (!parseInt(trimSpace(line), pid) || pid <= 0) return;
      any = true;
      (void)killOwnDescendant(static_cast<int>(pid));
    });
    if (!any) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 5 ? 2 : 20));
  }
  return errorf("{}: members still left after killing them", dir);
}

namespace {

// 0 once the group is gone, else the error number of the removal.
int tryRemove(const std::string& dir) {
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return errno;
  std::lock_guard lk(made().mu);
  made().dirs.erase(dir);
  return 0;
}

// tryRemove with a log line for any failure but members left; the error number.
int removeOrLog(const std::string& dir) {
  const int e = tryRemove(dir);
  if (e != 0 && e != EBUSY) logf("remove job group {}: {}", dir, errnoText(e));
  return e;
}

}  // namespace

bool remove(const std::string& dir) { return removeOrLog(dir) == 0; }

void endAll() {
  std::vector<std::string> dirs;
  {
    std::lock_guard lk(made().mu);
    dirs.assign(made().dirs.begin(), made().dirs.end());
  }
  for (const auto& d : dirs) (void)killAll(d);
  // The killed need a moment to leave (they need not be reaped for that).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::erase_if(dirs, [](const std::string& d) { return removeOrLog(d) != EBUSY; });
    if (dirs.empty() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const auto& d : dirs) logf("job group {} still has members at exit", d);
}

std::string ownJobPrefix(const Place& place) {
  return fmt::format("{}/job-{}-", place.path == "/" ? "" : place.path, ::getpid());
}

}  // namespace orvane::cgroup
