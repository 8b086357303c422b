// The sample device over a fake library table: error texts, the gain list limits, SetGain's two
// steps and an idempotent Close.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "receivers/sdrdev.h"

namespace orvane {
namespace {

// What the fake library functions do and what they saw. One device at a time.
struct FakeLib {
  int rc = 0;                 // returned by every call that returns a code
  // Kept apart from rc so that SetGain's mode step can fail on its own while the gain call still
  // succeeds, or the other way round.
  int gainModeRc = 0;
  int gainCount = 3;          // returned by the count query
  std::vector<int> gains = {0, 9, 14};
  int gainsWritten = -1;      // -1: as many as offered
  int appliedGain = 0;
  int tuner = 5;
  int readCount = 0;
  std::vector<std::string> calls;
  // Atomic because the Close test has four threads calling fClose at once.
  std::atomic<int> closes{0};
};
// The fake functions are plain function pointers with no context, so they reach the fixture's
// FakeLib through this global. SetUp sets it and TearDown clears it, which is why only one device
// at a time is supported.
FakeLib* gLib = nullptr;

int fOpen(void** dev, uint32_t) {
  *dev = gLib;
  return gLib->rc;
}
int fClose(void*) {
  gLib->closes++;
  return gLib->rc;
}
int fSetSampleRate(void*, uint32_t rate) {
  gLib->calls.push_back("rate " + std::to_string(rate));
  return gLib->rc;
}
int fSetCenterFreq(void*, uint32_t hz) {
  gLib->calls.push_back("freq " + std::to_string(hz));
  return gLib->rc;
}
int fSetGainMode(void*, int manual) {
  gLib->calls.push_back("mode " + std::to_string(manual));
  return gLib->gainModeRc;
}
int fSetGain(void*, int gain) {
  gLib->calls.push_back("gain " + std::to_string(gain));
  return gLib->rc;
}
int fGetGain(void*) { return gLib->appliedGain; }
// A null output means the count query. Otherwise it writes at most min(n, gains.size()) entries
// and returns n. For example, gainCount 3 with gainsWritten 2 returns 2, and gainCount -1 writes
// nothing and returns -1.
int fGetGains(void*, int* out) {
  if (out == nullptr) return gLib->gainCount;
  int n = gLib->gainsWritten < 0 ? gLib->gainCount : gLib->gainsWritten;
  for (int i = 0; i < n && i < static_cast<int>(gLib->gains.size()); ++i) out[i] = gLib->gains[i];
  return n;
}
int fResetBuffer(void*) { return gLib->rc; }
// The first byte is stamped 0x7f so the test can see the caller's buffer was used. The count is
// reported from readCount even when rc marks a failure.
int fReadSync(void*, void* buf, int len, int* n) {
  gLib->calls.push_back("read " + std::to_string(len));
  static_cast<uint8_t*>(buf)[0] = 0x7f;
  *n = gLib->readCount;
  return gLib->rc;
}
int fGetTuner(void*) { return gLib->tuner; }

rtlProcs fakeRtlProcs() {
  rtlProcs p;
  p.open = fOpen;
  p.close = fClose;
  p.setSampleRate = fSetSampleRate;
  p.setCenterFreq = fSetCenterFreq;
  p.setGainMode = fSetGainMode;
  p.setGain = fSetGain;
  p.getGain = fGetGain;
  p.getGains = fGetGains;
  p.resetBuffer = fResetBuffer;
  p.readSync = fReadSync;
  p.getTuner = fGetTuner;
  return p;
}

class RtlDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { gLib = &lib_; }
  void TearDown() override { gLib = nullptr; }
  FakeLib lib_;
};

TEST_F(RtlDeviceTest, NonZeroCodesBecomeErrorsNamingTheFunction) {
  rtlDevice dev(fakeRtlProcs(), &lib_);
  lib_.rc = -5;
  EXPECT_EQ(dev.SetSampleRate(2400000).message(), "rtlsdr_set_sample_rate failed rc=-5");
  EXPECT_EQ(dev.SetCenterFreq(1090000000).message(), "rtlsdr_set_center_freq failed rc=-5");
  EXPECT_EQ(dev.ResetBuffer().message(), "rtlsdr_reset_buffer failed rc=-5");
  EXPECT_EQ(dev.Close().message(), "rtlsdr_close failed rc=-5");
  // ResetBuffer and Close record no call, so only the rate and frequency calls appear, each made
  // despite the failing code.
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"rate 2400000", "freq 1090000000"}));

  lib_.rc = 0;
  rtlDevice ok(fakeRtlProcs(), &lib_);
  EXPECT_TRUE(ok.SetSampleRate(2400000).ok());
  EXPECT_TRUE(ok.SetCenterFreq(978000000).ok());
  EXPECT_TRUE(ok.ResetBuffer().ok());
}

TEST_F(RtlDeviceTest, CenterFrequencyOutsideTheLibrarysRangeIsRefusedNotWrapped) {
  rtlDevice dev(fakeRtlProcs(), &lib_);
  // 4294967296 is one past the largest uint32_t, and -1 is negative. Neither may reach the
  // library, so calls ends up holding only the 4294967295 call.
  for (int64_t hz : {int64_t{-1}, int64_t{4294967296}}) {
    EXPECT_FALSE(dev.SetCenterFreq(hz).ok()) << hz;
  }
  EXPECT_TRUE(dev.SetCenterFreq(4294967295).ok());
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"freq 4294967295"}));
}

