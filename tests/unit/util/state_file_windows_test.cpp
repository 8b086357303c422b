// State files on Windows: a private file is only SYSTEM's and the Administrators', from the moment
// it exists; other state files take their folder's access.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/emu_dirs.h"
#include "util/state_file.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A file's access list as read back from the system: whether it is protected (takes nothing from its
// folder) and who is allowed what.
struct FileAccess {
  bool read = false;
  bool isProtected = false;
  struct Allowed {
    std::string who;  // "SY", "BA" or the SID's string form
    DWORD mask = 0;
    bool inherited = false;
  };
  std::vector<Allowed> allowed;
  int denied = 0;
};

FileAccess accessOf(const fs::path& path) {
  FileAccess out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.denied;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    std::string who;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      who = "SY";
    } else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      who = "BA";
    } else {
      char* text = nullptr;
      if (ConvertSidToStringSidA(sid, &text)) {
        who = text;
        LocalFree(text);
      }
    }
    out.allowed.push_back({who, allowed->Mask, (header->AceFlags & INHERITED_ACE) != 0});
  }
  LocalFree(sd);
  return out;
}

// Wine keeps a file's access as its Unix permission bits: it takes an access list in and reports one
// made from the bits (the owner, SYSTEM, and everyone for bits of others), so under wine only "no one
// else" can be checked, not the exact list.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether anyone but SYSTEM, the Administrators and the file's owner (a user SID, S-1-5-21-...) may
// open it.
bool grantsOthers(const FileAccess& a) {
  for (const auto& e : a.allowed) {
    if (e.who != "SY" && e.who != "BA" && !e.who.starts_with("S-1-5-21-")) return true;
  }
  return false;
}

void expectAdminsOnly(const fs::path& path) {
  const FileAccess a = accessOf(path);
  ASSERT_TRUE(a.read) << path.string();
  EXPECT_EQ(a.denied, 0);
  EXPECT_FALSE(grantsOthers(a));
  if (underWine()) return;
  EXPECT_TRUE(a.isProtected) << "nothing may come from the folder";
  ASSERT_EQ(a.allowed.size(), 2u);
  std::vector<std::string> who;
  for (const auto& e : a.allowed) {
    who.push_back(e.who);
    EXPECT_EQ(e.mask, static_cast<DWORD>(FILE_ALL_ACCESS)) << e.who;
    EXPECT_FALSE(e.inherited) << e.who;
  }
  std::sort(who.begin(), who.end());
  EXPECT_EQ(who, (std::vector<std::string>{"BA", "SY"}));
}

TEST(StateFileWindows, PrivateFilesAreOnlySystemsAndTheAdministrators) {
  emu::TempDir dir;
  const fs::path file = dir / "agent.json";
  ASSERT_FALSE(writeJsonStateFile(file, Json{{"device_id", "dev-1"}}, kPrivateFileMode));
  expectAdminsOnly(file);

  // A leftover temporary file open to everyone is removed, not reused: its access does not pass on.
  std::ofstream(file.string() + ".tmp") << "stale";
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(fs::path(file.string() + ".tmp").wstring().c_str()),
                                  SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_FALSE(writeJsonStateFile(file, Json{{"device_id", "dev-2"}}, kPrivateFileMode));
  expectAdminsOnly(file);
  EXPECT_EQ(emu::readText(file), "{\n  \"device_id\": \"dev-2\"\n}\n");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST(StateFileWindows, OtherStateFilesTakeTheirFoldersAccess) {
  emu::TempDir dir;
  const fs::path file = dir / "feed-status.json";
  ASSERT_FALSE(writeStateFile(file, "{}\n"));
  const FileAccess a = accessOf(file);
  ASSERT_TRUE(a.read);
  EXPECT_FALSE(a.isProtected);
  if (underWine()) {
    EXPECT_TRUE(grantsOthers(a)) << "wine's temporary folder lets everyone read";
  } else {
    for (const auto& e : a.allowed) EXPECT_TRUE(e.inherited) << e.who;
  }

  // Replacing a private file with an ordinary one gives it its folder's access again.
  ASSERT_FALSE(writeStateFile(file, "{}\n", kPrivateFileMode));
  ASSERT_FALSE(writeStateFile(file, "{}\n"));
  EXPECT_FALSE(accessOf(file).isProtected);
  if (underWine()) {
    EXPECT_TRUE(grantsOthers(accessOf(file)));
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
