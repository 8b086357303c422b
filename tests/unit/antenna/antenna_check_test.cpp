/*
 * Tests for the antenna check and its live meter. Request validation and rate limiting are tested
 * as plain functions. Full runs of antennaChecker use an emulated receiver that replays synthetic
 * Mode S traffic with two pulsed emitters on top, and a fake decoder manager whose decoder list
 * follows the USB gate. Each fixture test writes a request file into a per-test settings folder,
 * calls pollOnce, and then reads the status and result files from the data folder. Side threads
 * write cancel or control files, or cancel the context, once status().State reaches a chosen
 * state. The phone tests talk to an emulated control plane that scripts replies by path and counts
 * the requests it receives.
 */
#include "antenna/antenna_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "antenna/antenna_phone.h"
#include "config/switches.h"
#include "control/control_backoff.h"
#include "control/http_client.h"
#include "emu/control_plane.h"
#include "emu/emu_sdr_device.h"
#include "emu/modes_iq.h"
#include "emu/wait.h"
#include "gain/autogain.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using orvane_emu::EmuSdrDevice;
using orvane_emu::Emitter;
using orvane_emu::SourceConfig;

// The decoder manager as the check sees it: the ADS-B receiver's decoder runs unless the USB gate
// holds the receiver.
class FakeManager final : public DecoderManagerIface {
 public:
  // Keeps a reference to the gate, so the gate must outlive the manager; the fixture declares gate
  // before mgr, and members are built in declaration order.
  explicit FakeManager(UsbGateSet& g) : gate(g) {}
  void setEnabled(bool) override {}
  bool isEnabled() const override { return true; }
  void requestRecycle(std::string) override {}
  // The UAT decoder is always listed. "adsb@1-1" is listed only while the gate does not hold "1-1"
  // and gone is false. onStatus runs first, so a test can sample the check's state every time the
  // check looks at the decoders.
  DecoderStatus status() const override {
    if (onStatus) onStatus();
    if (gate.isHeld("1-1") || gone) return {"uat@1-2"};
    return {"uat@1-2", "adsb@1-1"};
  }
  // Two receivers that differ only in Key, Role and ReceiverID. Validation resolves "rcv-adsb" to
  // key "1-1" from this list, and refuses "rcv-uat" as the wrong kind of receiver.
  std::vector<ReceiverInventory> inventory() const override {
    ReceiverInventory a;
    a.Key = "1-1";
    a.Serial = "00001090";
    a.Product = "RTL2838UHIDIR";
    a.Role = "adsb";
    a.ReceiverID = "rcv-adsb";
    ReceiverInventory u = a;
    u.Key = "1-2";
    u.Role = "uat";
    u.ReceiverID = "rcv-uat";
    return {a, u};
  }
  UsbGateSet& gate;
  // Set to true to keep the ADS-B decoder unlisted whatever the gate says, so the check waits in
  // vain for it to come back.
  std::atomic<bool> gone{false};
  std::function<void()> onStatus;  // called whenever the check looks at the decoders
};

// Mode S traffic at 1090 MHz: DF17 squitters of a few aircraft, about 300 a second.
std::shared_ptr<std::vector<uint8_t>> traffic() {
  // Built once per process, since a function-local static is initialised on the first call only.
  // Every test shares the same buffer through the shared_ptr. The noise RNG has a fixed seed (3),
  // so the samples are the same on every run.
  static const auto samples = [] {
    const long long pairs = 2400000;
    std::vector<double> iq(2 * pairs);
    std::mt19937_64 rng(3);
    std::normal_distribution<double> g(0, 1.5);
    for (auto& v : iq) v = g(rng);
    // Reply k starts at pair 100 + k*7900; the last one (k = 299) starts at 2,362,200, well inside
    // the 2,400,000 pairs. The six aircraft addresses repeat by k % 6.
    for (int k = 0; k < 300; ++k) {
      orvane_emu::addReply(iq, 0, pairs, orvane_emu::makeDF17(0x400000u + static_cast<uint32_t>(k % 6), rng),
                           {100.0 + k * 7900.0, orvane_emu::amplitudeOf(-20), 0.3, 0.01});
    }
    auto out = std::make_shared<std::vector<uint8_t>>(iq.size());
    orvane_emu::quantise(iq, out->data(), iq.size());
    return out;
  }();
  return samples;
}

// The shared traffic plus two pulsed emitters at 1180.2 and 1000.2 MHz, each at its own pulse
// rate. The full check run expects the verdict code "radar_dme" from this source.
SourceConfig airWithDME() {
  SourceConfig cfg;
  cfg.kind = SourceConfig::Kind::File;
  cfg.samples = traffic();
  cfg.frequencies = {{1089000000u, 1091000000u}};
  cfg.noiseSigma = 20;
  Emitter dme;
  dme.kind = Emitter::Kind::Pulsed;
  dme.freqHz = 1180.2e6;
  dme.dbfs = 12;
  dme.rateHz = 2700;
  Emitter dme2 = dme;
  dme2.freqHz = 1000.2e6;
  dme2.rateHz = 3100;
  cfg.emitters = {dme, dme2};
  return cfg;
}

