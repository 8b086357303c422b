/*
 * Checks how readsb's stats.json is judged fresh, turned into USB block and drop windows and
 * per-receiver telemetry, merged with a dump1090 signal meter for the strong-signal share, and how
 * a 1090 gain label and mode are chosen. The fixture sets up one adsb receiver in a scratch
 * configuration and records a readsb launch on a manual clock. It then writes stats files whose
 * modification time is set back from that clock. collect() passes the configuration, inventory and
 * clock to ReadsbStatsStore, which feeds the shared UsbDropCounters; each test reads the results
 * back from the store and the counters.
 */
#include "decoders/readsb_stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decoders/decoder1090.h"
#include "emu/beast_source.h"
#include "emu/emu_dirs.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Truncates the system clock to Duration so that it matches SysTime and can seed the ManualClock.
SysTime wallNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
// Seconds since the epoch as a double, in the same unit as readsb's "now" and "start" fields.
double unix(SysTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// A stats.json as readsb writes it.
std::string statsText(double now, double last1minStart, double totalStart, std::int64_t processed,
                      std::int64_t dropped, std::int64_t strong = 5, std::vector<int> accepted = {600, 400}) {
  // The same local block serves as both last1min and total, so the sample counts given are the
  // ones every window compares. The default accepted {600, 400} adds up to 1000.
  OrderedJson local = {{"samples_processed", processed}, {"samples_dropped", dropped}, {"samples_lost", 0},
                       {"modes", 100}, {"accepted", accepted}, {"signal", -12.25}, {"noise", -30.04},
                       {"peak_signal", -1.0}, {"strong_signals", strong}};
  // The file's freshness test reads last1min.start and now; total.start marks one readsb run.
  OrderedJson doc = {{"now", now},
                     {"gain_db", 43.9},
                     {"estimated_ppm", 1.25},
                     {"aircraft_with_pos", 12},
                     {"last1min",
                      {{"start", last1minStart}, {"end", now}, {"messages", 1100}, {"messages_valid", 1000},
                       {"position_count_total", 77}, {"local", local}}},
                     {"total", {{"start", totalStart}, {"local", local}}}};
  return doc.dump();
}

// One adsb receiver ("1-1", ID "rid-readsb-1") whose stats file lives in the readsb JSON folder
// derived from the configuration path and receiver ID.
class ReadsbStation : public ::testing::Test {
 protected:
  ReadsbStation() {
    cfg.setPath(dir / "agent.json");
    inv.push_back(ReceiverInventory{.Key = "1-1", .Serial = "0001", .Product = "", .Role = "adsb", .ReceiverID = "rid-readsb-1"});
    statsFile = readsbJSONDir(cfg, "rid-readsb-1") / "stats.json";
    // The folder must exist before write() can put stats.json in it.
    fs::create_directories(statsFile.parent_path());
  }

  void runReadsb() {
    // Each call gets a new pid, and the argv names readsb, so the launch registry sees readsb
    // running on port "1-1".
    launches.noteDump1090Launch("1-1", ++pid, std::vector<std::string>{"readsb", "--device-type", "rtlsdr"}, true);
    // Taken after the launch is recorded; the tests measure minute starts against this instant.
    started = clock.now();
  }

  // The file as readsb would have written it `age` ago.
  void write(const std::string& text, Duration age = 0s) {
    emu::writeText(statsFile, text);
    // The modification time is set from the manual clock rather than the real one, so `age` is
    // measured on the same time line the store is checked against.
    fs::last_write_time(statsFile, std::chrono::file_clock::from_sys(clock.now() - age));
  }

  void collect() { store.collectReadsbStats(cfg, inv, clock); }

  emu::TempDir dir;
  ManualClock clock{wallNow()};
  // The launch registry and the store share this clock, so advance() ages launches and files
  // together.
  agLaunchRegistry launches{clock};
  UsbDropCounters drops;
  ReadsbStatsStore store{launches, drops};
  DeviceConfig cfg;
  std::vector<ReceiverInventory> inv;
  fs::path statsFile;
  SysTime started = kZeroTime;
  int pid = 0;
};

TEST_F(ReadsbStation, FreshnessOfTheFile) {
  runReadsb();
  // 61 s after the launch, the run's first minute is over; three of the cases below depend on
  // that.
  clock.advance(61s);
  const double s = unix(started);
  struct Case {
    const char* name;
    std::string text;
    Duration age;
    bool fresh;
  };
  // "older than 180 s" ages the file to 181 s. "within the run's first minute" gives it a time 59
  // s after the launch (61 s minus 2 s). The fourth case starts the minute 5 s before the run. A
  // minute start of 0 does not count against freshness.
  const std::vector<Case> cases = {
      {"fresh", statsText(unix(clock.now()), s + 1, s, 0, 0), 0s, true},
      {"older than 180 s", statsText(unix(clock.now()), s + 1, s, 0, 0), 181s, false},
      {"within the run's first minute", statsText(unix(clock.now()), s + 1, s, 0, 0), 2s, false},
      {"its minute began before the run", statsText(unix(clock.now()), s - 5, s, 0, 0), 0s, false},
      {"no minute start yet", statsText(unix(clock.now()), 0, s, 0, 0), 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text, c.age);
    auto r = readsbStatsFresh(statsFile, started, clock.now());
    // Each readable file is ok(); only the optional inside says whether the file is fresh.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->has_value(), c.fresh);
  }
  // A file without "now" is an error, not a stale file.
  write(R"({"gain_db": 40})");
  auto bad = readsbStatsFresh(statsFile, started, clock.now());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), R"(stats.json has no "now")");
  EXPECT_FALSE(readsbStatsFresh(dir / "missing.json", started, clock.now()).ok());
}

