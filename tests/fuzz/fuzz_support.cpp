/*
 * Gives the fuzz harnesses one scratch folder per process and a way to overwrite a file with exact
 * bytes.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace orvane::fuzz {

const std::filesystem::path& scratch() {
  // Created once, on the first call, by mkdtemp with a random suffix; every later call returns the
  // same folder.
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace orvane::fuzz