// Each test gets a folder named by process ID and test name, so concurrent processes and
// successive tests never see each other's files. It is removed before and after the test.
class AntennaCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("orvane-ac-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "settings");
    fs::create_directories(root / "data");
    cfg.setPath(root / "data" / "agent.json");
    cfg.Gain1090 = "38.6";
    // The switches are process-wide. One test turns them off, so SetUp turns both on again for
    // every test.
    Json sw = {{"antenna_check", true}, {"live_meter", true}};
    remoteSwitches().fromServer(&sw);
  }
  void TearDown() override { fs::remove_all(root); }

  // The open callback captures this, so readsLeft, realtime and onOpen are read when the receiver
  // is opened, not when links() is called. Only key "1-1" opens, and every open builds a fresh
  // emulated device and counts it in opened. ladderSecondsPerStep of 0.25 keeps the gain ladder
  // short.
  AntennaLinks links() {
    AntennaLinks l;
    l.gate = &gate;
    l.controlHost = "orvane.example";
    l.ladderSecondsPerStep = 0.25;
    l.restart = [this] { restarted = true; };
    l.open = [this](const std::string&, const std::string& key) -> Result<std::unique_ptr<sdrDevice>> {
      if (key != "1-1") return errorf("wrong receiver {}", key);
      if (onOpen) onOpen();
      auto d = std::make_unique<EmuSdrDevice>(source);
      d->readsLeft = readsLeft;
      d->realtime = realtime;
      ++opened;
      return std::unique_ptr<sdrDevice>(std::move(d));
    };
    return l;
  }

  // requestedAtUtc is set to now minus age. With the default of 5 s the request is fresh; with 5
  // min it is past the 2-minute limit tested in Validation. extra is spliced in raw before the
  // closing brace, so it must start with a comma.
  void writeRequest(const std::string& id, const std::string& mode, const std::string& extra = "",
                    Duration age = 5s) {
    std::ofstream(root / "settings" / "antenna-check-request.json")
        << R"({"requestId":")" << id << R"(","requestedAtUtc":")" << formatRFC3339(systemClock().now() - age)
        << R"(","receiverId":"rcv-adsb","mode":")" << mode << "\"" << extra << "}";
  }
  // A missing or unparsable file gives a default Json instead of an error.
  Json readJson(const fs::path& p) {
    std::ifstream in(p);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = parseJson(s);
    return j ? *j : Json();
  }
  fs::path checkDir() const { return root / "data" / "antenna-check"; }

  fs::path root;
  DeviceConfig cfg;
  UsbGateSet gate{systemClock()};
  FakeManager mgr{gate};
  SourceConfig source = airWithDME();
  long readsLeft = -1;
  bool realtime = false;
  std::atomic<int> opened{0};
  std::atomic<bool> restarted{false};
  std::function<void()> onOpen;  // called when the check opens the receiver
};

// Boundaries as traced: 119 s old passes and 121 s fails, so the age limit sits at 120 s. 61 s
// ahead fails as well. Anything over 4096 bytes, or empty, is refused before parsing.
TEST(AntennaRequest, Validation) {
  UsbGateSet gate(systemClock());
  FakeManager mgr(gate);
  const SysTime now = systemClock().now();
  auto req = [&](const std::string& id, Duration age, const std::string& rest) {
    return R"({"requestId":")" + id + R"(","requestedAtUtc":")" + formatRFC3339Nano(now - age) + "\"" + rest + "}";
  };
  const std::string adsb = R"(,"receiverId":"rcv-adsb")";
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"119 s old", req("req-00001", 119s, adsb + R"(,"mode":"check")"), ""},
      {"121 s old", req("req-00001", 121s, adsb + R"(,"mode":"check")"),
       "request is stale (older than 2 minutes) or from the future"},
      {"61 s ahead", req("req-00001", -61s, adsb + R"(,"mode":"check")"),
       "request is stale (older than 2 minutes) or from the future"},
      {"5000 bytes", std::string(5000, ' '), "request is empty or larger than 4096 bytes"},
      {"empty", "", "request is empty or larger than 4096 bytes"},
      {"not JSON", "{", "request is not valid JSON: "},
      {"short ID", req("req-1", 1s, adsb + R"(,"mode":"check")"), "bad requestId"},
      {"meter of 5 s", req("req-00001", 1s, adsb + R"(,"mode":"meter","meterSeconds":5)"), "meterSeconds must be 10..300"},
      {"unknown mode", req("req-00001", 1s, adsb + R"(,"mode":"sweep")"), "unknown mode \"sweep\""},
      {"gain of 61 dB", req("req-00001", 1s, adsb + R"(,"mode":"meter","gainDb":61)"), "gainDb must be 0..60"},
      {"no receiver", req("req-00001", 1s, R"(,"mode":"check")"), "receiverId missing"},
      {"unknown receiver", req("req-00001", 1s, R"(,"receiverId":"x","mode":"check")"), "that receiver is not connected"},
      {"UAT receiver", req("req-00001", 1s, R"(,"receiverId":"rcv-uat","mode":"check")"),
       "the antenna check is for the ADS-B (1090 MHz) receiver"},
  };
  for (const auto& c : cases) {
    auto r = validateACRequest(c.bytes, now, mgr.inventory());
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Errors are compared by prefix only, because the JSON parse error has the parser's detail
      // appended after "request is not valid JSON: ".
      EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << c.name;
    }
  }
  // A meter request with no meterSeconds gets 300, the top of the allowed 10..300 range.
  auto meter = validateACRequest(req("req-00001", 1s, adsb + R"(,"mode":"meter")"), now, mgr.inventory());
  ASSERT_TRUE(meter);
  EXPECT_EQ(meter->req.MeterSeconds, 300);
  EXPECT_EQ(meter->receiver.Key, "1-1");
}

