#pragma once
// The agent's log: one line per event on standard error,
//   "YYYY/MM/DD HH:MM:SS message"
// in local time, no level, each line written with one write(). Messages start with a lower-case
// area word and a colon ("telemetry: ...").

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Writes one line (the timestamp is added here; a trailing newline in `message` is not doubled).
// Messages carry text from outside (reply bodies, server errors, decoder output): control
// characters in them, newlines and terminal escapes included, are written escaped as quote()
// escapes them, so no message can forge a line of its own or steer the terminal.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Flushes whatever the log buffers (nothing today: every line is written at once). Called before
// the process ends with _exit.
void logFlush();

// Tests: while a LogCapture lives, lines (without their timestamp) are collected here as well as
// written to standard error. Captures nest; each sees every line logged while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Number of captured lines that contain `needle`.
  size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  void clear();

 private:
  friend void logLine(std::string_view message);
  void add(std::string line);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvane
