/*
 * Tests for the decoder issue table and for spotting execution-policy blocks. The table holds one
 * entry per source, and currentDecoderIssue picks the unexpired entry with the highest-ranked
 * code, the latest set among equals. Set, expiry, clear and log behaviour is pinned through a
 * ManualClock, so each test's order of calls and clock advances decides what its later checks see.
 * The policy tests cover how start errors and driver-repair reports become a BlockedFile and how
 * notePolicyBlock turns one into a blocked_by_policy issue.
 */
#include "diagnostics/issue_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "receivers/receiver_issues.h"
#include "util/clock.h"
#include "util/log.h"

namespace orvane {
namespace {

class IssueTable : public ::testing::Test {
 protected:
  // Returns "none" when no issue is current, so tests compare plain strings.
  std::string topCode() {
    auto i = currentDecoderIssue();
    return i ? i->Code : "none";
  }
  std::string topSource() {
    auto i = currentDecoderIssue();
    return i ? i->Source : "none";
  }

  // Declared before scope, so it is constructed first and destroyed last, as scope is built from
  // it.
  ManualClock clock;
  IssueTableTestScope scope{clock};
};

// Shows the known order: usb_lost above open_failed, in_use above open_failed, and
// blocked_by_policy above all of them.
TEST_F(IssueTable, MostSevereThenLatest) {
  EXPECT_FALSE(currentDecoderIssue());
  setDecoderIssueMessage("adsb@1-1", "usb_lost", "lost");
  clock.advance(1s);
  // A later, lower-ranked issue does not hide a higher one.
  setDecoderIssueMessage("adsb@1-2", "open_failed", "cannot open");
  EXPECT_EQ(topSource(), "adsb@1-1");
  // Equal ranks: the one set later is current.
  setDecoderIssueMessage("busy@1-3", "in_use", "busy 3");
  clock.advance(1s);
  setDecoderIssueMessage("busy@1-2", "in_use", "busy 2");
  EXPECT_EQ(topSource(), "busy@1-2");
  // Setting a source again replaces its entry and its time.
  clock.advance(1s);
  setDecoderIssueMessage("busy@1-3", "in_use", "busy 3");
  EXPECT_EQ(topSource(), "busy@1-3");
  // Unknown codes rank below every known one; an empty code sets nothing.
  setDecoderIssueMessage("x", "something_new", "?");
  setDecoderIssueMessage("busy@1-3", "", "ignored");
  EXPECT_EQ(topSource(), "busy@1-3");
  setDecoderIssueMessage("driver", "blocked_by_policy", "blocked");
  auto top = currentDecoderIssue();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Code, "blocked_by_policy");
  EXPECT_EQ(top->Message, "blocked");
  EXPECT_EQ(top->At, clock.now());
  // A message set without a lifetime has a zero expiry and never lapses on its own.
  EXPECT_TRUE(isZero(top->Expires));

  clearDecoderIssue("driver");
  clearDecoderIssue("busy@1-3");
  clearDecoderIssue("busy@1-2");
  clearDecoderIssue("adsb@1-1");
  // Left are adsb@1-2 (open_failed) and x (something_new), so the known code still wins over the
  // newer unknown one.
  EXPECT_EQ(topCode(), "open_failed");
  clearDecoderIssue("adsb@1-2");
  EXPECT_EQ(topCode(), "something_new");
}

TEST_F(IssueTable, LifetimeEndsTheIssueWithoutAClear) {
  setDecoderIssueMessage("adsb@1-1", "open_failed", "cannot open");
  setDecoderIssueFor("usb@1-1", "usb_lost", "dropped off", 30min);
  auto i = currentDecoderIssue();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Source, "usb@1-1");
  // The expiry is counted from the time the issue was set, the clock's now.
  EXPECT_EQ(i->Expires, i->At + 30min);
  clock.advance(30min);
  EXPECT_EQ(topSource(), "usb@1-1");  // still there at the instant itself
  // One second past the expiry the usb@1-1 entry is gone, and the lower-ranked open_failed entry
  // becomes current.
  clock.advance(1s);
  EXPECT_EQ(topSource(), "adsb@1-1");
  // Setting it again without a lifetime makes it permanent.
  setDecoderIssueFor("usb@1-1", "usb_lost", "dropped off", 1min);
  setDecoderIssueMessage("usb@1-1", "usb_lost", "dropped off");
  clock.advance(1h);
  EXPECT_EQ(topSource(), "usb@1-1");
}

