#pragma once
// A booted Debian 12 system for the installed-station tests: systemd-nspawn boots a copy-on-write
// view of the cached system tree (tests/installed/make-tree) with systemd as its process 1, and the
// test runs commands in it as an owner would, each as a unit of that system's own service manager.
//
//   BootedSystem sys({.tree = kTree, .root = scratch / "root", .binds = {{scratch, "/orvane-test"}}});
//   auto r = sys.run({"apt-get", "install", "-y", "/orvane-test/pkg.deb"});
//   EXPECT_EQ(r.code, 0) << r.out << r.err;
//
// The system shares the test's network namespace (the test program runs in one of its own), so
// servers on the test's 127.0.0.1 are the system's too. Its files are an overlay over the tree:
// the tree itself is never written; the changes stay in `root`'s upper folder, so a second boot of
// the same `root` finds them (a persistent system). Each boot runs in a cgroup of its own below the
// test's. The destructor ends the system: poweroff, else SIGTERM to nspawn, else SIGKILL; a test
// that dies leaves nspawn its parent-death signal (SIGTERM), which powers the system off.
//
// Needs root and a booted-system-capable host (systemd-nspawn from systemd-container).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::installed {

// What a program printed and how it ended.
struct Outcome {
  int code = -1;  // exit code; 128 + signal; -1 when it had to be killed at its limit
  std::string out;
  std::string err;
  std::string all() const { return "exit " + std::to_string(code) + "\n--- stdout\n" + out + "\n--- stderr\n" + err; }
};

// Runs a program of this machine to its end (killed after `limit`); standard input is /dev/null.
Outcome runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(60));

class BootedSystem {
 public:
  struct Options {
    std::filesystem::path tree;   // the cached system tree (read only)
    std::filesystem::path root;   // where its overlay is mounted; upper and work folders beside it
    std::string machine;          // the container's name (unique per test: it names nspawn's folders)
    // host folder, folder in the system (read-write and read-only binds)
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> readOnlyBinds;
  };

  explicit BootedSystem(Options opts);  // mounts the overlay and boots; throws when it cannot
  ~BootedSystem();
  BootedSystem(const BootedSystem&) = delete;
  BootedSystem& operator=(const BootedSystem&) = delete;

  // Boots again after powerOff() (the same files).
  void boot();
  // Ends the system; true when it powered off by itself (within the limit), false when nspawn had
  // to be signalled.
  bool powerOff();
  bool running() const { return nspawn_ > 0; }

  // Runs a command in the system as a unit of its service manager (systemd-run --wait --pipe), as
  // root or as `user`; its output and exit code.
  struct As {
    std::string user;                  // empty: root
    std::vector<std::string> env;      // NAME=value
    std::chrono::milliseconds limit = std::chrono::seconds(120);
  };
  Outcome run(const std::vector<std::string>& argv) { return run(argv, As{}); }
  Outcome run(const std::vector<std::string>& argv, const As& as);
  // A shell command line (sh -c) as root.
  Outcome sh(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Runs a command in the system's namespaces directly (nsenter), outside its service manager.
  Outcome enter(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // A file of the system, as the host sees it (in the overlay).
  std::filesystem::path hostPath(const std::filesystem::path& inSystem) const;
  // The journal of a unit (journalctl -u UNIT -o cat), for failure messages.
  std::string journal(const std::string& unit);
  // nspawn's own output of the current boot (the system's console).
  std::string console() const;

 private:
  void waitUntilRunning();
  void endCgroup();

  Options opts_;
  pid_t nspawn_ = -1;
  pid_t leader_ = -1;
  int boots_ = 0;
  bool mounted_ = false;
  std::vector<std::filesystem::path> cgroups_;  // this boot's groups, one per hierarchy
  std::vector<std::filesystem::path> home_;     // where the test process was before
};

}  // namespace orvane::installed
