// The decoder manager's loop and reconcile pass over fake receivers, fake decoders and fake feed
// links, on a manual clock: what runs for which receiver, what is stopped and when, the published
// inventory and decoder list. One test runs the real forwarder from a local Beast source to a
// local feed server.

#include "decoders/manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "decoders/manager_hooks.h"
#include "diagnostics/decoder_hooks.h"
#include "diagnostics/issue_table.h"
#include "emu/beast_source.h"
#include "emu/emu_dirs.h"
#include "emu/feed_server.h"
#include "feed/forward.h"
#include "feed/stats.h"
#include "gain/signal_meter.h"
#include "receivers/dongles.h"
#include "receivers/role_memory.h"
#include "receivers/usbgate.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/json.h"
#include "util/format.h"
#include "util/log.h"
#include "util/thread.h"
#include "util/waiter.h"
#include "emu/wait.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emu::TempDir;

const Dongle kA{0, "A0000001", "RTL2838UHIDIR", "1-1"};
const Dongle kB{1, "B0000002", "RTL2838UHIDIR", "1-2"};
const Dongle kC{2, "C0000003", "RTL2838UHIDIR", "1-3"};
const char* kDeviceID = "dev-manager-test-0001";
const char* kFeed = "feed.orvane.example:30004";
const char* kVDL2Feed = "feed.orvane.example:5552";

using emu::eventually;

std::string rid(const Dongle& d) {
  return receiverIdentity(kDeviceID, d.key()).text;
}

// The topology a set of receivers shows.
std::string fingerprintOf(const std::vector<Dongle>& ds) {
  std::vector<std::string> ids;
  for (const Dongle& d : ds) ids.push_back("USB\\VID_0BDA&PID_2838\\" + d.Serial);
  return receiverFingerprintOf(ids);
}

// One start of a fake decoder or feed link, until its context ends.
struct Started {
  std::string key, role, local, feed, rid;
  int beast = 0, sbs = 0, vdl2 = 0;
  int index = -1;  // the receiver's library index the decoder was started with
  ReceiverID id;
  std::optional<Context> ctx;
  std::atomic<bool> returned{false};
  bool live() const { return !ctx->done(); }
};
using StartedPtr = std::shared_ptr<Started>;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_ = std::make_shared<ManagerHooks>();
    hooks_->runVDL2ForwardFor = [this](const Context& ctx, const std::string& local, const std::string& feed,
                                       std::shared_ptr<Stats>, const std::string& r) {
      auto s = record(vdl2Links_, ctx, [&](Started& x) {
        x.local = local;
        x.feed = feed;
        x.rid = r;
      });
      waitFirst(ctx.clock(), std::nullopt, ctx);
      s->returned = true;
      return ctx.err();
    };
    hooks_->forgetPorts = [this](const std::string& key) {
      std::lock_guard lk(mu_);
      forgotten_.push_back(key);
    };
    prevHooks_ = installManagerHooks(hooks_);

    fs::create_directories(dir_ / "decoders");
    for (const char* name : {"dump1090", "dumpvdl2"}) {
      emu::writeText(dir_ / "decoders" / name, "#!/bin/sh\n");
      fs::permissions(dir_ / "decoders" / name, fs::perms::owner_all);
    }
    cfg_.DecoderDir = (dir_ / "decoders").string();
    cfg_.DeviceID = kDeviceID;
    cfg_.Feed = kFeed;
    cfg_.VDL2Feed = kVDL2Feed;
    cfg_.setPath(dir_ / "agent.json");
  }

  void TearDown() override {
    stop();
    installManagerHooks(prevHooks_);
  }

  void setRole(const Dongle& d, const std::string& role) {
    std::unique_lock lk(cfg_.mu());
    for (DongleRole& r : cfg_.Roles) {
      if (r.Serial == d.key()) {
        r.Role = role;
        return;
      }
    }
    cfg_.Roles.push_back(DongleRole{d.key(), role});
  }

  void plug(std::vector<Dongle> ds) {
    std::lock_guard lk(mu_);
    receivers_ = std::move(ds);
  }

  DecoderManagerEnv env() {
    DecoderManagerEnv e;
    e.gate = &gate_;
    e.enumerate = [this](const std::string& folder) {
      std::lock_guard lk(mu_);
      EXPECT_EQ(folder, cfg_.DecoderDir);
      ++enumerations_;
      if (failEnumeration_) return Result<std::vector<Dongle>>(Error::make("receivers changed during the enumeration"));
      return Result<std::vector<Dongle>>(receivers_);
    };
    e.fingerprint = [this] {
      std::lock_guard lk(mu_);
      return fingerprint_ ? *fingerprint_ : TopologyFingerprint{fingerprintOf(receivers_), true};
    };
    e.supervise = [this](const Context& ctx, const std::string& role, int beast, int sbs, int vdl2,
                         const Dongle& d, const std::string& r) {
      auto s = record(decoders_, ctx, [&](Started& x) {
        x.key = d.key();
        x.index = d.Index;
        x.role = role;
        x.beast = beast;
        x.sbs = sbs;
        x.vdl2 = vdl2;
        x.rid = r;
      });
      waitFirst(ctx.clock(), std::nullopt, ctx);
      // A decoder takes a moment to die; run must wait for it.
      std::this_thread::sleep_for(20ms);
      s->returned = true;
    };
    e.forwardADSB = [this](const Context& ctx, const std::string& local, const std::string& feed,
                           const ReceiverID& id, const std::string& key) {
      auto s = record(adsbLinks_, ctx, [&](Started& x) {
        x.key = key;
        x.local = local;
        x.feed = feed;
        x.id = id;
      });
      waitFirst(ctx.clock(), std::nullopt, ctx);
      s->returned = true;
    };
    return e;
  }

  template <class Fill>
  StartedPtr record(std::vector<StartedPtr>& list, const Context& ctx, Fill fill) {
    auto s = std::make_shared<Started>();
    s->ctx = ctx;
    fill(*s);
    std::lock_guard lk(mu_);
    list.push_back(s);
    return s;
  }

  // Starts the loop and waits until its first pass is done and what it started runs.
  void start(bool offline = false, size_t decoders = 0, size_t adsbLinks = 0) {
    mgr_ = std::make_unique<DecoderManager>(cfg_, stats_, offline, env());
    mgr_->probe = [](const Context&, const Dongle&) { return std::string("adsb"); };
    mgr_->setEnabled(true);
    run_ = Thread("mgr-test", base_, [this](const Context& c) {
      mgr_->run(c);
      runReturned_ = true;
    });
    waitPasses(1);
    awaitStarted(decoders_, decoders);
    awaitStarted(adsbLinks_, adsbLinks);
  }

  void stop() {
    run_.stop();
    mgr_.reset();
  }

  // Waits until the loop has made n enumerations and sleeps on the clock again.
  void waitPasses(int n) {
    ASSERT_TRUE(eventually([&] { return enumerations() >= n; })) << "passes: " << enumerations();
    ASSERT_TRUE(clock_.awaitPending(1));
  }

  // One tick of the loop's 3 s grid; returns once the loop waits again.
  void tick() {
    clock_.advance(3s);
    ASSERT_TRUE(clock_.awaitPending(1));
  }

  // Nudges the loop (as the USB gate does) and waits for the pass.
  void nudge() {
    const int before = enumerations();
    gate_.nudgeReconcile();
    waitPasses(before + 1);
  }

  int enumerations() {
    std::lock_guard lk(mu_);
    return enumerations_;
  }

  // The started records of a list that are still running, by receiver key.
  std::map<std::string, StartedPtr> live(const std::vector<StartedPtr>& list) {
    std::lock_guard lk(mu_);
    std::map<std::string, StartedPtr> out;
    for (const auto& s : list) {
      if (s->live()) {
        EXPECT_EQ(out.count(s->key), 0u) << "two running for " << s->key;
        out[s->key] = s;
      }
    }
    return out;
  }
  size_t started(const std::vector<StartedPtr>& list) {
    std::lock_guard lk(mu_);
    return list.size();
  }
  // Decoders and links run on threads of their own: waits until n of the list have begun.
  void awaitStarted(const std::vector<StartedPtr>& list, size_t n) {
    ASSERT_TRUE(eventually([&] { return started(list) >= n; })) << started(list) << " of " << n;
  }
  std::set<std::string> active() {
    const DecoderStatus st = mgr_->status();
    return {st.begin(), st.end()};
  }
  std::map<std::string, ReceiverInventory> inventoryByKey() {
    std::map<std::string, ReceiverInventory> out;
    for (const auto& e : mgr_->inventory()) out[e.Key] = e;
    return out;
  }
  Json inventoryFile() { return Json::parse(emu::readText(dir_ / "receivers.json")); }

  TempDir dir_{"orvane-manager"};
  ManualClock clock_;
  Context base_ = Context::background(clock_);
  UsbGateSet gate_{clock_};
  DeviceConfig cfg_;
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>(clock_);
  std::shared_ptr<ManagerHooks> hooks_;
  std::shared_ptr<const ManagerHooks> prevHooks_;

  std::mutex mu_;
  std::vector<Dongle> receivers_;
  std::optional<TopologyFingerprint> fingerprint_;
  bool failEnumeration_ = false;
  int enumerations_ = 0;
  std::vector<StartedPtr> decoders_, adsbLinks_, vdl2Links_;
  std::vector<std::string> forgotten_;

  std::unique_ptr<DecoderManager> mgr_;
  std::atomic<bool> runReturned_{false};
  Thread run_;  // last
};

// (In every test the fake decoders' records are read only after the loop has gone back to sleep,
// so what the pass cancelled is already seen as ended.)

TEST_F(ManagerTest, OnePassStartsADecoderPerReceiverAndAFeedLinkPerADSBOrVDL2Receiver) {
  setRole(kA, "adsb");
  setRole(kB, "vdl2");
  setRole(kC, "off");
  plug({kA, kB, kC});
  LogCapture log;
  start(false, 2, 1);

  auto dec = live(decoders_);
  ASSERT_EQ(dec.size(), 2u) << "no decoder for the receiver that is off";
  EXPECT_EQ(dec["1-1"]->role, "adsb");
  EXPECT_EQ((std::vector<int>{dec["1-1"]->beast, dec["1-1"]->sbs, dec["1-1"]->vdl2}),
            (std::vector<int>{30005, 30003, 0}));
  EXPECT_EQ(dec["1-1"]->rid, rid(kA));
  EXPECT_EQ(dec["1-2"]->role, "vdl2");
  EXPECT_EQ((std::vector<int>{dec["1-2"]->beast, dec["1-2"]->sbs, dec["1-2"]->vdl2}),
            (std::vector<int>{0, 0, 5553}));
  EXPECT_TRUE(log.contains("decoder scheduled: role=adsb dongle=#0 serial=A0000001 port=1-1"));
  EXPECT_TRUE(log.contains("decoder scheduled: role=vdl2 dongle=#1 serial=B0000002 port=1-2"));

  // The ADS-B link reads the decoder's Beast port and carries the receiver's identifier bytes.
  auto adsb = live(adsbLinks_);
  ASSERT_EQ(adsb.size(), 1u);
  EXPECT_EQ(adsb["1-1"]->local, "127.0.0.1:30005");
  EXPECT_EQ(adsb["1-1"]->feed, kFeed);
  EXPECT_EQ(adsb["1-1"]->id.bytes, receiverIdentity(kDeviceID, "1-1").bytes);
  EXPECT_TRUE(log.contains(std::string("ADS-B forwarder started (127.0.0.1:30005 -> ") + kFeed + ")"));
  ASSERT_TRUE(eventually([&] { return started(vdl2Links_) == 1; }));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(vdl2Links_[0]->local, "127.0.0.1:5553");
    EXPECT_EQ(vdl2Links_[0]->feed, kVDL2Feed);
    EXPECT_EQ(vdl2Links_[0]->rid, rid(kB));
  }
  EXPECT_TRUE(log.contains(std::string("VDL2 forwarder started (127.0.0.1:5553 -> ") + kVDL2Feed + ")"));

  // Every receiver is published, the one that is off with no frequency and no ports.
  auto inv = inventoryByKey();
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_EQ(inv["1-1"], (ReceiverInventory{"1-1", "A0000001", "RTL2838UHIDIR", 0, "adsb", 1090000000, 30005,
                                           30003, 0, rid(kA)}));
  EXPECT_EQ(inv["1-2"], (ReceiverInventory{"1-2", "B0000002", "RTL2838UHIDIR", 1, "vdl2", 136975000, 0, 0,
                                           5553, rid(kB)}));
  EXPECT_EQ(inv["1-3"],
            (ReceiverInventory{"1-3", "C0000003", "RTL2838UHIDIR", 2, "off", 0, 0, 0, 0, rid(kC)}));
  const Json file = inventoryFile();
  ASSERT_EQ(file["receivers"].size(), 3u);
  EXPECT_EQ(file["receivers"][0]["role"], "adsb");
  EXPECT_EQ(file["receivers"][1]["role"], "off");

  EXPECT_EQ(active(), (std::set<std::string>{"adsb@1-1", "vdl2@1-2"}));
  EXPECT_TRUE(stats_->changed.tryReceive()) << "a new decoder list asks for a heartbeat";

  // A later pass with nothing changed starts nothing and asks for no heartbeat.
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(enumerations(), 2);
  EXPECT_EQ(started(decoders_), 2u);
  EXPECT_EQ(started(adsbLinks_), 1u);
  EXPECT_EQ(started(vdl2Links_), 1u);
  EXPECT_FALSE(stats_->changed.tryReceive());
}

TEST_F(ManagerTest, LocalOnlyRunsTheSameDecodersWithoutFeedLinks) {
  setRole(kA, "adsb");
  setRole(kB, "vdl2");
  plug({kA, kB});
  start(/*offline=*/true, 2);
  for (int i = 0; i < 4; ++i) tick();

  EXPECT_EQ(live(decoders_).size(), 2u);
  EXPECT_EQ(inventoryByKey().size(), 2u);
  EXPECT_EQ(active(), (std::set<std::string>{"adsb@1-1", "vdl2@1-2"}));
  EXPECT_EQ(started(adsbLinks_), 0u);
  EXPECT_EQ(started(vdl2Links_), 0u);
}

TEST_F(ManagerTest, StopEndsEveryDecoderAndLinkAndWaitsForThem) {
  setRole(kA, "adsb");
  setRole(kB, "vdl2");
  plug({kA, kB});
  start(false, 2, 1);
  awaitStarted(vdl2Links_, 1);
  run_.stop();
  ASSERT_TRUE(runReturned_);
  std::lock_guard lk(mu_);
  for (const auto* list : {&decoders_, &adsbLinks_, &vdl2Links_}) {
    for (const auto& s : *list) EXPECT_TRUE(s->returned) << s->key << " still running after run returned";
  }
}

// A stop gives the decoders 15 s on the clock in all: one that takes longer is left behind, with
// the line that says so, and the stop goes ahead.
TEST_F(ManagerTest, AStopWaitsAtMostFifteenSecondsForItsDecoders) {
  struct Case {
    const char* name;
    std::optional<Duration> lingers;  // how long after its cancellation the decoder returns; none: stuck
    const char* line;
  };
  const std::vector<Case> cases = {
      {"slow but in time", 14s, "shutdown: all decoders stopped in 14s"},
      {"stuck", std::nullopt, "shutdown: decoders still running after 15s; exiting anyway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signal release;
    std::atomic<bool> returned{false};
    DecoderManagerEnv e = env();
    e.supervise = [&](const Context& ctx, const std::string&, int, int, int, const Dongle&, const std::string&) {
      waitFirst(ctx.clock(), std::nullopt, ctx);
      std::optional<MonoTime> until;
      if (c.lingers) until = ctx.clock().monoNow() + *c.lingers;
      waitFirst(ctx.clock(), until, release);
      returned = true;
    };
    setRole(kA, "adsb");
    plug({kA});
    mgr_ = std::make_unique<DecoderManager>(cfg_, stats_, false, e);
    mgr_->setEnabled(true);
    std::atomic<bool> runDone{false};
    auto [ctx, cancel] = withCancel(base_);
    Thread run("mgr-stop", ctx, [&](const Context& rc) {
      mgr_->run(rc);
      runDone = true;
    });
    waitPasses(1);
    LogCapture log;
    cancel();
    // Once everything is cancelled the loop's only timer is its stop deadline, beside the decoder's.
    ASSERT_TRUE(eventually([&] { return mgr_->status().empty(); }));
    ASSERT_TRUE(clock_.awaitPending(c.lingers ? 2 : 1));
    clock_.advance(c.lingers ? *c.lingers : 15s - 1ms);
    if (!c.lingers) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(runDone);
      clock_.advance(1ms);
    }
    ASSERT_TRUE(eventually([&] { return runDone.load(); }));
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(returned.load(), c.lingers.has_value());
    // Whatever was left behind still ends when it lets go.
    release.fire();
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    run.join();
    mgr_.reset();
    std::lock_guard lk(mu_);
    enumerations_ = 0;
  }
}

TEST_F(ManagerTest, ReconcilesEvery12sAndEvery3sForAMinuteAfterARecycle) {
  setRole(kA, "adsb");
  plug({kA});
  start(false, 1, 1);
  auto first = live(decoders_).at("1-1");

  // Steady state: one pass every fourth tick.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(enumerations(), 1);
  tick();  // t = 12 s
  EXPECT_EQ(enumerations(), 2);

  // A recycle between ticks stops everything at once and starts it again.
  clock_.advance(1s);  // t = 13 s
  LogCapture log;
  mgr_->requestRecycle("test reason");
  waitPasses(3);
  awaitStarted(decoders_, 2);
  awaitStarted(adsbLinks_, 2);
  EXPECT_TRUE(log.contains("recycling all decoders and feed links (test reason)"));
  EXPECT_FALSE(first->live());
  EXPECT_EQ(started(decoders_), 2u);
  EXPECT_EQ(started(adsbLinks_), 2u);
  EXPECT_TRUE(live(decoders_).at("1-1")->live());

  // Until 73 s every tick passes (15, 18 ... 72 s: 20 ticks), then the steady cadence again.
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(enumerations(), 23);
  for (int i = 0; i < 3; ++i) tick();  // 75, 78, 81 s
  EXPECT_EQ(enumerations(), 23);
  tick();  // 84 s
  EXPECT_EQ(enumerations(), 24);
  EXPECT_EQ(started(decoders_), 2u) << "passes after the recycle keep the new decoder";
}

TEST_F(ManagerTest, RecycleRequestsNeverBlockAndCoalesce) {
  setRole(kA, "adsb");
  plug({kA});
  start(false, 1, 1);
  LogCapture log;
  // The loop is asleep; the first request wakes it, the ones that find one queued are dropped.
  for (int i = 0; i < 50; ++i) mgr_->requestRecycle("burst");
  waitPasses(2);
  EXPECT_TRUE(eventually([&] { return started(decoders_) == 2 || started(decoders_) == 3; }));
  EXPECT_LE(log.count("recycling all decoders and feed links (burst)"), 2u);
  EXPECT_GE(log.count("recycling all decoders and feed links (burst)"), 1u);
}

TEST_F(ManagerTest, AChangedReceiverRecyclesOnlyItsOwnDecoder) {
  setRole(kA, "adsb");
  setRole(kB, "adsb");
  plug({kA, kB});
  {
    // The topology cannot be read here, so only the enumeration tells of the change.
    std::lock_guard lk(mu_);
    fingerprint_ = TopologyFingerprint{"", false};
  }
  start(false, 2, 2);
  auto a1 = live(decoders_).at("1-1");
  auto b1 = live(decoders_).at("1-2");
  auto aLink = live(adsbLinks_).at("1-1");

  // Another stick in A's port: same ports, new identity.
  Dongle a2 = kA;
  a2.Serial = "A0000009";
  plug({a2, kB});
  LogCapture log;
  nudge();
  awaitStarted(decoders_, 3);
  EXPECT_TRUE(
      log.contains("receiver changed at 1-1; recycling decoder (old=A0000001|RTL2838UHIDIR "
                   "new=A0000009|RTL2838UHIDIR, ports beast 30005->30005 sbs 30003->30003 vdl2 0->0)"));
  EXPECT_FALSE(a1->live());
  EXPECT_TRUE(live(decoders_).at("1-1")->live());
  EXPECT_TRUE(b1->live()) << "the other receiver's decoder is left alone";
  EXPECT_TRUE(aLink->live()) << "same ports, same feed link";

  // A new role changes the ports: the decoder and the feed link are replaced.
  setRole(a2, "vdl2");
  nudge();
  awaitStarted(decoders_, 4);
  auto a3 = live(decoders_).at("1-1");
  EXPECT_EQ(a3->role, "vdl2");
  EXPECT_EQ(a3->vdl2, 5553);
  EXPECT_FALSE(aLink->live());
  EXPECT_EQ(live(adsbLinks_).count("1-1"), 0u);
  ASSERT_TRUE(eventually([&] { return started(vdl2Links_) == 1; }));
  EXPECT_TRUE(b1->live());
  EXPECT_TRUE(live(adsbLinks_).at("1-2")->live());

  // Switched off: no decoder, no link, still published.
  setRole(a2, "off");
  nudge();
  EXPECT_FALSE(a3->live());
  EXPECT_EQ(live(decoders_).count("1-1"), 0u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu_);
    return vdl2Links_[0]->returned.load();
  }));
  EXPECT_EQ(inventoryByKey().at("1-1").Role, "off");
  EXPECT_EQ(active(), (std::set<std::string>{"adsb@1-2"}));
}