TEST_F(ReadsbStation, SuccessiveFilesGiveUsbWindowsAndTelemetry) {
  runReadsb();
  // 70 s: past the run's first minute, so these files count as fresh.
  clock.advance(70s);
  const double s = unix(started);
  write(statsText(unix(clock.now()), s + 1, s, 131072 * 100, 0));
  collect();
  // A single reading gives no window yet, because a window needs two successive files.
  EXPECT_EQ(drops.telemetry(clock.monoNow()).byReceiver.size(), 0u);
  clock.advance(10s);
  // Ten seconds on: 176 - 100 = 76 blocks of 131072 samples processed. The 131073 dropped samples,
  // one more than a block, count as 2 drops.
  write(statsText(unix(clock.now()), s + 11, s, 131072 * 176, 131073));
  collect();
  auto usb = drops.telemetry(clock.monoNow());
  EXPECT_EQ(usb.byReceiver["rid-readsb-1"]["blocks_30s"], 76);
  EXPECT_EQ(usb.byReceiver["rid-readsb-1"]["drops_30s"], 2);

  // readsb restarted (a new total start): no window for that pair.
  clock.advance(10s);
  // A total.start 20 s later marks a new readsb run, so this file and the last one do not form a
  // window, and the count stays at 1.
  write(statsText(unix(clock.now()), s + 21, s + 20, 131072 * 5, 0));
  collect();
  EXPECT_EQ(drops.telemetry(clock.monoNow()).byReceiver["rid-readsb-1"]["windows"], 1);

  const OrderedJson t = store.readsbTelemetry();
  const OrderedJson& r = t["rid-readsb-1"];
  EXPECT_EQ(r["gain_db"], 43.9);
  // The document's 1.25 and -12.25 come back rounded to one decimal, away from zero.
  EXPECT_EQ(r["estimated_ppm"], 1.3);
  EXPECT_EQ(r["signal"], -12.3);  // 12.25 rounds away from zero
  // 5 strong out of 600 + 400 accepted messages is 0.5 %.
  EXPECT_EQ(r["strong_pct"], 0.5);
  EXPECT_EQ(r["accepted_1m"], 1000);
  EXPECT_EQ(r["messages_valid_1m"], 1000);
  EXPECT_EQ(r["positions_1m"], 77);
  EXPECT_EQ(r["aircraft_with_pos"], 12);
  EXPECT_FALSE(r.contains("aircraft_without_pos"));
  EXPECT_EQ(store.anyReadsbRunning(inv), (std::pair<bool, std::optional<double>>{true, 43.9}));

  // A stale file keeps the stored document while readsb runs; fallback to dump1090 drops it.
  write(statsText(unix(clock.now()), s + 21, s + 20, 0, 0), 200s);
  collect();
  EXPECT_TRUE(store.readsbStatsFor("rid-readsb-1"));
  // Launching dump1090 on the same port means readsb no longer runs there, so the next collect
  // removes its stored stats.
  launches.noteDump1090Launch("1-1", ++pid, std::vector<std::string>{"dump1090", "--gain", "43.9"}, true);
  collect();
  EXPECT_FALSE(store.readsbStatsFor("rid-readsb-1"));
  EXPECT_TRUE(store.readsbTelemetry().is_null());
}

