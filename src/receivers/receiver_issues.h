#pragma once
// How receiver code reports problems and notes. The issue table and the receiver note live with the
// decoder diagnostics; receiver code (enumeration, USB gate) reaches them through this small sink so
// that it does not depend on the diagnostics. Until an implementation is installed, every call does
// nothing.
//
// Sources name who reports an issue: "busy@" + key for a receiver held open by another program,
// "usb@" + key for one that dropped off USB after a restart, a role + "@" + key for a decoder.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace orvane {

// Issue codes raised by receiver code.
inline constexpr std::string_view kIssueInUse = "in_use";
inline constexpr std::string_view kIssueUSBLost = "usb_lost";

// The owner-facing standard message of an issue code; empty for codes without one.
std::string standardIssueMessage(std::string_view code);

// The operations receiver code needs from the issue table and the receiver note.
class ReceiverIssueSink {
 public:
  virtual ~ReceiverIssueSink() = default;
  // Sets the issue of `source` (replacing its previous one) until it is cleared.
  virtual void setIssue(const std::string& source, const std::string& code, const std::string& message) = 0;
  // The same, disappearing by itself after `lifetime`.
  virtual void setIssueFor(const std::string& source, const std::string& code, const std::string& message,
                           Duration lifetime) = 0;
  virtual void clearIssue(const std::string& source) = 0;
  // Clears every issue whose source ends with "@" + key, except the source `keep` (empty: none kept).
  virtual void clearReceiverIssues(const std::string& key, const std::string& keep) = 0;
  virtual void setReceiverNote(const std::string& text) = 0;
};

// Installs the process-wide sink (nullptr: calls do nothing again). Returns the previous one.
std::shared_ptr<ReceiverIssueSink> installReceiverIssueSink(std::shared_ptr<ReceiverIssueSink> sink);

// The calls receiver code makes.
// Raises `code` under `source` with the code's standard message.
void raiseReceiverIssue(const std::string& source, std::string_view code);
void raiseReceiverIssueMessage(const std::string& source, std::string_view code, const std::string& message);
void raiseReceiverIssueFor(const std::string& source, std::string_view code, const std::string& message,
                           Duration lifetime);
void clearReceiverIssue(const std::string& source);
void clearIssuesOfReceiver(const std::string& key, const std::string& keep = {});
void noteReceiver(const std::string& text);

// Tests: while a ReceiverIssueCapture lives, it is the installed sink and records every call as
// one line:
//   "set <source> <code> <message>", "set-for <source> <code> <lifetime> <message>",
//   "clear <source>", "clear-receiver <key> keep <keep>", "note <text>"
// (lifetime in the compact duration form). The previous sink is restored when it goes.
class ReceiverIssueCapture {
 public:
  ReceiverIssueCapture();
  ~ReceiverIssueCapture();
  ReceiverIssueCapture(const ReceiverIssueCapture&) = delete;
  ReceiverIssueCapture& operator=(const ReceiverIssueCapture&) = delete;

  std::vector<std::string> calls() const;
  void clear();

 private:
  struct Recorder;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<ReceiverIssueSink> previous_;
};

}  // namespace orvane
