/*
 * Tests the handling of a station the server has deleted: marking it deleted writes a record,
 * forgets the saved identity, publishes a public device file and raises the process-wide
 * `stationDeletedFlag`. Later calls load, clear or forget that record, and read a start-fresh
 * request that only counts when it is newer than the deletion. Each test runs in its own scratch
 * folder holding a config saved with an identity. Exits are captured through the exit hook, so
 * restarts become recorded codes. Tests on the manual clock wait for `awaitPending` before each
 * `advance`, so every poll runs at a known tick.
 */
#include "control/deleted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/links.h"
#include "config/app_files.h"
#include "config/config.h"
#include "emu/emu_dirs.h"
#include "platform/procstop.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::fileMode;
using emu::readText;
using emu::TempDir;
using emu::writeText;

// Dereferences the parse result directly, so only well-formed RFC 3339 literals are passed in by
// these tests.
SysTime at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// Anything that is not a JSON object becomes an empty object, so later `value(key, default)`
// lookups return their defaults for a missing or damaged file.
Json readJson(const fs::path& p) {
  auto j = parseJson(readText(p));
  return j && j->is_object() ? *j : Json::object();
}

// A registered station in a scratch data folder, with the flag and the exit hook reset around each
// test.
class Deleted : public ::testing::Test {
 protected:
  // The exit hook appends to `exits` instead of ending the process, so `onStationDeleted` and
  // `runDeleted` can be observed. Saving an identity first makes every test start from a
  // registered station; `Save` returns an `Error` that is true on failure.
  void SetUp() override {
    installStatusFileLinks();
    stationDeletedFlag = false;
    setExitAfterStop([this](int code) { exits.push_back(code); });
    cfg = LoadConfig(dir / "agent.json");
    cfg.setIdentity("dev-old", "tok-old");
    ASSERT_FALSE(cfg.Save());
  }
  // The hook is swapped for a no-op because the SetUp lambda captures `this`, which no longer
  // exists after the test.
  void TearDown() override {
    setExitAfterStop([](int) {});
    stationDeletedFlag = false;
  }

  fs::path file(const char* name) const { return dir / name; }

  // Declared before `cfg` and `exits`, so the scratch folder exists when SetUp builds the config
  // path from it.
  TempDir dir{"orvane-deleted"};
  DeviceConfig cfg;
  std::vector<int> exits;
};

// The record keeps the fractional quarter second of the given time, while the public file shows
// whole seconds (06:00:00.25Z becomes 06:00:00Z).
TEST_F(Deleted, MarkWritesRecordForgetsIdentityAndTellsTheApp) {
  ASSERT_FALSE(markStationDeleted(cfg, at("2026-12-15T06:00:00.25Z")));

  EXPECT_TRUE(stationDeletedFlag);
  DeletedState rec = loadDeletedState(cfg);
  EXPECT_TRUE(rec.exists);
  EXPECT_EQ(rec.deviceID, "dev-old");
  EXPECT_EQ(rec.deletedAt, at("2026-12-15T06:00:00.25Z"));
  EXPECT_EQ(fileMode(file(kDeletedStateFile)), 0644u);

  // The identity is gone from memory and from the file.
  EXPECT_EQ(cfg.identity(), (std::pair<std::string, std::string>{"", ""}));
  Json saved = readJson(file("agent.json"));
  EXPECT_EQ(saved.value("device_id", "?"), "");
  EXPECT_EQ(saved.value("token", "?"), "");

  // The app's view, keys in their order.
  auto pub = parseOrderedJson(readText(file(appfiles::kDevicePublic)));
  ASSERT_TRUE(pub);
  std::vector<std::string> keys;
  for (auto& [k, v] : pub->items()) keys.push_back(k);
  // The public file's keys come out in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "deleted", "deleted_at", "device_id", "registered",
                                            "updated_at"}));
  EXPECT_EQ((*pub)["deleted"], true);
  EXPECT_EQ((*pub)["deleted_at"], "2026-12-15T06:00:00Z");
  EXPECT_EQ((*pub)["device_id"], "dev-old");
  EXPECT_EQ((*pub)["registered"], false);
  EXPECT_EQ(fileMode(file(appfiles::kDevicePublic)), 0644u);
}