// The checks traced here: a check 9 minutes after the last one has 1 minute left of its 10-minute
// interval. A run that ended 30 s ago leaves 30 s of rest, and one that ended 61 s ago leaves
// none, so the rest is 60 s. "disconnected" is not bound by the check's clock, and timestamps in
// the future are ignored.
TEST(AntennaRequest, RateLimit) {
  const SysTime now = systemClock().now();
  struct Case {
    const char* name;
    acState st;
    std::string mode, want;
  };
  acState checkedAgo9min;
  checkedAgo9min.LastCheck = now - 9min;
  checkedAgo9min.LastEnd = now - 8min;
  acState justEnded;
  justEnded.LastCheck = now - 2min;
  justEnded.LastEnd = now - 30s;
  acState restDone = justEnded;
  restDone.LastEnd = now - 61s;
  acState future;
  future.LastCheck = now + 1h;
  future.LastEnd = now + 1h;
  const std::vector<Case> cases = {
      {"second check 9 min later", checkedAgo9min, "check", "an antenna check can run once every 10 minutes; try again in 1 min"},
      {"disconnected has its own clock", checkedAgo9min, "disconnected", ""},
      {"meter during the rest", justEnded, "meter", "the receiver needs a short rest after the last run; try again in 30 s"},
      {"meter after the rest", restDone, "meter", ""},
      {"times in the future are ignored", future, "check", ""},
      {"nothing ran yet", acState{}, "check", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.st.rateLimit(c.mode, now), c.want) << c.name;
}

// One full check run, then the same request again, then a new request too soon.
TEST_F(AntennaCheckTest, CheckRunsSweepAndLadderAndGivesTheReceiverBack) {
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, links());
  // The states the run passes: sampled all along, and also taken where a short one must be (the
  // receiver opened while the decoder is still being paused, the decoders looked at on restoring).
  std::mutex statesMu;
  // Guarded by statesMu, since note runs on the watcher thread and on the check's own threads
  // through onOpen and onStatus. Consecutive repeats are dropped, so states is the sequence of
  // distinct states in the order they were seen.
  std::vector<std::string> states;
  auto note = [&] {
    const std::string st = ac.status().State;
    std::lock_guard lk(statesMu);
    if (!st.empty() && (states.empty() || states.back() != st)) states.push_back(st);
  };
  onOpen = note;
  mgr.onStatus = note;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    // watching is read before the final note, so one more sample is taken after pollOnce returns;
    // that sample catches "done".
    for (bool more = true; more;) {
      more = watching;
      note();
      std::this_thread::yield();
    }
  });
  writeRequest("check-0001", "check");
  ac.pollOnce(Context::background());
  watching = false;
  watcher.join();
  // Cleared so that the later polls in this test no longer call note.
  mgr.onStatus = nullptr;

  EXPECT_FALSE(fs::exists(root / "settings" / "antenna-check-request.json"));
  EXPECT_FALSE(gate.isHeld("1-1")) << "the hold is released";
  EXPECT_FALSE(fs::exists(checkDir() / "in-progress.json"));
  const Json status = readJson(checkDir() / "status.json");
  EXPECT_EQ(status["state"], "done");
  EXPECT_EQ(status["progress"], 1);
  EXPECT_EQ(status["message"], "Done. Feeding resumed on this receiver.");
  EXPECT_EQ(status["resultFile"], "last-check.json");
  EXPECT_EQ(status["decoderRestored"], true);
  EXPECT_EQ(status["agentVersion"], "0.5.17-feeder");
  // Only presence is checked, not order, because the watcher and the hooks sample at different
  // moments.
  for (const char* st : {"stopping_decoder", "sweep", "ladder", "restoring", "done"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), st), states.end()) << st;
  }

  const Json res = readJson(checkDir() / "last-check.json");
  EXPECT_EQ(res["status"], "ok");
  EXPECT_EQ(res["receiver"]["tuner"], "R820T");
  EXPECT_EQ(res["receiver"]["gains_db"], 29);
  EXPECT_EQ(res["receiver"]["current_gain"], "38.6");
  EXPECT_EQ(res["sweep"]["freq_mhz"].size(), 512u);
  ASSERT_EQ(res["ladder"].size(), 6u);
  EXPECT_GT(res["ladder"][5]["msgs"].get<int>(), 0) << "Mode S traffic at 1090 MHz";
  EXPECT_EQ(res["verdict"]["code"], "radar_dme");
  EXPECT_EQ(res["verdict"]["current_gain_step_db"], 38.6);

  const Json state = readJson(checkDir() / "state.json");
  EXPECT_EQ(state["last_request_id"], "check-0001");

  // The telemetry is process-wide. markSent clears the pending result, so a later test's pending
  // check sees only its own run.
  auto pending = antennaCheckTelemetry().pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->second, "check-0001");
  antennaCheckTelemetry().markSent("check-0001");
  EXPECT_FALSE(antennaCheckTelemetry().pending());

  // The same request again runs nothing and changes nothing.
  writeRequest("check-0001", "check");
  // A request ID that was already handled opens no receiver, and the status file keeps its
  // timestamp.
  ac.pollOnce(Context::background());
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(readJson(checkDir() / "status.json")["updatedAt"], status["updatedAt"]);
  // A new check inside 10 minutes is refused, and the request is gone.
  writeRequest("check-0002", "check");
  ac.pollOnce(Context::background());
  const Json refused = readJson(checkDir() / "status.json");
  EXPECT_EQ(refused["state"], "refused");
  EXPECT_EQ(refused["requestId"], "check-0002");
  // The 10-minute check interval also applies here, yet the rest message is the one given, so the
  // rest is reported first when both apply.
  EXPECT_EQ(refused["message"], "the receiver needs a short rest after the last run; try again in 60 s");
  EXPECT_FALSE(fs::exists(root / "settings" / "antenna-check-request.json"));
  EXPECT_EQ(opened, 1);
}

