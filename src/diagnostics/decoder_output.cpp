#include "diagnostics/decoder_output.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "config/config.h"
#include "diagnostics/dump1090_stats.h"
#include "diagnostics/issue_table.h"
#include "receivers/receiver_issues.h"
#include "receivers/usbgate.h"
#include "util/format.h"
#include "util/log.h"
#include "util/state_file.h"
#include "util/strings.h"
#include "util/time.h"

namespace orvane {

std::filesystem::path decoderLogPath(const std::filesystem::path& dataDir, std::string_view role,
                                     std::string_view rid) {
  std::string name = "decoder-";
  name += role;
  name += '-';
  name += rid.empty() ? std::string_view("unknown") : rid.substr(0, 12);
  name += ".log";
  return (dataDir.empty() ? defaultDataDir() : dataDir) / "logs" / name;
}

WorkQueue& decoderLogWriter() {
  static auto* q = new WorkQueue("decoder-logs");
  return *q;
}

namespace {

struct Rule {
  std::initializer_list<std::string_view> needles;
  std::string_view code;
};

// First match wins. The first rule keeps tuner PLL lines away from the others: the tuner watch
// judges them, and some of them also mention an open failure.
const Rule kRules[] = {
    {{"pll not locked"}, {}},
    {{"usb_claim_interface error", "usb_open error -3", "usb_open error -6", "libusb_error_busy",
      "libusb_error_access", "resource busy"},
     kIssueInUse},
    {{"error opening the listening port"}, kIssuePortInUse},
    {{"cb transfer status", "async read failed", "libusb_error_no_device", "libusb_error_io",
      "rtlsdr_read_async returned", "device lost"},
     kIssueUSBLost},
    {{"error opening the rtlsdr device", "failed to open rtlsdr device", "usb_open error",
      "no supported rtlsdr devices found", "no supported devices found", "no matching devices found",
      "failed to open rtl", "no device matching", "sdropen() failed"},
     kIssueOpenFailed},
};

// "hh:mm:ss" of a UTC instant.
std::string timeOfDay(SysTime t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const hh_mm_ss<seconds> hms(secs - floor<days>(secs));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace

std::string classifyDecoderLine(std::string_view line) {
  // Every phrase above has a space or an underscore; most decoder lines (raw frames) have neither.
  if (line.find_first_of(" _") == std::string_view::npos) return {};
  // Reused per thread: this runs on every line a decoder prints.
  thread_local std::string low;
  low.assign(line);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Rule& r : kRules) {
    for (std::string_view n : r.needles) {
      if (low.find(n) != std::string::npos) return std::string(r.code);
    }
  }
  return {};
}

DecoderOutput::DecoderOutput(std::string source, std::filesystem::path logPath, std::string rid, Clock& clock)
    : source_(std::move(source)),
      rid_(std::move(rid)),
      path_(std::move(logPath)),
      usbKey_(rid_.empty() ? source_ : rid_),
      clock_(clock),
      hooks_(decoderHooks()) {}

DecoderOutput::~DecoderOutput() {
  Registration timer;
  {
    std::lock_guard lk(mu_);
    timer = std::move(timer_);
  }
}

std::string_view DecoderOutput::withinAllowanceLocked(std::string_view bytes, MonoTime now) {
  if (secondBytes_ == 0 || now - secondStart_ >= 1s) {
    secondStart_ = now;
    secondBytes_ = 0;
  }
  const size_t room = kDecoderBytesPerSecond - secondBytes_;
  std::string_view take = bytes.substr(0, room);
  secondBytes_ += take.size();
  if (take.size() < bytes.size()) {
    if (skipped_ == 0) skipSince_ = now;
    skipped_ += bytes.size() - take.size();
  }
  return take;
}

void DecoderOutput::noteSkippedLocked(MonoTime now, bool force) {
  if (skipped_ == 0 || (!force && now - skipSince_ < kDecoderSkipLogEvery)) return;
  logs_.push_back(fmt::format("decoder {}: skipped {} bytes of its output in {} (more than {} bytes a second)",
                              source_, skipped_, formatDuration(now - skipSince_), kDecoderBytesPerSecond));
  skipped_ = 0;
}

size_t DecoderOutput::Write(std::string_view bytes) {
  std::vector<std::string> logs;
  bool flushNow = false;
  {
    std::lock_guard lk(mu_);
    stampValid_ = false;
    const MonoTime now = clock_.monoNow();
    std::string_view rest = withinAllowanceLocked(bytes, now);
    const bool cut = rest.size() < bytes.size();
    if (cutLine_) {
      // The end of a line whose middle was skipped says nothing on its own.
      const size_t end = rest.find_first_of("\r\n");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (end != std::string_view::npos) cutLine_ = false;
    }
    for (;;) {
      const size_t end = rest.find_first_of("\r\n");
      if (end == std::string_view::npos) break;
      if (partial_.empty()) {
        if (end > 0) lineLocked(rest.substr(0, end));
      } else {
        partial_.append(rest.substr(0, end));
        lineLocked(partial_);
        partial_.clear();
      }
      rest.remove_prefix(end + 1);
    }
    partial_.append(rest);
    // A decoder printing without line ends must not grow memory without bound.
    if (partial_.size() > kDecoderPartialMax || (cut && !partial_.empty())) {
      lineLocked(partial_);
      partial_.clear();
    }
    if (cut) cutLine_ = bytes.back() != '\n' && bytes.back() != '\r';
    noteSkippedLocked(now, false);
    flushNow = scheduleLocked() == FlushAction::now;
    logs.swap(logs_);
  }
  for (const auto& l : logs) logLine(l);
  if (flushNow) flush(false);
  return bytes.size();
}

const std::string& DecoderOutput::stampLocked() {
  if (!stampValid_) {
    const SysTime now = clock_.now();
    const auto sec = std::chrono::floor<std::chrono::seconds>(now);
    if (sec != stampSecond_ || stamp_.empty()) {
      stampSecond_ = sec;
      stamp_ = timeOfDay(now);
      stamp_ += ' ';
    }
    stampValid_ = true;
  }
  return stamp_;
}

void DecoderOutput::lineLocked(std::string_view line) {
  line = trimSpace(line);
  if (line.empty()) return;

  if (const Dump1090Stat st = parseDump1090Stat(line); st.isStat) {
    if (st.kind == "processed") {
      statProc_ = st.count;
    } else if (st.kind == "dropped") {
      const MonoTime now = clock_.monoNow();
      if (hooks_->recordUSBWindow) hooks_->recordUSBWindow(usbKey_, statProc_, st.count, now);
      if (hooks_->noteDecoderReport) hooks_->noteDecoderReport(usbKey_, now, st.count < statProc_ && statProc_ > 0);
      statProc_ = 0;
    }
    return;
  }

  const std::string_view cut = line.substr(0, kDecoderLineMax);
  appendLocked(stampLocked(), cut);

  if (hooks_->noteTunerLine) hooks_->noteTunerLine(*this, cut);

  const std::string code = classifyDecoderLine(cut);
  if (code.empty()) return;
  if (code == kIssueUSBLost) {
    if (const size_t at = source_.rfind('@'); at != std::string::npos) {
      usbGateSet().noteUSBFailure(source_.substr(at + 1), runStart_, clock_.monoNow());
    }
  }
  if (issueRank(code) > issueRank(runIssue_)) runIssue_ = code;
  if (runLogged_.insert(code).second) logs_.push_back(fmt::format("decoder {}: {}", source_, cut));
}

void DecoderOutput::appendLocked(std::string_view a, std::string_view b) {
  if (ring_.empty()) ring_.resize(kDecoderRingLines);
  std::string* slot;
  if (ringCount_ < kDecoderRingLines) {
    slot = &ring_[(ringStart_ + ringCount_++) % kDecoderRingLines];
  } else {
    slot = &ring_[ringStart_];
    ringStart_ = (ringStart_ + 1) % kDecoderRingLines;
  }
  slot->assign(a);
  slot->append(b);
  dirty_ = true;
}

DecoderOutput::FlushAction DecoderOutput::scheduleLocked() {
  if (!dirty_ || path_.empty()) return FlushAction::none;
  const MonoTime now = clock_.monoNow();
  if (!flushedOnce_ || now - lastFlush_ >= kDecoderFlushEvery) {
    // Claim the slot now, so that the other stream, writing meanwhile, waits for the timer.
    lastFlush_ = now;
    flushedOnce_ = true;
    return FlushAction::now;
  }
  if (!pending_) armTimerLocked(kDecoderFlushEvery);
  return FlushAction::none;
}

void DecoderOutput::armTimerLocked(Duration d) {
  pending_ = true;
  // timer_ is empty here, or holds a job that has not started: replacing it never waits.
  timer_ = clock_.after(d, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    Registration mine;
    bool write = true;
    {
      std::lock_guard lk(self->mu_);
      self->pending_ = false;
      // Dropped here, on the job's own thread, so that no Write ever waits for a running job.
      mine = std::move(self->timer_);
      // A write of the other stream may have come due meanwhile: keep to one write per interval.
      const Duration since = self->clock_.monoNow() - self->lastFlush_;
      if (self->dirty_ && self->flushedOnce_ && since < kDecoderFlushEvery) {
        self->armTimerLocked(kDecoderFlushEvery - since);
        write = false;
      }
    }
    mine.reset();
    // The write itself (a folder made, a file renamed) is no job for the timer thread.
    if (write) {
      decoderLogWriter().post([weak] {
        if (auto out = weak.lock()) out->flush(false);
      });
    }
  });
}

void DecoderOutput::flush(bool force) {
  std::unique_lock fileLock(fileMu_, std::defer_lock);
  if (force) {
    fileLock.lock();
  } else if (!fileLock.try_lock()) {
    // Another write is in progress and may have taken its snapshot before the latest lines:
    // leave them to a timed write rather than wait for it.
    std::lock_guard lk(mu_);
    if (dirty_ && !pending_ && !path_.empty()) armTimerLocked(kDecoderFlushEvery);
    return;
  }
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (path_.empty() || (!force && !dirty_)) return;
    size_t size = 0;
    for (size_t i = 0; i < ringCount_; ++i) size += ringAt(i).size() + 2;
    text.reserve(size);
    // The companion app shows this file: a decoder's raw bytes (terminal escapes, bytes that are
    // no UTF-8) go into it escaped as the agent's own log escapes them. The ring keeps them raw.
    for (size_t i = 0; i < ringCount_; ++i) {
      text += escapeControls(ringAt(i));
      text += "\r\n";
    }
    dirty_ = false;
    lastFlush_ = clock_.monoNow();
    flushedOnce_ = true;
  }
  // Errors end the write quietly: the file is a convenience, the ring in memory is what matters.
  (void)writeStatusFile(path_, text, kStateFileMode);
}

