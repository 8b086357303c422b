// The configuration file on Linux: mode 0600 whatever the umask, and root's when the agent is root.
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


TEST(ConfigSave, RestrictToAdminsMakesRootTheOwner) {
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
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }

  restrictToAdmins(dir / "missing.json");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"restrict ACL on " + (dir / "missing.json").string() +
                                                  ": No such file or directory (chmod 0600)"});
}

}  // namespace
}  // namespace orvane