// The switches refuse in the feeding and in the preview mode alike (preview reads them as cached).
TEST_F(AntennaCheckTest, RefusalsByTheServerSwitches) {
  // Both checkers share the same folders; the only difference is the feeding flag.
  antennaChecker feeding(cfg, mgr, root / "settings", checkDir(), true, links());
  antennaChecker preview(cfg, mgr, root / "settings", checkDir(), false, links());
  struct Case {
    Json switches;
    std::string mode, message;
  };
  const std::vector<Case> cases = {
      {{{"antenna_check", false}}, "check", "The antenna check is turned off for now."},
      {{{"antenna_check", true}, {"live_meter", false}}, "meter", "The live meter is turned off for now."},
  };
  int n = 0;
  for (antennaChecker* ac : {&feeding, &preview}) {
    for (const auto& c : cases) {
      remoteSwitches().fromServer(&c.switches);
      // Each request gets a new ID ("refused-0001" to "refused-0004"), so none is skipped as
      // already handled.
      const std::string id = "refused-000" + std::to_string(++n);
      writeRequest(id, c.mode);
      ac->pollOnce(Context::background());
      const Json st = readJson(checkDir() / "status.json");
      EXPECT_EQ(st["state"], "refused") << "feeding " << ac->feeding();
      EXPECT_EQ(st["message"], c.message) << "feeding " << ac->feeding();
      EXPECT_EQ(st["requestId"], id);
    }
  }
  antennaChecker& ac = feeding;
  // A refused request with a bad ID leaves the ID out.
  std::ofstream(root / "settings" / "antenna-check-request.json") << R"({"requestId":"x;rm","mode":"check"})";
  ac.pollOnce(Context::background());
  const Json st = readJson(checkDir() / "status.json");
  EXPECT_EQ(st["requestId"], "");
  EXPECT_EQ(st["message"], "bad requestId");
  EXPECT_EQ(opened, 0);
}