// A line is logged only when the message or code changes, or on the first clear. A repeat of the
// same text logs nothing, and so does a change of lifetime alone. A code change with the same
// text, as in usb_lost here, logs the message again.
TEST_F(IssueTable, LogsChangesOnly) {
  LogCapture log;
  setDecoderIssueMessage("adsb@1-1", "in_use", "busy");
  setDecoderIssueMessage("adsb@1-1", "in_use", "busy");
  setDecoderIssueFor("adsb@1-1", "in_use", "busy", 1min);
  setDecoderIssueMessage("adsb@1-1", "in_use", "busy, differently");
  setDecoderIssueMessage("adsb@1-1", "usb_lost", "busy, differently");
  clearDecoderIssue("adsb@1-1");
  clearDecoderIssue("adsb@1-1");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "receiver problem (adsb@1-1): busy",
                             "receiver problem (adsb@1-1): busy, differently",
                             "receiver problem (adsb@1-1): busy, differently",
                             "receiver problem cleared (adsb@1-1)",
                         }));
}

TEST_F(IssueTable, ClearReceiverIssuesTakesOnlyThatReceiver) {
  for (const char* s : {"adsb@1-1.2", "busy@1-1.2", "usb@1-1.2", "adsb@11-1.2", "probe@1-1.2.3", "driver", "port@1-3"}) {
    setDecoderIssueMessage(s, "open_failed", s);
  }
  LogCapture log;
  clearReceiverIssues("", "");  // no key: nothing
  // Clears every source whose part after '@' equals the port key, except the named source, and
  // logs each with the given reason. Sources with a longer port, such as probe@1-1.2.3, are kept,
  // and so is driver, which has no port.
  clearReceiverIssues("1-1.2", "usb@1-1.2");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "receiver problem cleared (adsb@1-1.2): receiver no longer present",
                             "receiver problem cleared (busy@1-1.2): receiver no longer present",
                         }));
  std::vector<std::string> left;
  // Draining by repeated clears yields the sources in rank order, so they are sorted before
  // comparing.
  while (auto i = currentDecoderIssue()) {
    left.push_back(i->Source);
    clearDecoderIssue(i->Source);
  }
  std::sort(left.begin(), left.end());
  // "adsb@11-1.2" ends with the key but is another receiver; the kept source stays.
  EXPECT_EQ(left, (std::vector<std::string>{"adsb@11-1.2", "driver", "port@1-3", "probe@1-1.2.3", "usb@1-1.2"}));
}

// The note counts as current up to and including ten minutes after it was set, but not one
// nanosecond later; setting empty text removes it.
TEST_F(IssueTable, ReceiverNoteLastsTenMinutes) {
  EXPECT_FALSE(currentReceiverNote(clock.now()));
  setReceiverNote("Receiver removed (USB port 1-1.2)");
  const SysTime at = clock.now();
  auto n = currentReceiverNote(at + 10min);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "Receiver removed (USB port 1-1.2)");
  EXPECT_EQ(n->at, at);
  EXPECT_FALSE(currentReceiverNote(at + 10min + 1ns));
  setReceiverNote("");
  EXPECT_FALSE(currentReceiverNote(clock.now()));
}

// The receiver-side calls reach this table only after installIssueTable. The previous sink is
// saved and put back at the end, so later tests keep the sink they had.
TEST_F(IssueTable, ReceiverCodeReportsThroughTheInstalledTable) {
  auto previous = installReceiverIssueSink(nullptr);
  installIssueTable();
  raiseReceiverIssue("busy@1-4", kIssueInUse);
  raiseReceiverIssueFor("usb@1-5", kIssueUSBLost, "gone", 30min);
  noteReceiver("Receiver removed (USB port 1-6)");
  auto top = currentDecoderIssue();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Code, "in_use");
  // Raised without a message, the issue gets the standard text for its code.
  EXPECT_EQ(top->Message, standardIssueMessage("in_use"));
  // Takes busy@1-4 by its port key and leaves usb@1-5, which is on another port.
  clearIssuesOfReceiver("1-4");
  EXPECT_EQ(topSource(), "usb@1-5");
  clearReceiverIssue("usb@1-5");
  EXPECT_FALSE(currentDecoderIssue());
  ASSERT_TRUE(currentReceiverNote(clock.now()));
  EXPECT_EQ(currentReceiverNote(clock.now())->text, "Receiver removed (USB port 1-6)");
  installReceiverIssueSink(previous);
}

// Builds an error that carries an ExecFailure detail, with text in the "fork/exec path: reason"
// form, so classification can read errno, path and the executable flag.
Error execError(int errnum, std::string path, bool executable) {
  auto d = std::make_shared<ExecFailure>();
  d->errnum = errnum;
  d->path = path;
  d->executable = executable;
  return Error::make("fork/exec " + path + ": " + std::strerror(errnum), Error{}, d);
}

TEST(PolicyBlock, TextRule) {
  EXPECT_TRUE(isPolicyBlockText("An Application Control policy has blocked this file."));
  EXPECT_TRUE(isPolicyBlockText("This program is blocked by group policy."));
  EXPECT_TRUE(isPolicyBlockText("fork/exec x: Smart App Control blocked it"));
  EXPECT_FALSE(isPolicyBlockText("fork/exec x: permission denied"));
  EXPECT_FALSE(isPolicyBlockText(""));
}

