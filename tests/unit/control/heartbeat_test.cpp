#include "control/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/links.h"
#include "control/deleted.h"
#include "diagnostics/issue_table.h"
#include "emu/control_plane.h"
#include "emu/emu_dirs.h"
#include "platform/procstop.h"
#include "util/log.h"
#include "util/thread.h"

namespace orvane {
namespace {

using emu::Reply;

class FakeManager final : public DecoderManagerIface {
 public:
  void setEnabled(bool on) override {
    std::lock_guard lk(mu_);
    enabled_ = on;
  }
  bool isEnabled() const override {
    std::lock_guard lk(mu_);
    return enabled_;
  }
  void requestRecycle(std::string reason) override {
    std::lock_guard lk(mu_);
    recycles_.push_back(std::move(reason));
  }
  DecoderStatus status() const override { return {"adsb@1-1", "vdl2@1-2"}; }
  std::vector<ReceiverInventory> inventory() const override {
    ReceiverInventory r;
    r.Key = "1-1";
    r.Serial = "00000001";
    r.Role = "adsb";
    r.FrequencyHz = 1090000000;
    r.BeastPort = 30005;
    r.ReceiverID = "rid-1";
    return {r};
  }

 private:
  mutable std::mutex mu_;
  bool enabled_ = true;
  std::vector<std::string> recycles_;
};

// ---- timing ----

// runBeatLoop on a manual clock with a beat that records when it ran. Every step waits until the
// loop is back waiting on the clock, so what it did is visible to the test.
class BeatLoop : public ::testing::Test {
 protected:
  BeatLoop() { previousBackoff_ = replaceControlBackoff(newControlBackoff(clock, [](Duration d) { return d; })); }
  ~BeatLoop() override {
    stop();
    replaceControlBackoff(previousBackoff_);
  }

  void start() {
    t0 = clock.monoNow();
    loop_ = Thread("beat-loop-test", Context::background(clock), [this](const Context& ctx) {
      runBeatLoop(ctx, [] { return Duration(30s); }, changed, poke, [this] {
        std::lock_guard lk(mu_);
        beats_.push_back(clock.monoNow() - t0);
        if (onBeat) onBeat(beats_.size());
      });
    });
    settle();
  }
  void stop() { loop_.stop(); }

