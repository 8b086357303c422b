#pragma once
// What the bottom folder needs of the operating system: naming threads, the standard error stream,
// reading and atomically replacing files. util/ holds no system header; each system's side is in
// src/platform/<system>/util_system_<system>.cpp, linked into the same library.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace orvane::sys {

// Names the calling thread for debuggers and process lists (Linux keeps the first 15 bytes).
void nameThisThread(const std::string& name);

// The local time of t and its offset from UTC in seconds (east positive); false when the system
// cannot tell.
bool localTime(std::time_t t, std::tm& out, long& utcOffset);

// Writes all of bytes to the standard error stream; nothing is left to report a failure to.
void writeStandardError(std::string_view bytes);

// A whole regular file, never blocking on it: folders, pipes and devices are refused, and so is a
// link when refuseLinks is set, and anything longer than maxBytes.
Result<std::string> readRegularFile(const std::filesystem::path& path, size_t maxBytes, bool refuseLinks);

// Nothing at all is at the path (not even a dangling link).
bool nothingAt(const std::filesystem::path& path);

// What tells one file at a path from another: its device, file number, size and modification time
// in one text, read without following a link at the path; empty when nothing is there. A file
// replaced by another, or rewritten, gets a new identity.
std::string fileIdentity(const std::filesystem::path& path);

// Creates a folder and its missing parents (permissions 0755 where the system has them).
Error makeFolders(const std::filesystem::path& dir);

// How much of a replacement is forced to disk before it counts as done.
enum class Flush {
  toDisk,  // the file's bytes and the move itself: it survives a power cut once replaceFile returns
  none,    // left to the system's cache: after a power cut the path may show an older file, or none
};

// Writes bytes to path + ".tmp" (always a new file of our own: whatever sits at that name is
// removed, never opened) and moves it over the path; with Flush::toDisk the file is flushed to disk
// first and the move written through. On failure the path keeps what it had and the temporary file
// is removed. mode: the permission bits on Linux; on Windows a mode with no bits for group and
// others (0600) gives the file a protected access list of SYSTEM and the Administrators only, any
// other inherits its folder's. Run as root on Linux, the new file is given to the owner (user and
// group) of its folder.
Error replaceFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode, Flush flush);

// How many times replaceFile has flushed a file or folder to disk in this process.
std::uint64_t diskFlushes();

}  // namespace orvane::sys
