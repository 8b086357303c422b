#pragma once
// Shared by the fuzz harnesses. Each harness is one LLVMFuzzerTestOneInput; the same code runs
// under libFuzzer (scripts/fuzz, clang) and, in the normal suite, under a small driver that replays
// every kept case of its corpus folder (replay_main.cpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace orvane::fuzz {

// A scratch folder of this process, made on first use, for harnesses that read through files.
const std::filesystem::path& scratch();

// Replaces the file with exactly these bytes.
void writeBytes(const std::filesystem::path& path, std::string_view bytes);

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace orvane::fuzz
