#pragma once
// Real-time waiting in the end-to-end tests, which watch a real agent and real decoders.

#include <chrono>
#include <thread>

namespace orvane::e2e {

// Polls `pred` until it holds or `limit` passes; whether it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace orvane::e2e
