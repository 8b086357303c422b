#include <windows.h>

#include <bcrypt.h>

#include <limits>
#include <string>

#include "platform/system.h"
#include "platform/windows/win_common.h"

namespace orvane {

Error systemRandomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return errorf("BCryptGenRandom: status {:#x}", static_cast<unsigned long>(status));
    out += chunk;
    n -= chunk;
  }
  return {};
}

std::filesystem::path executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // cut short: the path is longer
  }
}

Error restrictFileToAdmins(const std::filesystem::path& path) {
  // Opened as itself if it is a link, so the list goes on what is at the path, not on a target.
  win::Handle h(::CreateFileW(path.wstring().c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return errorf("{} (access list)", win::errorText(::GetLastError()));
  if (DWORD err = win::restrictHandleToAdmins(h.get()); err != ERROR_SUCCESS) {
    return errorf("{} (access list)", win::errorText(err));
  }
  return {};
}

}  // namespace orvane
