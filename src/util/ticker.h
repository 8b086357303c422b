#pragma once
// A ticker: every period on the context's clock it puts the tick time into a one-slot queue, so a
// slow reader gets one tick, not a backlog. Waitable; stops with its context or on destruction.

#include <memory>
#include <optional>

#include "util/context.h"
#include "util/signal.h"

namespace orvane {

class Ticker {
 public:
  Ticker(const Context& ctx, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; empty when the context ended first.
  std::optional<MonoTime> next();
  // Takes a waiting tick without blocking.
  std::optional<MonoTime> tryTake() const { return ticks_.tryReceive(); }
  // Moves the next tick to one full period from now.
  void reset();

  bool ready() const { return ticks_.ready(); }
  [[nodiscard]] Registration subscribe(std::function<void()> wake) const { return ticks_.subscribe(std::move(wake)); }

  struct State;

 private:
  Context ctx_;
  Duration period_;
  SlotQueue<MonoTime> ticks_;
  std::shared_ptr<State> state_;
};

}  // namespace orvane