// A block needs EACCES or EPERM on a file marked executable, even when the error is wrapped.
// Policy wording in the text also counts, and a path in the chain then supplies the file name
// after either '/' or '\'. Text alone gives an empty file name.
TEST(PolicyBlock, StartErrors) {
  struct Case {
    const char* name;
    Error err;
    bool blocked;
    const char* file;
  };
  const Case cases[] = {
      {"exec refused on an executable file", execError(EACCES, "/opt/orvane/decoders/dump1090", true), true,
       "dump1090"},
      {"EPERM from a security module", execError(EPERM, "/opt/orvane/decoders/dumpvdl2", true), true, "dumpvdl2"},
      {"wrapped further up", wrap(execError(EACCES, "/x/readsb", true), "start adsb decoder"), true, "readsb"},
      {"a file without execute permission is the file's fault", execError(EACCES, "/x/dump1090", false), false, ""},
      {"missing file", execError(ENOENT, "/x/dump1090", true), false, ""},
      {"the text alone, no path", errorf("start: Smart App Control blocked this app"), true, ""},
      {"the text with a path: the file name after either separator",
       Error::make("Smart App Control", execError(ENOENT, "C:\\Orvane\\rtl_sdr.exe", false)), true, "rtl_sdr.exe"},
      {"other errors", errorf("exit status 1"), false, ""},
      {"no error", Error{}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockedFile b = policyBlockedFile(c.err);
    EXPECT_EQ(b.blocked, c.blocked);
    EXPECT_EQ(b.file, c.file);
  }
}

// Errors that are not policy blocks return false and leave the table empty. A blocked start sets a
// blocked_by_policy issue whose message names the file when one is known.
TEST(PolicyBlock, NotePolicyBlockSetsTheOwnerMessage) {
  ManualClock clock;
  IssueTableTestScope scope(clock);
  EXPECT_FALSE(notePolicyBlock("adsb@1-1", execError(ENOENT, "/x/dump1090", true)));
  EXPECT_FALSE(currentDecoderIssue());

  ASSERT_TRUE(notePolicyBlock("adsb@1-1", execError(EACCES, "/x/dump1090", true)));
  auto i = currentDecoderIssue();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Code, "blocked_by_policy");
  EXPECT_EQ(i->Message,
            "The system's execution policy (a noexec mount or a security module) blocked dump1090. Let programs run "
            "from Orvane Feeder's decoders folder (mount it without noexec, or allow them in the security policy); "
            "until then this receiver can't run.");

  // Text-only blocks have no file, so the message falls back to the generic "a part of Orvane
  // Feeder" wording, checked below once the adsb entry is cleared.
  ASSERT_TRUE(notePolicyBlock("vdl2@1-2", errorf("Smart App Control blocked an app")));
  clearDecoderIssue("adsb@1-1");
  i = currentDecoderIssue();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->Source, "vdl2@1-2");
  EXPECT_NE(i->Message.find("blocked a part of Orvane Feeder. "), std::string::npos) << i->Message;
}

// A blocked_by_policy result takes precedence and supplies its blockedFile, even after an earlier
// matching output line. An INSTALLER line names installer_x64.exe, and other matching lines
// default to wdi-simple.exe. Entries of the wrong type are skipped, and text that is not JSON
// counts as nothing blocked.
TEST(PolicyBlock, DriverRepairReport) {
  struct Case {
    const char* name;
    const char* report;
    bool blocked;
    const char* file;
  };
  const Case cases[] = {
      {"an outcome says so",
       R"({"outcomes":[{"result":"ok","output":["fine"]},{"result":"blocked_by_policy","blockedFile":"wdi-simple.exe"}]})",
       true, "wdi-simple.exe"},
      {"the result rule goes before output lines of earlier outcomes",
       R"({"outcomes":[{"result":"failed","output":["Smart App Control blocked installer_x64.exe"]},
                      {"result":"blocked_by_policy","blockedFile":"other.exe"}]})",
       true, "other.exe"},
      {"an installer line", R"({"outcomes":[{"result":"failed","output":["x","INSTALLER: blocked by group policy"]}]})",
       true, "installer_x64.exe"},
      {"any other blocked line", R"({"outcomes":[{"output":["Smart App Control stopped it"]}]})", true,
       "wdi-simple.exe"},
      {"wrong types are skipped",
       R"({"outcomes":[7,{"result":3,"output":"Smart App Control"},{"output":[1,"smart app control"]}]})", true,
       "wdi-simple.exe"},
      {"nothing blocked", R"({"outcomes":[{"result":"ok","output":["done"]}]})", false, ""},
      {"no outcomes", R"({"other":1})", false, ""},
      {"not JSON", "Smart App Control {", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockedFile b = driverRepairBlockedFile(c.report);
    EXPECT_EQ(b.blocked, c.blocked);
    EXPECT_EQ(b.file, c.file);
  }
}

}  // namespace
}  // namespace orvane