  // Waits until the loop sleeps on the clock again.
  void settle() { ASSERT_TRUE(clock.awaitPending(1)); }
  void step(Duration d) {
    clock.advance(d);
    settle();
  }
  // Advances one second at a time.
  void run(Duration total) {
    for (Duration done{0}; done < total; done += 1s) step(1s);
  }
  // Advances one second at a time until the n-th beat has come.
  void runUntilBeats(size_t n) {
    for (int i = 0; i < 700 && beats().size() < n; ++i) step(1s);
    ASSERT_EQ(beats().size(), n);
  }
  template <class T>
  void send(const SlotQueue<T>& q) {
    ASSERT_TRUE(q.trySend(T{}));
    for (int i = 0; i < 5000 && q.ready(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(q.ready());
    settle();
  }

  std::vector<Duration> beats() const {
    std::lock_guard lk(mu_);
    return beats_;
  }
  Duration since() const { return clock.monoNow() - t0; }

  ManualClock clock;
  MonoTime t0;
  SlotQueue<FeedChange> changed;
  BeatPokeQueue poke;
  std::function<void(size_t)> onBeat;  // runs on the loop's thread, inside the beat

 private:
  std::shared_ptr<ControlBackoffSet> previousBackoff_;
  mutable std::mutex mu_;
  std::vector<Duration> beats_;
  Thread loop_;
};

TEST_F(BeatLoop, FirstBeatWithinOneIntervalThenEveryInterval) {
  start();
  run(30s);
  auto b = beats();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_LE(b[0], 30s);
  run(60s);
  b = beats();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_NEAR(std::chrono::duration<double>(b[1] - b[0]).count(), 30, 1);
  EXPECT_NEAR(std::chrono::duration<double>(b[2] - b[1]).count(), 30, 1);
}

TEST_F(BeatLoop, PokeDrawsTheTimerAgain) {
  start();
  runUntilBeats(1);
  const Duration pokedAt = since();
  send(poke);
  // One beat within the next interval: the new moment replaces the old one rather than adding to it.
  run(30s);
  auto b = beats();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_GE(b[1], pokedAt);
  EXPECT_LE(b[1], pokedAt + 30s);
}

TEST_F(BeatLoop, ChangesWithinTheDebounceMakeOneExtraBeat) {
  start();
  runUntilBeats(1);
  const Duration first = beats()[0];

  send(changed);
  step(50ms);
  ASSERT_TRUE(changed.trySend(FeedChange{}));  // a second change while the first waits
  step(24ms);
  EXPECT_EQ(beats().size(), 1u);
  step(1ms);
  EXPECT_EQ(beats().size(), 2u);
  // Nothing more until the timer, which the change did not move.
  step(first + 29s - since());
  EXPECT_EQ(beats().size(), 2u);
  run(3s);
  EXPECT_EQ(beats().size(), 3u);
}

TEST_F(BeatLoop, ThrottledReplyStretchesTheTimerAndSuccessRestoresIt) {
  // The first beat is answered with a 503 asking for 90 s; later beats succeed.
  onBeat = [this](size_t n) {
    controlBackoff()->get("telemetry").observe(
        n == 1 ? makeHttpStatusError("https://cp.invalid/api/v2/feeder/device/telemetry", 503, "", 90s) : Error());
  };
  start();
  runUntilBeats(1);
  const Duration first = beats()[0];

  // A change while backing off makes no beat.
  send(changed);
  step(75ms);
  EXPECT_EQ(beats().size(), 1u);

  run(first + 88s - since());
  EXPECT_EQ(beats().size(), 1u);
  run(4s);
  ASSERT_EQ(beats().size(), 2u);
  run(30s);
  auto b = beats();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_NEAR(std::chrono::duration<double>(b[1] - b[0]).count(), 90, 1.5);
  EXPECT_NEAR(std::chrono::duration<double>(b[2] - b[1]).count(), 30, 1);
}

// A stop while the loop waits out a control-plane back-off ends it at once: the wait is not
// cut short into a loop that finds the back-off still running and waits again.
TEST_F(BeatLoop, AStopDuringTheBackOffEndsTheLoopAtOnce) {
  onBeat = [this](size_t) {
    controlBackoff()->get("telemetry").observe(
        makeHttpStatusError("https://cp.invalid/api/v2/feeder/device/telemetry", 429, "", 10min));
  };
  start();
  runUntilBeats(1);
  run(5s);
  LogCapture log;
  stop();  // joins the loop's thread: a loop that spins instead of ending hangs the test here
  EXPECT_EQ(beats().size(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

// ---- one beat against the control plane ----

class Beat : public ::testing::Test {
 protected:
  Beat() {
    installStatusFileLinks();
    setExtraRootCAs(cp.caPem());
    previousBackoff_ = replaceControlBackoff(newControlBackoff(clock));
    setExitAfterStop([this](int code) {
      std::lock_guard lk(mu_);
      exits_.push_back({code, cp.count(kTelemetryPath)});
    });
    cfg.setPath(dir / "agent.json");
    cfg.Server = cp.url();
    cfg.InstallSource = "msi";
    cfg.OrgName = "Club";
    cfg.Gain = "40";
    cfg.Gain1090 = "auto";
    cfg.setIdentity("dev-1", "tok-1");
    EXPECT_FALSE(cfg.Save());
  }
  ~Beat() override {
    setExitAfterStop([](int) {});
    replaceControlBackoff(previousBackoff_);
    setExtraRootCAs("");
    stationDeletedFlag = false;
  }

  // Exit codes, each with the number of telemetry requests received by then.
  std::vector<std::pair<int, size_t>> exits() const {
    std::lock_guard lk(mu_);
    return exits_;
  }
  OrderedJson telemetry(size_t n) {
    auto r = cp.waitFor(n, kTelemetryPath);
    EXPECT_TRUE(r) << "telemetry request " << n;
    return r ? r->json() : OrderedJson();
  }
  static std::vector<std::string> keys(const OrderedJson& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
  }

  emu::ControlPlane cp;
  emu::TempDir dir{"orvane-heartbeat"};
  ManualClock clock;
  Context ctx = Context::background(clock);
  DeviceConfig cfg;
  Stats stats{clock};
  FakeManager mgr;
  ReauthTracker tracker;
  Heartbeat hb{cfg, stats, mgr, tracker};
  LogCapture log;

 private:
  std::shared_ptr<ControlBackoffSet> previousBackoff_;
  mutable std::mutex mu_;
  std::vector<std::pair<int, size_t>> exits_;
};

TEST_F(Beat, SendsTheTelemetryDocumentAndAppliesTheReply) {
  cp.script(kTelemetryPath, {Reply::json({{"enabled", false}, {"config", {{"telemetry_interval_s", 60}}}})});
  stats.addFed(1000);
  clock.advance(5s);
  hb.beat(ctx);

  auto req = cp.waitFor(1, kTelemetryPath);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header("X-Device-Token"), "tok-1");
  EXPECT_FALSE(req->hasHeader("X-Device-ID"));
  const OrderedJson body = req->json();
  EXPECT_EQ(keys(body), (std::vector<std::string>{"install_source", "device_id", "version", "uptime_s", "bytes_fed",
                                                  "msg_rate", "connected", "stats"}));
  EXPECT_EQ(body["device_id"], "dev-1");
  EXPECT_EQ(body["uptime_s"], 5);
  EXPECT_EQ(body["bytes_fed"], 1000);
  EXPECT_EQ(body["msg_rate"], 0);
  EXPECT_EQ(body["connected"], false);

  const OrderedJson& s = body["stats"];
  EXPECT_EQ(keys(s), (std::vector<std::string>{"transport", "transport_since", "usb_drops_30s", "usb_drops_total",
                                               "usb_missing_30s", "usb_drops_by_receiver", "platform", "hostname",
                                               "org", "decoders", "install_source", "receiver_gain", "gain_1090",
                                               "autogain", "gain_uat_vdl2", "strong_pct", "strong_by_receiver",
                                               "decoder_error_code", "decoder_error", "receivers", "readsb",
                                               "remote_switches",
                                               "receiver_note", "decoder_1090", "decoder_1090_effective",
                                               "decoder_1090_fallback_reason", "decoder_1090_version"}));
  EXPECT_EQ(s["transport"], "tcp30004");
  EXPECT_TRUE(parseRFC3339(s["transport_since"].get<std::string>()));
  EXPECT_EQ(s["platform"], "linux/amd64");
  EXPECT_EQ(s["hostname"], computerName());
  EXPECT_EQ(s["org"], "Club");
  EXPECT_EQ(s["decoders"], OrderedJson({"adsb@1-1", "vdl2@1-2"}));
  EXPECT_EQ(s["install_source"], "msi");
  EXPECT_EQ(s["receiver_gain"], "autogain");
  EXPECT_EQ(s["gain_1090"], "autogain");
  EXPECT_EQ(s["gain_uat_vdl2"], "40");
  EXPECT_TRUE(s["strong_pct"].is_null());
  // Nothing measured yet: no USB window, no readsb file.
  EXPECT_TRUE(s["usb_drops_30s"].is_null());
  EXPECT_EQ(s["usb_drops_total"], 0);
  EXPECT_TRUE(s["usb_missing_30s"].is_null());
  EXPECT_EQ(s["usb_drops_by_receiver"], OrderedJson::object());
  EXPECT_TRUE(s["readsb"].is_null());
  EXPECT_EQ(s["receivers"], OrderedJson::array({mgr.inventory()[0].toJson()}));
  EXPECT_TRUE(s["remote_switches"].contains("set"));
  // No receiver problem, no note; readsb is configured by default and nothing was chosen yet.
  EXPECT_EQ(s["decoder_error_code"], "");
  EXPECT_EQ(s["decoder_error"], "");
  EXPECT_EQ(s["receiver_note"], "");
  EXPECT_EQ(s["decoder_1090"], "readsb");
  EXPECT_EQ(s["decoder_1090_effective"], "readsb");

  EXPECT_FALSE(mgr.isEnabled());
  EXPECT_EQ(cfg.TelemetryIntervalS, 60);

  // The rate of the next beat covers the bytes since this one.
  stats.addFed(3000);
  clock.advance(10s);
  hb.beat(ctx);
  EXPECT_EQ(telemetry(2)["msg_rate"], 300);
}

TEST_F(Beat, ReportsTheWorstReceiverProblemAndTheNote) {
  IssueTableTestScope issues(clock);
  setDecoderIssueMessage("adsb@1-1", "open_failed", "cannot open");
  setDecoderIssueMessage("busy@1-2", "in_use", "held by another program");
  setReceiverNote("Receiver removed (USB port 1-3)");
  hb.beat(ctx);
  OrderedJson s = telemetry(1)["stats"];
  EXPECT_EQ(s["decoder_error_code"], "in_use");
  EXPECT_EQ(s["decoder_error"], "held by another program");
  EXPECT_EQ(s["receiver_note"], "Receiver removed (USB port 1-3)");

  // The note is short-lived; the issue stays until it is cleared.
  clock.advance(11min);
  clearDecoderIssue("busy@1-2");
  hb.beat(ctx);
  s = telemetry(2)["stats"];
  EXPECT_EQ(s["decoder_error_code"], "open_failed");
  EXPECT_EQ(s["receiver_note"], "");
}

TEST_F(Beat, RestartCommandIsAcknowledgedBeforeTheRestart) {
  mgr.setEnabled(false);
  cp.script(kTelemetryPath, {Reply::json({{"commands",
                                           {{{"id", 7}, {"cmd", "enable"}},
                                            {{"id", 8}, {"cmd", "restart"}, {"args", Json::object()}},
                                            {{"id", 9}, {"cmd", "update"}}}}}),
                             Reply::json(Json::object())});
  hb.beat(ctx);

  EXPECT_TRUE(mgr.isEnabled());
  // Exit code 1 once the second request, the acknowledgement, had been answered.
  EXPECT_EQ(exits(), (std::vector<std::pair<int, size_t>>{{1, 2}}));
  const OrderedJson ack = telemetry(2);
  EXPECT_EQ(ack["acked"], OrderedJson({7, 8}));
  EXPECT_FALSE(ack.contains("install_source"));
  EXPECT_EQ(keys(ack["stats"]), (std::vector<std::string>{"platform", "hostname", "org", "decoders"}));
  EXPECT_FALSE(log.contains("command #9"));
  EXPECT_TRUE(hb.pendingAcks().empty());
}

TEST_F(Beat, FailedAcknowledgementPostponesTheRestart) {
  cp.script(kTelemetryPath, {Reply::json({{"commands", {{{"id", 8}, {"cmd", "restart"}}}}}),
                             Reply::text(500, "busy"), Reply::json(Json::object())});
  hb.beat(ctx);
  EXPECT_TRUE(exits().empty());
  EXPECT_TRUE(log.contains("command #8 ack failed; postponing restart: "));
  EXPECT_EQ(hb.pendingAcks(), std::vector<std::int64_t>{8});

  // The next regular beat carries the acknowledgement and clears it.
  hb.beat(ctx);
  EXPECT_EQ(telemetry(3)["acked"], OrderedJson({8}));
  EXPECT_TRUE(hb.pendingAcks().empty());
  EXPECT_TRUE(exits().empty());
}

TEST_F(Beat, RefusedTokenReRegistersOnceAnHour) {
  cp.script(kTelemetryPath, {Reply::text(401, "unauthorized")});
  cp.script(kRegisterPath, {Reply::registered("dev-1", "tok-2")});
  for (int i = 0; i < 6; ++i) hb.beat(ctx);
  EXPECT_EQ(cp.count(kRegisterPath), 1u);
  EXPECT_EQ(cfg.identity().second, "tok-2");
  EXPECT_EQ(cp.requests(kTelemetryPath).back().header("X-Device-Token"), "tok-2");
  EXPECT_EQ(log.count("telemetry: re-registered as dev-1 (token changed=true)"), 1u);

  clock.advance(1h);
  for (int i = 0; i < 3; ++i) hb.beat(ctx);
  EXPECT_EQ(cp.count(kRegisterPath), 2u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
}

TEST_F(Beat, GoneOnReRegistrationEndsTheBeatAndSilencesTheNextOnes) {
  cp.script(kTelemetryPath, {Reply::text(401, "unauthorized")});
  cp.script(kRegisterPath, {Reply::code(410)});
  for (int i = 0; i < 3; ++i) hb.beat(ctx);
  EXPECT_EQ(log.count("telemetry: "), 3u);  // two failures and the re-registration notice
  EXPECT_EQ(exits().size(), 1u);
  EXPECT_EQ(exits()[0].first, 1);
  EXPECT_TRUE(stationDeletedFlag);
  EXPECT_EQ(parseJson(emu::readText(dir / "feed-status.json")).valueOr(Json()).value("mode", ""), "deleted");

  const size_t sent = cp.count();
  hb.beat(ctx);
  EXPECT_EQ(cp.count(), sent);
  EXPECT_TRUE(log.contains("telemetry: station deleted at the owner's request; nothing is sent"));
}

TEST_F(Beat, MalformedOrHugeRepliesChangeNothing) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"invalid JSON", Reply::text(200, R"({"config":{"gain":"12"},"commands":[{"id":1,"cmd":"restart")",
                                   "application/json")},
      {"5 MiB", Reply::huge(5 << 20)},
      // Once a segmentation fault at every heartbeat: the nested value was copied and printed
      // recursively.
      {"config nested 200,000 deep",
       Reply::text(200, R"({"config":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
                   "application/json")},
      {"command arguments nested 200,000 deep",
       Reply::text(200,
                   R"({"commands":[{"id":1,"cmd":"restart","args":{"a":)" + std::string(200000, '[') +
                       std::string(200000, ']') + "}}]}",
                   "application/json")},
  };
  const std::string before = emu::readText(dir / "agent.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    cp.script(kTelemetryPath, {c.reply});
    hb.beat(ctx);
    EXPECT_EQ(log.count("telemetry: "), 1u);
    EXPECT_EQ(emu::readText(dir / "agent.json"), before);
    EXPECT_EQ(cfg.Gain, "40");
    EXPECT_TRUE(mgr.isEnabled());
    EXPECT_TRUE(exits().empty());
  }
}

// A reply body is outside text: a newline and a terminal escape in it once forged a log line.
TEST_F(Beat, ReplyTextGoesIntoTheLogEscaped) {
  cp.script(kTelemetryPath, {Reply::text(500, "oops\n\x1b[31mINJECTED telemetry: ok", "text/plain")});
  hb.beat(ctx);
  ASSERT_EQ(log.count("telemetry: "), 1u);
  EXPECT_TRUE(log.contains(R"(oops\n\x1b[31mINJECTED telemetry: ok)"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
  }
}

TEST_F(Beat, PhoneHomeReportsTheFirstBytesSoonAfterTheyFlow) {
  {
    std::unique_lock lock(cfg.mu());
    cfg.TelemetryIntervalS = 600;  // the timer's first beat is then very unlikely to come first
  }
  auto [stop, cancel] = withCancel(ctx);
  BeatPokeQueue poke;
  Thread home("phone-home-test", stop, [&](const Context& c) { phoneHome(c, cfg, stats, mgr, poke); });
  ASSERT_TRUE(clock.awaitPending(1));
  stats.addFed(100);
  for (int i = 0; i < 5000 && stats.changed.ready(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(kChangeDebounce);
  auto req = cp.waitFor(1, kTelemetryPath);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->json()["bytes_fed"], 100);
  cancel();
  home.join();
}

TEST_F(Beat, ThrottledReplyIsLoggedWithTheBackOff) {
  cp.script(kTelemetryPath, {Reply::code(503).retryAfter("90")});
  hb.beat(ctx);
  EXPECT_TRUE(log.contains(" -> 503:  (backing off 1m30s)"));
  clock.advance(30s);
  hb.beat(ctx);
  EXPECT_EQ(cp.count(kTelemetryPath), 1u);
  EXPECT_TRUE(log.contains("telemetry: control plane backoff (1m0s left) (backing off 1m0s)"));
}

}  // namespace
}  // namespace orvane
