#pragma once
// Local ports for tests that start servers or decoders of their own.

#include <chrono>
#include <cstdint>

#include <sys/socket.h>

namespace orvane::emu {

// A loopback port that was free a moment ago (of the given socket type).
std::uint16_t freePort(int type = SOCK_STREAM);

// Connects to 127.0.0.1:port, retrying while the server starts; the socket, or -1 after `limit`.
int connectLoopback(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace orvane::emu
