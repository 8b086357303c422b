/*
 * Finds a decoder program's path in one of three ways. With a folder given, any existing entry
 * there that is not a folder counts. A name holding a slash is taken as a path of its own.
 * Otherwise the PATH entries are tried in order.
 */
#include "decoders/decoder_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvane::decoders {

namespace {

// True only for a regular file the process may execute; a failed stat, a folder or a missing
// execute right each give false.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  // Adds a slash only when the folder lacks one, so "bin" and "bin/" both give "bin/dump1090".
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

ExePath exePath(const std::string& dir, const std::string& name) {
  ExePath out;
  if (!dir.empty()) {
    std::string p = joinPath(dir, name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        out.path = std::move(p);
        out.found = true;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      out.err = Error::make(fmt::format("stat {}: {}", p, std::strerror(errno)));
    }
    return out;
  }
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) {
      out.path = name;
      out.found = true;
    }
    return out;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  for (;;) {
    size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    // An empty entry is the current folder, as shells read it.
    std::string candidate = joinPath(entry.empty() ? "." : entry, name);
    if (isExecutableFile(candidate)) {
      out.path = std::move(candidate);
      out.found = true;
      return out;
    }
    if (colon == std::string_view::npos) break;
    // Example: PATH "/usr/bin::/bin" tries /usr/bin, then ".", then /bin; the last entry has no
    // colon, so the loop ends after it.
    path.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace orvane::decoders
