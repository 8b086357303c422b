/*
 * Routes receiver problems and notes to one process-wide ReceiverIssueSink and maps issue codes to
 * messages for the owner. The sink pointer sits behind a mutex. Each call copies the pointer out
 * under the lock and then calls the sink without holding it, so a sink can be swapped while
 * another thread is still using the old one. With no sink installed, every call returns at once.
 * ReceiverIssueCapture swaps in a recording sink for tests and puts the previous one back when it
 * ends.
 */
#include "receivers/receiver_issues.h"

#include <fmt/format.h>

#include <utility>

#include "util/format.h"

namespace orvane {

std::string standardIssueMessage(std::string_view code) {
  struct Entry {
    std::string_view code;
    const char* message;
  };
  static constexpr Entry kMessages[] = {
      {"open_failed", "The receiver could not be opened. Replug it; if that does not help, restart the PC."},
      {"port_in_use",
       "Another program is using a local port the decoder needs. Close other ADS-B software or restart the PC."},
      {"usb_lost",
       "The receiver stopped sending data over USB. Check the cable, avoid unpowered hubs, or replug it."},
      {"in_use",
       "Your receiver is in use by another program (for example SDR# or RTL1090). Close it or replug the "
       "receiver."},
      {"tuner_cannot_tune",
       "This USB receiver can't tune its band (its tuner reports PLL not locked). Use a different receiver "
       "(e.g. an RTL-SDR with an R820T/R828D tuner)."},
      {"wrong_driver", "USB receiver is using a TV-tuner driver - switching to the feeder driver."},
  };
  // The search is linear. An unknown code gives an empty string, and raiseReceiverIssue passes
  // that on as the message.
  for (const auto& e : kMessages) {
    if (e.code == code) return e.message;
  }
  return {};
}

namespace {

std::mutex& sinkMu() {
  // The mutex and the slot are allocated once and never deleted, so they outlive the static
  // destruction of other objects that may still report.
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<ReceiverIssueSink>& sinkSlot() {
  static auto* slot = new std::shared_ptr<ReceiverIssueSink>;
  return *slot;
}
// A copy, so that calls run without the lock and a sink replaced meanwhile stays alive.
std::shared_ptr<ReceiverIssueSink> currentSink() {
  std::lock_guard lk(sinkMu());
  return sinkSlot();
}

}  // namespace

std::shared_ptr<ReceiverIssueSink> installReceiverIssueSink(std::shared_ptr<ReceiverIssueSink> sink) {
  std::lock_guard lk(sinkMu());
  // The swap happens under the same lock that currentSink takes, so a reader sees either the old
  // sink or the new one, never a half-written pointer.
  return std::exchange(sinkSlot(), std::move(sink));
}

void raiseReceiverIssue(const std::string& source, std::string_view code) {
  raiseReceiverIssueMessage(source, code, standardIssueMessage(code));
}

void raiseReceiverIssueMessage(const std::string& source, std::string_view code, const std::string& message) {
  if (auto s = currentSink()) s->setIssue(source, std::string(code), message);
}

void raiseReceiverIssueFor(const std::string& source, std::string_view code, const std::string& message,
                           Duration lifetime) {
  if (auto s = currentSink()) s->setIssueFor(source, std::string(code), message, lifetime);
}

void clearReceiverIssue(const std::string& source) {
  if (auto s = currentSink()) s->clearIssue(source);
}

void clearIssuesOfReceiver(const std::string& key, const std::string& keep) {
  if (auto s = currentSink()) s->clearReceiverIssues(key, keep);
}

void noteReceiver(const std::string& text) {
  if (auto s = currentSink()) s->setReceiverNote(text);
}

struct ReceiverIssueCapture::Recorder final : ReceiverIssueSink {
  // The recorder has its own mutex, separate from the sink lock, because calls reach it after that
  // lock is released and may come from several threads.
  mutable std::mutex mu;
  std::vector<std::string> calls;

  void add(std::string line) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(line));
  }
  void setIssue(const std::string& source, const std::string& code, const std::string& message) override {
    add(fmt::format("set {} {} {}", source, code, message));
  }
  void setIssueFor(const std::string& source, const std::string& code, const std::string& message,
                   Duration lifetime) override {
    // In this line the lifetime comes before the message, unlike the order of the arguments.
    add(fmt::format("set-for {} {} {} {}", source, code, formatDuration(lifetime), message));
  }
  void clearIssue(const std::string& source) override { add(fmt::format("clear {}", source)); }
  void clearReceiverIssues(const std::string& key, const std::string& keep) override {
    add(fmt::format("clear-receiver {} keep {}", key, keep));
  }
  void setReceiverNote(const std::string& text) override { add(fmt::format("note {}", text)); }
};

ReceiverIssueCapture::ReceiverIssueCapture() : rec_(std::make_shared<Recorder>()) {
  // The capture keeps whatever sink was installed before it. Captures must end in reverse order of
  // creation for the original sink to come back.
  previous_ = installReceiverIssueSink(rec_);
}

ReceiverIssueCapture::~ReceiverIssueCapture() { installReceiverIssueSink(std::move(previous_)); }

std::vector<std::string> ReceiverIssueCapture::calls() const {
  std::lock_guard lk(rec_->mu);
  return rec_->calls;
}

void ReceiverIssueCapture::clear() {
  std::lock_guard lk(rec_->mu);
  rec_->calls.clear();
}

}  // namespace orvane
