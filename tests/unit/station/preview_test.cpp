/*
 * Runs the preview mode through runOfflineWith, on its own thread, with decoder-manager callbacks
 * that only count calls. The mode runs against a manual clock and a cancellable root context. The
 * test checks that the one enumerated dongle is supervised, that the receivers inventory (one adsb
 * entry) and a feed status with mode "offline" are written, and that nothing is forwarded.
 * Rewriting the consent file to "feed" must make the mode call the setExitAfterStop hook with code
 * 1. That hook cancels the root context, which lets the thread end and be joined.
 */
#include "station/preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "config/app_files.h"
#include "emu/emu_dirs.h"
#include "platform/procstop.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"
#include "emu/wait.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::readText;
using emu::TempDir;
using emu::writeText;

using emu::eventually;

// The preview mode runs the decoders for the local display only: the same receivers and decoders
// as when feeding, no feed link, and a consent change restarts the agent.
TEST(Preview, DecodersRunLocallyAndConsentChangeRestarts) {
  TempDir dir{"orvane-preview"};
  const fs::path decoders = dir / "decoders";
  fs::create_directories(decoders);
  // The decoder folder gets an executable file named dump1090 that exits at once; owner_all sets
  // its execute bit.
  writeText(decoders / "dump1090", "#!/bin/sh\nexit 0\n");
  fs::permissions(decoders / "dump1090", fs::perms::owner_all);
  const fs::path consent = dir / "app" / appfiles::kConsent;
  fs::create_directories(consent.parent_path());
  writeText(consent, R"({"choice":"preview"})");

  DeviceConfig cfg = LoadConfig(dir / "agent.json");
  {
    // The config's fields are set under its own mutex.
    std::unique_lock lk(cfg.mu());
    cfg.DecoderDir = decoders.string();
    cfg.DeviceID = "dev-preview";
  }

  std::atomic<int> supervised{0}, forwarded{0}, exitCode{-1};
  DecoderManagerEnv env;
  // Each enumeration reports the same single dongle.
  env.enumerate = [](const std::string&) { return std::vector<Dongle>{{0, "STN00042", "RTL2838UHIDIR", "1-3"}}; };
  env.fingerprint = [] { return TopologyFingerprint{}; };
  env.supervise = [&supervised](const Context& ctx, const std::string&, int, int, int, const Dongle&,
                                const std::string&) {
    // The count goes up once per supervised receiver. The Signal is never raised, so supervision
    // blocks until the context is cancelled.
    ++supervised;
    Signal never;
    never.wait(ctx);
  };
  env.forwardADSB = [&forwarded](const Context&, const std::string&, const std::string&, const ReceiverID&,
                                 const std::string&) { ++forwarded; };

  ManualClock clock;
  auto [root, cancelRoot] = withCancel(Context::background(clock));
  // In place of a real exit, the hook records the code and cancels the root context, which ends
  // runOfflineWith.
  setExitAfterStop([&exitCode, cancelRoot](int code) {
    exitCode = code;
    cancelRoot();
  });

  LogCapture logs;
  std::thread mode([&] { runOfflineWith(root, cfg, consent, env); });

  ASSERT_TRUE(eventually([&] { return supervised.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / appfiles::kReceivers); }));
  auto inv = parseJson(readText(dir / appfiles::kReceivers));
  ASSERT_TRUE(inv);
  ASSERT_EQ((*inv)["receivers"].size(), 1u);
  EXPECT_EQ((*inv)["receivers"][0]["role"], "adsb");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / appfiles::kFeedStatus); }));
  EXPECT_EQ((*parseJson(readText(dir / appfiles::kFeedStatus)))["mode"], "offline");
  EXPECT_TRUE(fs::exists(dir / appfiles::kDevicePublic));

  // The owner switches to feeding in the app.
  writeText(consent, R"({"choice":"feed"})");
  // Each poll that finds no exit code advances the clock by a second, so the mode's timed re-reads
  // of the consent file get to run.
  ASSERT_TRUE(eventually([&] {
    if (exitCode.load() >= 0) return true;
    clock.advance(std::chrono::seconds(1));
    return false;
  }));
  mode.join();
  // The hook is reset to a no-op before the captured cancelRoot and exitCode go out of scope.
  setExitAfterStop([](int) {});

  EXPECT_EQ(exitCode.load(), 1);
  EXPECT_EQ(forwarded.load(), 0);
  EXPECT_TRUE(logs.contains("feeding is off (preview chosen in the app, " + consent.string() + ")"));
  EXPECT_TRUE(logs.contains("feeding consent changed (feeding=false -> true); restarting agent"));
}

}  // namespace
}  // namespace orvane
