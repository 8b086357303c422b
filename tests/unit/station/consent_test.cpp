#include "station/consent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>

#include "emu/emu_dirs.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::TempDir;
using emu::writeText;

TEST(Consent, ChoiceFromFile) {
  TempDir dir{"orvane-consent"};
  const fs::path file = dir / "feeding-consent.json";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string choice;
    bool ok;
  };
  const Case cases[] = {
      {"missing file", nullptr, "", true},
      {"feed", R"({"choice":"feed","termsVersion":"3"})", "feed", true},
      {"preview", R"({"choice":"preview"})", "preview", true},
      {"other word", R"({"choice":"Preview"})", "Preview", true},
      {"no choice", R"({"termsVersion":"3"})", "", true},
      {"broken JSON", R"({"choice":"preview")", "", false},
      {"not an object", R"(["preview"])", "", false},
      {"choice not a text", R"({"choice":1})", "", false},
      {"empty file", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.content != nullptr) writeText(file, c.content);
    const ConsentChoice got = readConsentChoice(file);
    EXPECT_EQ(got.choice, c.choice);
    EXPECT_EQ(got.ok, c.ok);
  }
  // No consent file configured: feeding as before the app existed.
  const ConsentChoice none = readConsentChoice({});
  EXPECT_EQ(none.choice, "feed");
  EXPECT_TRUE(none.ok);
  // Only the exact word turns feeding off.
  EXPECT_FALSE(consentFeeds("preview"));
  EXPECT_TRUE(consentFeeds("Preview"));
  EXPECT_TRUE(consentFeeds(""));
}

TEST(Consent, DocumentFields) {
  TempDir dir{"orvane-consent"};
  const fs::path file = dir / "feeding-consent.json";
  writeText(file, R"({"choice":"feed","termsVersion":"2026-03","termsAcceptedAtUtc":"2026-03-01T10:00:00Z",)"
                  R"("referral":"club-7","extra":true})");
  consentDoc doc = readConsentDoc(file);
  EXPECT_EQ(doc.Choice, "feed");
  EXPECT_EQ(doc.TermsVersion, "2026-03");
  EXPECT_EQ(doc.TermsAcceptedAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(doc.Referral, "club-7");

  // A field of the wrong type fails the whole file, as a decode error would.
  writeText(file, R"({"choice":"feed","termsVersion":3})");
  doc = readConsentDoc(file);
  EXPECT_EQ(doc.Choice, "");
  EXPECT_EQ(doc.TermsVersion, "");
  EXPECT_EQ(readConsentDoc(dir / "missing.json").Choice, "");
}

// The watcher polls every 5 s on the context's clock.
class ConsentWatch : public ::testing::Test {
 protected:
  // One poll: the watcher is asleep before the advance and has read the file after it (it sleeps
  // again, or it acted and ended).
  void advancePoll() {
    ASSERT_TRUE(clock.awaitPending(1));
    clock.advance(kConsentPoll);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock.pending() == 0 && restarts.load() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  TempDir dir{"orvane-consent"};
  fs::path file = dir / "feeding-consent.json";
  ManualClock clock;
  Context root = Context::background(clock);
  std::atomic<int> restarts{0};
};

TEST_F(ConsentWatch, ChoiceAwayFromTheModeRestartsOnce) {
  LogCapture logs;
  writeText(file, R"({"choice":"preview"})");
  Thread w = watchConsent(root, file, /*feedingNow=*/false, [this] { ++restarts; });

  advancePoll();  // still preview: nothing
  writeText(file, R"({"choice":"pre)");
  advancePoll();  // unreadable: ignored
  EXPECT_EQ(restarts.load(), 0);

  writeText(file, R"({"choice":"feed"})");
  advancePoll();
  w.join();  // the watcher ends after acting
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_TRUE(logs.contains("feeding consent changed (feeding=false -> true); restarting agent"));
}

TEST_F(ConsentWatch, DeletedFileInPreviewSwitchesToFeeding) {
  writeText(file, R"({"choice":"preview"})");
  Thread w = watchConsent(root, file, /*feedingNow=*/false, [this] { ++restarts; });
  advancePoll();
  EXPECT_EQ(restarts.load(), 0);
  fs::remove(file);
  advancePoll();
  w.join();
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(ConsentWatch, FeedingModeRestartsOnPreviewOnly) {
  LogCapture logs;
  Thread w = watchConsent(root, file, /*feedingNow=*/true, [this] { ++restarts; });
  advancePoll();  // missing file: feeding
  writeText(file, R"({"choice":"feed"})");
  advancePoll();
  EXPECT_EQ(restarts.load(), 0);
  writeText(file, R"({"choice":"preview"})");
  advancePoll();
  w.join();
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_TRUE(logs.contains("feeding consent changed (feeding=true -> false); restarting agent"));
}

TEST_F(ConsentWatch, NoPathNoWatcher) {
  Thread w = watchConsent(root, {}, true, [this] { ++restarts; });
  EXPECT_FALSE(w.joinable());
}

}  // namespace
}  // namespace orvane
