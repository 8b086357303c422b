// The installed-station test program runs in private network and mount namespaces of its own (as
// the end-to-end program does): the booted systems it starts share its loopback, where its control
// plane and feed server listen on the network's real ports, and the overlays it mounts stay its
// own. ctest runs each case as a process of its own, so each case has namespaces of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "emu/station_world.h"

int main(int argc, char** argv) {
  const std::string error = orvane::emu::runInPrivateStation(argc, argv, "ORVANE_INSTALLED_IN_NAMESPACES");
  if (!error.empty()) {
    std::fprintf(stderr, "installed: no private namespaces: %s\n", error.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
