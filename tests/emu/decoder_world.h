#pragma once
// A decoders folder for tests: what a station's decoders folder holds, made in a scratch folder.
//
//   dump1090   a symbolic link to Debian's /usr/bin/dump1090-mutability (the real decoder)
//   readsb     a symbolic link to the fake readsb (tests/emu/fake_decoders)
//   dumpvdl2   a symbolic link to the fake dumpvdl2
//   with Options::uat: rtl_sdr (a symbolic link to Debian's /usr/bin/rtl_sdr), and dump978-fa,
//   dump978 and uat2esnt (symbolic links to the fake 978 MHz programs)
//
// Any of them may be left out or replaced by a script of the test's own. The fakes behave as the
// control file beside them says ("fake-decoders.json", written by setRuns/setVersion), one
// behaviour per run; runs are numbered from 1 per program, counted under a lock shared by every
// process, and the last behaviour given repeats for later runs. Each run leaves a record beside the
// programs (its arguments, process ID, the child it forked, what it did), which the test reads back.
// The fakes find the control file through the path they were started by (argv[0]), so they must be
// started by their path in this folder, as the agent does.
//
// Control file form (every key optional):
//   {"readsb":   {"version": {"line": "...", "exit_code": 0, "hang": false},
//                 "runs": [ {behaviour of run 1}, {run 2}, ... ]},
//    "dumpvdl2": {"runs": [ ... ]}}
// Version runs ("--version") have their own counter and do not use up a run behaviour.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/emu_dirs.h"

namespace orvane::emu {

// Output lines of real decoders and of the rtl-sdr library, for FakeRun::lines.
namespace decoder_lines {
// The receiver unplugged while streaming.
inline const std::vector<std::string> kUsbLost = {"cb transfer status: 1, canceling...",
                                                  "rtlsdr_read_async returned -5"};
// Another program holds the receiver.
inline const std::vector<std::string> kBusy = {"usb_claim_interface error -6",
                                               "Failed to open rtlsdr device #0."};
// The receiver could not be opened at all.
inline const std::vector<std::string> kOpenFailed = {"usb_open error -3",
                                                     "Failed to open rtlsdr device #0."};
// An E4000 tuner that cannot reach 1090 MHz.
inline const std::vector<std::string> kTunerPll = {"[E4K] PLL not locked for 1090000000 Hz!"};
// The listening port is taken.
inline const std::vector<std::string> kPortInUse = {"Error opening the listening port 30005 (Beast TCP output): Address already in use"};
}  // namespace decoder_lines

// The "--version" run of a fake.
struct FakeVersion {
  // The first line printed on standard output (readsb: a line containing "readsb").
  std::string line = "readsb version: 3.14.1601 fake";
  int exitCode = 0;
  // Print the line, then never exit (a probe with a time limit must give up on it).
  bool hang = false;

  nlohmann::json toJson() const;
};

// What a fake does in one run. By default it runs until killed and does its job: readsb serves
// the frames on its Beast and SBS ports and writes stats.json; dumpvdl2 sends its messages.
struct FakeRun {
  // Exit on its own with exitCode this long after the start (a crash); nullopt: run until killed.
  std::optional<std::chrono::milliseconds> exitAfter{};
  int exitCode = 1;
  // Keep running but produce nothing: readsb listens on its ports but sends no frame and writes
  // no stats.json; dumpvdl2 sends no datagram.
  bool hang = false;
  // Keep running but stop producing this long after the start (a wedged receiver): readsb sends
  // no more frames or SBS lines and writes no more stats.json; dumpvdl2 sends no more datagrams.
  std::optional<std::chrono::milliseconds> silentAfter{};
  // Ignore SIGTERM (only SIGKILL ends it). A received SIGTERM is still counted in the record.
  bool ignoreSigterm = false;
  // Lines printed after linesAfter, to standard error (or standard output), before exitAfter runs
  // out when both are given: e.g. decoder_lines::kUsbLost with exitAfter for a USB loss.
  std::vector<std::string> lines{};
  std::chrono::milliseconds linesAfter{0};
  bool linesToStdout = false;
  // Print lines at this rate (bytes per second, e.g. 50'000'000) to standard output, for
  // floodFor (nullopt: until killed). The bytes written so far are kept in the record.
  uint64_t floodBytesPerSecond = 0;
  std::optional<std::chrono::milliseconds> floodFor{};
  // Fork a child that ignores SIGTERM as well and sleeps until killed (its pid: the record's
  // childPid). It keeps the fake's standard output and error open, as a real grandchild would.
  bool forkChild = false;
  // Open the receiver through the rtl-sdr library (dlopen "librtlsdr.so.0", rtlsdr_open with the
  // index given on the command line) before anything else. A failed open prints what the library
  // and a real decoder print and exits with 1. Closed at exit.
  bool openReceiver = false;

  // readsb: the Mode S messages served (hex, 7 or 14 bytes each); empty: builtinFrames().
  std::vector<std::string> frames{};
  // readsb: one message to every client every frameInterval, cycling through the list.
  std::chrono::milliseconds frameInterval{50};
  // readsb: stats.json every statsEvery into the "--write-json" folder (the first one statsEvery
  // after the start), patched with statsPatch (a JSON merge patch; null: none).
  std::chrono::milliseconds statsEvery{10000};
  nlohmann::json statsPatch{};

  // dumpvdl2: the JSON documents sent, one per datagram (or printed as text lines for
  // "decoded:text:file:path=-"); empty: builtinVdl2Messages(). One every vdl2Interval, once
  // through the list unless vdl2Repeat.
  std::vector<nlohmann::json> vdl2Messages{};
  std::chrono::milliseconds vdl2Interval{100};
  bool vdl2Repeat = true;

