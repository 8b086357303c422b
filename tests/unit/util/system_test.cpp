// What util/ asks of the system, on each system alike.
#include "util/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "emu/emu_dirs.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A request file that was consumed and comes back (written anew, or another file moved to its name)
// must be told from the one still lying there.
TEST(SystemFiles, FileIdentityChangesWithTheFileAtThePath) {
  emu::TempDir dir;
  const auto path = dir / "request.json";
  EXPECT_EQ(sys::fileIdentity(path), "");
  std::ofstream(path) << "one";
  const std::string first = sys::fileIdentity(path);
  ASSERT_NE(first, "");
  EXPECT_EQ(sys::fileIdentity(path), first);

  // Another file of the same size and time moved over it.
  std::ofstream(dir / "other.json") << "two";
  fs::last_write_time(dir / "other.json", fs::last_write_time(path));
  fs::rename(dir / "other.json", path);
  const std::string moved = sys::fileIdentity(path);
  EXPECT_NE(moved, "");
  EXPECT_NE(moved, first);

  std::ofstream(path, std::ios::app) << " more";
  EXPECT_NE(sys::fileIdentity(path), moved);
  fs::remove(path);
  EXPECT_EQ(sys::fileIdentity(path), "");
}

}  // namespace
}  // namespace orvane
