#pragma once
// The end-to-end program runs in private namespaces of its own (see e2e_main.cpp); why it does
// not, if it does not.

#include <chrono>
#include <string>
#include <thread>

namespace orvane::e2e {

// Empty when the program runs in a network and mount namespace of its own.
const std::string& namespaceError();

// Real-time wait, polling every 100 ms, until pred holds; false when the limit passes first.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace orvane::e2e
