// dump978-fa's raw lines, the Beast envelope of downlinks, and uat2esnt's AVR frames as Beast.

#include "uat_vdl2/uat_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::string_literals;

// Two hex digits per byte, lower case by default.
std::string hexOf(size_t bytes, char digit = 'a') { return std::string(2 * bytes, digit); }

// Accepted payload lengths are 18 or 34 bytes for a downlink and 432 for an uplink; fields after
// ';' are key=value pairs, and a line may be at most 1200 characters long.
TEST(UATLineTest, LinesAreAcceptedOrRejectedAsTheirFormSays) {
  const std::string down18 = "-" + hexOf(18);
  struct Case {
    const char* label;
    std::string line;
    bool ok;
    char kind;
    size_t payload;
    long long rs;
    bool hasRSSI;
    double rssi;
  };
  const std::vector<Case> cases = {
      {"short downlink with fields", down18 + ";rs=2;rssi=-12.5;", true, '-', 18, 2, true, -12.5},
      {"long downlink, trailing CR LF", "-" + hexOf(34, '1') + ";\r\n", true, '-', 34, 0, false, 0},
      {"uplink", "+" + hexOf(432, '0') + ";rs=0;", true, '+', 432, 0, false, 0},
      {"status line", "!something=1;", true, '!', 0, 0, false, 0},
      {"unparsable rs counts as 0, bad rssi is ignored", down18 + ";rs=x;rssi=abc;", true, '-', 18, 0, false, 0},
      {"unknown fields are ignored", down18 + ";t=123.45;foo=bar", true, '-', 18, 0, false, 0},
      {"upper-case hex digit", "-" + hexOf(17) + "aA", false, 0, 0, 0, false, 0},
      {"downlink of 20 bytes", "-" + hexOf(20), false, 0, 0, 0, false, 0},
      {"uplink of a downlink's length", "+" + hexOf(18), false, 0, 0, 0, false, 0},
      {"odd number of hex digits", "-" + hexOf(18) + "a", false, 0, 0, 0, false, 0},
      {"not hex", "-" + std::string(36, 'g'), false, 0, 0, 0, false, 0},
      {"missing payload", "-;rs=1", false, 0, 0, 0, false, 0},
      {"unknown kind", "*" + hexOf(18), false, 0, 0, 0, false, 0},
      {"a character outside the alphabet", down18 + ";rssi=-1,5", false, 0, 0, 0, false, 0},
      {"too short", "-", false, 0, 0, 0, false, 0},
      {"only white space", " \t\r\n", false, 0, 0, 0, false, 0},
      {"longer than 1200 characters", "!" + std::string(1200, 'a'), false, 0, 0, 0, false, 0},
      {"1200 characters exactly", "!" + std::string(1199, 'a'), true, '!', 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto [u, ok] = parseUATLine(c.line);
    ASSERT_EQ(ok, c.ok);
    // A rejected line's fields carry no meaning, so they are not checked.
    if (!ok) continue;
    EXPECT_EQ(u.Kind, c.kind);
    EXPECT_EQ(u.Payload.size(), c.payload);
    EXPECT_EQ(u.RS, c.rs);
    EXPECT_EQ(u.HasRSSI, c.hasRSSI);
    if (c.hasRSSI) {
      EXPECT_DOUBLE_EQ(u.RSSI, c.rssi);
    }
  }
}

TEST(UATLineTest, APayloadDecodesByteForByte) {
  // Hex pairs decode in order: the first two digits become Payload[0].
  const auto [u, ok] = parseUATLine("-0a0b0c" + hexOf(15, '0'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(u.Payload[0], 0x0a);
  EXPECT_EQ(u.Payload[1], 0x0b);
  EXPECT_EQ(u.Payload[2], 0x0c);
}

TEST(UATLineTest, ADownlinkFrameIsTheLineBetweenItsHeadAndALineFeed) {
  const std::string line = "-" + hexOf(18) + ";rs=2;rssi=-12.5;";
  // The frame is the two-byte head 0x1a 0xeb, then the line with its trailing white space cut,
  // then a single '\n'.
  EXPECT_EQ(uatBeastFrame(line + " \t\r\n"), "\x1a\xeb"s + line + "\n");
}

// A '*' frame of 7 or 14 bytes becomes 0x1a, type '2' or '3', six zero timestamp bytes, signal
// 0x80 and the message. A '<' frame of 14 bytes is read as signal, six timestamp bytes, then a
// 7-byte message. Every 0x1a after the head is doubled.
TEST(AVRTest, FramesBecomeBeastOrTheirError) {
  const std::string zeros6(6, '\0');
  struct Case {
    const char* label;
    std::string line;
    std::string frame;  // empty: error
    std::string err;
  };
  const std::vector<Case> cases = {
      {"long frame", "*8D4840D6202CC371C32CE0576098;",
       "\x1a"s + "3" + zeros6 + "\x80" + "\x8d\x48\x40\xd6\x20\x2c\xc3\x71\xc3\x2c\xe0\x57\x60\x98"s, ""},
      {"short frame, lower case, surrounding space", "  *5d4840d6a1b2c3;\r\n",
       "\x1a"s + "2" + zeros6 + "\x80" + "\x5d\x48\x40\xd6\xa1\xb2\xc3"s, ""},
      {"0x1A in the message is doubled", "*1A00000000001A;",
       "\x1a"s + "2" + zeros6 + "\x80" + "\x1a\x1a\x00\x00\x00\x00\x00\x1a\x1a"s, ""},
      {"timestamped: signal, then timestamp, then the message", "<0102031A05060708090A0B0C0D0E;",
       "\x1a"s + "2" + "\x02\x03\x1a\x1a\x05\x06\x07"s + "\x01" + "\x08\x09\x0a\x0b\x0c\x0d\x0e"s, ""},
      {"timestamped of 10 bytes", "<00112233445566778899;", "", "invalid timestamped AVR frame"},
      {"bad hex", "*8D4840D6202CC371C32CE05760ZZ;", "", "invalid AVR frame"},
      {"odd length", "*8D4;", "", "invalid AVR frame"},
      {"neither 7 nor 14 bytes", "*8D4840D6;", "", "invalid AVR frame"},
      {"empty", ";", "", "invalid AVR frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = avrToBeast(c.line);
    if (c.frame.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.frame);
    }
  }
}

// The arguments are the dongle index, 978000000 Hz, 2083334 samples per second, the gain string,
// and "-" for standard output.
TEST(UATArgsTest, TheChainsGetTheirCommandLines) {
  const UATArgs fa = uatPipelineArgs(kChainDump978FA, 3, "42.1");
  EXPECT_EQ(fa.rtlSdr, (std::vector<std::string>{"-d", "3", "-f", "978000000", "-s", "2083334", "-g", "42.1", "-"}));
  EXPECT_EQ(fa.demod, (std::vector<std::string>{"--stdin", "--format", "CU8", "--raw-stdout"}));
  const UATArgs old = uatPipelineArgs(kChainDump978, 0, "");
  // An empty gain is still passed as the empty argument after "-g", and the old chain's
  // demodulator gets no arguments.
  EXPECT_EQ(old.rtlSdr[7], "");
  EXPECT_TRUE(old.demod.empty());
}

}  // namespace
}  // namespace orvane
