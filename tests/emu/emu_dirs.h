#pragma once
// Scratch folders for tests: a fresh folder under the system temporary folder, removed with the
// object.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::emu {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orvane-test");
  // Under `base` instead of the system's temporary folder (for example /dev/shm, where a test that
  // saves thousands of times does not wait for a disk).
  TempDir(std::string_view prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for test fixtures (empty text when the file cannot be read).
std::string readText(const std::filesystem::path& p);
void writeText(const std::filesystem::path& p, std::string_view text);
#ifndef _WIN32
// The permission bits of a file (with set-id and sticky bits); 0xFFFF when it cannot be read.
unsigned fileMode(const std::filesystem::path& p);
// The threads of this process (the entries of /proc/self/task).
size_t threadsOfThisProcess();
#endif

}  // namespace orvane::emu