// Each field of an earlier record is kept when it holds something. An empty ID is filled from the
// current identity, a zero time from the new time, and an unparsable record is replaced with both.
TEST_F(Deleted, AnEarlierRecordKeepsWhatItKnows) {
  struct Case {
    const char* name;
    const char* previous;  // record content before the second deletion
    const char* wantID;
    const char* wantAt;
  };
  const Case cases[] = {
      {"full record wins", R"({"deleted_at":"2026-12-01T10:00:00Z","device_id":"dev-first"})", "dev-first",
       "2026-12-01T10:00:00Z"},
      {"empty ID is filled", R"({"deleted_at":"2026-12-01T10:00:00Z","device_id":""})", "dev-old",
       "2026-12-01T10:00:00Z"},
      {"zero time is filled", R"({"deleted_at":"0001-01-01T00:00:00Z","device_id":"dev-first"})", "dev-first",
       "2026-12-15T06:00:00Z"},
      {"damaged record", "{not json", "dev-old", "2026-12-15T06:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each successful mark clears the identity, so it is set again before every case.
    cfg.setIdentity("dev-old", "tok-old");
    writeText(file(kDeletedStateFile), c.previous);
    ASSERT_FALSE(markStationDeleted(cfg, at("2026-12-15T06:00:00Z")));
    DeletedState rec = loadDeletedState(cfg);
    EXPECT_EQ(rec.deviceID, c.wantID);
    EXPECT_EQ(rec.deletedAt, at(c.wantAt));
  }
}

// The directory, with a child so it is not empty, stands where the record file should be written.
TEST_F(Deleted, RecordThatCannotBeWrittenKeepsTheIdentity) {
  // A folder where the record belongs makes the write fail.
  fs::create_directories(file(kDeletedStateFile) / "x");
  Error err = markStationDeleted(cfg, at("2026-12-15T06:00:00Z"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(stationDeletedFlag);  // nothing may be sent even so
  // The next start meets the 410 again instead of registering a new station.
  EXPECT_EQ(readJson(file("agent.json")).value("token", ""), "tok-old");
}

// A file that parses to something other than an object still counts as an existing record, with an
// empty ID and a zero time. Only an absent file reads as no record.
TEST_F(Deleted, LoadTellsAMissingRecordFromADamagedOne) {
  EXPECT_FALSE(loadDeletedState(cfg).exists);
  writeText(file(kDeletedStateFile), "[]");
  DeletedState rec = loadDeletedState(cfg);
  EXPECT_TRUE(rec.exists);
  EXPECT_EQ(rec.deviceID, "");
  EXPECT_TRUE(isZero(rec.deletedAt));

  // A default config has no data path, so the record path is empty and loading reports no record
  // rather than reading the working folder.
  DeviceConfig noPath;
  EXPECT_TRUE(deletedStatePath(noPath).empty());
  EXPECT_FALSE(loadDeletedState(noPath).exists);
}

// A request counts only if its time is strictly later than the deletion: one at the same second is
// refused. A non-string value, a zero time or unparsable text are refused too.
TEST_F(Deleted, StartFreshRequest) {
  const SysTime deletedAt = at("2026-12-15T06:00:00Z");
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool want;
  };
  const Case cases[] = {
      {"no file", nullptr, false},
      {"not json", "{", false},
      {"no key", R"({"other":"2026-12-16T00:00:00Z"})", false},
      {"not a time", R"({"requestedAtUtc":"tomorrow"})", false},
      {"wrong type", R"({"requestedAtUtc":1766000000})", false},
      {"zero time", R"({"requestedAtUtc":"0001-01-01T00:00:00Z"})", false},
      {"before the deletion", R"({"requestedAtUtc":"2026-12-15T05:59:59Z"})", false},
      {"at the deletion", R"({"requestedAtUtc":"2026-12-15T06:00:00Z"})", false},
      {"after the deletion", R"({"requestedAtUtc":"2026-12-15T06:00:01Z"})", true},
      {"after, with an offset", R"({"requestedAtUtc":"2026-12-15T08:00:01+02:00"})", true},
  };
  const fs::path req = file(appfiles::kStartFresh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(req);
    if (c.content) writeText(req, c.content);
    EXPECT_EQ(startFreshRequested(req, deletedAt), c.want);
  }
  // An empty request path never counts as a request.
  EXPECT_FALSE(startFreshRequested({}, deletedAt));
  // A record without a time: any real request is later.
  writeText(req, R"({"requestedAtUtc":"2020-01-01T00:00:00Z"})");
  EXPECT_TRUE(startFreshRequested(req, kZeroTime));
}

// `result` starts at -1 so the test can tell a wait that has not returned from one that returned
// false.
TEST_F(Deleted, WaitStartFreshPollsOnTheClockUntilRequestedOrStopped) {
  ManualClock clock;
  const fs::path req = file(appfiles::kStartFresh);
  const SysTime deletedAt = at("2026-01-01T00:00:00Z");
  {
    auto [ctx, cancel] = withCancel(Context::background(clock));
    std::atomic<int> result{-1};
    Thread waiter("wait", ctx, [&](const Context&) { result = waitStartFresh(ctx, req, deletedAt, 5s) ? 1 : 0; });
    // Waits until the waiter sleeps on the clock; advancing earlier would be lost.
    ASSERT_TRUE(clock.awaitPending(1));
    clock.advance(5s);  // a tick with no file
    // The waiter polled once, found no file and is sleeping again.
    ASSERT_TRUE(clock.awaitPending(1));
    EXPECT_EQ(result, -1);
    writeText(req, R"({"requestedAtUtc":"2026-01-01T00:00:01Z"})");
    clock.advance(5s);
    waiter.join();
    EXPECT_EQ(result, 1);
  }
  {
    fs::remove(req);
    auto [ctx, cancel] = withCancel(Context::background(clock));
    std::atomic<int> result{-1};
    Thread waiter("wait", ctx, [&](const Context&) { result = waitStartFresh(ctx, req, deletedAt, 5s) ? 1 : 0; });
    ASSERT_TRUE(clock.awaitPending(1));
    // Cancelling the context ends the wait with false even though no tick came.
    cancel();
    waiter.join();
    EXPECT_EQ(result, 0);
  }
}

// Clearing removes the deleted record, the station state and the public device file, and lowers
// the flag. Other files in the folder and the config stay.
TEST_F(Deleted, ClearRemovesTheStationsFilesAndTheFlag) {
  ASSERT_FALSE(markStationDeleted(cfg, at("2026-12-15T06:00:00Z")));
  writeText(file(kStationStateFile), "{}");
  writeText(file("remote-switches.json"), "{}");

  ASSERT_FALSE(clearDeletedState(cfg));
  EXPECT_FALSE(stationDeletedFlag);
  EXPECT_FALSE(fs::exists(file(kDeletedStateFile)));
  EXPECT_FALSE(fs::exists(file(kStationStateFile)));
  EXPECT_FALSE(fs::exists(file(appfiles::kDevicePublic)));
  EXPECT_TRUE(fs::exists(file("remote-switches.json")));  // not the station's identity
  EXPECT_TRUE(fs::exists(file("agent.json")));

  // Files already gone are fine the second time.
  EXPECT_FALSE(clearDeletedState(cfg));
}

// `forgetDeletedStation` returns a process exit status: 0 when there was nothing to do or all was
// cleared, 1 when a removal failed.
TEST_F(Deleted, ForgetDeletedStation) {
  {
    SCOPED_TRACE("no record: nothing changes");
    const std::string before = readText(file("agent.json"));
    LogCapture log;
    EXPECT_EQ(forgetDeletedStation(cfg), 0);
    EXPECT_EQ(readText(file("agent.json")), before);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    SCOPED_TRACE("record: cleared");
    ASSERT_FALSE(markStationDeleted(cfg, at("2026-12-15T06:00:00Z")));
    LogCapture log;
    EXPECT_EQ(forgetDeletedStation(cfg), 0);
    EXPECT_TRUE(log.contains("forget deleted station: cleared; the next install registers as a new station"));
    EXPECT_FALSE(fs::exists(file(kDeletedStateFile)));
    EXPECT_FALSE(stationDeletedFlag);
  }
  {
    SCOPED_TRACE("a file that cannot be removed");
    ASSERT_FALSE(markStationDeleted(cfg, at("2026-12-15T06:00:00Z")));
    // A non-empty directory at the station state path makes its removal fail.
    fs::create_directories(file(kStationStateFile) / "x");
    LogCapture log;
    EXPECT_EQ(forgetDeletedStation(cfg), 1);
    // Exactly one removal failure is logged, and the deleted record and flag are kept as they
    // were.
    EXPECT_EQ(log.count("forget deleted station: remove "), 1u);
    EXPECT_TRUE(fs::exists(file(kDeletedStateFile)));  // still deleted
    EXPECT_TRUE(stationDeletedFlag);
  }
}

// A single call logs the deleted device ID, sets the flag, writes the record, writes a feed status
// in deleted mode marked disconnected, and restarts with code 1 through the hook.
TEST_F(Deleted, OnStationDeletedRecordsReportsAndRestarts) {
  LogCapture log;
  onStationDeleted(cfg);
  EXPECT_TRUE(log.contains("station deleted: the server says device dev-old was deleted at the owner's request (410)"));
  EXPECT_TRUE(stationDeletedFlag);
  EXPECT_EQ(loadDeletedState(cfg).deviceID, "dev-old");
  Json status = readJson(file(appfiles::kFeedStatus));
  EXPECT_EQ(status.value("mode", ""), "deleted");
  EXPECT_EQ(status.value("connected", true), false);
  EXPECT_EQ(exits, std::vector<int>{1});
}

// The deleted mode on the manual clock: a start-fresh request older than the deletion is ignored, a
// newer one clears the state and restarts.
TEST_F(Deleted, DeletedModeWaitsForAFreshStart) {
  // With a consent path, deleted mode runs two sleepers on the clock: the status loop and the
  // start-fresh poll at the given 5 s interval. The request written here is a day older than the
  // deletion.
  ManualClock clock;
  const fs::path consent = file(appfiles::kConsent);
  const fs::path req = file(appfiles::kStartFresh);
  writeText(file(kDeletedStateFile), R"({"deleted_at":"2025-12-31T00:00:00Z","device_id":"dev-old"})");
  writeText(req, R"({"requestedAtUtc":"2025-12-30T00:00:00Z"})");

  LogCapture log;
  auto [ctx, cancel] = withCancel(Context::background(clock));
  Thread mode("deleted", ctx, [&](const Context&) { runDeleted(ctx, cfg, consent, 5s); });
  // The status loop and the start-fresh poll both sleep on the clock.
  ASSERT_TRUE(clock.awaitPending(2));
  EXPECT_TRUE(stationDeletedFlag);
  EXPECT_EQ(cfg.identity().second, "");
  EXPECT_TRUE(log.contains("this station was deleted at the owner's request (2025-12-31T00:00:00Z)"));
  Json status = readJson(file(appfiles::kFeedStatus));
  EXPECT_EQ(status.value("mode", ""), "deleted");
  EXPECT_EQ(status.value("deleted_at", ""), "2025-12-31T00:00:00Z");

  // One tick with the old request leaves the mode running and no exit recorded.
  clock.advance(5s);
  ASSERT_TRUE(clock.awaitPending(2));
  EXPECT_TRUE(exits.empty());

  // A request a day after the deletion: on the next tick the mode clears the record and the flag,
  // deletes the request file, exits with 1 and returns, which lets `join` finish.
  writeText(req, R"({"requestedAtUtc":"2026-01-01T00:00:00Z"})");
  clock.advance(5s);
  mode.join();
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_TRUE(log.contains("start fresh: deleted state cleared; restarting to register as a new station"));
  EXPECT_FALSE(fs::exists(req));
  EXPECT_FALSE(fs::exists(file(kDeletedStateFile)));
  EXPECT_FALSE(stationDeletedFlag);
}

// With an empty consent path there is no start-fresh poll, only the status loop. Even a full
// minute of ticks neither exits nor clears the record; only cancelling ends the mode.
TEST_F(Deleted, DeletedModeWithoutConsentFileWaitsForTheStop) {
  ManualClock clock;
  writeText(file(kDeletedStateFile), R"({"deleted_at":"2025-12-31T00:00:00Z","device_id":"dev-old"})");
  auto [ctx, cancel] = withCancel(Context::background(clock));
  Thread mode("deleted", ctx, [&](const Context&) { runDeleted(ctx, cfg, {}, 5s); });
  ASSERT_TRUE(clock.awaitPending(1));  // the status loop
  clock.advance(1min);
  cancel();
  mode.join();
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(fs::exists(file(kDeletedStateFile)));
}

}  // namespace
}  // namespace orvane