// The settings folder as the installed service sees it: it may read the owner's files there but
// not remove them (here: the folder made immutable, which root cannot change either; on a file
// system without the flag the test is skipped). Undone when the object goes.
class ImmutableFolder {
 public:
  // Sets the immutable flag on construction. The destructor clears it only if setting it worked,
  // so a failed set leaves the folder as it was.
  explicit ImmutableFolder(const fs::path& dir) : dir_(dir) { ok_ = set(true); }
  ~ImmutableFolder() {
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  // Reads the folder's flags, then sets or clears FS_IMMUTABLE_FL and writes them back. Returns
  // false if the open or either ioctl fails.
  bool set(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path dir_;
  bool ok_ = false;
};

// A request the agent cannot remove is answered once and logged once, not again at every poll;
// written again, it counts as a new request.
TEST_F(AntennaCheckTest, ARequestThatCannotBeRemovedIsAnsweredOnce) {
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, links());
  writeRequest("stale-0001", "check", "", 5min);
  std::ofstream(root / "settings" / "antenna-check-cancel.json") << R"({"requestId":"*"})";
  // The request and the cancel file are written before the lock, so they exist but cannot be
  // removed.
  ImmutableFolder locked(root / "settings");
  if (!locked.ok()) GTEST_SKIP() << "no immutable folders on this file system";

  // Captures log lines from here on, so only the polls below are counted.
  LogCapture log;
  for (int i = 0; i < 5; ++i) ac.pollOnce(Context::background());
  EXPECT_EQ(readJson(checkDir() / "status.json")["state"], "refused");
  EXPECT_EQ(log.count("antenna check: request \"stale-0001\" refused: request is stale"), 1u);
  EXPECT_EQ(log.count("antenna check: cannot remove " + (root / "settings" / "antenna-check-request.json").string()), 1u);
  EXPECT_EQ(log.count("antenna check: cannot remove " + (root / "settings" / "antenna-check-cancel.json").string()), 1u);
  const std::string updated = readJson(checkDir() / "status.json")["updatedAt"].get<std::string>();
  // A sixth poll must not rewrite the status: the refusal is remembered for the unremovable file.
  ac.pollOnce(Context::background());
  EXPECT_EQ(readJson(checkDir() / "status.json")["updatedAt"], updated) << "the status was written again";

  // The owner writes the file again (the folder's entries stay as they are): a new request.
  writeRequest("stale-0002", "check", "", 5min);
  ac.pollOnce(Context::background());
  ac.pollOnce(Context::background());
  EXPECT_EQ(readJson(checkDir() / "status.json")["requestId"], "stale-0002");
  EXPECT_EQ(log.count("antenna check: request \"stale-0002\" refused"), 1u);
  EXPECT_EQ(opened, 0);
}

TEST_F(AntennaCheckTest, CancelEndsTheRunAndFeedingResumes) {
  // The sweep then takes real time, giving the canceller room to write its file in the middle of
  // it.
  realtime = true;  // the sweep takes its real time, so the cancel comes in the middle of it
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, links());
  writeRequest("cancel-0001", "check");
  std::thread canceller([&] {
    while (ac.status().State != "sweep") std::this_thread::sleep_for(10ms);
    std::ofstream(root / "settings" / "antenna-check-cancel.json") << R"({"requestId":"*"})";
  });
  ac.pollOnce(Context::background());
  canceller.join();
  const Json st = readJson(checkDir() / "status.json");
  EXPECT_EQ(st["state"], "cancelled");
  EXPECT_EQ(st["message"], "Cancelled. Feeding resumed on this receiver.");
  const Json res = readJson(checkDir() / "last-check.json");
  EXPECT_EQ(res["status"], "cancelled");
  EXPECT_EQ(res["error"], "cancelled by the user");
  EXPECT_FALSE(fs::exists(root / "settings" / "antenna-check-cancel.json"));
  EXPECT_FALSE(gate.isHeld("1-1"));
}

TEST_F(AntennaCheckTest, ReceiverUnpluggedMidRunFails) {
  // The emulated device returns samples for 40 reads and then none, as if unplugged during the
  // sweep. The partial sweep is kept in the result, and the ladder never runs.
  readsLeft = 40;
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, links());
  writeRequest("unplug-0001", "check");
  ac.pollOnce(Context::background());
  const Json st = readJson(checkDir() / "status.json");
  EXPECT_EQ(st["state"], "failed");
  EXPECT_EQ(st["message"],
            "The antenna check could not finish: receiver returned no samples. Feeding resumed on this receiver.");
  const Json res = readJson(checkDir() / "last-check.json");
  EXPECT_EQ(res["status"], "failed");
  EXPECT_EQ(res["error"], "receiver returned no samples");
  EXPECT_TRUE(res.contains("sweep")) << "the partial sweep is kept";
  EXPECT_EQ(res["verdict"]["metrics"]["ladder_msgs_total"], 0);
}

TEST_F(AntennaCheckTest, DecoderThatDoesNotComeBackIsReported) {
  // With the decoder never listed and every open failing, the check ends up in "restoring" waiting
  // for the decoder. The stopper cancels 600 ms after that state appears, so pollOnce returns
  // early, and the status records the decoder as not restored.
  mgr.gone = true;
  auto l = links();
  l.open = [](const std::string&, const std::string&) -> Result<std::unique_ptr<sdrDevice>> {
    return errorf("the receiver is no longer listed by librtlsdr (unplugged?)");
  };
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, l);
  writeRequest("gone-0001", "disconnected");
  // The 45 s wait for the decoder ends early when the agent stops.
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread stopper([&, cancel = cancel] {
    while (ac.status().State != "restoring") std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(600ms);
    cancel();
  });
  ac.pollOnce(ctx);
  stopper.join();
  const Json st = readJson(checkDir() / "status.json");
  EXPECT_EQ(st["decoderRestored"], false);
  EXPECT_EQ(readJson(checkDir() / "last-disconnected.json")["error"],
            "the receiver is no longer listed by librtlsdr (unplugged?)");
}