// A replug of A gives it a new device number, so the library lists B first: each receiver has
// another index. A decoder reopens its receiver by the index it was started with (dump1090 does
// after a USB error), so both are started again with their new ones; the ports, and so the feed
// links, stay.
TEST_F(ManagerTest, AReceiverWithANewIndexGetsItsDecoderStartedAgain) {
  setRole(kA, "adsb");
  setRole(kB, "adsb");
  plug({kA, kB});
  start(false, 2, 2);
  auto aLink = live(adsbLinks_).at("1-1");
  auto bLink = live(adsbLinks_).at("1-2");

  Dongle a = kA, b = kB;
  a.Index = 1;
  b.Index = 0;
  plug({b, a});
  LogCapture log;
  nudge();
  awaitStarted(decoders_, 4);
  EXPECT_TRUE(log.contains("receiver 1-1 is dongle #1 now (was #0); recycling its decoder"));
  EXPECT_TRUE(log.contains("receiver 1-2 is dongle #0 now (was #1); recycling its decoder"));
  EXPECT_EQ(live(decoders_).at("1-1")->index, 1);
  EXPECT_EQ(live(decoders_).at("1-2")->index, 0);
  EXPECT_TRUE(aLink->live());
  EXPECT_TRUE(bLink->live());

  // The same order again changes nothing.
  nudge();
  EXPECT_EQ(started(decoders_), 4u);
}

TEST_F(ManagerTest, AReceiverThatLeavesStopsOnlyItsDecoderAndLink) {
  struct Case {
    const char* name;
    bool topologyFirst;  // the USB topology shows the removal before the enumeration does
    const char* line;
  };
  for (const Case& c : {Case{"enumeration", false, "dongle 1-2 removed; stopping its decoder"},
                        Case{"topology", true, "receiver removed; stopping only its decoder"}}) {
    SCOPED_TRACE(c.name);
    setRole(kA, "adsb");
    setRole(kB, "adsb");
    plug({kA, kB});
    {
      // Fixed, so that only the case's own view shows the removal.
      std::lock_guard lk(mu_);
      fingerprint_ = TopologyFingerprint{fingerprintOf({kA, kB}), true};
    }
    start(false, 2, 2);
    auto a = live(decoders_).at("1-1");
    auto b = live(decoders_).at("1-2");
    auto aLink = live(adsbLinks_).at("1-1");
    auto bLink = live(adsbLinks_).at("1-2");

    LogCapture log;
    {
      std::lock_guard lk(mu_);
      receivers_ = {kA};
      if (c.topologyFirst) fingerprint_ = TopologyFingerprint{fingerprintOf({kA}), true};
    }
    nudge();
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(log.count("removed; stopping"), 1u);
    EXPECT_FALSE(b->live());
    EXPECT_FALSE(bLink->live());
    EXPECT_TRUE(a->live());
    EXPECT_TRUE(aLink->live());
    EXPECT_EQ(active(), (std::set<std::string>{"adsb@1-1"}));
    auto inv = inventoryByKey();
    EXPECT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv.count("1-1"), 1u);
    EXPECT_EQ(inventoryFile()["receivers"].size(), 1u);
    {
      std::lock_guard lk(mu_);
      EXPECT_EQ(forgotten_, std::vector<std::string>(c.topologyFirst ? 0 : 1, "1-2"));
    }

    // Back in: it starts again.
    plug({kA, kB});
    {
      std::lock_guard lk(mu_);
      if (c.topologyFirst) fingerprint_ = TopologyFingerprint{fingerprintOf({kA, kB}), true};
    }
    nudge();
    awaitStarted(decoders_, 3);
    EXPECT_TRUE(live(decoders_).at("1-2")->live());
    EXPECT_EQ(live(decoders_).at("1-1"), a);

    stop();
    std::lock_guard lk(mu_);
    decoders_.clear();
    adsbLinks_.clear();
    forgotten_.clear();
    fingerprint_.reset();
    enumerations_ = 0;
  }
}

// The agent stops while a new receiver is being probed: the pass ends there, and no receiver it
// knew counts as removed (no log line, no note, the inventory and receivers.json as they were).
TEST_F(ManagerTest, AStopDuringAProbeLeavesTheInventoryAsItWas) {
  cfg_.DefaultRole = "adsb";
  setRole(kA, "adsb");
  plug({kA});
  start(false, 1, 1);
  ASSERT_EQ(inventoryFile()["receivers"].size(), 1u);

  std::atomic<bool> probing{false};
  mgr_->probe = [&](const Context& ctx, const Dongle&) {
    probing = true;
    waitFirst(ctx.clock(), std::nullopt, ctx);
    return std::string();
  };
  plug({kA, kB});  // kB has no role and kA covers ADS-B: kB is probed
  LogCapture log;
  gate_.nudgeReconcile();
  ASSERT_TRUE(eventually([&] { return probing.load(); }));
  run_.stop();

  EXPECT_FALSE(log.contains("removed")) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_FALSE(currentReceiverNote(clock_.now()).has_value());
  const auto inv = inventoryByKey();
  EXPECT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv.count(kA.key()), 1u);
  EXPECT_EQ(inventoryFile()["receivers"].size(), 1u);
}

