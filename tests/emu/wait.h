#pragma once
// Real-time polling for tests that watch another thread or process: checks `pred` every `every`
// (5 ms by default) until it holds (true) or `limit` (20 s by default) has passed (false); the limit
// guards against a hang, it is not a timing assertion.

#include <chrono>
#include <thread>

namespace orvane::emu {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace orvane::emu