TEST_F(ReadsbStation, StrongShareMergesReadsbWithTheMeter) {
  signalMeterRegistry meters(clock);
  // The second receiver has no readsb launch, so its share must come from the signal meter.
  inv.push_back(ReceiverInventory{.Key = "1-2", .Serial = "0002", .Product = "", .Role = "adsb", .ReceiverID = "rid-dump-2"});
  runReadsb();
  clock.advance(40s);
  // dump1090's receiver: one 30 s window of 1000 messages, 10 of them strong.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) {
    // The first 10 frames carry signal byte 200 and the rest carry 100, so the meter counts 10 of
    // 1000 as strong.
    bytes += emu::beast::modeSShort(static_cast<uint64_t>(i), i < 10 ? 200 : 100, std::string(7, '\x28'));
  }
  meters.meterFor("rid-dump-2")->feed(bytes.data(), bytes.size());
  // Another 30 s closes the meter's window, which lastWindow() then returns.
  clock.advance(30s);
  ASSERT_TRUE(meters.meterFor("rid-dump-2")->lastWindow());

  const double s = unix(started);
  // readsb reports 5 strong out of 1000 accepted. Merged with the meter's 10 of 1000, that gives
  // 15 of 2000, or 0.75 %.
  write(statsText(unix(clock.now()), s + 1, s, 0, 0, 5, {1000}));
  collect();
  const signalTelemetryResult r = store.strongTelemetry(inv, meters);
  ASSERT_TRUE(r.strongPct);
  EXPECT_DOUBLE_EQ(*r.strongPct, 0.75);
  EXPECT_EQ(r.byReceiver.at("rid-readsb-1").Strong, 5);
  EXPECT_EQ(r.byReceiver.at("rid-dump-2").Strong, 10);
}

TEST(GainPair, ReadsbOwnGainOrAFixedOne) {
  struct Case {
    const char* form;
    bool readsb;
    std::optional<double> gainDB;
    const char* label;
    const char* mode;
  };
  // What a non-readsb receiver gets; the last case shows it is passed back unchanged.
  const std::pair<std::string, std::string> ag = {"autogain:42.1", "steady"};
  // When readsb runs, a blank or "autogain" form gives "autogain", plus readsb's gain to one
  // decimal when one is known (38.64 gives "autogain:38.6"). "auto,30" without a gain gives plain
  // "autogain". A number gives a manual label and ignores readsb's gain.
  const std::vector<Case> cases = {
      {"", true, std::nullopt, "autogain", "readsb"},
      {"", true, 38.64, "autogain:38.6", "readsb"},
      {"autogain", true, 49.6, "autogain:49.6", "readsb"},
      {"auto,30", true, std::nullopt, "autogain", "readsb"},
      {"38.6", true, 49.6, "38.6", "manual"},
      {"-10", true, std::nullopt, "-10", "manual"},
      {"autogain", false, 49.6, "autogain:42.1", "steady"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gain1090Pair(c.form, c.readsb, c.gainDB, ag), (std::pair<std::string, std::string>{c.label, c.mode}))
        << c.form << " " << c.readsb;
  }
}

}  // namespace
}  // namespace orvane
