#pragma once
// The command line of `orvane-station`, the owner's console of a Linux station:
//
//   orvane-station [--data-dir DIR] [--settings-dir DIR] [--console-dir DIR] COMMAND ...
//     status [--json]                        the station in plain words
//     consent feed|preview|off               the owner's choice
//     location set LAT LON [--altitude M]    where the antenna is (height above ground in metres)
//     location clear
//     role RECEIVER adsb|uat|vdl2|off|auto   pin a receiver's band, or let the agent decide
//     antenna-check [--receiver RECEIVER]    run a check and show its verdict (Ctrl+C cancels it)
//     serve [--port N] [--listen ADDR]       the web console
//     password                               set the web console's password (read from stdin)
//
// Exit codes: 0 done, 1 the operation failed (the agent refused it, it did not finish), 2 a usage
// error or a value out of range, 3 the agent is not installed (its folders are missing), 4 a folder
// or file cannot be written.

#include <atomic>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "console/station_files.h"
#include "util/time.h"

namespace orvane::console {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotInstalled = 3;
inline constexpr int kExitNotWritable = 4;

int exitCodeFor(Failure f);

struct CliEnv {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::istream* in = nullptr;
  // Counts the owner's interrupts (Ctrl+C); null: none come.
  const std::atomic<int>* interrupts = nullptr;
  // The output is a terminal: the progress bar redraws one line.
  bool tty = false;
  // The folders when no option names them (the installed station's by default).
  StationPaths defaults = StationPaths::installed();
  // The web console's folder: its settings, password hash and kept results.
  std::filesystem::path consoleDir = "/var/lib/orvane-console";
  // Serving: the console's address is printed here once it listens.
  std::function<void(const std::string& url)> onListening;
  // How often the antenna check's status is read, and how long the agent may take to pick up a
  // request before the console gives up.
  Duration poll = 200ms;
  Duration pickupLimit = 20s;
  Duration runLimit = 6min;
};

int runCli(const std::vector<std::string>& args, const CliEnv& env);

}  // namespace orvane::console
