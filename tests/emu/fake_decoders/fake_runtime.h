#pragma once
// The part of a fake decoder that does not depend on which decoder it stands in for: it numbers
// the run, picks the run's behaviour from the control file beside the program, keeps the run's
// record, and carries out the behaviours every fake shares (exit after a time, ignore SIGTERM,
// scripted output lines, flooding, a child of its own, opening the receiver).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::emu::fake {

class Runtime {
 public:
  // Reads the control file, takes the next run number (version runs when argv holds "--version")
  // and writes the first record. Blocks SIGTERM and SIGINT in every thread started later.
  Runtime(std::string_view program, int argc, char** argv);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  bool version() const { return version_; }
  int run() const { return run_; }
  const std::vector<std::string>& argv() const { return argv_; }
  // The behaviour of this run (the run's or the version entry of the control file; {} when none).
  const nlohmann::json& behaviour() const { return behaviour_; }
  bool hang() const { return behaviour_.value("hang", false); }
  // How long after its start the run stops producing output while it keeps running (nullopt:
  // never): no more messages, frames, datagrams or statistics files.
  std::optional<std::chrono::milliseconds> silentAfter() const {
    const int64_t v = ms("silent_after_ms", -1);
    if (v < 0) return std::nullopt;
    return std::chrono::milliseconds(v);
  }
  int64_t ms(const char* key, int64_t fallback) const;

  // "--version": prints the line (or `defaultLine`), then exits with the configured code or hangs.
  [[noreturn]] void runVersion(std::string_view defaultLine);

  // Starts the shared behaviours: the signal thread, the child, the scripted lines and the exit
  // timer, the flood. Call once, after the command line has been accepted.
  void start();

  // Opens receiver `index` through the rtl-sdr library when the behaviour asks for it. On failure
  // prints `failureLine` after what the library printed, and exits with 1.
  void openReceiverIfAsked(uint32_t index, const std::string& failureLine);

  // Record counters, written out by a flusher every 100 ms.
  void add(const std::string& key, uint64_t n = 1);
  // A record field, written out at once.
  void set(const std::string& key, nlohmann::json value);

  // Prints a line (with its line feed) in one write.
  static void line(int fd, std::string_view text);

  // Writes the final record (with the exit code) and ends the process.
  [[noreturn]] void exit(int code);

  // Until a signal ends the process (no check of the parent: a decoder left behind by its
  // parent must stay visible to the test that looks for it).
  [[noreturn]] static void sleepForever();

 private:
  void writeRecord();
  void signalLoop();
  void timeline();
  void flood();
  void flusher();
  void forkChild();

  std::string program_;
  std::vector<std::string> argv_;
  bool version_ = false;
  int run_ = 0;
  std::string recordPath_;  // empty: no record kept (not started from a test decoders folder)
  nlohmann::json behaviour_ = nlohmann::json::object();

  std::mutex mu_;  // guards record_ and counters_ and the record file
  nlohmann::json record_;
  std::map<std::string, std::atomic<uint64_t>> counters_;  // keys fixed before threads start
  std::atomic<uint64_t> changes_{0};
  // Set by the main thread, read by whichever thread ends the process.
  std::atomic<void*> rtlLib_{nullptr};
  std::atomic<void*> rtlDev_{nullptr};
};

}  // namespace orvane::emu::fake
