#pragma once
// Small services of the system for the configuration and the parts above it: random bytes, the
// running program's own path, and limiting a file to the machine's administrators.

#include <cstddef>
#include <filesystem>

#include "util/error.h"

namespace orvane {

// Fills out with bytes from the system's cryptographic random source.
Error systemRandomBytes(unsigned char* out, size_t n);

// The running program's file; empty when the system does not tell.
std::filesystem::path executablePath();

// Leaves an existing file to the administrators alone, never through a link put in its place:
// Linux mode 0600 (the owner stays); Windows an access list of SYSTEM and
// the Administrators that takes nothing from the folder. The error ends with the step that failed
// in brackets ("(chmod 0600)").
Error restrictFileToAdmins(const std::filesystem::path& path);

}  // namespace orvane
