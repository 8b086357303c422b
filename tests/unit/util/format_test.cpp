/*
 * Table-driven tests of the text helpers: quote escapes strings, formatDuration and parseDuration
 * write and read durations, formatG prints doubles with the fewest digits that read back exactly,
 * and plain prints values, lists and maps. durationCases is shared by both duration tests, so
 * every formatted text must parse back to the same nanosecond count.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvane {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeGo) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain text, it's fine", R"("plain text, it's fine")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\temp\)", R"("C:\\temp\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Invalid UTF-8: every bad byte on its own, and decoding resumes right after it.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated at the end
      {"\xe2\x82(", R"("\xe2\x82(")"},                // truncated in the middle
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\x80z\xbf", R"("\x80z\xbf")"},                // stray continuation bytes
      // Printable non-ASCII stays as it is, the replacement character included.
      {"Zürich 東京 ✈ 😀 \xef\xbf\xbd", "\"Zürich 東京 ✈ 😀 \xef\xbf\xbd\""},
      // Valid but not printable.
      {"\xc2\x80", R"("\u0080")"},
      {"a\xc2\x85z", R"("a\u0085z")"},
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen
      {"\xe2\x80\x8b\xe2\x80\x8f", R"("\u200b\u200f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},  // right-to-left override
      {"\xe2\x81\xa0", R"("\u2060")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xb9", R"("\ufff9")"},
      {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},  // noncharacter of plane 1
  };
  for (const auto& c : cases) {
    // The input is printed quoted as well, so invisible or invalid bytes in a failing case show up
    // in the message.
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << quote(c.in);
  }
}

struct DurationText {
  Duration d;
  std::string text;
};

// The table is a function-local static, so FormatDuration and ParseDuration walk exactly the same
// pairs.
const std::vector<DurationText>& durationCases() {
  // Below 1 s the unit shrinks to ms, µs or ns, dropping trailing zeros. From 60 s up the form is
  // hours, minutes and seconds, keeping zero fields below the largest unit, so 1h prints as
  // 1h0m0s. Duration::max is 9223372036854775807 ns: 2562047 h is 9223369200 s, plus 47 m gives
  // 9223372020 s, plus 16.854775807 s. Duration::min is one nanosecond further in magnitude.
  static const std::vector<DurationText> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1100us, "1.1ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {6h, "6h0m0s"},
      {2h + 45min + 10s + 500ms, "2h45m10.5s"},
      {100h + 1s, "100h0m1s"},
      {-1ns, "-1ns"},
      {-250ms, "-250ms"},
      {-1500ms, "-1.5s"},
      {-(1h + 30min), "-1h30m0s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  return cases;
}

TEST(FormatDuration, CompactForm) {
  for (const auto& c : durationCases()) {
    // On failure the raw nanosecond count is printed beside the expected text.
    EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count() << "ns";
  }
}

TEST(ParseDuration, ReadsEveryFormattedDurationBack) {
  for (const auto& c : durationCases()) {
    EXPECT_EQ(parseDuration(c.text), c.d) << c.text;
  }
}

TEST(ParseDuration, Valid) {
  // Accepted forms are an optional sign, decimals with digits on either side of the point, and the
  // units ns, us, µs (micro sign or Greek mu), ms, s, m and h. Repeated units are summed, and a
  // bare 0 needs no unit. Digits below a nanosecond are dropped, not rounded: 0.0000000019s is 1.9
  // ns and reads as 1 ns.
  const std::vector<DurationText> cases = {
      {0ns, "0"},
      {0ns, "+0"},
      {0ns, "-0"},
      {0ns, "0s"},
      {90s, "90s"},
      {10min, "10m"},
      {90min, "1h30m"},
      {90min, "1.5h"},
      {300ms, "300ms"},
      {-1s, "-1s"},
      {5s, "+5s"},
      {1ns, "1ns"},
      {1us, "1us"},
      {1us, "1\u00b5s"},  // micro sign
      {1us, "1\u03bcs"},  // Greek mu
      {500ms, ".5s"},
      {1s, "1.s"},
      {1s, "1.0000000001s"},  // below a nanosecond
      {1h + 1min + 1s + 1ms + 1us + 1ns, "1h1m1s1ms1us1ns"},
      {3s, "1s2s"},  // units may repeat
      {Duration(1), "0.0000000019s"},
      {Duration::max(), "9223372036854775807ns"},
      {Duration::min(), "-9223372036854775808ns"},
  };
  for (const auto& c : cases) {
    const auto got = parseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.d) << c.text;
  }
}

TEST(ParseDuration, Invalid) {
  // Rejected: empty or sign-only text, any unit-less number other than zero, spaces, upper-case or
  // unknown units, a sign after the first component, and exponents. Also rejected is any total
  // outside the int64 nanosecond range, whether it overflows while reading digits, scaling by the
  // unit or adding components.
  const std::vector<std::string> cases = {
      "",
      "-",
      "+",
      "1",
      "10",
      "00",
      "1.5",
      "s",
      ".s",
      "-.s",
      "1x",
      "1S",
      "1sec",
      "1h 30m",
      " 1s",
      "1s ",
      "--1s",
      "1h-30m",
      "1e3s",
      "µs",
      "1µ",
      "\xb5s",
      "9223372036854775808ns",     // one past the maximum
      "-9223372036854775809ns",    // one past the minimum
      "2562047h47m16.854775808s",  // the maximum plus a nanosecond, in large units
      "3000000h",                  // overflows while scaling by the unit
      "99999999999999999999s",     // overflows while reading digits
      "9223372036854775807ns1ns",  // overflows while adding up
  };
  for (const auto& c : cases) {
    // quote(c) makes control bytes and invalid bytes in a failing case readable.
    EXPECT_FALSE(parseDuration(c).has_value()) << quote(c);
  }
}

TEST(FormatG, ShortestDigitsAndGoExponentRule) {
  struct Case {
    double x;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.25, "-2.25"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {100000, "100000"},
      {123456, "123456"},
      {123456.5, "123456.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatG(c.x), c.want) << c.want;
  }
}

// plain prints bools as words, small unsigned ints as numbers, an Error as its message or <nil>,
// doubles through formatG and durations through formatDuration. Lists are bracketed and
// space-separated with unquoted items, and maps come out as map[key:value] in key order.
TEST(Plain, ValuesListsAndMaps) {
  EXPECT_EQ(plain(true), "true");
  EXPECT_EQ(plain(false), "false");
  EXPECT_EQ(plain(Error::make("dial tcp: connection refused")), "dial tcp: connection refused");
  EXPECT_EQ(plain(Error{}), "<nil>");
  EXPECT_EQ(plain(uint8_t{200}), "200");  // a number, not a character
  EXPECT_EQ(plain(1e6), "1e+06");
  EXPECT_EQ(plain(90s), "1m30s");

  EXPECT_EQ(plain(std::vector<std::string>{}), "[]");
  EXPECT_EQ(plain(std::vector<std::string>{"adsb", "uat"}), "[adsb uat]");
  EXPECT_EQ(plain(std::vector<std::string>{"", "a b"}), "[ a b]");  // items are not quoted
  EXPECT_EQ(plain(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(plain(std::vector<double>{0.5, 1e6}), "[0.5 1e+06]");
  EXPECT_EQ(plain(std::vector<std::vector<int>>{{1, 2}, {3}, {}}), "[[1 2] [3] []]");
  EXPECT_EQ(plain(std::vector<Error>{Error::make("a"), Error{}}), "[a <nil>]");

  EXPECT_EQ(plain(std::map<std::string, int>{}), "map[]");
  EXPECT_EQ(plain(std::map<std::string, int>{{"vdl2", 2}, {"adsb", 1}}), "map[adsb:1 vdl2:2]");
  EXPECT_EQ(plain(std::map<int, bool>{{10, true}, {9, false}}), "map[9:false 10:true]");  // numeric order
  // The unordered_map is printed sorted by key too, so the expected text does not depend on hash
  // order.
  EXPECT_EQ(plain(std::unordered_map<std::string, Duration>{{"b", 6h}, {"c", 0s}, {"a", 250ms}}),
            "map[a:250ms b:6h0m0s c:0s]");
  EXPECT_EQ(plain(std::map<std::string, std::vector<std::string>>{{"k", {"x", "y"}}}), "map[k:[x y]]");
}

}  // namespace
}  // namespace orvane
