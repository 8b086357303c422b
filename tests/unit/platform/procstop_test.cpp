/*
 * Checks the shutdown helpers with their process-wide hooks swapped for test lambdas.
 * waitDecodersStopped must ask the idle wait for a 15 s limit and log only a slow stop or a
 * timeout, with a slow stop's time rounded to tens of milliseconds; restartAgent and exitAfterStop
 * must send their exit codes through the exit hook. The fixture resets both hooks after each test,
 * since the lambdas capture locals that end with the test.
 */
#include "platform/procstop.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/log.h"

namespace orvane {
namespace {

// Restores the process-wide hooks after each test.
class ProcStop : public ::testing::Test {
 protected:
  void TearDown() override {
    setDecoderIdleWait(nullptr);
    setExitAfterStop([](int) {});
  }
};

TEST_F(ProcStop, WaitForDecodersLogsOnlySlowStopsAndTimeouts) {
  struct Case {
    const char* name;
    Duration takes;
    bool idle;
    const char* want;  // nullptr: nothing logged
  };
  // An instant idle stop logs nothing, 230 ms is slow enough to log the stop time, and an idle
  // wait returning false is the 15 s timeout case.
  const Case cases[] = {
      {"fast", 0ms, true, nullptr},
      {"slow", 230ms, true, "shutdown: all decoders stopped in "},
      {"stuck", 0ms, false, "shutdown: decoders still running after 15s; exiting anyway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Duration askedFor{};
    setDecoderIdleWait([&](Duration limit) {
      askedFor = limit;
      std::this_thread::sleep_for(c.takes);
      return c.idle;
    });
    LogCapture logs;
    waitDecodersStopped();
    EXPECT_EQ(askedFor, 15s);
    if (c.want == nullptr) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      ASSERT_EQ(logs.lines().size(), 1u);
      EXPECT_TRUE(logs.lines()[0].starts_with(c.want)) << logs.lines()[0];
    }
  }
}

TEST_F(ProcStop, SlowStopIsRoundedToTenMilliseconds) {
  setDecoderIdleWait([](Duration) {
    std::this_thread::sleep_for(123ms);
    return true;
  });
  LogCapture logs;
  waitDecodersStopped();
  ASSERT_EQ(logs.lines().size(), 1u);
  const std::string line = logs.lines()[0];
  // 123 ms and a little more: "120ms" or "130ms" and so on, never "123ms" or a fraction.
  ASSERT_TRUE(line.ends_with("0ms")) << line;
  EXPECT_EQ(line.find('.'), std::string::npos) << line;
}

TEST_F(ProcStop, RestartGoesThroughTheExitHookWithCodeOne) {
  std::vector<int> codes;
  setExitAfterStop([&](int code) { codes.push_back(code); });
  // restartAgent must exit through the hook with code 1, and a direct exitAfterStop(0) passes its
  // own code.
  restartAgent();
  exitAfterStop(0);
  EXPECT_EQ(codes, (std::vector<int>{1, 0}));
}

}  // namespace
}  // namespace orvane
