#pragma once
// The one writer of state files: the bytes go to path + ".tmp" with the given permissions, are
// flushed to disk, and the temporary file is renamed over the path, so a reader sees the old file or
// the new one, never a torn one. Missing parent folders are created with permissions 0755.
// On any failure the old file stays as it was and the temporary file is removed.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace orvane {

inline constexpr mode_t kStateFileMode = 0644;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kFolderMode = 0755;

Error writeStateFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = kStateFileMode);

// JSON state files: two-space indentation unless said otherwise, then a newline.
Error writeJsonStateFile(const std::filesystem::path& path, const OrderedJson& doc, mode_t mode = kStateFileMode,
                         int indent = 2);
Error writeJsonStateFile(const std::filesystem::path& path, const Json& doc, mode_t mode = kStateFileMode,
                         int indent = 2);

// Creates a folder and its parents with permissions 0755 when missing.
Error ensureFolder(const std::filesystem::path& dir);

}  // namespace orvane
