#pragma once
// The end-to-end program runs in private namespaces of its own (see e2e_main.cpp); why it does
// not, if it does not.

#include <string>

#include "emu/wait.h"

namespace orvane::e2e {

// Empty when the program runs in a network and mount namespace of its own.
const std::string& namespaceError();

// Real-time polling until a condition holds (the one helper of the simulated world).
using emu::eventually;

}  // namespace orvane::e2e