TEST_F(ManagerTest, AHeldReceiverIsStoppedAndLeftOutUntilReleased) {
  setRole(kA, "adsb");
  setRole(kB, "adsb");
  plug({kA, kB});
  start(false, 2, 2);
  auto a = live(decoders_).at("1-1");
  auto aLink = live(adsbLinks_).at("1-1");

  LogCapture log;
  const int before = enumerations();
  gate_.holdReceiver("1-1", "antenna check");  // nudges the loop itself
  waitPasses(before + 1);
  EXPECT_TRUE(log.contains("receiver 1-1 held for a driver repair; stopping its adsb decoder"));
  EXPECT_FALSE(a->live());
  EXPECT_FALSE(aLink->live());
  EXPECT_TRUE(live(decoders_).at("1-2")->live());
  auto inv = inventoryByKey();
  EXPECT_EQ(inv.count("1-1"), 0u) << "a held receiver is not published";
  EXPECT_EQ(inv.count("1-2"), 1u);
  EXPECT_EQ(active(), (std::set<std::string>{"adsb@1-2"}));

  // With every receiver held the pass ends early and the published state stays as it was.
  gate_.holdReceiver("1-2", "antenna check");
  waitPasses(before + 2);
  EXPECT_EQ(live(decoders_).size(), 0u);
  EXPECT_EQ(inventoryByKey().count("1-2"), 1u);

  const int held = enumerations();
  gate_.unholdReceiver("1-1");
  gate_.unholdReceiver("1-2");
  nudge();
  awaitStarted(decoders_, 4);
  EXPECT_GT(enumerations(), held);
  EXPECT_EQ(live(decoders_).size(), 2u);
  EXPECT_EQ(inventoryByKey().size(), 2u);
  EXPECT_EQ(active(), (std::set<std::string>{"adsb@1-1", "adsb@1-2"}));
}

TEST_F(ManagerTest, DisablingStopsEverythingOnceAndEnablingBringsItBack) {
  setRole(kA, "adsb");
  setRole(kB, "vdl2");
  plug({kA, kB});
  start(false, 2, 1);
  awaitStarted(vdl2Links_, 1);
  (void)stats_->changed.tryReceive();

  LogCapture log;
  mgr_->setEnabled(false);
  EXPECT_FALSE(mgr_->isEnabled());
  gate_.nudgeReconcile();
  ASSERT_TRUE(eventually([&] { return log.contains("feeding disabled; stopping decoders"); }));
  ASSERT_TRUE(clock_.awaitPending(1));
  EXPECT_TRUE(live(decoders_).empty());
  EXPECT_TRUE(live(adsbLinks_).empty());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu_);
    return vdl2Links_[0]->returned.load();
  }));
  EXPECT_TRUE(active().empty());
  EXPECT_TRUE(stats_->changed.tryReceive());

  // While disabled the passes neither enumerate nor log again.
  const int enumerated = enumerations();
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_EQ(enumerations(), enumerated);
  EXPECT_EQ(log.count("feeding disabled; stopping decoders"), 1u);

  mgr_->setEnabled(true);
  nudge();
  awaitStarted(decoders_, 4);
  awaitStarted(adsbLinks_, 2);
  EXPECT_EQ(live(decoders_).size(), 2u);
  EXPECT_EQ(live(adsbLinks_).size(), 1u);
  EXPECT_EQ(active(), (std::set<std::string>{"adsb@1-1", "vdl2@1-2"}));
}

// A failed enumeration is no verdict: nothing changes (and the failure is said once). An
// enumeration that finds no receiver is one, whether or not the topology already says so (it may
// be unreadable, or still show the stick for a moment): the receiver's decoder and feed link stop
// and an empty inventory is published and written.
TEST_F(ManagerTest, AFailedEnumerationChangesNothingAndNoReceiversStopsEverything) {
  struct Case {
    const char* name;
    std::optional<TopologyFingerprint> topology;  // nothing: the topology of the receivers plugged in
  };
  const Case cases[] = {
      {"topology shows no receiver", std::nullopt},
      {"topology unreadable", TopologyFingerprint{"", false}},
      {"topology still shows the stick", TopologyFingerprint{fingerprintOf({kA}), true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setRole(kA, "adsb");
    {
      std::lock_guard lk(mu_);
      fingerprint_ = c.topology;
    }
    plug({kA});
    start(false, 1, 1);
    auto a = live(decoders_).at("1-1");
    const auto inv = mgr_->inventory();
    ASSERT_EQ(inv.size(), 1u);
    fs::remove(dir_ / "receivers.json");

    // The list cannot be read.
    LogCapture log;
    {
      std::lock_guard lk(mu_);
      failEnumeration_ = true;
    }
    nudge();
    nudge();
    EXPECT_TRUE(a->live());
    EXPECT_EQ(live(adsbLinks_).size(), 1u);
    EXPECT_EQ(mgr_->inventory(), inv);
    EXPECT_EQ(active(), (std::set<std::string>{"adsb@1-1"}));
    EXPECT_FALSE(fs::exists(dir_ / "receivers.json")) << "a pass that ends early writes nothing";
    EXPECT_EQ(log.count("receivers: cannot list the receivers (receivers changed during the enumeration); "
                        "decoders stay as they are"),
              1u);

    // Unplugged, and the list reads again.
    {
      std::lock_guard lk(mu_);
      failEnumeration_ = false;
      receivers_.clear();
    }
    gate_.nudgeReconcile();
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "receivers.json"); }));
    ASSERT_TRUE(clock_.awaitPending(1));
    EXPECT_FALSE(a->live());
    EXPECT_TRUE(live(adsbLinks_).empty());
    EXPECT_TRUE(mgr_->inventory().empty());
    EXPECT_TRUE(active().empty());
    EXPECT_TRUE(inventoryFile()["receivers"].empty());
    EXPECT_TRUE(log.contains("receiver removed: 1-1"));

    stop();
    std::lock_guard lk(mu_);
    decoders_.clear();
    adsbLinks_.clear();
    enumerations_ = 0;
    fingerprint_.reset();
  }
}