// The decoder counts as back once the manager lists it and, when dump1090 was launched for the
// receiver, that launch runs: a listed decoder whose dump1090 has exited is not back yet.
TEST_F(AntennaCheckTest, RestoredOnlyWhenTheListedDecodersLaunchRuns) {
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, links());
  // Up to `limit` of the 45 s the check would wait; a decoder that is back ends it at once.
  auto waitBriefly = [&](Duration limit = 10s) {
    // Each call has its own deadline, and cancel() releases the timeout's resources once
    // waitRestored returns.
    auto [ctx, cancel] = withTimeout(Context::background(), limit);
    const bool back = ac.waitRestored(ctx, "1-1");
    cancel();
    return back;
  };
  const std::vector<std::string> args = {"--device-index", "0", "--gain", "38.6"};
  EXPECT_TRUE(waitBriefly()) << "no launch record: the manager's list decides";
  // launchRegistry is process-wide. Three steps are traced: a running launch counts as back; the
  // same PID recorded as exited (no args, false) keeps the wait failing for its whole 1.2 s; a
  // relaunch with PID 4243 during a wait ends that wait with success.
  launchRegistry().noteDump1090Launch("1-1", 4242, args, true);
  EXPECT_TRUE(waitBriefly()) << "its dump1090 runs";
  launchRegistry().noteDump1090Launch("1-1", 4242, std::nullopt, false);
  EXPECT_FALSE(waitBriefly(1200ms)) << "its dump1090 has exited";
  // It comes back while the check waits.
  std::thread relaunch([&] {
    std::this_thread::sleep_for(300ms);
    launchRegistry().noteDump1090Launch("1-1", 4243, args, true);
  });
  EXPECT_TRUE(waitBriefly());
  relaunch.join();
}

TEST_F(AntennaCheckTest, InterruptedRunIsReportedAtStart) {
  fs::create_directories(checkDir());
  // Leaves behind the marker a run writes while it holds the receiver. recoverInterrupted turns it
  // into an "interrupted" status whose message follows the recorded reason, and removes the
  // marker.
  std::ofstream(checkDir() / "in-progress.json")
      << R"({"key":"1-1","mode":"check","receiver_id":"rcv-adsb","request_id":"int-0001","started_at":"2026-12-15T10:00:00Z","reason":"receiver stopped responding"})";
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, links());
  ac.recoverInterrupted();
  const Json st = readJson(checkDir() / "status.json");
  EXPECT_EQ(st["state"], "interrupted");
  EXPECT_EQ(st["message"], "The receiver stopped responding during the antenna check, so the agent restarted to "
                           "release it. Feeding continues.");
  EXPECT_FALSE(fs::exists(checkDir() / "in-progress.json"));
}

TEST_F(AntennaCheckTest, BaselineOnlyWhenRecentOkAndSameReceiver) {
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, links());
  fs::create_directories(checkDir());
  struct Case {
    const char* name;
    std::string receiver, status;
    Duration age;
    bool want;
  };
  const std::vector<Case> cases = {
      {"fresh", "rcv-adsb", "ok", 1h, true},
      {"older than 24 h", "rcv-adsb", "ok", 25h, false},
      {"another receiver", "rcv-uat", "ok", 1h, false},
      {"failed run", "rcv-adsb", "failed", 1h, false},
  };
  for (const auto& c : cases) {
    // The baseline file is rewritten for each case. acWriteJSON returns a falsy error on success.
    // A baseline is accepted only for the same receiver, with status ok, finished within 24 h.
    OrderedJson j = {{"receiver_id", c.receiver}, {"status", c.status},
                     {"finished_at", formatRFC3339(systemClock().now() - c.age)}};
    ASSERT_FALSE(acWriteJSON(checkDir() / "last-disconnected.json", j));
    EXPECT_EQ(ac.loadBaseline("rcv-adsb").has_value(), c.want) << c.name;
  }
}

