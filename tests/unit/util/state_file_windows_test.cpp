// State files on Windows: a private file is only SYSTEM's and the Administrators', from the moment
// it exists; other state files take their folder's access.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emu/emu_dirs.h"
#include "emu/win_access.h"
#include "util/state_file.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

TEST(StateFileWindows, PrivateFilesAreOnlySystemsAndTheAdministrators) {
  emu::TempDir dir;
  const fs::path file = dir / "agent.json";
  ASSERT_FALSE(writeJsonStateFile(file, Json{{"device_id", "dev-1"}}, kPrivateFileMode));
  emu::expectAdminsOnly(file);

  // A leftover temporary file open to everyone is removed, not reused: its access does not pass on.
  std::ofstream(file.string() + ".tmp") << "stale";
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(fs::path(file.string() + ".tmp").wstring().c_str()),
                                  SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_FALSE(writeJsonStateFile(file, Json{{"device_id", "dev-2"}}, kPrivateFileMode));
  emu::expectAdminsOnly(file);
  EXPECT_EQ(emu::readText(file), "{\n  \"device_id\": \"dev-2\"\n}\n");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(StateFileWindows, OtherStateFilesTakeTheirFoldersAccess) {
  emu::TempDir dir;
  const fs::path file = dir / "feed-status.json";
  ASSERT_FALSE(writeStateFile(file, "{}\n"));
  const emu::FileAccess a = emu::accessOf(file);
  ASSERT_TRUE(a.read);
  EXPECT_FALSE(a.isProtected);
  if (emu::underWine()) {
    EXPECT_TRUE(emu::grantsOthers(a)) << "wine's temporary folder lets everyone read";
  } else {
    for (const auto& e : a.allowed) EXPECT_TRUE(e.inherited) << e.who;
  }

  // Replacing a private file with an ordinary one gives it its folder's access again.
  ASSERT_FALSE(writeStateFile(file, "{}\n", kPrivateFileMode));
  ASSERT_FALSE(writeStateFile(file, "{}\n"));
  EXPECT_FALSE(emu::accessOf(file).isProtected);
  if (emu::underWine()) {
    EXPECT_TRUE(emu::grantsOthers(emu::accessOf(file)));
  }
}

TEST(StateFileWindows, AFileInTheFolderPathIsAnError) {
  emu::TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_TRUE(ensureFolder(dir / "file" / "sub"));
  EXPECT_TRUE(writeStateFile(dir / "file" / "sub" / "s.json", "x"));
  EXPECT_EQ(emu::readText(dir / "file"), "x");
  ASSERT_FALSE(ensureFolder(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_FALSE(ensureFolder(dir / "a" / "b"));
}

}  // namespace
}  // namespace orvane
