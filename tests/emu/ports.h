#pragma once
// Local ports for tests that start servers or decoders of their own.

#include <cstdint>

#include <sys/socket.h>

namespace orvane::emu {

// A loopback port that was free a moment ago (of the given socket type).
std::uint16_t freePort(int type = SOCK_STREAM);

}  // namespace orvane::emu
