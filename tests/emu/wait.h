#pragma once
// Real-time polling for tests that watch another thread or process: checks `pred` every 20 ms
// until it holds (true) or `limit` has passed (false).

#include <chrono>
#include <thread>

namespace orvane::emu {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace orvane::emu