TEST_F(AntennaCheckTest, MeterReadsOnceASecondAndTakesGainChanges) {
  realtime = true;
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, links());
  writeRequest("meter-0001", "meter", R"(,"meterSeconds":10,"gainDb":29.7)");
  // Waits until the agent removes each control file before writing the next, so each change is
  // consumed on its own. A change for another request ID is ignored, and so is 61 dB (above 60).
  // 40 dB becomes 40.2, the value the last reading shows.
  std::thread control([&] {
    while (ac.status().State != "meter") std::this_thread::sleep_for(20ms);
    // Another request's change and one above 60 dB are ignored; then 40 dB snaps to 40.2.
    std::ofstream(root / "settings" / "antenna-check-control.json") << R"({"requestId":"other-0001","gainDb":40})";
    while (fs::exists(root / "settings" / "antenna-check-control.json")) std::this_thread::sleep_for(20ms);
    std::ofstream(root / "settings" / "antenna-check-control.json") << R"({"requestId":"meter-0001","gainDb":61})";
    while (fs::exists(root / "settings" / "antenna-check-control.json")) std::this_thread::sleep_for(20ms);
    std::ofstream(root / "settings" / "antenna-check-control.json") << R"({"requestId":"meter-0001","gainDb":40})";
  });
  ac.pollOnce(Context::background());
  control.join();
  const Json res = readJson(checkDir() / "last-meter.json");
  EXPECT_EQ(res["status"], "ok");
  const auto& readings = res["meter"]["readings"];
  // About one a second; a slow build (thread sanitizer) demodulates behind the receiver's pace.
  EXPECT_GE(readings.size(), 7u);
  EXPECT_LE(readings.size(), 11u);
  EXPECT_EQ(res["meter"]["seconds"], readings.size());
  EXPECT_EQ(res["meter"]["phone"], false);
  EXPECT_EQ(readings.front()["gain_db"], 29.7);
  EXPECT_EQ(readings.back()["gain_db"], 40.2);
  EXPECT_GT(readings.back()["msgs_per_s"].get<double>(), 100);
  EXPECT_FALSE(res.contains("verdict"));
  const Json st = readJson(checkDir() / "status.json");
  EXPECT_EQ(st["state"], "done");
  ASSERT_TRUE(st.contains("recent"));
  // The status keeps the last readings, up to 10, ending with the same reading as the result file.
  EXPECT_EQ(st["recent"].size(), std::min<size_t>(10, readings.size()));
  EXPECT_EQ(st["recent"].back(), readings.back());

  // The heartbeat gets three of the readings: quietest, middle and loudest.
  auto pending = antennaCheckTelemetry().pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->first["meter"]["readings"].size(), 3u);
}

// The URL must be https on the control host or one of its subdomains, with the host matched
// case-insensitively. It must have no port and no user info, and its path must be /m/ followed by
// the session. "evilorvane.example" fails, so a suffix must end at a dot. The QR must be square,
// 21 to 177 rows of '0' or '1' only.
TEST(AntennaPhone, ChecksOnTheServersAnswer) {
  const std::string host = "orvane.example";
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://orvane.example/m/Sess_01", true},
      {"https://app.ORVANE.example/m/Sess_01", true},
      {"http://orvane.example/m/Sess_01", false},
      {"https://orvane.example:8443/m/Sess_01", false},
      {"https://user@orvane.example/m/Sess_01", false},
      {"https://evil.example/m/Sess_01", false},
      {"https://evilorvane.example/m/Sess_01", false},
      {"https://orvane.example/m/other", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(phoneURLOK(c.url, "Sess_01", host), c.ok) << c.url;

  auto square = [](size_t n, char c = '1') { return std::vector<std::string>(n, std::string(n, c)); };
  auto ragged = square(21);
  ragged[3].pop_back();
  auto letters = square(21);
  letters[0][0] = 'x';
  EXPECT_TRUE(qrOK(square(21)));
  EXPECT_TRUE(qrOK(square(177, '0')));
  EXPECT_FALSE(qrOK(square(20)));
  EXPECT_FALSE(qrOK(square(178)));
  EXPECT_FALSE(qrOK(ragged));
  EXPECT_FALSE(qrOK(letters));
}

class AntennaPhoneTest : public AntennaCheckTest {
 protected:
  void SetUp() override {
    AntennaCheckTest::SetUp();
    setExtraRootCAs(cp.caPem());
    cfg.Server = cp.url();
    cfg.setIdentity("dev-1", "tok-1");
  }
  AntennaLinks phoneLinks() {
    auto l = links();
    l.controlHost = "127.0.0.1";
    return l;
  }
  emu::ControlPlane cp;
};

TEST_F(AntennaPhoneTest, MeterMirroredToThePhone) {
  realtime = true;
  const std::string base = "/api/v2/feeder-app/meter";
  // The QR given has 20 rows, below the 21 qrOK needs, so the status leaves it out while the
  // session still runs. The fallback answers every push and the stop with an empty object.
  cp.script(base + "/start", {emu::Reply::json({{"session", "Sess_0001"},
                                                {"url", "https://127.0.0.1/m/Sess_0001"},
                                                {"expires_at", "2026-12-15T20:00:00Z"},
                                                {"qr", std::vector<std::string>(20, std::string(20, '1'))}})});
  cp.setFallback([](const emu::RecordedRequest&) { return emu::Reply::json(Json::object()); });
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, phoneLinks());
  writeRequest("phone-0001", "meter", R"(,"meterSeconds":10,"phone":true)");
  ac.pollOnce(Context::background());

  const auto start = cp.requests(base + "/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].json()["receiver_id"], "rcv-adsb");
  EXPECT_EQ(start[0].json()["seconds"], 10);
  const auto pushes = cp.requests(base + "/Sess_0001/push");
  // About one push a second over 10 seconds. Each push carries between 1 and 10 readings.
  EXPECT_GE(pushes.size(), 7u) << "once a second";
  size_t readings = 0;
  for (const auto& p : pushes) {
    const auto n = p.json()["readings"].size();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 10u);
    readings += n;
  }
  EXPECT_GE(readings, 8u);
  EXPECT_EQ(cp.count(base + "/Sess_0001/stop"), 1u);
  const Json st = readJson(checkDir() / "status.json");
  EXPECT_EQ(st["phoneUrl"], "https://127.0.0.1/m/Sess_0001");
  EXPECT_FALSE(st.contains("phoneQr")) << "a QR of 20 rows is dropped";
  EXPECT_EQ(st["phoneState"], "live");
}

