/*
 * Keeps one process-wide record of the last heartbeat's figures behind a single mutex. Setters
 * overwrite the stored values, and getters return copies taken under the lock.
 */
#include "control/local_figures.h"

#include <mutex>

namespace orvane {

namespace {

struct PublishedFigures {
  std::mutex mu;
  std::optional<double> signal;
  std::string gainLabel;
  std::string gainMode;
};
PublishedFigures& published() {
  static auto* p = new PublishedFigures;  // process-wide, never destroyed
  return *p;
}

}  // namespace

void setLocalSignal(std::optional<double> value) {
  auto& p = published();
  std::lock_guard lk(p.mu);
  p.signal = value;
}

std::optional<double> localSignal() {
  auto& p = published();
  std::lock_guard lk(p.mu);
  return p.signal;
}

void setLocalGain(std::string label, std::string mode) {
  auto& p = published();
  std::lock_guard lk(p.mu);
  p.gainLabel = std::move(label);
  p.gainMode = std::move(mode);
}

// Label and mode are copied under one lock, so a reader never pairs a label from one call with a
// mode from another.
std::pair<std::string, std::string> publishedLocalGain() {
  auto& p = published();
  std::lock_guard lk(p.mu);
  return {p.gainLabel, p.gainMode};
}

}  // namespace orvane
