#pragma once
// The one writer of state files: the bytes go to path + ".tmp" with the given permissions, are
// flushed to disk, and the temporary file is renamed over the path, so a reader sees the old file or
// the new one, never a torn one. Missing parent folders are created with permissions 0755.
// On any failure the old file stays as it was and the temporary file is removed.
//
// The temporary file is always a new file of our own: whatever sits at its name (a leftover, or a
// link planted there to make us write elsewhere) is removed, never opened, and the open refuses to
// follow a link. The rename replaces a link at the path itself, not its target.
//
// Run as root (Linux), the writer gives the new file to the owner (user and group) of its folder: a root
// command that saves into the service's data folder leaves files the service can read and replace.
//
// The one reader of state files and of the companion app's files: it never blocks (a named pipe in
// place of a file), takes regular files only (not /dev/zero behind a link) and refuses anything past
// a size limit, so a broken or hostile file costs a log line, not memory or a hang.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace orvane {

// Permission bits. On Windows a mode without bits for group and others gives a file an access list
// of SYSTEM and the Administrators only; other files inherit their folder's.
using FileMode = unsigned;
inline constexpr FileMode kStateFileMode = 0644;
inline constexpr FileMode kPrivateFileMode = 0600;
inline constexpr FileMode kFolderMode = 0755;

inline constexpr size_t kMaxStateFileBytes = 4u << 20;

Error writeStateFile(const std::filesystem::path& path, std::string_view bytes, FileMode mode = kStateFileMode);

// The same replacement for files that are rewritten every few seconds to show what is going on now
// (live counters, status, decoder logs): a reader still sees the old file or the new one, but
// nothing is forced to disk. After a power cut such a file may show an older moment, or be
// missing, which the next write mends; syncing it would cost two disk flushes per file and second,
// which wears an SD card for nothing.
Error writeStatusFile(const std::filesystem::path& path, std::string_view bytes, FileMode mode = kStateFileMode);

// How many times the writers above have flushed a file or folder to disk in this process.
std::uint64_t stateFileSyncs();

// JSON state files: two-space indentation unless said otherwise, then a newline.
Error writeJsonStateFile(const std::filesystem::path& path, const OrderedJson& doc, FileMode mode = kStateFileMode,
                         int indent = 2);
Error writeJsonStateFile(const std::filesystem::path& path, const Json& doc, FileMode mode = kStateFileMode,
                         int indent = 2);

// Creates a folder and its parents with permissions 0755 when missing.
Error ensureFolder(const std::filesystem::path& dir);

// Reads a state file or a file of the companion app: nothing, quietly, when it is missing; nothing,
// with the log line "state file: ignoring <path>: <why>", when it cannot be taken (not a regular
// file, larger than maxBytes, unreadable). The line comes once per file and cause until the file
// reads again.
std::optional<std::string> readStateFile(const std::filesystem::path& path, size_t maxBytes = kMaxStateFileBytes);

// For callers that go on after a failed save: logs "state file: cannot save <path>: <error>" once per
// file and cause; a success (no error) lets the next failure of that file be logged again.
void reportStateFileSave(const std::filesystem::path& path, const Error& err);

}  // namespace orvane