TEST_F(AntennaPhoneTest, SessionOnAnotherHostGivesNoPhoneView) {
  const std::string base = "/api/v2/feeder-app/meter";
  // A URL with a port fails phoneURLOK, so no session opens. Clearing the identity then gives the
  // "not registered" reason instead.
  cp.script(base + "/start", {emu::Reply::json({{"session", "Sess_0001"}, {"url", "https://127.0.0.1:8443/m/Sess_0001"}})});
  antennaChecker ac(cfg, mgr, root / "settings", checkDir(), true, phoneLinks());
  acRequest req;
  req.ReceiverID = "rcv-adsb";
  req.MeterSeconds = 10;
  EXPECT_FALSE(startPhone(Context::background(), ac, req));
  EXPECT_EQ(ac.status().PhoneState, "unavailable: 127.0.0.1 did not open a meter session");

  cfg.setIdentity("", "");
  EXPECT_FALSE(startPhone(Context::background(), ac, req));
  EXPECT_EQ(ac.status().PhoneState, "unavailable: this station is not registered yet");
}

// Every push is answered with 500. The loop gives the phone up to 40 * 200 ms = 8 s to leave
// "live". Once stopped, it makes no more push attempts, made no more than five, and sends the
// session's stop exactly once.
TEST_F(AntennaPhoneTest, FiveFailedPushesStopThePushing) {
  const std::string base = cp.url() + "/api/v2/feeder-app/meter";
  cp.script("/api/v2/feeder-app/meter/Sess_0002/push", {emu::Reply::code(500)});
  meterPhone phone(base, "Sess_0002", "https://127.0.0.1/m/Sess_0002", {}, "dev-1", Secret("tok-1"), "127.0.0.1");
  phone.startLoop(Context::background());
  for (int i = 0; i < 40; ++i) {
    phone.push(OrderedJson{{"seq", i}});
    std::this_thread::sleep_for(200ms);
    if (phone.state() != "live") break;
  }
  EXPECT_EQ(phone.state(), "stopped: 127.0.0.1 is not accepting readings");
  const size_t attempts = cp.count("/api/v2/feeder-app/meter/Sess_0002/push");
  phone.push(OrderedJson{{"seq", 99}});
  std::this_thread::sleep_for(1500ms);
  phone.stop();
  EXPECT_EQ(cp.count("/api/v2/feeder-app/meter/Sess_0002/push"), attempts) << "no more pushes";
  EXPECT_LE(attempts, 5u) << "failures while backing off count too";
  EXPECT_EQ(cp.count("/api/v2/feeder-app/meter/Sess_0002/stop"), 1u);
}

// The end of a phone session: a stop of the agent does not wait for a server that sits on the
// session's stop request, and the session leaves no back-off buckets behind.
TEST_F(AntennaPhoneTest, SessionEndIsBoundedByTheStopAndLeavesNoBuckets) {
  const std::string base = cp.url() + "/api/v2/feeder-app/meter";
  // The stop's reply is held back for 10 minutes, so only cancelling the run can end phone.stop()
  // quickly.
  cp.script("/api/v2/feeder-app/meter/Sess_0003/stop", {emu::Reply::json(Json::object()).after(10min)});
  cp.setFallback([](const emu::RecordedRequest&) { return emu::Reply::json(Json::object()); });
  auto sessionBuckets = [] {
    size_t n = 0;
    for (const auto& e : controlBackoff()->endpoints()) n += e.find("/Sess_0003/") != std::string::npos;
    return n;
  };
  auto [run, stopRun] = withCancel(Context::background());
  {
    meterPhone phone(base, "Sess_0003", "https://127.0.0.1/m/Sess_0003", {}, "dev-1", Secret("tok-1"), "127.0.0.1");
    phone.startLoop(run);
    phone.push(OrderedJson{{"seq", 1}});
    ASSERT_TRUE(emu::eventually([&] { return cp.count("/api/v2/feeder-app/meter/Sess_0003/push") >= 1; }, 30s));
    EXPECT_GE(sessionBuckets(), 1u);

    stopRun();  // the agent stops mid-session
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
      phone.stop();
      ended = true;
    });
    const bool quick = emu::eventually([&] { return ended.load(); }, 10s);
    stopper.join();
    EXPECT_TRUE(quick) << "the stop waited for the server's answer to the session's stop";
  }
  // The phone's scope has ended, so every back-off bucket for a /Sess_0003/ endpoint must be gone.
  EXPECT_EQ(sessionBuckets(), 0u);
}

}  // namespace
}  // namespace orvane
