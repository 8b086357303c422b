/*
 * Tests writing the feed-status JSON file and the public-device file into a temporary folder, then
 * reads them back to check keys and values. writeFeedStatus combines the config, the mode and
 * connection flag passed in, and process-wide state set elsewhere: the heartbeat's published gain
 * and signal, decoder issues, receiver notes, feed errors and the station-deleted flag. SetUp and
 * TearDown reset that shared state so one test cannot affect another. localGain's derivation of a
 * gain label and mode is checked against a case table, and against gain1090LabelFor for every
 * decoder and gain form. All times come from the manual clock, so updated_at and the *_at stamps
 * are exact.
 */
#include "station/feed_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "config/app_files.h"
#include "config/config.h"
#include "control/deleted.h"
#include "control/public_device.h"
#include "decoders/readsb_stats.h"
#include "diagnostics/issue_table.h"
#include "emu/emu_dirs.h"
#include "feed/feed_errors.h"
#include "feed/stats.h"
#include "gain/autogain.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/thread.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::fileMode;
using emu::readText;
using emu::TempDir;
using emu::writeText;

class FeedStatus : public ::testing::Test {
 protected:
  // The deleted flag, published gain and published signal are process-wide, so they are cleared
  // here in case an earlier test left them set. Loading the config from a path inside the temp
  // folder puts the status file in that folder.
  void SetUp() override {
    stationDeletedFlag = false;
    setLocalGain("", "");
    setLocalSignal(std::nullopt);
    cfg = LoadConfig(dir / "agent.json");
  }
  // Clearing the deleted flag again keeps a test that set it from changing later suites.
  void TearDown() override { stationDeletedFlag = false; }

  // A missing file, or one that is not a JSON object, becomes an empty object, so the checks fail
  // on values instead of on parsing.
  Json status() const {
    auto j = parseJson(readText(dir / appfiles::kFeedStatus));
    return j && j->is_object() ? *j : Json::object();
  }

  TempDir dir{"orvane-status"};
  DeviceConfig cfg;
  ManualClock clock;
};

TEST_F(FeedStatus, FeedingDocument) {
  {
    // Config fields are written under the config's own mutex.
    std::unique_lock lk(cfg.mu());
    cfg.VDL2Feed = "feed.orvane.example:5552";
  }
  writeFeedStatus(cfg, kStatusFeeding, true, clock);

  // The raw text: sorted keys, two-space indentation.
  const std::string text = readText(dir / appfiles::kFeedStatus);
  // The text must open with agent_version indented by two spaces, as sorted output with that
  // indentation gives.
  EXPECT_NE(text.find("{\n  \"agent_version\": "), std::string::npos);
  EXPECT_EQ(fileMode(dir / appfiles::kFeedStatus), 0644u);

  Json doc = status();
  std::vector<std::string> keys;
  // The expected key list is alphabetical. It has no decoder_error_at, receiver_note_at or
  // last_error_at, because no issue, note or feed error exists yet.
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // Before the first heartbeat and before any feed error.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "autogain_mode", "connected", "decoder_1090",
                                            "decoder_error", "decoder_error_code", "feed", "gain_1090",
                                            "last_error", "mode", "receiver_note", "strong_pct", "transport",
                                            "updated_at", "usb_drops_30s", "usb_drops_total", "vdl2_error",
                                            "vdl2_feed", "waiting_for_receiver"}));
  EXPECT_EQ(doc["waiting_for_receiver"], false);
  // usb_drops_30s starts out null, while usb_drops_total starts at 0.
  EXPECT_TRUE(doc["usb_drops_30s"].is_null());
  EXPECT_EQ(doc["usb_drops_total"], 0);
  EXPECT_EQ(doc["decoder_1090"], "readsb");
  EXPECT_EQ(doc["decoder_error"], "");
  EXPECT_EQ(doc["receiver_note"], "");
  EXPECT_EQ(doc["mode"], "feeding");
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["feed"], cfg.Feed);
  EXPECT_EQ(doc["vdl2_feed"], "feed.orvane.example:5552");
  EXPECT_EQ(doc["transport"], "tcp30004");
  EXPECT_TRUE(doc["strong_pct"].is_null());
  // Before any heartbeat no receiver is known to run readsb: an empty gain form is the maximum.
  EXPECT_EQ(doc["gain_1090"], "max");
  EXPECT_EQ(doc["autogain_mode"], "off");
  EXPECT_EQ(doc["updated_at"], "2026-01-01T00:00:00Z");

  // The heartbeat's figures show once published.
  setLocalSignal(12.5);
  setLocalGain("autogain:38.6", "readsb");
  writeFeedStatus(cfg, kStatusOffline, false, clock);
  doc = status();
  EXPECT_EQ(doc["mode"], "offline");
  EXPECT_EQ(doc["connected"], false);
  EXPECT_EQ(doc["strong_pct"], 12.5);
  EXPECT_EQ(doc["gain_1090"], "autogain:38.6");

  // Without a configuration path there is nowhere to write.
  DeviceConfig noPath;
  // A config loaded from no path gives writeFeedStatus nowhere to write. The test only checks that
  // the call returns.
  writeFeedStatus(noPath, kStatusFeeding, true, clock);
}

