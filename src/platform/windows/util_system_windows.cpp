// The system side of util/ on Windows (util/system.h).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/windows/win_common.h"
#include "util/shared_mutex.h"
#include "util/system.h"

namespace orvane::sys {

namespace {

Error winFileError(std::string_view step, const std::filesystem::path& name, DWORD code) {
  return errorf("{} {}: {}", step, name.string(), win::errorText(code));
}

Error writeAllTo(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return Error::make(win::errorText(::GetLastError()));
    bytes.remove_prefix(written);
  }
  return {};
}

std::atomic<std::uint64_t>& flushCount() {
  static auto* n = new std::atomic<std::uint64_t>(0);
  return *n;
}

// Creates `name` as a new file, never opening anything already there: a leftover temporary file or
// a link planted at its name is deleted (the link itself, not its target) and the create tried
// again. A folder in the way stays. Written through when durable: each write is on the disk when it
// returns.
win::Handle createFreshFile(const std::wstring& name, SECURITY_ATTRIBUTES* sa, bool durable, DWORD& err) {
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (durable ? FILE_FLAG_WRITE_THROUGH : 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    win::Handle h(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, flags, nullptr));
    if (h.valid()) return h;
    err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return {};
    if (!::DeleteFileW(name.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      err = ::GetLastError();
      return {};
    }
  }
  return {};
}

// Moves the written file over the path, the move written through when durable. Another program
// reading the old file for a moment (an indexer, a virus scanner) makes the move fail with a sharing
// error; it is tried a few times.
bool moveOver(const std::wstring& from, const std::wstring& to, bool durable, DWORD& err) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
    err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt == 20) return false;
    ::Sleep(5);
  }
}

}  // namespace

void nameThisThread(const std::string& name) {
  // Windows 10 1607 and later; looked up, as the compiler's headers may not declare it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(::GetCurrentThread(), win::widen(name).c_str());
}

bool localTime(std::time_t t, std::tm& out, long& utcOffset) {
  if (localtime_s(&out, &t) != 0) return false;
  // The local fields read as UTC, less the instant: the offset in force at t.
  std::tm copy = out;
  const std::time_t asUtc = _mkgmtime(&copy);
  if (asUtc == static_cast<std::time_t>(-1)) return false;
  utcOffset = static_cast<long>(asUtc - t);
  return true;
}

void writeStandardError(std::string_view data) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  (void)writeAllTo(h, data);  // nowhere left to report a failure
}

Result<std::string> readRegularFile(const std::filesystem::path& path, size_t maxBytes, bool refuseLinks) {
  const std::string name = path.string();
  // Backup semantics let a folder open, so that it is told apart from a missing file; a link is
  // opened as itself when links are refused.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (refuseLinks ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  win::Handle h(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return errorf("open {}: {}", name, win::errorText(::GetLastError()));
  // Pipes and devices never end or block; only files on a disk are read.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return errorf("read {}: not a regular file", name);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return errorf("stat {}: {}", name, win::errorText(::GetLastError()));
  if (refuseLinks && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return errorf("read {}: a link, not a file", name);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return errorf("read {}: Is a directory", name);
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return errorf("read {}: file is larger than {} bytes", name, maxBytes);

  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return errorf("read {}: {}", name, win::errorText(::GetLastError()));
    }
    if (n == 0) break;
    // The file may grow while it is read, so the limit is checked on what was read, not on its size.
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      return errorf("read {}: file is larger than {} bytes", name, maxBytes);
    }
    out.append(buf, n);
  }
  return out;
}

bool nothingAt(const std::filesystem::path& path) {
  if (::GetFileAttributesW(path.wstring().c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

std::string fileIdentity(const std::filesystem::path& path) {
  win::Handle h(::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return {};
  return fmt::format("{}:{}.{}:{}.{}:{}.{}", info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                     info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime.dwHighDateTime,
                     info.ftLastWriteTime.dwLowDateTime);
}

Error makeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errorf("mkdir {}: {}", dir.string(), ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return errorf("mkdir {}: not a folder", dir.string());
  return {};
}

Error replaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode, Flush flush) {
  const bool durable = flush == Flush::toDisk;
  const std::filesystem::path tmp = path.string() + ".tmp";
  const std::wstring tmpName = tmp.wstring();

  // A private file is created with its access list: it is never readable by others, not even
  // between its creation and a later change of its access.
  std::unique_ptr<win::AdminsOnly> access;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if ((mode & 077) == 0) {
    access = win::adminsOnlyAccess();
    if (!access) return winFileError("access list for", path, ::GetLastError());
    sa.lpSecurityDescriptor = access->descriptor;
  }

  DWORD err = 0;
  win::Handle h = createFreshFile(tmpName, sa.lpSecurityDescriptor != nullptr ? &sa : nullptr, durable, err);
  // Nothing of ours was made: whatever is in the way (a folder, a file we may not remove) stays.
  if (!h.valid()) return winFileError("open", tmp, err);
  auto fail = [&](Error e) {
    h.reset();
    ::DeleteFileW(tmpName.c_str());
    return e;
  };
  if (Error e = writeAllTo(h.get(), bytes)) return fail(errorf("write {}: {}", tmp.string(), e));
  if (durable) {
    flushCount().fetch_add(1, std::memory_order_relaxed);
    if (!::FlushFileBuffers(h.get())) return fail(winFileError("sync", tmp, ::GetLastError()));
  }
  h.reset();
  if (!moveOver(tmpName, path.wstring(), durable, err)) {
    return fail(errorf("rename {} {}: {}", tmp.string(), path.string(), win::errorText(err)));
  }
  return {};
}

std::uint64_t diskFlushes() { return flushCount().load(std::memory_order_relaxed); }

}  // namespace orvane::sys

namespace orvane {

static_assert(sizeof(SRWLOCK) == sizeof(void*));

void SharedMutex::lock() { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
bool SharedMutex::try_lock() { return ::TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)) != 0; }
void SharedMutex::unlock() { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
void SharedMutex::lock_shared() { ::AcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_)); }
bool SharedMutex::try_lock_shared() { return ::TryAcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_)) != 0; }
void SharedMutex::unlock_shared() { ::ReleaseSRWLockShared(reinterpret_cast<PSRWLOCK>(&srw_)); }

}  // namespace orvane
