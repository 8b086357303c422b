/*
 * Reads a file's DACL into a FileAccess and judges it for tests. accessOf is the only reader;
 * grantsOthers and expectAdminsOnly check its result, and underWine decides whether
 * expectAdminsOnly also checks the exact list.
 */
#include "emu/win_access.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>

namespace orvane::emu {

// Returns the default FileAccess (read false, no entries) when the security descriptor cannot be
// read, so callers must check read before trusting empty lists.
FileAccess accessOf(const std::filesystem::path& path) {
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
    // Any ACE type other than access-allowed is only counted, never listed, which is why
    // expectAdminsOnly demands zero of them.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.denied;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inline in the ACE, starting at SidStart.
    PSID sid = &allowed->SidStart;
    std::string who;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      who = "SY";
    } else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      who = "BA";
    } else {
      // Other SIDs keep their S-1-... string form; if conversion fails, who stays empty, and
      // grantsOthers counts that as someone else.
      char* text = nullptr;
      if (ConvertSidToStringSidA(sid, &text)) {
        who = text;
        LocalFree(text);
      }
    }
    out.allowed.push_back({who, allowed->Mask, (header->AceFlags & INHERITED_ACE) != 0});
  }
  // dacl points into sd, so sd is freed only after the loop.
  LocalFree(sd);
  return out;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool grantsOthers(const FileAccess& a) {
  for (const auto& e : a.allowed) {
    if (e.who != "SY" && e.who != "BA" && !e.who.starts_with("S-1-5-21-")) return true;
  }
  return false;
}

void expectAdminsOnly(const std::filesystem::path& path) {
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

}  // namespace orvane::emu