TEST_F(FeedStatus, ReceiverProblemAndNoteWithTheirTimes) {
  // The issue table runs on the test clock. The issue is set at the start and the note 5s later,
  // so their *_at stamps differ by exactly 5s.
  IssueTableTestScope issues(clock);
  setDecoderIssueMessage("adsb@1-1", "usb_lost", "replug it");
  clock.advance(5s);
  setReceiverNote("Receiver removed (USB port 1-1)");
  writeFeedStatus(cfg, kStatusFeeding, true, clock);
  Json doc = status();
  EXPECT_EQ(doc["decoder_error_code"], "usb_lost");
  EXPECT_EQ(doc["decoder_error"], "replug it");
  EXPECT_EQ(doc["decoder_error_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(doc["receiver_note"], "Receiver removed (USB port 1-1)");
  EXPECT_EQ(doc["receiver_note_at"], "2026-01-01T00:00:05Z");

  // Cleared issue and an old note: empty texts and no times.
  clearDecoderIssue("adsb@1-1");
  // Once the issue is cleared, its code is empty and its time key disappears. A note 11 minutes
  // old is left out, together with its time.
  clock.advance(11min);
  writeFeedStatus(cfg, kStatusFeeding, true, clock);
  doc = status();
  EXPECT_EQ(doc["decoder_error_code"], "");
  EXPECT_FALSE(doc.contains("decoder_error_at"));
  EXPECT_EQ(doc["receiver_note"], "");
  EXPECT_FALSE(doc.contains("receiver_note_at"));
}

TEST_F(FeedStatus, DeletedWinsOverWhatTheCallerSays) {
  // The record's deleted_at has a half-second fraction, which the status file drops to whole
  // seconds.
  writeText(dir / kDeletedStateFile, R"({"deleted_at":"2026-12-15T06:00:00.5Z","device_id":"dev-x"})");
  // With the flag set, mode is deleted and connected is false, even though the caller passed
  // feeding and true.
  stationDeletedFlag = true;
  writeFeedStatus(cfg, kStatusFeeding, true, clock);
  Json doc = status();
  EXPECT_EQ(doc["mode"], "deleted");
  EXPECT_EQ(doc["connected"], false);
  EXPECT_EQ(doc["note"], "This station was deleted at your request. Orvane Feeder is not feeding.");
  EXPECT_EQ(doc["deleted_at"], "2026-12-15T06:00:00Z");

  // A record without a time leaves the key out; the note stays.
  writeText(dir / kDeletedStateFile, R"({"device_id":"dev-x"})");
  writeFeedStatus(cfg, kStatusDeleted, false, clock);
  doc = status();
  EXPECT_FALSE(doc.contains("deleted_at"));
  EXPECT_TRUE(doc.contains("note"));
}

TEST_F(FeedStatus, VDL2ErrorsDoNotReplaceTheFeedError) {
  // The beast error comes first and the vdl2 error a minute later. last_error and its time still
  // come from the beast error, while the vdl2 error is shown only in vdl2_error.
  noteFeedError("beast", errorf("dial feed: connection refused"), clock);
  clock.advance(1min);
  noteFeedError("vdl2", errorf("dial vdl2: timeout"), clock);
  writeFeedStatus(cfg, kStatusFeeding, false, clock);
  Json doc = status();
  EXPECT_EQ(doc["last_error"], "dial feed: connection refused");
  EXPECT_EQ(doc["last_error_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(doc["vdl2_error"], "dial vdl2: timeout");
}

TEST_F(FeedStatus, LocalGain) {
  struct Case {
    const char* name;
    const char* decoder;
    const char* gain;
    const char* pubLabel;  // published by the heartbeat; "" for none
    const char* pubMode;
    const char* wantLabel;
    const char* wantMode;
  };
  // A published pair is used only when it fits the configured gain. Otherwise "autogain" or a
  // valid auto form gives autogain/ramp, a number gives that number with manual, and an invalid
  // auto form such as auto,99 is kept as manual text. An empty decoder is treated as readsb.
  const Case cases[] = {
      // Until the heartbeat has seen readsb run, autogain's pair stands (a VDL2- or UAT-only
      // station never runs it).
      {"readsb default, none running yet", "", "", "", "", "max", "off"},
      {"unknown decoder, none running yet", "rtl_fm", "", "", "", "max", "off"},
      {"readsb running without a gain", "readsb", "", "autogain", "readsb", "autogain", "readsb"},
      {"a station without readsb running", "readsb", "", "max", "off", "max", "off"},
      {"dump1090 without a gain", "dump1090", "", "", "", "max", "off"},
      {"dump1090 manual", "dump1090", "40", "", "", "40", "manual"},
      {"dump1090 with our autogain", "dump1090", "autogain", "", "", "autogain", "ramp"},
      {"dump1090 with an auto form", "dump1090", "auto,30", "", "", "autogain", "ramp"},
      {"readsb with our autogain, none running yet", "readsb", "autogain", "", "", "autogain", "ramp"},
      {"readsb with an auto form, none running yet", "readsb", "auto-verbose,30,20,30,200", "", "", "autogain", "ramp"},
      {"invalid auto form is a manual text", "readsb", "auto,99", "", "", "auto,99", "manual"},
      {"published autogain fits", "", "", "autogain:38.6", "readsb", "autogain:38.6", "readsb"},
      {"published autogain after a switch to manual", "dump1090", "40", "autogain:38.6", "readsb", "40", "manual"},
      {"published manual after a switch to autogain", "readsb", "autogain", "40", "manual", "autogain", "ramp"},
      {"published manual label fits", "dump1090", "40", "40", "hb", "40", "hb"},
      {"published manual label for another gain", "dump1090", "40", "49.6", "manual", "40", "manual"},
      {"mode without a label is not published", "readsb", "40", "", "hb", "40", "manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::unique_lock lk(cfg.mu());
      cfg.Decoder1090 = c.decoder;
      cfg.Gain1090 = c.gain;
    }
    // The published pair is process-wide, so each case sets its own, or the previous case's pair
    // would carry over.
    setLocalGain(c.pubLabel, c.pubMode);
    EXPECT_EQ(localGain(cfg), (std::pair<std::string, std::string>{c.wantLabel, c.wantMode}));
  }
}

// The heartbeat and the status file show the same gain pair for every decoder in effect and gain
// form: before a heartbeat (the status file's own pair) and after one (the published pair fits).
TEST_F(FeedStatus, GainPairMatchesTheHeartbeat) {
  // n numbers each combination, giving each one its own receiver key, serial and launch record so
  // earlier combinations cannot match.
  int n = 0;
  for (const char* decoder : {"readsb", "dump1090"}) {
    for (const char* gain : {"", "autogain", "auto,30", "40", "-10"}) {
      for (const bool running : {false, true}) {
        SCOPED_TRACE(std::string(decoder) + " " + gain + (running ? " running" : " not yet running"));
        {
          std::unique_lock lk(cfg.mu());
          cfg.Decoder1090 = decoder;
          cfg.Gain1090 = gain;
        }
        const std::string key = "gp-" + std::to_string(++n);
        std::vector<ReceiverInventory> inv = {
            {.Key = key, .Serial = key, .Product = "RTL2838UHIDIR", .Role = "adsb", .ReceiverID = "rid-" + key}};
        if (running) {
          const bool readsb = std::string(decoder) == "readsb";
          // Recording the launch marks the receiver as running this decoder. The dump1090 command
          // line carries --gain 43.9, which the autogain:43.9 label checked below shows.
          launchRegistry().noteDump1090Launch(
              key, n, readsb ? std::vector<std::string>{"readsb", "--device-type", "rtlsdr"}
                             : std::vector<std::string>{"dump1090", "--gain", "43.9"},
              true);
          // Autogain has a state for the receiver: the label carries its gain.
          autogain().tick(cfg, inv, nullptr);
        }
        const auto heartbeat = gain1090LabelFor(cfg, inv);
        // With nothing published, localGain must work out the same pair the heartbeat would, at
        // least while no decoder runs.
        setLocalGain("", "");
        if (!running) {
          EXPECT_EQ(localGain(cfg), heartbeat);
        }
        // Once the heartbeat's pair is published, localGain returns it unchanged in every
        // combination.
        setLocalGain(heartbeat.first, heartbeat.second);
        EXPECT_EQ(localGain(cfg), heartbeat);
        if (!running && std::string(gain).empty()) {
          // No receiver runs readsb (a VDL2- or UAT-only station, the first beats of any): the
          // maximum gain, with autogain off.
          EXPECT_EQ(heartbeat, (std::pair<std::string, std::string>{"max", "off"}));
        }
        // readsb running with an empty gain, or one starting with 'a' such as autogain or auto,30,
        // reports readsb as the mode.
        if (std::string(decoder) == "readsb" && running && (std::string(gain).empty() || gain[0] == 'a')) {
          EXPECT_EQ(heartbeat.second, "readsb");
        }
        if (std::string(decoder) == "dump1090" && running && std::string(gain) == "autogain") {
          EXPECT_EQ(heartbeat, (std::pair<std::string, std::string>{"autogain:43.9", "ramp"}));
        }
      }
    }
  }
}

TEST_F(FeedStatus, LoopWritesAtOnceAndEveryTenSeconds) {
  auto stats = std::make_shared<Stats>(clock);
  auto [ctx, cancel] = withCancel(Context::background(clock));
  // The loop writes once at start, then on a 10s timer, until its context ends.
  Thread loop("status", ctx, [&](const Context&) { feedStatusLoop(ctx, cfg, kStatusFeeding, stats.get()); });
  ASSERT_TRUE(clock.awaitPending(1));
  EXPECT_EQ(status()["updated_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(status()["connected"], false);

  {
    // While the link is set, the shared stats show the feed as connected. The link is dropped at
    // the end of the block.
    FeedLink link(stats);
    link.set(true);
    // 9s is short of the 10s tick, so the file still holds the first write.
    clock.advance(9s);
    EXPECT_EQ(status()["updated_at"], "2026-01-01T00:00:00Z");
    clock.advance(1s);
    // The tick is handed to the loop's thread; wait until it has written.
    for (int i = 0; i < 500 && status()["updated_at"] != "2026-01-01T00:00:10Z"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status()["updated_at"], "2026-01-01T00:00:10Z");
    EXPECT_EQ(status()["connected"], true);
  }

  cancel();
  loop.join();
  const std::string last = readText(dir / appfiles::kFeedStatus);
  clock.advance(1min);
  // After cancel and join, a further minute changes nothing in the file: the loop has stopped
  // writing.
  EXPECT_EQ(readText(dir / appfiles::kFeedStatus), last);
}

TEST(PublicDevice, WrittenOnlyForAnIdentityWithAPath) {
  TempDir dir("orvane-public");
  ManualClock clock;
  DeviceConfig cfg = LoadConfig(dir / "agent.json");
  const fs::path pub = dir / appfiles::kDevicePublic;

  // A freshly loaded config has no device ID, so no file is written.
  writePublicDevice(cfg, clock);  // no device ID yet
  EXPECT_FALSE(fs::exists(pub));

  struct Case {
    const char* token;
    bool registered;
  };
  // registered is true only for a token that is not empty or blank; two spaces count as no token.
  for (const Case& c : {Case{"", false}, Case{"  ", false}, Case{"tok", true}}) {
    SCOPED_TRACE(c.token);
    cfg.setIdentity("dev-1", c.token);
    writePublicDevice(cfg, clock);
    // Doubled braces are literal braces in fmt. The bool is formatted as true or false.
    EXPECT_EQ(readText(pub), fmt::format("{{\n  \"agent_version\": \"0.5.17-feeder\",\n  \"device_id\": \"dev-1\",\n"
                                         "  \"registered\": {},\n  \"updated_at\": \"2026-01-01T00:00:00Z\"\n}}\n",
                                         c.registered));
    EXPECT_EQ(fileMode(pub), 0644u);
  }
}

}  // namespace
}  // namespace orvane
