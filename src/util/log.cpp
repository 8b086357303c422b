#include "util/log.h"

#include <algorithm>
#include <chrono>

#include "util/format.h"
#include "util/system.h"
#include "util/time.h"

namespace orvane {

namespace {

// Process-wide and never destroyed, so that logging from other static destructors stays safe.
struct LogState {
  // Serialises the writes: a line longer than the pipe's atomic size would otherwise be split
  // by the kernel and mixed with another thread's line.
  std::mutex writeMu;
  std::mutex capturesMu;
  std::vector<LogCapture*> captures;
};

LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);

  const std::string safe = escapeControls(message);

  const auto now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  std::string line = formatLogTimestamp(now);
  line.reserve(line.size() + safe.size() + 2);
  line += ' ';
  line += safe;
  line += '\n';

  LogState& s = state();
  {
    std::lock_guard lock(s.writeMu);
    sys::writeStandardError(line);
  }
  std::lock_guard lock(s.capturesMu);
  for (LogCapture* c : s.captures) c->add(safe);
}

void logFlush() {}

LogCapture::LogCapture() {
  LogState& s = state();
  std::lock_guard lock(s.capturesMu);
  s.captures.push_back(this);
}

LogCapture::~LogCapture() {
  LogState& s = state();
  std::lock_guard lock(s.capturesMu);
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t LogCapture::count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(needle) != std::string::npos;
  }));
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void LogCapture::add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

}  // namespace orvane
