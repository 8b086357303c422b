/*
 * Creates scratch folders that are removed with their TempDir object, and offers small whole-file
 * and /proc helpers for test fixtures. On Windows a folder name is made from the process, a
 * counter and the clock, and retried until it is new; elsewhere mkdtemp makes it.
 */
#include "emu/emu_dirs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::emu {

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
#ifdef _WIN32
  // A name no other folder has: the process, a counter, the clock; created only when it is new.
  static std::atomic<unsigned> counter{0};
  // At most 100 names are tried; any error other than "already exists" ends the loop and throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = std::string(prefix) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(::GetTickCount64() % 100000);
    if (::CreateDirectoryW((base / name).wstring().c_str(), nullptr)) {
      path_ = base / name;
      return;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary folder");
#else
  // mkdtemp replaces the six X characters in place and creates the folder.
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

#ifndef _WIN32
unsigned fileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  // The mask keeps the permission, set-id and sticky bits, so 0xFFFF can never be a real result.
  return st.st_mode & 07777;
}

size_t threadsOfThisProcess() {
  std::error_code ec;
  size_t n = 0;
  // Counting stops quietly at the first error and returns the entries seen so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}
#endif

}  // namespace orvane::emu
