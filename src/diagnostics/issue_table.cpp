/*
 * Keeps two process-wide slots, each behind its own mutex: a map of issues keyed by source name,
 * and a single receiver note. Both take their timestamps from a clock that tests can replace.
 * Every setter goes through storeIssue, which logs only when a source's code or message changes.
 * currentDecoderIssue drops expired entries on each read, then picks the highest-ranked issue,
 * with the newer one winning a tie. IssueTableSink forwards the receiver code's reports into these
 * functions once installIssueTable registers it, and the remaining functions recognise
 * execution-policy refusals and turn them into a blocked_by_policy issue.
 */
#include "diagnostics/issue_table.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "diagnostics/decoder_output.h"
#include "platform/process.h"
#include "receivers/receiver_issues.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {

namespace {

// An atomic pointer, so IssueTableTestScope can swap in a test clock while other threads read the
// time; it starts at the system clock.
std::atomic<Clock*>& tableClock() {
  static std::atomic<Clock*> c{&systemClock()};
  return c;
}
SysTime nowUTC() { return tableClock().load()->now(); }

struct IssueTable {
  std::mutex mu;
  std::map<std::string, DecoderIssue, std::less<>> issues;  // by source
};
// Allocated once and never deleted, so the table is never destroyed at exit and calls made during
// static destruction still find it.
IssueTable& table() {
  static auto* t = new IssueTable;
  return *t;
}

struct NoteSlot {
  std::mutex mu;
  ReceiverNote note;
};
NoteSlot& noteSlot() {
  static auto* n = new NoteSlot;
  return *n;
}

constexpr Duration kNoteLifetime = 10min;

void storeIssue(const std::string& source, const std::string& code, const std::string& message,
                std::optional<Duration> lifetime) {
  // An empty code is ignored outright, so it neither sets nor clears the source's existing issue.
  if (code.empty()) return;
  DecoderIssue issue{code, message, source, nowUTC(), kZeroTime};
  // Expires stays zero (no expiry) unless a lifetime is given; a 30s lifetime set at 12:00:00
  // expires at 12:00:30.
  if (lifetime) issue.Expires = issue.At + *lifetime;
  bool changed;
  {
    std::lock_guard lk(table().mu);
    auto it = table().issues.find(source);
    // Compared before the overwrite, so a repeated identical report refreshes At and Expires
    // without logging again.
    changed = it == table().issues.end() || it->second.Code != code || it->second.Message != message;
    table().issues[source] = std::move(issue);
  }
  // Logged after the lock is released, so logging never runs under the table mutex.
  if (changed) logf("receiver problem ({}): {}", source, message);
}

// The receiver code's reports, into the table and the note.
class IssueTableSink final : public ReceiverIssueSink {
 public:
  void setIssue(const std::string& source, const std::string& code, const std::string& message) override {
    setDecoderIssueMessage(source, code, message);
  }
  void setIssueFor(const std::string& source, const std::string& code, const std::string& message,
                   Duration lifetime) override {
    setDecoderIssueFor(source, code, message, lifetime);
  }
  void clearIssue(const std::string& source) override { clearDecoderIssue(source); }
  void clearReceiverIssues(const std::string& key, const std::string& keep) override {
    orvane::clearReceiverIssues(key, keep);
  }
  void setReceiverNote(const std::string& text) override { orvane::setReceiverNote(text); }
};

// The file name part of a path, either separator.
std::string baseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A refusal by policy rather than by the file: the kernel said "permission denied" or "operation
// not permitted" for a regular file that has execute permission (a noexec mount, a security module).
bool refusedByPolicy(const ExecFailure& f) { return (f.errnum == EACCES || f.errnum == EPERM) && f.executable; }

}  // namespace

// A linear scan of a small fixed table; any code not listed ranks 0, so it loses to every listed
// code.
int issueRank(std::string_view code) {
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {kIssueOpenFailed, 1}, {kIssuePortInUse, 2},       {kIssueUSBLost, 3},         {kIssueInUse, 4},
      {kIssueTunerCannotTune, 5}, {kIssueWrongDriver, 6}, {kIssueBlockedByPolicy, 7},
  };
  for (const auto& [c, r] : kRanks) {
    if (c == code) return r;
  }
  return 0;
}

void setDecoderIssueMessage(const std::string& source, const std::string& code, const std::string& message) {
  storeIssue(source, code, message, std::nullopt);
}

void setDecoderIssueFor(const std::string& source, const std::string& code, const std::string& message,
                        Duration lifetime) {
  storeIssue(source, code, message, lifetime);
}

void clearDecoderIssue(const std::string& source) {
  bool had;
  {
    std::lock_guard lk(table().mu);
    had = table().issues.erase(source) > 0;
  }
  if (had) logf("receiver problem cleared ({})", source);
}

