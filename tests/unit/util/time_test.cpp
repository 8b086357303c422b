/*
 * Checks the RFC 3339 and log-timestamp helpers against fixed instants. Each table case is either
 * formatted or parsed and then compared with its expected value. Round-trip tests feed the nano
 * form back into the parser. The LocalZone fixture switches the process TZ variable so the
 * local-time formatters can be checked under UTC, a half-hour zone and a negative-offset zone, and
 * it restores the original zone in TearDown.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;  // NOLINT: calendar literals

// Builds an instant from a calendar day plus a time of day; leaving the second argument out gives
// midnight.
SysTime at(sys_days day, Duration sinceMidnight = 0ns) {
  return SysTime(day) + sinceMidnight;
}

TEST(FormatRFC3339, WholeSecondsAndNanoForms) {
  struct Case {
    SysTime t;
    std::string whole;
    std::string nano;
  };
  // The whole-second form drops any fraction, while the nano form prints only the significant
  // fraction digits, so 120us becomes .00012 and 500ms becomes .5. Before the epoch, -1500ms
  // floors to second -2, giving 23:59:58 plus .5.
  const std::vector<Case> cases = {
      {SysTime{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(2026y / 12 / 15, 2h + 48min + 11s), "2026-12-15T02:48:11Z", "2026-12-15T02:48:11Z"},
      {at(2026y / 12 / 15, 2h + 48min + 11s + 500ms), "2026-12-15T02:48:11Z", "2026-12-15T02:48:11.5Z"},
      {at(2026y / 12 / 15, 2h + 48min + 11s + 120us), "2026-12-15T02:48:11Z", "2026-12-15T02:48:11.00012Z"},
      {at(2024y / 2 / 29, 23h + 59min + 59s + 999999999ns), "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59.999999999Z"},
      {SysTime{} + 1ns, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000001Z"},
      // Before the epoch the second is floored, not truncated towards zero.
      {SysTime{} - 1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {SysTime{} - 1500ms, "1969-12-31T23:59:58Z", "1969-12-31T23:59:58.5Z"},
      {SysTime::max(), "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
      {kZeroTime, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.whole);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
  }
}

TEST(ParseRFC3339, AcceptsFractionsAndOffsets) {
  const SysTime base = at(2026y / 12 / 15, 2h + 48min + 11s);
  struct Case {
    std::string text;
    SysTime want;
  };
  // Offsets are subtracted to reach UTC: 04:48:11+02:00 minus two hours, and 21:18:11-05:30 plus
  // five and a half hours into the next day, both land on base.
  const std::vector<Case> cases = {
      {"2026-12-15T02:48:11Z", base},
      {"2026-12-15T02:48:11.5Z", base + 500ms},
      {"2026-12-15T02:48:11.000000001Z", base + 1ns},
      {"2026-12-15T02:48:11.123456789Z", base + 123456789ns},
      {"2026-12-15T02:48:11.1234567899Z", base + 123456789ns},  // finer than a nanosecond: dropped
      {"2026-12-15T04:48:11+02:00", base},
      {"2026-12-14T21:18:11-05:30", base},
      {"2026-12-15T02:48:11.25+00:00", base + 250ms},
      {"2024-02-29T00:00:00Z", at(2024y / 2 / 29)},
      {"1969-12-31T23:59:59.5Z", SysTime{} - 500ms},
      {"2262-04-11T23:47:16.854775807Z", SysTime::max()},
      {"1677-09-21T00:12:43.145224193Z", SysTime::min() + 1ns},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T00:00:00.000Z", kZeroTime},
      {"0001-01-01T02:00:00+02:00", kZeroTime},  // the same instant
  };
  for (const auto& c : cases) {
    const auto got = parseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text << " gave " << formatRFC3339Nano(*got);
  }
}

TEST(ParseRFC3339, RejectsMalformedAndOutOfRange) {
  // Rejections cover lowercase separators, a comma decimal mark, offsets without a colon or out of
  // range, impossible calendar fields, and years outside the nanosecond range. The year 0001 zero
  // time accepted in the previous test is the only exception.
  const std::vector<std::string> cases = {
      "",
      "2026-12-15",
      "2026-12-15T02:48:11",   // no zone
      "2026-12-15 02:48:11Z",  // space instead of T
      "2026-12-15t02:48:11Z",
      "2026-12-15T02:48:11z",
      "2026-12-15T02:48:11ZZ",
      "2026-12-15T02:48:11.Z",  // fraction without digits
      "2026-12-15T02:48:11,5Z",
      "2026-12-15T02:48:11+0200",
      "2026-12-15T02:48:11+02",
      "2026-12-15T02:48:11+24:00",
      "2026-12-15T02:48:11+02:60",
      "2026-12-15T02:48:11 +02:00",
      "2026-1-15T02:48:11Z",
      "2026-12-15T2:48:11Z",
      "+026-12-15T02:48:11Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2026-12-32T00:00:00Z",
      "2026-02-29T00:00:00Z",  // not a leap year
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-31T23:59:60Z",            // leap seconds are not accepted
      "2262-04-11T23:47:16.854775808Z",  // one past the last representable nanosecond
      "1677-09-21T00:12:43.145224192Z",  // the representable minimum is the never-set time
      "1600-01-01T00:00:00Z",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseRFC3339(c).has_value()) << c;
  }
}

TEST(ParseRFC3339, ReadsBackWhatItFormats) {
  // The set includes both representable extremes, so the round trip exercises all nine fraction
  // digits and the floor below the epoch.
  for (SysTime t : {SysTime{}, SysTime{} - 1ns, at(2026y / 12 / 15, 2h + 48min + 11s + 123400ns),
                    SysTime::max(), SysTime::min() + 1ns, kZeroTime}) {
    EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t)), t) << formatRFC3339Nano(t);
  }
}

// Runs with a given TZ and puts the previous one back, so the other tests keep the machine's zone.
class LocalZone : public ::testing::Test {
 protected:
  // The original TZ is saved only on the first call in a test, so later calls can switch zones
  // freely and TearDown still restores the pre-test value.
  void useZone(const char* tz) {
    if (!saved_) {
      const char* old = std::getenv("TZ");
      // An unset TZ is stored as an empty string, and hadTz_ keeps that case apart from a TZ that
      // was set to empty.
      saved_ = old ? std::optional<std::string>(old) : std::optional<std::string>(std::string());
      hadTz_ = old != nullptr;
    }
    setZone(tz);
  }
  void TearDown() override {
    // A test that never called useZone leaves the environment untouched.
    if (!saved_) return;
    setZone(hadTz_ ? saved_->c_str() : nullptr);
  }

 private:
  // tzset follows every change so the C runtime rereads TZ before the next local-time conversion.
  static void setZone(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz != nullptr ? tz : "");
    _tzset();
#else
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }
  std::optional<std::string> saved_;
  bool hadTz_ = false;
};

TEST_F(LocalZone, LogTimestampIsLocalTime) {
  const SysTime t = at(2026y / 12 / 15, 2h + 48min + 11s + 900ms);
  useZone("UTC0");
  // The 900ms fraction is discarded.
  EXPECT_EQ(formatLogTimestamp(t), "2026/12/15 02:48:11");  // the fraction is dropped, not rounded
#ifndef _WIN32  // the Windows runtime has no local time before 1970
  EXPECT_EQ(formatLogTimestamp(SysTime{} - 1ns), "1969/12/31 23:59:59");
#endif
  // POSIX TZ strings give the offset west of UTC, so -5:30 moves clocks ahead and 02:48:11 becomes
  // 08:18:11.
  useZone("IST-5:30");  // five and a half hours east of UTC
  EXPECT_EQ(formatLogTimestamp(t), "2026/12/15 08:18:11");
  // EST5 is five hours behind UTC, which pushes 02:48 back to 21:48 on the previous day.
  useZone("EST5");
  EXPECT_EQ(formatLogTimestamp(t), "2026/12/14 21:48:11");
}

// The station's delivery record carries the local UTC offset; whatever the zone, it reads back as
// the same instant.
TEST_F(LocalZone, NanoFormWithTheLocalOffset) {
  const SysTime t = at(2026y / 12 / 15, 2h + 48min + 11s + 500ms);
  struct Case {
    const char* zone;
    const char* want;
  };
  // UTC prints as Z rather than +00:00, and other zones print their signed hh:mm offset after the
  // fraction.
  const Case cases[] = {
      {"UTC0", "2026-12-15T02:48:11.5Z"},
      {"IST-5:30", "2026-12-15T08:18:11.5+05:30"},
      {"EST5", "2026-12-14T21:48:11.5-05:00"},
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    EXPECT_EQ(formatRFC3339NanoLocal(t), c.want) << c.zone;
    EXPECT_EQ(parseRFC3339(formatRFC3339NanoLocal(t)), t) << c.zone;
  }
  // At a whole second the fraction and its dot are left out entirely; EST5 is still in effect from
  // the last loop pass.
  EXPECT_EQ(formatRFC3339NanoLocal(at(2026y / 12 / 15, 2h)), "2026-12-14T21:00:00-05:00") << "no fraction";
  // kZeroTime keeps the Z suffix even though the local zone is EST5.
  EXPECT_EQ(formatRFC3339NanoLocal(kZeroTime), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace orvane
