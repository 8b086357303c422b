// The installed-station test program runs in private network and mount namespaces of its own (as
// the end-to-end program does): the booted systems it starts share its loopback, where its control
// plane and feed server listen on the network's real ports, and the overlays it mounts stay its
// own. ctest runs each case as a process of its own, so each case has namespaces of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/station_world.h"

namespace {

constexpr const char* kInsideNamespaces = "ORVANE_INSTALLED_IN_NAMESPACES";

std::string reexecInNamespaces(int argc, char** argv) {
  if (geteuid() != 0) return "private namespaces need root";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string("cannot read /proc/self/exe: ") + std::strerror(errno);
  self[n] = '\0';
  std::vector<const char*> args = {"unshare", "-mn", "--propagation", "private", "--", self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  setenv(kInsideNamespaces, "1", 1);
  execv("/usr/bin/unshare", const_cast<char* const*>(args.data()));
  unsetenv(kInsideNamespaces);
  return std::string("cannot run /usr/bin/unshare: ") + std::strerror(errno);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (std::getenv(kInsideNamespaces) == nullptr) {
    error = reexecInNamespaces(argc, argv);
  } else {
    unsetenv(kInsideNamespaces);
    error = orvane::emu::settleInPrivateStation();
  }
  if (!error.empty()) {
    std::fprintf(stderr, "installed: no private namespaces: %s\n", error.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
