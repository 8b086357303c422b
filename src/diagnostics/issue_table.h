#pragma once
// The receiver issue table and the receiver note, both process-wide.
//
// Any part of the agent can set, expire or clear an issue under a source name ("adsb@<key>" for a
// decoder, "usb@<key>", "busy@<key>", "port@<key>", "probe@<key>", "driver", "driver-setup"); the
// heartbeat and the local status file report the single most severe current issue with its owner
// message. The receiver note is a second, simpler slot for a short-lived remark ("Receiver removed
// (USB port ...)"). Both locks are leaves.
//
// Also here: recognising start failures caused by the system's execution policy, so the owner is
// told why a receiver cannot run instead of seeing endless restarts.

#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

struct DecoderIssue {
  std::string Code;
  std::string Message;
  std::string Source;
  SysTime At = kZeroTime;       // when it was set (UTC)
  SysTime Expires = kZeroTime;  // zero: until cleared; otherwise it disappears after this instant
};

// Severity of an issue code; higher wins, unknown codes are 0.
int issueRank(std::string_view code);

// Sets the issue of `source`, replacing its previous one; nothing for an empty code. Logs
// "receiver problem (<source>): <message>" when the source had no issue or a different one.
void setDecoderIssueMessage(const std::string& source, const std::string& code, const std::string& message);
// The same, disappearing by itself `lifetime` after now.
void setDecoderIssueFor(const std::string& source, const std::string& code, const std::string& message,
                        Duration lifetime);
// Removes the issue of `source` (logged when there was one).
void clearDecoderIssue(const std::string& source);
// Removes every issue whose source ends with "@" + key, except the source `keep` (empty: none
// kept); nothing for an empty key.
void clearReceiverIssues(const std::string& key, const std::string& keep);
// The most severe current issue (ties: the one set last), after dropping the expired ones.
std::optional<DecoderIssue> currentDecoderIssue();

// The receiver note: a text and when it was set.
struct ReceiverNote {
  std::string text;
  SysTime at = kZeroTime;
};
void setReceiverNote(const std::string& text);
// The note when it is not empty and at most 10 minutes old at `now`.
std::optional<ReceiverNote> currentReceiverNote(SysTime now);

// Makes the issue table and the note the sink of the receiver code's reports (busy receivers, USB
// drop-offs, the receiver note). Called once at agent start.
void installIssueTable();

// Execution-policy blocks.
// Texts that Windows' application control puts in its refusals.
bool isPolicyBlockText(std::string_view text);
struct BlockedFile {
  std::string file;  // the blocked program's file name; empty when unknown
  bool blocked = false;
};
// Whether a start error is a refusal by the execution policy: the exec was refused with EACCES or
// EPERM although the file is executable (a noexec mount, a security module), or the text says so.
BlockedFile policyBlockedFile(const Error& err);
// When err is such a refusal: sets the "blocked_by_policy" issue of `source` and returns true.
bool notePolicyBlock(const std::string& source, const Error& err);
// Sets the "blocked_by_policy" issue of `source` for a blocked file (empty: unknown).
void setPolicyBlockIssue(const std::string& source, const std::string& file);
// The blocked file named by the driver repair's JSON report, if any.
BlockedFile driverRepairBlockedFile(std::string_view report);

// Tests: the issue table and note take their times from `clock` while this lives (they start
// empty and are emptied again when it goes). Not for use while the agent runs.
class IssueTableTestScope {
 public:
  explicit IssueTableTestScope(Clock& clock);
  ~IssueTableTestScope();
  IssueTableTestScope(const IssueTableTestScope&) = delete;
  IssueTableTestScope& operator=(const IssueTableTestScope&) = delete;

 private:
  Clock* previous_;
};

}  // namespace orvane