// The watchdog on a manual clock: an ADS-B decoder is judged only from twice its silence limit
// (2 x 180 s) on, and then as the liveness links say.
TEST_F(ManagerTest, WatchdogJudgesOnlyOldDecodersAndRestartsThemAsTold) {
  struct Case {
    const char* name;
    SilenceVerdict verdict;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"stalled", {true, "decoder stalled (no sample progress)"}, true},
      {"quiet sky", {false, "quiet sky"}, false},
      {"nothing to say", {false, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MonoTime> judged;
    MonoTime startedAt;
    std::optional<MonoTime> lastSeen;
    auto h = std::make_shared<ManagerHooks>(*hooks_);
    h->silenceAction = [&](const std::string& r, MonoTime, MonoTime started, Duration limit,
                           std::optional<MonoTime> last) {
      EXPECT_EQ(r, rid(kA));
      EXPECT_EQ(limit, 180s);
      EXPECT_EQ(last, lastSeen);
      startedAt = started;
      judged.push_back(clock_.monoNow());
      return c.verdict;
    };
    installManagerHooks(h);
    auto dh = std::make_shared<DecoderHooks>();
    lastSeen = clock_.monoNow() - 1s;
    dh->lastRoleMessage = [&](const std::string& role, const std::string& r) -> std::optional<MonoTime> {
      EXPECT_EQ(role, "adsb");
      EXPECT_EQ(r, rid(kA));
      return lastSeen;
    };
    auto prevDecoderHooks = installDecoderHooks(dh);

    setRole(kA, "adsb");
    plug({kA});
    const MonoTime t0 = clock_.monoNow();
    start(false, 1, 1);
    auto first = live(decoders_).at("1-1");
    auto firstLink = live(adsbLinks_).at("1-1");

    LogCapture log;
    for (int i = 0; i < 116; ++i) tick();  // to 348 s: too young to judge
    EXPECT_TRUE(judged.empty());
    for (int i = 0; i < 4; ++i) tick();  // 360 s
    ASSERT_EQ(judged.size(), 1u);
    EXPECT_EQ(judged[0] - t0, 360s);
    EXPECT_EQ(startedAt, t0);
    if (c.restarted) {
      awaitStarted(decoders_, 2);
      awaitStarted(adsbLinks_, 2);
    }
    const bool restartLogged = log.contains("watchdog: no adsb messages from 1-1 since " /* local time */);
    EXPECT_EQ(restartLogged, c.restarted);
    EXPECT_EQ(log.contains("restarting its decoder"), c.restarted);
    EXPECT_EQ(log.contains(", decoder stalled (no sample progress); restarting its decoder"), c.restarted);
    EXPECT_EQ(!first->live(), c.restarted);
    EXPECT_EQ(!firstLink->live(), c.restarted) << "the ADS-B feed link goes with its decoder";
    EXPECT_EQ(started(decoders_), c.restarted ? 2u : 1u);
    EXPECT_EQ(started(adsbLinks_), c.restarted ? 2u : 1u);
    EXPECT_EQ(log.count("watchdog: quiet sky on 1-1 (adsb): no messages since "),
              c.verdict.reason == "quiet sky" ? 1u : 0u);

    if (c.verdict.reason == "quiet sky") {
      // Logged again only once an hour has passed.
      for (int i = 0; i < 1196; ++i) tick();  // 3948 s: 59 min 48 s later
      EXPECT_EQ(log.count("watchdog: quiet sky on"), 1u);
      for (int i = 0; i < 4; ++i) tick();  // 3960 s
      EXPECT_EQ(log.count("watchdog: quiet sky on"), 2u);
      EXPECT_TRUE(first->live());
    }

    stop();
    installDecoderHooks(prevDecoderHooks);
    installManagerHooks(hooks_);
    std::lock_guard lk(mu_);
    decoders_.clear();
    adsbLinks_.clear();
    enumerations_ = 0;
  }
}

// The restart cool-down of a receiver that stays silent: 10 minutes after a restart that did not
// help, then 20; a new run of the manager (decoding switched off and on, say) starts afresh and may
// restart the receiver as soon as the silence allows.
TEST_F(ManagerTest, TheWatchdogCooldownGrowsWithinARunAndEndsWithIt) {
  auto h = std::make_shared<ManagerHooks>(*hooks_);
  h->silenceAction = [](const std::string&, MonoTime, MonoTime, Duration, std::optional<MonoTime>) {
    return SilenceVerdict{true, "decoder stalled (no sample progress)"};
  };
  installManagerHooks(h);
  auto dh = std::make_shared<DecoderHooks>();
  const MonoTime heard = clock_.monoNow() - 1s;
  dh->lastRoleMessage = [heard](const std::string&, const std::string&) -> std::optional<MonoTime> {
    return heard;
  };
  auto prevDecoderHooks = installDecoderHooks(dh);
  setRole(kA, "adsb");
  plug({kA});

  // Ticks of 3 s until the watchdog has logged its n-th restart (it logs in the pass); the time
  // that took.
  LogCapture log;
  auto ticksUntilRestart = [&](size_t n) {
    const MonoTime from = clock_.monoNow();
    while (log.count("restarting its decoder") < n && clock_.monoNow() - from < 2h) tick();
    return clock_.monoNow() - from;
  };

  start(false, 1, 1);
  // Judged from 360 s on (twice the silence limit of 180 s): restarted at once.
  EXPECT_EQ(ticksUntilRestart(1), 360s);
  // The new decoder is judged from its own 360 s on, but the cool-down holds it to 10 minutes
  // after the restart, and the next one to 20 minutes.
  EXPECT_EQ(ticksUntilRestart(2), 600s);
  EXPECT_EQ(ticksUntilRestart(3), 1200s);
  awaitStarted(decoders_, 4);
  stop();

  // A new run: its decoder is restarted when its silence allows, 360 s after its start.
  start(false, 5);
  EXPECT_EQ(ticksUntilRestart(4), 360s);
  awaitStarted(decoders_, 6);

  stop();
  installDecoderHooks(prevDecoderHooks);
  installManagerHooks(hooks_);
}

TEST_F(ManagerTest, AVDL2RelayThatFailsIsCalledAgainAfterItsPause) {
  struct Case {
    const char* name;
    bool bindFailed;
    Duration pause;
  };
  for (const Case& c : {Case{"other error", false, 2s}, Case{"port taken", true, 15s}}) {
    SCOPED_TRACE(c.name);
    std::mutex callsMu;
    std::vector<MonoTime> calls;
    auto h = std::make_shared<ManagerHooks>(*hooks_);
    h->runVDL2ForwardFor = [&](const Context&, const std::string&, const std::string&, std::shared_ptr<Stats>,
                               const std::string&) {
      std::lock_guard lk(callsMu);
      calls.push_back(clock_.monoNow());
      return Error::make("relay: boom");
    };
    h->udpBindFailed = [&](const std::string& key, int port, const Error& err) {
      EXPECT_EQ(key, "1-2");
      EXPECT_EQ(port, 5553);
      EXPECT_EQ(err.message(), "relay: boom");
      return c.bindFailed;
    };
    installManagerHooks(h);
    setRole(kB, "vdl2");
    plug({kB});
    const MonoTime t0 = clock_.monoNow();
    start();
    auto count = [&] {
      std::lock_guard lk(callsMu);
      return calls.size();
    };
    // The relay sleeps on the clock beside the loop.
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    ASSERT_TRUE(clock_.awaitPending(2));
    clock_.advance(c.pause - 1ms);
    EXPECT_EQ(count(), 1u);
    clock_.advance(1ms);
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    {
      std::lock_guard lk(callsMu);
      EXPECT_EQ(calls[1] - t0, c.pause);
    }
    stop();
    installManagerHooks(hooks_);
    std::lock_guard lk(mu_);
    decoders_.clear();
    enumerations_ = 0;
  }
}

// The real forwarder: the fake decoder serves a Beast stream on the Beast port the manager gave it;
// the feed server gets the receiver's identifier frame and then every byte, and the receiver's signal
// meter counts every Mode S message.
TEST_F(ManagerTest, TheADSBFeedLinkCarriesTheIdentifierTheDecoderBytesAndFeedsTheMeter) {
  int listener = -1;
  try {
    listener = emu::listenLoopback(30005);
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "the first ADS-B receiver's Beast port 30005 is taken on this machine: " << e.what();
  }

  std::string stream;
  int modeS = 0;
  for (int i = 0; i < 40; ++i) {
    const auto ts = static_cast<uint64_t>(0x1A0000 + i);
    const auto sig = static_cast<uint8_t>(i % 3 == 0 ? 0x1A : 100 + i);
    if (i % 4 == 0) {
      stream += emu::beast::modeAC(ts, sig, "\x1a\x02");
    } else if (i % 2 == 0) {
      stream += emu::beast::modeSShort(ts, sig, std::string("\x5d\x4b\x1a\x2c\x01\x02\x03", 7));
      ++modeS;
    } else {
      stream += emu::beast::modeSLong(
          ts, sig, std::string("\x8d\x4b\x1a\x2c\x58\x1a\x03\x04\x05\x06\x07\x08\x09\x0a", 14));
      ++modeS;
    }
  }

  emu::FeedServer feed;
  ManualClock meterClock;
  signalMeterRegistry meters(meterClock);
  cfg_.Feed = feed.address();
  setRole(kA, "adsb");
  plug({kA});

  DecoderManagerEnv e = env();
  e.forwardADSB = nullptr;  // the real one
  e.meters = &meters;
  e.supervise = [&](const Context& ctx, const std::string&, int beast, int, int, const Dongle&,
                    const std::string&) {
    EXPECT_EQ(beast, 30005);
    int conn = -1;
    while (!ctx.done() && conn < 0) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (conn >= 0) {
      size_t off = 0;
      while (off < stream.size()) {
        const ssize_t n = send(conn, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    while (!ctx.done()) std::this_thread::sleep_for(10ms);
    if (conn >= 0) close(conn);
  };
  mgr_ = std::make_unique<DecoderManager>(cfg_, stats_, false, std::move(e));
  mgr_->setEnabled(true);
  // Real sockets, so real time; the first pass is all this needs.
  run_ = Thread("mgr-test", Context::background(), [this](const Context& c) { mgr_->run(c); });

  const ReceiverID id = receiverIdentity(kDeviceID, "1-1");
  const std::string want = identifierFrame(id.bytes) + stream;
  ASSERT_TRUE(feed.waitForBytes(0, want.size())) << "received " << feed.totalReceived();
  EXPECT_EQ(feed.received(0), want);
  // The writer counts a write once it has returned, which may be after the server has the bytes.
  EXPECT_TRUE(eventually([&] { return stats_->bytesFed.load() == static_cast<std::int64_t>(want.size()); }))
      << stats_->bytesFed.load();

  meterClock.advance(signalMeter::kWindow);
  signalMeter* meter = meters.find(id.text);
  ASSERT_NE(meter, nullptr);
  const auto windows = meter->drainWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].Msgs, modeS);
  EXPECT_TRUE(windows[0].Disrupted);

  stop();
  close(listener);
}

TEST(DonglesSignature, SortsTheKeysAndTakesTheSerialWithoutAPort) {
  EXPECT_EQ(donglesSignature({}), "");
  EXPECT_EQ(
      donglesSignature({Dongle{0, "S2", "", "1-4"}, Dongle{1, "S1", "", ""}, Dongle{2, "S3", "", "1-10"}}),
      "1-10,1-4,S1");
}

}  // namespace
}  // namespace orvane
