// The configuration file on Windows: only SYSTEM's and the Administrators', also after someone
// loosened it by hand.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "emu/emu_dirs.h"
#include "emu/win_access.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Gives everyone full access (a null access list), as a careless hand might.
void openToEveryone(const fs::path& path) {
  // SetNamedSecurityInfoW takes a non-const wide string, so the path is copied into a local one.
  std::wstring name = path.wstring();
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Outside the emulated environment the loosened access must be visible; inside it, this check is
  // waived.
  ASSERT_TRUE(emu::grantsOthers(emu::accessOf(path)) || !emu::underWine());
}

// The first save after creating the identity must already restrict the file, and a later save must
// tighten it again after it was opened to everyone.
TEST(ConfigSaveWindows, AgentJsonIsOnlySystemsAndTheAdministrators) {
  emu::TempDir dir;
  const fs::path path = dir / "ProgramData" / "Orvane" / "agent.json";
  DeviceConfig cfg = LoadConfig(path);
  ASSERT_FALSE(cfg.EnsureDeviceIdentity());
  emu::expectAdminsOnly(path);

  openToEveryone(path);
  cfg.setIdentity("dev-new", "tok-new");
  ASSERT_FALSE(cfg.Save());
  emu::expectAdminsOnly(path);
  EXPECT_EQ(LoadConfig(path).DeviceID, "dev-new");
}

TEST(ConfigSaveWindows, RestrictToAdminsTightensAFileInPlace) {
  emu::TempDir dir;
  const fs::path path = dir / "agent.json";
  emu::writeText(path, "{}");
  openToEveryone(path);
  LogCapture log;
  restrictToAdmins(path);
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  emu::expectAdminsOnly(path);
  EXPECT_EQ(emu::readText(path), "{}");

  // A missing file is not fatal: restrictToAdmins logs one line that starts with the path and ends
  // with " (access list)".
  restrictToAdmins(dir / "missing.json");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("restrict ACL on " + (dir / "missing.json").string() + ": ", 0), 0u) << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with(" (access list)")) << log.lines()[0];
}

}  // namespace
}  // namespace orvane
