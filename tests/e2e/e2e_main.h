#pragma once
// The end-to-end program runs in private namespaces of its own (see e2e_main.cpp); why it does
// not, if it does not.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/wait.h"

namespace orvane::e2e {

// Empty when the program runs in a network and mount namespace of its own.
const std::string& namespaceError();

// Real-time polling until a condition holds (the one helper of the simulated world).
using emu::eventually;

// The product string of the emulated receivers.
inline constexpr const char* kProduct = "RTL2838UHIDIR";

// The decoders a heartbeat lists ("stats.decoders"), sorted; empty when there are none.
std::vector<std::string> decodersOf(const nlohmann::json& beat);

// How often `needle` occurs in `text`, not overlapping.
size_t countOf(std::string_view text, std::string_view needle);

}  // namespace orvane::e2e