TEST_F(RtlDeviceTest, SetGainSwitchesToManualThenReportsTheGainTaken) {
  rtlDevice dev(fakeRtlProcs(), &lib_);
  // The applied gain differs from the requested 200, so the 197 in the result must come from the
  // getGain query rather than an echo of the request.
  lib_.appliedGain = 197;
  auto r = dev.SetGain(200);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.gain, 197);
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"mode 1", "gain 200"}));

  lib_.calls.clear();
  // With the mode step failing, the result carries gain 0 and the set-gain call is never made.
  lib_.gainModeRc = -1;
  r = dev.SetGain(300);
  EXPECT_EQ(r.err.message(), "rtlsdr_set_tuner_gain_mode failed rc=-1");
  EXPECT_EQ(r.gain, 0);
  EXPECT_EQ(lib_.calls, (std::vector<std::string>{"mode 1"})) << "no gain set after the mode failed";

  lib_.gainModeRc = 0;
  // Now the mode succeeds and only the gain call fails, which must give its own error text and
  // again gain 0.
  lib_.rc = -3;
  r = dev.SetGain(300);
  EXPECT_EQ(r.err.message(), "rtlsdr_set_tuner_gain failed rc=-3");
  EXPECT_EQ(r.gain, 0);
}

TEST_F(RtlDeviceTest, GainsOnlyForAPlausibleCount) {
  struct Case {
    const char* name;
    int count;
    int written;
    std::vector<int> want;
  };
  // Values 0 to 299 let the 256 case expect exactly the first 256 entries. A count of 257 is
  // refused and yields an empty list.
  std::vector<int> many(300);
  for (int i = 0; i < 300; ++i) many[i] = i;
  const Case cases[] = {
      {"three offered, three written", 3, -1, {0, 9, 14}},
      {"fewer written than counted", 3, 2, {0, 9}},
      {"none written", 3, 0, {}},
      {"zero gains", 0, -1, {}},
      {"error code", -1, -1, {}},
      {"exactly 256", 256, -1, std::vector<int>(many.begin(), many.begin() + 256)},
      {"more than 256", 257, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib_.gainCount = c.count;
    // Only the 256 and 257 cases need more than the three default gains.
    lib_.gains = c.count > 3 ? many : std::vector<int>{0, 9, 14};
    lib_.gainsWritten = c.written;
    rtlDevice dev(fakeRtlProcs(), &lib_);
    EXPECT_EQ(dev.Gains(), c.want);
  }
}

TEST_F(RtlDeviceTest, ReadSyncCountsTheBytesAlsoOnError) {
  rtlDevice dev(fakeRtlProcs(), &lib_);
  std::vector<uint8_t> empty;
  auto r = dev.ReadSync(empty);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.ok());
  EXPECT_TRUE(lib_.calls.empty()) << "an empty buffer never reaches the library";

  std::vector<uint8_t> buf(512);
  lib_.readCount = 512;
  r = dev.ReadSync(buf);
  EXPECT_EQ(r.n, 512u);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(buf[0], 0x7f);

  lib_.rc = -7;
  lib_.readCount = 100;
  // On an error, the byte count the library reported is still passed on (100 here). The recorded
  // call shows the full 512-byte buffer length was requested.
  r = dev.ReadSync(buf);
  EXPECT_EQ(r.n, 100u);
  EXPECT_EQ(r.err.message(), "rtlsdr_read_sync failed rc=-7");
  EXPECT_EQ(lib_.calls.back(), "read 512");
}

TEST_F(RtlDeviceTest, TunerNameFromTheLibrarysType) {
  const std::pair<int, const char*> cases[] = {{0, "unknown"}, {1, "E4000"}, {4, "FC2580"}, {5, "R820T"},
                                               {6, "R828D"},   {7, "unknown"}, {-1, "unknown"}};
  for (auto [type, name] : cases) {
    lib_.tuner = type;
    rtlDevice dev(fakeRtlProcs(), &lib_);
    EXPECT_EQ(dev.TunerName(), name) << type;
  }
}

TEST_F(RtlDeviceTest, CloseReachesTheLibraryOnceFromAnyNumberOfThreads) {
  {
    rtlDevice dev(fakeRtlProcs(), &lib_);
    EXPECT_TRUE(dev.Close().ok());
    lib_.rc = -9;  // a second call to the library would now fail
    EXPECT_TRUE(dev.Close().ok());
    // The second Close returned ok without reaching the library, so the failing rc is never seen.
    EXPECT_EQ(lib_.closes.load(), 1);
  }
  EXPECT_EQ(lib_.closes.load(), 1) << "destroying a closed device closes nothing";

  lib_.rc = 0;
  lib_.closes = 0;
  {
    rtlDevice dev(fakeRtlProcs(), &lib_);
    std::vector<std::thread> threads;
    // Four threads race on Close; the atomic counter must still end at exactly one library close.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(dev.Close().ok()); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(lib_.closes.load(), 1);

  lib_.closes = 0;
  { rtlDevice dropped(fakeRtlProcs(), &lib_); }
  EXPECT_EQ(lib_.closes.load(), 1) << "a device its owner forgot to close is closed when destroyed";
}

}  // namespace
}  // namespace orvane
