/*
 * Builds a throwaway station tree under an emu::TempDir and runs the console's runCli against it
 * with in-memory streams. The constructor creates the data, settings and console folders and
 * writes receivers.json, device-public.json and feed-status.json into data. The settings folder
 * starts empty and the requests folder is not created, so a test can tell whether a refused
 * command wrote anything. run() points CliEnv's defaults at these folders, so a command line
 * without --data-dir or --settings-dir acts on this tree. It returns the exit code together with
 * everything printed to output and error output.
 */
#pragma once
// A station's folders as the agent leaves them, for the console's tests: two receivers (an ADS-B
// one with a portable serial, a UAT one with a factory serial), the public device file, a status
// file, an empty settings folder and the console's own folder.

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/cli.h"
#include "emu/emu_dirs.h"

namespace orvane::console {

// A station as the agent leaves its files: two receivers (one ADS-B, one UAT), a status file and
// the owner's settings folder.
class ConsoleStation {
 public:
  // The three folders are created before any file is written into data().
  ConsoleStation() {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(settings());
    std::filesystem::create_directories(consoleDir());
    // Two receivers keyed by port: 1-3 carries the portable serial ADSB0001, role adsb, a
    // beastPort and the receiverId that an antenna-check request must name. 1-4 has the factory
    // serial 00000001 and role uat, which is why the antenna check refuses it.
    emu::writeText(data() / "receivers.json", nlohmann::json({{"schemaVersion", 1},
                                                              {"updatedAt", "2026-12-17T10:00:00Z"},
                                                              {"receivers",
                                                               {{{"key", "1-3"},
                                                                 {"serial", "ADSB0001"},
                                                                 {"product", "RTL2838UHIDIR"},
                                                                 {"index", 0},
                                                                 {"role", "adsb"},
                                                                 {"frequencyHz", 1090000000},
                                                                 {"beastPort", 30005},
                                                                 {"receiverId", "1f3a9c0b-77d2-e401"}},
                                                                {{"key", "1-4"},
                                                                 {"serial", "00000001"},
                                                                 {"product", "RTL2838UHIDIR"},
                                                                 {"index", 1},
                                                                 {"role", "uat"},
                                                                 {"frequencyHz", 978000000},
                                                                 {"receiverId", "2a4b6c8d-0011-2233"}}}}})
                                                  .dump(2));
    // The device_id here is what status prints as "registered as dev-cli-1" and what status --json
    // shows.
    emu::writeText(
        data() / "device-public.json",
        nlohmann::json({{"agent_version", "0.5.17-feeder"}, {"device_id", "dev-cli-1"}, {"registered", true}})
            .dump());
    // Live feed state that status reads; decoder_1090 feeds the decoder name shown in each
    // receiver's status line.
    emu::writeText(data() / "feed-status.json", nlohmann::json({{"mode", "feeding"},
                                                                {"connected", true},
                                                                {"transport", "direct"},
                                                                {"decoder_1090", "dump1090"},
                                                                {"gain_1090", "autogain:38.6"},
                                                                {"autogain_mode", "ramp"},
                                                                {"strong_pct", 2.5},
                                                                {"updated_at", "2026-12-17T10:00:00Z"}})
                                                    .dump());
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path settings() const { return dir_.path() / "settings"; }
  // Not created by the constructor, so a request or cancel file exists here only if a command or a
  // test thread writes one.
  std::filesystem::path requests() const { return data() / "requests"; }
  std::filesystem::path consoleDir() const { return dir_.path() / "console"; }
  std::filesystem::path root() const { return dir_.path(); }
  // The live folder is the data folder, matching env.defaults.liveDir in run(), so the web console
  // and the CLI read the same files.
  StationPaths paths() const { return {data(), settings(), data()}; }

  struct Run {
    int code = -1;
    std::string out, err;
  };
  // interrupts lets a test raise Ctrl+C while the command runs (nullptr means it never can). input
  // becomes standard input, for commands that read a line, such as password.
  Run run(std::vector<std::string> args, const std::atomic<int>* interrupts = nullptr,
          const std::string& input = "") const {
    std::ostringstream out, err;
    std::istringstream in(input);
    CliEnv env;
    env.out = &out;
    env.err = &err;
    env.in = &in;
    env.interrupts = interrupts;
    env.defaults.dataDir = data();
    env.defaults.settingsDir = settings();
    env.defaults.liveDir = data();
    env.consoleDir = consoleDir();
    // A 5 ms poll keeps the polling tests fast.
    env.poll = 5ms;
    // The 2 s pickup limit is the figure that appears in the "did not take the request within 2 s"
    // message.
    env.pickupLimit = 2s;
    Run r;
    // The streams are read only after runCli returns, so out and err hold everything the command
    // printed.
    r.code = runCli(args, env);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

 private:
  // Each ConsoleStation gets its own root, so no two tests share files.
  emu::TempDir dir_{"orvane-console"};
};

}  // namespace orvane::console
