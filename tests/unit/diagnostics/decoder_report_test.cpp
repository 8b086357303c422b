#include "diagnostics/decoder_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/agent_version.h"
#include "diagnostics/decoder_output.h"
#include "util/clock.h"

namespace orvane {
namespace {

TEST(UsbDrops, MissingBlocksBetweenDump1090Windows) {
  struct Case {
    const char* name;
    Duration gap;
    std::int64_t processed, dropped, missing;
  };
  // 30 s at 15.2587890625 blocks a second: 458 expected.
  const std::vector<Case> cases = {
      {"58 never arrived", 30s, 400, 0, 58},
      {"a 2-block difference is rounding", 30s, 456, 0, 0},
      {"dropped blocks are not missing", 30s, 400, 58, 0},
      {"windows 300 s apart are not compared", 300s, 10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsbDropCounters u;
    const MonoTime t0{};
    u.recordUSBWindow("rid", 458, 0, t0);
    u.recordUSBWindow("rid", c.processed, c.dropped, t0 + c.gap);
    const auto t = u.telemetry(t0 + c.gap);
    EXPECT_EQ(t.byReceiver["rid"]["missing_30s"], c.missing);
    EXPECT_EQ(t.byReceiver["rid"]["missing_total"], c.missing);
    EXPECT_EQ(t.byReceiver["rid"]["drops_total"], c.dropped);
    EXPECT_EQ(t.byReceiver["rid"]["windows"], 2);
  }
}

TEST(UsbDrops, RunStartsAgeAndReadsb) {
  UsbDropCounters u;
  const MonoTime t0{};
  EXPECT_FALSE(u.telemetry(t0).drops30s);
  u.recordUSBWindow("a", 458, 3, t0);
  // A decoder restart: its first window is not held against the previous run.
  u.usbRunStarted("a");
  u.recordUSBWindow("a", 10, 2, t0 + 30s);
  u.recordUSBWindow("b", 450, 1, t0 + 10s);
  u.recordUSBReadsb("c", 131072 * 400, 131073, -5, t0 + 100s);

  const auto t = u.telemetry(t0 + 140s);  // "b" is 130 s old
  EXPECT_EQ(t.byReceiver["a"]["missing_30s"], 0);
  EXPECT_EQ(t.byReceiver["a"]["drops_total"], 5);
  EXPECT_FALSE(t.byReceiver["b"].contains("drops_30s"));
  EXPECT_EQ(t.byReceiver["b"]["drops_total"], 1);
  EXPECT_EQ(t.byReceiver["c"]["drops_30s"], 2);  // 131073 samples are 2 blocks
  EXPECT_EQ(t.byReceiver["c"]["blocks_30s"], 400);
  EXPECT_EQ(t.byReceiver["c"]["missing_30s"], 0);
  EXPECT_EQ(t.drops30s, 4);
  EXPECT_EQ(t.missing30s, 0);
  EXPECT_EQ(t.dropsTotal, 8);
  EXPECT_EQ(u.local(t0 + 400s), (std::pair<std::optional<std::int64_t>, std::int64_t>{std::nullopt, 8}));
}

TEST(SanitizeTail, SecretsAreRedacted) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"login password=hunter2 ok", "login password=[redacted] ok"},
      {"Authorization: Bearer abc", "Authorization: [redacted] abc"},
      {R"(api_key "a b c" next)", R"(api_key [redacted] next)"},
      {"tok tok-secret-123456 seen", "tok [redacted] seen"},
      {"blob QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZn== end", "blob [redacted] end"},
      {"plain line 123", "plain line 123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeTail({c.in}, "tok-secret-123456", 8192), std::vector<std::string>{c.out}) << c.in;
  }
  // A short token is left to the patterns: too likely to hit ordinary words.
  EXPECT_EQ(sanitizeTail({"abc def"}, "abc", 100), std::vector<std::string>{"abc def"});
  // The newest lines that fit, each counting 4 bytes more.
  EXPECT_EQ(sanitizeTail({"aaaa", "bbbb", "cccc"}, "", 16), (std::vector<std::string>{"bbbb", "cccc"}));
  EXPECT_TRUE(sanitizeTail({"aaaaaaaaaaaaaaaaaaaa"}, "", 16).empty());
}

TEST(TailReporter, EachProblemOnce) {
  ManualClock clock;
  auto out = std::make_shared<DecoderOutput>("adsb@1-1", std::filesystem::path{}, "", clock);
  out->Write("usb_claim_interface error -6\n");
  out->Write("secret: s3cr3t\n");
  registerDecoderOutput(out);

  TailReporter r;
  DecoderIssue issue{.Code = "in_use", .Message = "m", .Source = "adsb@1-1", .At = clock.now()};
  auto [key, payload] = r.pending(issue, decoderRingTail, "token-xyz");
  EXPECT_EQ(key, "adsb@1-1|in_use");
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["source"], "adsb@1-1");
  EXPECT_EQ((*payload)["code"], "in_use");
  EXPECT_EQ((*payload)["at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ((*payload)["agent_version"], agentVersion);
  EXPECT_EQ((*payload)["lines"], OrderedJson({"00:00:00 usb_claim_interface error -6", "00:00:00 secret: [redacted]"}));
  // Not sent (the beat failed): offered again.
  EXPECT_TRUE(r.pending(issue, decoderRingTail, "").second);
  r.sent(key);
  EXPECT_EQ(r.pending(issue, decoderRingTail, "").first, "");
  // Another code of the same source is a new problem.
  issue.Code = "usb_lost";
  EXPECT_TRUE(r.pending(issue, decoderRingTail, "").second);
  // The problem gone and back: offered again.
  EXPECT_EQ(r.pending(std::nullopt, decoderRingTail, "").first, "");
  issue.Code = "in_use";
  EXPECT_TRUE(r.pending(issue, decoderRingTail, "").second);

  // No output under the source: the key alone, so the problem is marked without an upload.
  DecoderIssue usb{.Code = "usb_lost", .Message = "m", .Source = "usb@1-4", .At = clock.now()};
  auto [usbKey, none] = r.pending(usb, decoderRingTail, "");
  EXPECT_EQ(usbKey, "usb@1-4|usb_lost");
  EXPECT_FALSE(none);

  // Unregistering another output of the same source leaves this one.
  auto other = std::make_shared<DecoderOutput>("adsb@1-1", std::filesystem::path{}, "", clock);
  unregisterDecoderOutput(other);
  EXPECT_EQ(decoderRingTail("adsb@1-1", 1).size(), 1u);
  unregisterDecoderOutput(out);
  EXPECT_TRUE(decoderRingTail("adsb@1-1", 1).empty());
}

}  // namespace
}  // namespace orvane
