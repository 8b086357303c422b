// The end-to-end test program: it moves into private network and mount namespaces before
// GoogleTest or anything else starts a thread, so that every process a test starts (the world, the
// agent, its decoders) shares the test's loopback and mounts and nothing reaches the machine's.
// ctest runs each test case as a process of its own, so each case has namespaces of its own.

#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/e2e_main.h"
#include "emu/station_world.h"

namespace orvane::e2e {
namespace {
std::string& error() {
  static std::string e;
  return e;
}
}  // namespace

const std::string& namespaceError() { return error(); }

}  // namespace orvane::e2e

int main(int argc, char** argv) {
  orvane::e2e::error() = orvane::emu::enterPrivateStation();
  if (!orvane::e2e::error().empty())
    std::fprintf(stderr, "e2e: cannot enter private namespaces: %s\n", orvane::e2e::error().c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
