#pragma once
// Windows only: a file's access list as the system reports it, for tests of who may open a file.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::emu {

struct FileAccess {
  bool read = false;
  bool isProtected = false;  // takes nothing from its folder
  struct Allowed {
    std::string who;  // "SY", "BA" or the SID's string form
    DWORD mask = 0;
    bool inherited = false;
  };
  std::vector<Allowed> allowed;
  int denied = 0;
};
FileAccess accessOf(const std::filesystem::path& path);

// Wine keeps a file's access as its Unix permission bits: it takes an access list in and reports one
// made from the bits (the owner, SYSTEM, and everyone for bits of others), so under wine only "no one
// else" can be checked, not the exact list.
bool underWine();

// Whether anyone but SYSTEM, the Administrators and the file's owner (a user SID, S-1-5-21-...) may
// open it.
bool grantsOthers(const FileAccess& a);

// GoogleTest expectations: the file is SYSTEM's and the Administrators' only (exactly that list,
// protected, where the system keeps access lists; no one else under wine).
void expectAdminsOnly(const std::filesystem::path& path);

}  // namespace orvane::emu