  // dump978-fa, dump978: the raw lines printed, one every uatInterval while samples keep coming
  // on standard input (none when they stop; the program exits when its input ends), cycling unless
  // !uatRepeat; empty: fake::builtinUATLines(). uat2esnt: one of avrLines (cycling) per downlink
  // line read; empty: one built-in frame.
  std::vector<std::string> uatLines{};
  std::chrono::milliseconds uatInterval{50};
  bool uatRepeat = true;
  std::vector<std::string> avrLines{};

  nlohmann::json toJson() const;
};

// What one run of a fake did, read back from its record.
struct FakeRunRecord {
  std::string program;  // "readsb" or "dumpvdl2"
  int run = 0;          // 1, 2, ... (version runs are numbered separately)
  bool version = false;
  std::vector<std::string> argv;  // as started, argv[0] included
  pid_t pid = 0;
  std::optional<pid_t> childPid;  // forkChild
  int64_t startedUnixMs = 0;
  int sigterms = 0;              // SIGTERMs received
  uint64_t floodBytes = 0;       // bytes written by the flood (updated every 100 ms and at the end)
  uint64_t framesSent = 0;       // readsb: Beast frames handed to clients (all clients together)
  uint64_t clients = 0;          // readsb: Beast and SBS clients accepted
  uint64_t statsWritten = 0;     // readsb: stats.json files written
  uint64_t datagramsSent = 0;    // dumpvdl2: datagrams sent
  uint64_t samplesRead = 0;      // dump978-fa, dump978: sample bytes read
  uint64_t linesPrinted = 0;     // dump978-fa, dump978, uat2esnt: output lines
  uint64_t linesRead = 0;        // uat2esnt: input lines
  std::optional<int> exitCode;   // when the run ended by itself (exitAfter, SIGTERM, failed open)
  std::string openError;         // openReceiver: the library's failure, empty on success
  nlohmann::json raw;            // the whole record

  // argv without argv[0].
  std::vector<std::string> args() const;
  // The value after the first `flag` in args(), nullopt when absent.
  std::optional<std::string> arg(std::string_view flag) const;
};

class DecoderWorld {
 public:
  struct Options {
    bool dump1090 = true;
    bool readsb = true;
    bool dumpvdl2 = true;
    bool uat = false;
  };

  DecoderWorld();
  explicit DecoderWorld(Options opts);
  ~DecoderWorld();
  DecoderWorld(const DecoderWorld&) = delete;
  DecoderWorld& operator=(const DecoderWorld&) = delete;

  // The decoders folder (for DecoderDir).
  std::filesystem::path dir() const;
  // dir() / name.
  std::filesystem::path path(std::string_view program) const;
  // A scratch folder beside the decoders folder, for the test's own files (e.g. a stats folder).
  const std::filesystem::path& scratch() const { return root_.path(); }

  // Behaviours of the program's runs from now on (run n takes runs[n-1], the last one repeats);
  // the control file is replaced atomically, so a run that starts meanwhile sees old or new.
  void setRuns(std::string_view program, std::vector<FakeRun> runs);
  void setVersion(std::string_view program, FakeVersion v);

  // Takes the program out of the folder / puts a script (text starting "#!") in its place.
  void remove(std::string_view program);
  void replaceWithScript(std::string_view program, std::string_view script);
  // Puts a symbolic link to `target` in the folder under `program`.
  void link(std::string_view program, const std::filesystem::path& target);

  // Runs started so far (the run counter), version runs not included / only version runs.
  int runs(std::string_view program) const;
  int versionRuns(std::string_view program) const;
  // The record of run n (1-based), nullopt when that run has not started.
  std::optional<FakeRunRecord> record(std::string_view program, int run) const;
  std::optional<FakeRunRecord> versionRecord(std::string_view program, int run) const;
  // Real-time wait until run n has started (its record exists); nullopt at the limit.
  std::optional<FakeRunRecord> waitForRun(std::string_view program, int run,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Real-time wait until the record of run n satisfies pred; the last record read (or nullopt)
  // when the limit passes first.
  template <class Pred>
  std::optional<FakeRunRecord> waitForRecord(std::string_view program, int run, Pred pred,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    std::optional<FakeRunRecord> r;
    for (;;) {
      r = record(program, run);
      if (r && pred(*r)) return r;
      if (std::chrono::steady_clock::now() >= end) return r;
      pauseBriefly();
    }
  }

 private:
  void writeControl() const;
  static void pauseBriefly();

  TempDir root_{"orvane-decoders"};
  nlohmann::json control_ = nlohmann::json::object();
};

// The fake programs themselves (built with the tests).
std::filesystem::path fakeReadsbBin();
std::filesystem::path fakeDumpvdl2Bin();
std::filesystem::path fakeUatBin();
// Debian's rtl_sdr (package rtl-sdr).
inline const std::filesystem::path kRtlSdr = "/usr/bin/rtl_sdr";
// Debian's dump1090.
inline const std::filesystem::path kDump1090Mutability = "/usr/bin/dump1090-mutability";

// The default frames of the fake readsb: valid DF17 extended squitters (identification and
// airborne position) of a few aircraft, hex.
std::vector<std::string> builtinFrames();
// The default messages of the fake dumpvdl2.
std::vector<nlohmann::json> builtinVdl2Messages();

// Whether a process is gone: no /proc entry, or a zombie waiting to be reaped.
bool processGone(pid_t pid);
// Real-time wait for processGone.
bool waitProcessGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orvane::emu
