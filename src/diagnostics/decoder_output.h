#pragma once
// What a decoder prints. Every decoder process writes its diagnostics to its console; the agent
// feeds both output streams of a decoder into one DecoderOutput per supervised receiver, which
//   - splits the bytes into lines and keeps the last 200 in a ring,
//   - mirrors the ring into a small log file (rewritten whole, at most once per 2 s in steady output),
//   - consumes dump1090's periodic statistics block (USB drop windows, liveness reports),
//   - recognises the lines that mean the receiver has a problem; the most severe one of a run is the
//     run's issue code, which the supervisor turns into the receiver's issue when the decoder exits.
//
// Write is called from the process reader thread(s) and never waits for the disk while holding the
// output's lock, so a slow or stuck disk never stalls the decoder's pipes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/decoder_hooks.h"
#include "receivers/dongles.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/registration.h"
#include "util/time.h"
#include "util/work_queue.h"

namespace orvane {

// Issue codes raised from decoder output (the receiver code's "in_use" and "usb_lost" are in
// receivers/receiver_issues.h).
inline constexpr std::string_view kIssueOpenFailed = "open_failed";
inline constexpr std::string_view kIssuePortInUse = "port_in_use";
inline constexpr std::string_view kIssueTunerCannotTune = "tuner_cannot_tune";
inline constexpr std::string_view kIssueWrongDriver = "wrong_driver";
inline constexpr std::string_view kIssueBlockedByPolicy = "blocked_by_policy";

// Limits of the capture.
inline constexpr size_t kDecoderRingLines = 200;      // lines kept in memory and in the file
inline constexpr size_t kDecoderLineMax = 300;        // bytes kept of one line
inline constexpr size_t kDecoderPartialMax = 1200;    // bytes without a line end taken as one line
inline constexpr Duration kDecoderFlushEvery = 2s;    // at most one timed file write per this
// Bytes of output taken in any one second; a decoder that prints more (a broken one, flooding its
// console) has the rest skipped unread, so it costs the agent little, and the skipped amount is
// logged once a minute.
inline constexpr size_t kDecoderBytesPerSecond = 64 * 1024;
inline constexpr Duration kDecoderSkipLogEvery = 1min;

// The log file of a decoder: <data folder>/logs/decoder-<role>-<first 12 characters of rid, or
// "unknown">.log, in the data folder in use (the folder of the configuration file; the default data
// folder when there is none).
std::filesystem::path decoderLogPath(const std::filesystem::path& dataDir, std::string_view role, std::string_view rid);

// The worker that makes the timed writes of every decoder's log file (process-wide, never
// destroyed); drain() waits for the writes already due.
WorkQueue& decoderLogWriter();

// The issue code a decoder output line stands for; empty for none. Case-insensitive; the first
// matching rule wins ("usb_open error -3" is "in_use" although "usb_open error" is "open_failed").
// Lines about a tuner PLL that is not locked give none: the tuner watch judges those.
std::string classifyDecoderLine(std::string_view line);

class DecoderOutput : public std::enable_shared_from_this<DecoderOutput> {
 public:
  // source: the issue source of this decoder (role "@" receiver key); logPath: the log file (empty:
  // no file); rid: the receiver id (may be empty). `clock` gives the times and the timer service
  // and must outlive the output. The installed decoder hooks are taken now. Own it through a
  // shared_ptr (std::make_shared): timed file writes hold it weakly.
  DecoderOutput(std::string source, std::filesystem::path logPath, std::string rid, Clock& clock);
  ~DecoderOutput();
  DecoderOutput(const DecoderOutput&) = delete;
  DecoderOutput& operator=(const DecoderOutput&) = delete;

  // Takes bytes from either output stream; always reports all of them as written. Past
  // kDecoderBytesPerSecond in a second the bytes are counted and skipped, and so is the rest of a
  // line they cut (its start is kept as a line of its own).
  size_t Write(std::string_view bytes);

  // Marks the start of a process run (name: e.g. "adsb decoder"); writes the file at once.
  void beginRun(const std::string& name);
  // Marks its end with the exit error (empty for a clean exit); writes the file at once and
  // returns the most severe issue code of the run (empty for none).
  std::string endRun(const std::string& name, const Error& exitErr);
  // The most severe issue code seen so far in the current run.
  std::string runProblem() const;
  // The last n lines of the ring (fewer when it holds fewer).
  std::vector<std::string> tail(size_t n) const;
  // The owner message for a code of this output (the run's tune-failure text for
  // "tuner_cannot_tune" when there is one, else the standard message; empty for codes without one).
  std::string issueMessage(const std::string& code) const;
  // Writes the ring to the log file: always when force, else only when it changed since the last
  // write. A non-forced write never waits for another write of this output in progress: it leaves
  // the change to a timed write instead. File errors are ignored.
  void flush(bool force);

