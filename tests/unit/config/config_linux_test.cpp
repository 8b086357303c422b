// The configuration file on Linux: mode 0600 whatever the umask, and its folder owner's when root saves it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "emu/emu_dirs.h"
#include "util/log.h"

namespace orvane {
namespace {

TEST(ConfigSave, FileIsPrivateAndFolderIsCreated) {
  emu::TempDir dir;
  auto path = dir / "data" / "Orvane" / "agent.json";
  mode_t old = ::umask(0);
  DeviceConfig cfg = LoadConfig(path);
  Error err = cfg.Save();
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(emu::fileMode(path), 0600u);
  EXPECT_EQ(emu::fileMode(dir / "data"), 0755u);
  EXPECT_EQ(emu::fileMode(dir / "data" / "Orvane"), 0755u);

  ::chmod(path.c_str(), 0666);  // a file loosened by hand is restricted again
  ASSERT_FALSE(cfg.Save());
  EXPECT_EQ(emu::fileMode(path), 0600u);

  EXPECT_TRUE(DeviceConfig().Save());  // a record without a file refuses instead of writing somewhere
}

TEST(ConfigSave, RestrictToAdminsKeepsTheOwner) {
  emu::TempDir dir;
  auto path = dir / "agent.json";
  emu::writeText(path, "{}");
  ::chmod(path.c_str(), 0644);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
  }
  LogCapture log;
  restrictToAdmins(path);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(emu::fileMode(path), 0600u);
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
  }

  restrictToAdmins(dir / "missing.json");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"restrict ACL on " + (dir / "missing.json").string() +
                                                  ": No such file or directory (chmod 0600)"});
}

// A root command (sudo orvane-feed-agent --register-only) saving the service's configuration into
// the service's data folder: the file is the folder owner's, so the service still reads its identity.
TEST(ConfigSave, RootSavesLeaveTheFileToTheDataFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  emu::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 1234, 2345), 0);
  DeviceConfig cfg;
  cfg.setPath(data / "agent.json");
  cfg.DeviceID = "dev-keep-owner";
  ASSERT_FALSE(cfg.Save());
  struct stat st {};
  ASSERT_EQ(::stat((data / "agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace orvane
