#pragma once
// The end-to-end program enters its private namespaces in main(); why that failed, if it did.

#include <string>

namespace orvane::e2e {

// Empty when the program runs in a network and mount namespace of its own.
const std::string& namespaceError();

}  // namespace orvane::e2e
