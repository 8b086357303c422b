#pragma once
// The VDL2 relay: dumpvdl2 sends each decoded message as one JSON datagram to a local UDP port;
// the relay sends every datagram unchanged to the network's VDL2 feed, counts the valid ones,
// keeps them in a local history file and shows the rate in a live file.

#include <filesystem>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "feed/stats.h"
#include "util/context.h"
#include "util/error.h"
#include "util/clock.h"
#include "util/time.h"

namespace orvane {

inline constexpr const char* kVDL2History = "vdl2-history.jsonl";
inline constexpr const char* kVDL2HistoryPrevious = "vdl2-history.jsonl.previous";
inline constexpr std::uintmax_t kVDL2HistoryRotateAt = 16 * 1024 * 1024;
inline constexpr Duration kVDL2HistoryMaxAge = 24h;

// The history file, appended to through a buffer of its own. It never grows past `maxBytes` nor
// holds records older than `maxAge` (by the wall clock, its records' own times): before a record
// would break either, the file moves to ".previous", replacing an older one, and a new file begins.
// A station that relays for months so keeps at most two files' worth. A file found larger than
// `maxBytes` at the start moves aside at once. Write errors are ignored; without `dataDir`, or when
// the file cannot be opened, there is no history.
class VDL2History {
 public:
  explicit VDL2History(const std::filesystem::path& dataDir, std::uintmax_t maxBytes = kVDL2HistoryRotateAt,
                       Duration maxAge = kVDL2HistoryMaxAge);
  ~VDL2History();
  VDL2History(const VDL2History&) = delete;
  VDL2History& operator=(const VDL2History&) = delete;

  // One record (without its line feed), received at `now`.
  void append(SysTime now, std::string_view record);

 private:
  void open();
  void rotate();

  std::filesystem::path path_;
  std::filesystem::path previous_;
  std::uintmax_t maxBytes_;
  Duration maxAge_;
  std::FILE* f_ = nullptr;
  std::uintmax_t size_ = 0;
  std::optional<SysTime> firstAt_;  // the time of the file's first record; none for an empty file
};

// Runs until ctx ends (then returns its error) or an error ends it. `stats` and `rid` may be empty.
// Files go to `dataDir` (empty: none); the overload without it uses liveDataDir().
Error runVDL2ForwardFor(const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                        std::shared_ptr<Stats> stats, const std::string& rid, const std::filesystem::path& dataDir);
Error runVDL2ForwardFor(const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                        std::shared_ptr<Stats> stats, const std::string& rid);

// One history line's JSON (without the line feed): "receivedAt" and `payload`, a valid JSON text,
// compacted, with <, > and & inside strings written as \u003c, \u003e and \u0026.
std::string vdl2HistoryRecord(SysTime receivedAt, std::string_view payload);

}  // namespace orvane
