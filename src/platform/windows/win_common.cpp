/*
 * Turns system error codes into UTF-8 text, converts between UTF-8 and UTF-16, and builds the
 * access list that lets only SYSTEM and Administrators open a file. The access list is parsed from
 * a fixed descriptor string into an AdminsOnly, which frees it with LocalFree when destroyed.
 * restrictHandleToAdmins builds a new one on each call and applies it to an already open handle.
 */
#include "platform/windows/win_common.h"

#include <sddl.h>

#include <string>

namespace orvane::win {

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  // The system allocated buf itself because of FORMAT_MESSAGE_ALLOCATE_BUFFER, so it is freed here
  // whether or not any text came out.
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code with no system text becomes "error " followed by its decimal value, so the result is
  // never empty.
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int len = static_cast<int>(utf8.size());
  // The first call, given no buffer, returns the length needed; the second call fills a string of
  // exactly that size. If the first call fails it returns 0, and the result is empty.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int len = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

AdminsOnly::~AdminsOnly() {
  if (descriptor != nullptr) ::LocalFree(descriptor);
}

std::unique_ptr<AdminsOnly> adminsOnlyAccess() {
  // P: protected, nothing inherited. Full access (FA) for Local System (SY) and the built-in
  // Administrators (BA).
  auto a = std::make_unique<AdminsOnly>();
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                              &a->descriptor, nullptr)) {
    return nullptr;
  }
  BOOL present = FALSE, defaulted = FALSE;
  // dacl points into the descriptor, so it is valid only while this AdminsOnly lives. On either
  // failure, returning frees the descriptor.
  if (!::GetSecurityDescriptorDacl(a->descriptor, &present, &a->dacl, &defaulted) || !present) return nullptr;
  return a;
}

DWORD restrictHandleToAdmins(HANDLE file) {
  auto access = adminsOnlyAccess();
  if (!access) return ::GetLastError();
  // The descriptor's control says protected ("D:P"): the list takes nothing from the folder.
  if (!::SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, access->descriptor)) return ::GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace orvane::win
