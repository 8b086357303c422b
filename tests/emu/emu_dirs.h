#pragma once
// Scratch folders for tests: a fresh folder under the system temporary folder, removed with the
// object.

#include <filesystem>
#include <string_view>

namespace orvane::emu {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvane::emu
