// The end-to-end test program runs in private network and mount namespaces, so that every process
// a test starts (the world, the agent, its decoders) shares the test's loopback and mounts and
// nothing reaches the machine's. Namespaces belong to threads, and a sanitizer's runtime may start
// one before main(); so the program starts itself again under `unshare -mn`, which makes them for
// the whole new process. ctest runs each test case as a process of its own, so each case has
// namespaces of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/e2e_main.h"
#include "emu/station_world.h"

namespace orvane::e2e {
namespace {

constexpr const char* kInside = "ORVANE_E2E_IN_NAMESPACES";

std::string& error() {
  static std::string e;
  return e;
}

}  // namespace

const std::string& namespaceError() { return error(); }

std::vector<std::string> decodersOf(const nlohmann::json& beat) {
  std::vector<std::string> out;
  const nlohmann::json d = beat.value("/stats/decoders"_json_pointer, nlohmann::json());
  if (d.is_array()) {
    for (const auto& e : d) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t countOf(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace orvane::e2e

int main(int argc, char** argv) {
  using namespace orvane::e2e;
  error() = orvane::emu::runInPrivateStation(argc, argv, kInside);
  if (!error().empty()) std::fprintf(stderr, "e2e: no private namespaces: %s\n", error().c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