  const std::string& source() const { return source_; }
  const std::string& rid() const { return rid_; }
  const std::filesystem::path& path() const { return path_; }
  // The key of this receiver for liveness and USB reports: rid, or source when rid is empty.
  const std::string& usbKey() const { return usbKey_; }
  Clock& clock() const { return clock_; }
  MonoTime runStart() const;

  // The tune-failure state of the current run, kept here for the tuner watch. It is reset by beginRun.
  struct TunerState {
    bool definitive = false;     // a definitive tune failure was seen
    bool suspect = false;        // a non-definitive "PLL not locked" line was seen
    bool suspectRaised = false;  // the suspicion was reported as an issue
    std::string message;         // the tune-failure message of this run
  };
  TunerState tunerState() const;
  void setTunerState(const TunerState& s);

  // The band this output's decoder tunes and its receiver, for the tuner watch; set once by the
  // supervisor before the first run. `hz` is the role's frequency (0 for an unknown role).
  struct TunerRun {
    std::string role;
    std::int64_t hz = 0;
    Dongle receiver;
  };
  void setTuner(const std::string& role, std::int64_t hz, const Dongle& receiver);

  // For the tuner watch: the lock of this output, and what it guards. The ...Locked accessors are
  // only for code that holds it (the noteTunerLine hook runs with it held).
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }
  TunerState& tunerLocked() { return tuner_; }
  const std::optional<TunerRun>& tunerRunLocked() const { return tunerRun_; }
  MonoTime runStartLocked() const { return runStart_; }
  std::string& runIssueLocked() { return runIssue_; }
  // Marks `code` as logged in this run; true the first time.
  bool firstInRunLocked(const std::string& code) { return runLogged_.insert(code).second; }
  // Queues a log line, written once the lock is released (by Write or endRun).
  void logLocked(std::string line) { logs_.push_back(std::move(line)); }

 private:
  void lineLocked(std::string_view line);
  // "hh:mm:ss " of the current output, read once per Write.
  const std::string& stampLocked();
  // Appends a line made of the parts, dropping the oldest beyond the ring's size.
  void appendLocked(std::string_view a, std::string_view b = {});
  const std::string& ringAt(size_t i) const { return ring_[(ringStart_ + i) % kDecoderRingLines]; }
  // What Write decided about the file once it released the lock.
  enum class FlushAction { none, now };
  FlushAction scheduleLocked();
  void armTimerLocked(Duration d);
  // The part of `bytes` within this second's allowance; counts the rest as skipped.
  std::string_view withinAllowanceLocked(std::string_view bytes, MonoTime now);
  // Queues the line about skipped output when a minute of skipping is over, or at once with `now`.
  void noteSkippedLocked(MonoTime now, bool force);

  const std::string source_;
  const std::string rid_;
  const std::filesystem::path path_;
  const std::string usbKey_;
  Clock& clock_;
  const std::shared_ptr<const DecoderHooks> hooks_;

  mutable std::mutex mu_;  // guards everything below
  // The ring: kDecoderRingLines slots reused in place (no allocation per line once warm); the
  // oldest line is at ringStart_.
  std::vector<std::string> ring_;
  size_t ringStart_ = 0;
  size_t ringCount_ = 0;
  std::string partial_;
  std::string runIssue_;
  MonoTime runStart_{};
  std::set<std::string, std::less<>> runLogged_;
  bool dirty_ = false;
  bool pending_ = false;
  MonoTime lastFlush_{};
  bool flushedOnce_ = false;  // lastFlush_ is set
  std::int64_t statProc_ = 0;
  TunerState tuner_;
  std::optional<TunerRun> tunerRun_;
  Registration timer_;             // the pending timed write
  MonoTime secondStart_{};         // the second whose allowance is being used
  size_t secondBytes_ = 0;         // bytes taken in it
  bool cutLine_ = false;           // a skip cut a line: what follows up to its end is skipped too
  std::uint64_t skipped_ = 0;      // bytes skipped since skipSince_
  MonoTime skipSince_{};
  std::vector<std::string> logs_;  // log lines, written once the lock is released
  bool stampValid_ = false;
  std::chrono::sys_seconds stampSecond_{};
  std::string stamp_;

  // Serialises the file writes of this output, so the file always holds one whole snapshot and the
  // last snapshot taken is the last one written. Taken before mu_ (the snapshot is made with both
  // held), never while waiting with mu_ held.
  std::mutex fileMu_;
};

}  // namespace orvane
