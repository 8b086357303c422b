/*
 * Runs waitForReceiverLocally on a background thread against a manual clock, with receiver
 * enumeration, decoder supervision and driver repair replaced by lambdas. The decoder and repair
 * stubs count themselves in atomics and block until their context is cancelled, so a count back at
 * zero shows the wait ended them. Setting `plugged` makes enumeration report a dongle. Tests start
 * the wait with startWait, poll with `eventually`, and read the feed status file the wait writes
 * beside the config.
 */
#include "app/receiver_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "config/app_files.h"
#include "emu/emu_dirs.h"
#include "receivers/receiver_inventory.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "util/signal.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::readText;
using emu::TempDir;
using emu::writeText;

// Real-time wait for `test`, moving the manual clock a second at a time.
bool eventually(ManualClock& clock, const std::function<bool()>& test) {
  // The 20-second limit is on the real steady clock, not the manual one, so a condition that never
  // holds fails the test instead of hanging it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!test()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    // One manual second per loop lets timers inside the wait fire; the 5 ms real sleep gives the
    // worker thread time to act before `test` runs again.
    clock.advance(1s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ReceiverWait : public ::testing::Test {
 protected:
  ReceiverWait() {
    fs::create_directories(consent.parent_path());
    writeText(consent, R"({"choice":"feed"})");
    cfg.setPath(dir / "agent.json");
    cfg.Server = "https://orvane.example/api";
    parts.env.enumerate = [this](const std::string&) {
      return plugged.load() ? std::vector<Dongle>{{0, "STN00042", "RTL2838UHIDIR", "1-3"}} : std::vector<Dongle>{};
    };
    parts.env.fingerprint = [] { return TopologyFingerprint{}; };
    // Stands in for a decoder: it counts itself in, blocks until its context ends, then counts
    // itself out, so `decoders` is the number still running.
    parts.env.supervise = [this](const Context& ctx, const std::string&, int, int, int, const Dongle&,
                                 const std::string&) {
      ++decoders;
      Signal never;
      never.wait(ctx);
      --decoders;
    };
    // This machine's own USB tree must not count.
    parts.present = [](const DecoderManager& m) { return !m.inventory().empty(); };
    // repairStarts only ever rises, so it shows whether a repair began even after `repairs` has
    // dropped back to zero.
    parts.driverRepair = [this](const Context& ctx) {
      ++repairs;
      ++repairStarts;
      Signal never;
      never.wait(ctx);
      --repairs;
    };
  }

  // Cancelling the root context unblocks the stubs and the wait, so destroying the async future,
  // which waits for its task, cannot block forever.
  ~ReceiverWait() override { cancelRoot(); }

  // A missing, unparsable or non-object status file gives an empty object, so `value` lookups fall
  // back to their defaults.
  Json status() {
    auto doc = parseJson(readText(dir / appfiles::kFeedStatus));
    return doc && doc->is_object() ? *doc : Json::object();
  }

  TempDir dir{"orvane-receiver-wait"};
  fs::path consent = dir / "app" / appfiles::kConsent;
  DeviceConfig cfg;
  ReceiverWaitParts parts;
  std::atomic<bool> plugged{false};
  std::atomic<int> decoders{0}, repairs{0}, repairStarts{0};
  ManualClock clock;
  // Ends every wait still running when a test fails half-way.
  std::pair<Context, CancelFunc> rootAndCancel = withCancel(Context::background(clock));
  Context& root = rootAndCancel.first;
  CancelFunc& cancelRoot = rootAndCancel.second;
  LogCapture log;
  std::future<bool> waited;

  void startWait(const fs::path& consentPath, const Context& ctx) {
    waited = std::async(std::launch::async,
                        [this, consentPath, ctx] { return waitForReceiverLocally(ctx, cfg, consentPath, parts); });
  }
};

TEST_F(ReceiverWait, RunsTheStationLocallyUntilAReceiverIsPlugged) {
  startWait(consent, root);
  ASSERT_TRUE(eventually(clock, [&] { return status().value("waiting_for_receiver", false); }));
  const Json st = status();
  EXPECT_EQ(st["mode"], "feeding");
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(repairs.load(), 1) << "the driver repair runs beside the wait";
  EXPECT_TRUE(log.contains("no USB receiver yet; sending nothing to orvane.example until an RTL2832U receiver"));

  plugged = true;
  ASSERT_TRUE(eventually(clock, [&] { return waited.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(log.contains("receiver present; registering with https://orvane.example/api and feeding"));
  EXPECT_EQ(decoders.load(), 0) << "the offline decoder let its receiver go before the wait ended";
  EXPECT_EQ(repairs.load(), 0);
  EXPECT_EQ(waitingForReceiver().load(), 0);
}

TEST_F(ReceiverWait, AStopEndsItWithoutAReceiver) {
  // Only this child context is cancelled, so the fixture's root stays live for teardown.
  auto [ctx, cancel] = withCancel(root);
  startWait(consent, ctx);
  ASSERT_TRUE(eventually(clock, [&] { return waitingForReceiver().load() == 1 && repairs.load() == 1; }));
  cancel();
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(waitingForReceiver().load(), 0);
  EXPECT_EQ(repairs.load(), 0);
  EXPECT_FALSE(log.contains("receiver present"));
}

TEST_F(ReceiverWait, WithoutAConsentFileNoStatusFileAndNoRepair) {
  // An empty consent path: the wait still runs, but the tests below expect no status file and no
  // repair.
  startWait("", root);
  ASSERT_TRUE(eventually(clock, [&] { return waitingForReceiver().load() == 1; }));
  clock.advance(30s);
  plugged = true;
  ASSERT_TRUE(eventually(clock, [&] { return waited.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(waited.get());
  EXPECT_FALSE(fs::exists(dir / appfiles::kFeedStatus));
  EXPECT_EQ(repairStarts.load(), 0);
}

}  // namespace
}  // namespace orvane