void DecoderOutput::beginRun(const std::string& name) {
  if (hooks_->usbRunStarted) hooks_->usbRunStarted(usbKey_);
  const MonoTime mono = clock_.monoNow();
  if (hooks_->livenessRunStarted) hooks_->livenessRunStarted(usbKey_, mono);
  {
    std::lock_guard lk(mu_);
    runIssue_.clear();
    runStart_ = mono;
    runLogged_.clear();
    tuner_ = TunerState{};
    appendLocked(fmt::format("--- {} started {}", name, formatRFC3339(clock_.now())));
  }
  flush(true);
}

std::string DecoderOutput::endRun(const std::string& name, const Error& exitErr) {
  std::string issue;
  std::vector<std::string> logs;
  {
    std::lock_guard lk(mu_);
    stampValid_ = false;
    if (!partial_.empty()) {
      lineLocked(partial_);
      partial_.clear();
    }
    appendLocked(fmt::format("--- {} exited {} ({})", name, formatRFC3339(clock_.now()), exitErr.message()));
    noteSkippedLocked(clock_.monoNow(), true);
    cutLine_ = false;
    issue = runIssue_;
    logs.swap(logs_);
  }
  for (const auto& l : logs) logLine(l);
  flush(true);
  return issue;
}

std::string DecoderOutput::runProblem() const {
  std::lock_guard lk(mu_);
  return runIssue_;
}

std::vector<std::string> DecoderOutput::tail(size_t n) const {
  std::lock_guard lk(mu_);
  n = std::min(n, ringCount_);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = ringCount_ - n; i < ringCount_; ++i) out.push_back(ringAt(i));
  return out;
}

std::string DecoderOutput::issueMessage(const std::string& code) const {
  if (code == kIssueTunerCannotTune) {
    std::lock_guard lk(mu_);
    if (!tuner_.message.empty()) return tuner_.message;
  }
  return standardIssueMessage(code);
}

MonoTime DecoderOutput::runStart() const {
  std::lock_guard lk(mu_);
  return runStart_;
}

DecoderOutput::TunerState DecoderOutput::tunerState() const {
  std::lock_guard lk(mu_);
  return tuner_;
}

void DecoderOutput::setTunerState(const TunerState& s) {
  std::lock_guard lk(mu_);
  tuner_ = s;
}

void DecoderOutput::setTuner(const std::string& role, std::int64_t hz, const Dongle& receiver) {
  std::lock_guard lk(mu_);
  tunerRun_ = TunerRun{role, hz, receiver};
}

}  // namespace orvane