void clearReceiverIssues(const std::string& key, const std::string& keep) {
  if (key.empty()) return;
  // The "@" must come right before the key: key "1-3" removes "adsb@1-3" and "usb@1-3" but not
  // "usb@11-3".
  const std::string suffix = "@" + key;
  std::vector<std::string> removed;  // ascending, as the map is ordered
  {
    std::lock_guard lk(table().mu);
    auto& issues = table().issues;
    for (auto it = issues.begin(); it != issues.end();) {
      if (it->first != keep && std::string_view(it->first).ends_with(suffix)) {
        removed.push_back(it->first);
        it = issues.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The names are collected under the lock and logged only after it is released.
  for (const auto& s : removed) logf("receiver problem cleared ({}): receiver no longer present", s);
}

std::optional<DecoderIssue> currentDecoderIssue() {
  const SysTime now = nowUTC();
  std::lock_guard lk(table().mu);
  auto& issues = table().issues;
  // Expiry is applied lazily, here on read. Zero Expires never expires, and the comparison is
  // strict, so an issue is still reported at exactly its expiry instant.
  std::erase_if(issues, [&](const auto& e) { return !isZero(e.second.Expires) && now > e.second.Expires; });
  const DecoderIssue* best = nullptr;
  for (const auto& [source, issue] : issues) {
    if (best == nullptr) {
      best = &issue;
      continue;
    }
    // Higher rank wins; equal ranks fall to the later At, so among unranked issues the most
    // recently set one is reported. A full tie keeps the first in source order.
    const int r = issueRank(issue.Code), br = issueRank(best->Code);
    if (r > br || (r == br && issue.At > best->At)) best = &issue;
  }
  if (best == nullptr) return std::nullopt;
  // Returned by value, because best points into the map, whose lock is released on return.
  return *best;
}

void setReceiverNote(const std::string& text) {
  const SysTime now = nowUTC();
  std::lock_guard lk(noteSlot().mu);
  // Any text, empty included, replaces the note and its time; an empty text makes
  // currentReceiverNote report nothing.
  noteSlot().note = {text, now};
}

std::optional<ReceiverNote> currentReceiverNote(SysTime now) {
  std::lock_guard lk(noteSlot().mu);
  const ReceiverNote& n = noteSlot().note;
  // At exactly kNoteLifetime old the note still counts; once past that it is hidden but stays
  // stored.
  if (n.text.empty() || now - n.at > kNoteLifetime) return std::nullopt;
  return n;
}

void installIssueTable() { installReceiverIssueSink(std::make_shared<IssueTableSink>()); }

bool isPolicyBlockText(std::string_view text) {
  // A case-insensitive substring match against three refusal phrases.
  const std::string l = toLowerASCII(text);
  return l.find("application control policy has blocked") != std::string::npos ||
         l.find("blocked by group policy") != std::string::npos || l.find("smart app control") != std::string::npos;
}

BlockedFile policyBlockedFile(const Error& err) {
  if (!err) return {};
  const ExecFailure* exec = err.find<ExecFailure>();
  // Either the structured exec failure or the message text is enough; the text check catches
  // refusals that carry no ExecFailure.
  const bool blocked = (exec != nullptr && refusedByPolicy(*exec)) || isPolicyBlockText(err.message());
  if (!blocked) return {};
  BlockedFile out;
  out.blocked = true;
  // Only the structured failure carries a path, so a match on the text alone leaves file empty and
  // the issue message uses its generic wording.
  if (exec != nullptr && !exec->path.empty()) out.file = baseName(exec->path);
  return out;
}

void setPolicyBlockIssue(const std::string& source, const std::string& file) {
  setDecoderIssueMessage(source, std::string(kIssueBlockedByPolicy),
                         "The system's execution policy (a noexec mount or a security module) blocked " +
                             (file.empty() ? std::string("a part of Orvane Feeder") : file) +
                             ". Let programs run from Orvane Feeder's decoders folder (mount it without noexec, or "
                             "allow them in the security policy); until then this receiver can't run.");
}

bool notePolicyBlock(const std::string& source, const Error& err) {
  const BlockedFile b = policyBlockedFile(err);
  if (!b.blocked) return false;
  setPolicyBlockIssue(source, b.file);
  return true;
}

BlockedFile driverRepairBlockedFile(std::string_view report) {
  using nlohmann::json;
  // Any malformed or unexpected JSON shape yields the default BlockedFile (not blocked) rather
  // than an error.
  auto parsed = parseJson(report);
  if (!parsed) return {};
  const json& doc = *parsed;
  if (!doc.is_object()) return {};
  auto it = doc.find("outcomes");
  if (it == doc.end() || !it->is_array()) return {};
  const json& outcomes = *it;
  auto text = [](const json& obj, const char* key) -> std::string {
    auto f = obj.find(key);
    return f != obj.end() && f->is_string() ? f->get<std::string>() : std::string{};
  };
  // First pass: an outcome the helper itself marked blocked_by_policy, taken with its own
  // blockedFile, which may be empty.
  for (const json& o : outcomes) {
    if (o.is_object() && text(o, "result") == "blocked_by_policy") return {text(o, "blockedFile"), true};
  }
  // Second pass, reached only when no outcome was marked: the first output line with a refusal
  // phrase, with the file chosen by whether that line mentions "installer".
  for (const json& o : outcomes) {
    if (!o.is_object()) continue;
    auto out = o.find("output");
    if (out == o.end() || !out->is_array()) continue;
    for (const json& line : *out) {
      if (!line.is_string()) continue;
      const std::string& s = line.get_ref<const std::string&>();
      if (!isPolicyBlockText(s)) continue;
      return {toLowerASCII(s).find("installer") != std::string::npos ? "installer_x64.exe" : "wdi-simple.exe", true};
    }
  }
  return {};
}

// The clock is swapped in the initializer; the constructor then holds the table lock and the note
// lock together while it empties both slots.
IssueTableTestScope::IssueTableTestScope(Clock& clock) : previous_(tableClock().exchange(&clock)) {
  std::lock_guard lk(table().mu);
  table().issues.clear();
  std::lock_guard nl(noteSlot().mu);
  noteSlot().note = {};
}

IssueTableTestScope::~IssueTableTestScope() {
  {
    std::lock_guard lk(table().mu);
    table().issues.clear();
  }
  {
    std::lock_guard nl(noteSlot().mu);
    noteSlot().note = {};
  }
  // The previous clock is restored last, after both slots have been emptied.
  tableClock().store(previous_);
}

}  // namespace orvane
