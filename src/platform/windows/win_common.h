#pragma once
// Helpers the Windows implementations share: error texts, UTF-8 and UTF-16, handles, and the access
// list of files only the service and the machine's administrators may open.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvane::win {

// The system's text for an error code ("The system cannot find the file specified."), without the
// line break it ends with; the code itself when the system has no text.
std::string errorText(DWORD code);

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// Closes a kernel handle when it goes; INVALID_HANDLE_VALUE and null are no handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A protected access list (nothing inherited from the folder) that gives full access to SYSTEM and
// the Administrators group and to nobody else; in the form SetSecurityInfo and CreateFile take.
struct AdminsOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;  // owned: LocalFree
  PACL dacl = nullptr;                        // points into descriptor
  ~AdminsOnly();
  AdminsOnly(const AdminsOnly&) = delete;
  AdminsOnly& operator=(const AdminsOnly&) = delete;
  AdminsOnly() = default;
};
// Null (with the error code set) only when the system cannot build it.
std::unique_ptr<AdminsOnly> adminsOnlyAccess();

// Gives an open file the access list above.
DWORD restrictHandleToAdmins(HANDLE file);

}  // namespace orvane::win
