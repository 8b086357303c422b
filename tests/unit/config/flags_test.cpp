/*
 * Tests for the agent's command-line parser and its usage text. parseFlags turns an argument list
 * into a ParseOutcome of kind kRun, kHelp or kUsageError, carrying the parsed Flags, the leftover
 * arguments and an error message. Accepted command lines form a parameterized suite in which each
 * case brings its own check function, while error and help cases loop over tables. The usage tests
 * compare usageText with a table of documented flags, which is also exported for the test of the
 * built binary.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/build_settings.h"

namespace orvane {
namespace {

using Args = std::vector<std::string>;

// One accepted command line: a label that becomes the test name, the arguments, a check on the
// parsed flags, and the arguments expected to be left over (none by default).
struct RunCase {
  const char* what;
  Args args;
  std::function<void(const Flags&)> check;
  Args rest = {};
};

class FlagsRun : public testing::TestWithParam<RunCase> {};

TEST_P(FlagsRun, Parses) {
  const RunCase& c = GetParam();
  ParseOutcome out = parseFlags(c.args);
  // Streaming the error shows why a case that should run was refused.
  ASSERT_EQ(out.kind, ParseOutcome::kRun) << out.error;
  EXPECT_EQ(out.error, "");
  c.check(out.flags);
  EXPECT_EQ(out.args, c.rest);
}

// Flags take one or two dashes and a value after '=' or in the next argument, even one that starts
// with a dash; the last setting wins. Booleans take a value only after '='. Parsing stops at '--',
// at the first positional argument or at a lone '-', and everything from there on is returned as
// arguments; the '--' itself is dropped.
INSTANTIATE_TEST_SUITE_P(
    Forms, FlagsRun,
    testing::Values(
        RunCase{"defaults", {},
                [](const Flags& f) {
                  // Everything is empty or off except eeprom-selftest, which starts at -1, and the
                  // feed-test address, which starts at the build's feed host.
                  EXPECT_EQ(f.config, "");
                  EXPECT_FALSE(f.watch);
                  EXPECT_EQ(f.eepromSelftest, -1);
                  EXPECT_EQ(f.feedTest, Duration{0});
                  EXPECT_EQ(f.feedTestAddr, std::string(build::kFeedHost) + ":30004");
                }},
        RunCase{"single dash, equals", {"-config=/tmp/a.json"},
                [](const Flags& f) { EXPECT_EQ(f.config, "/tmp/a.json"); }},
        RunCase{"double dash, next argument", {"--config", "/tmp/a.json"},
                [](const Flags& f) { EXPECT_EQ(f.config, "/tmp/a.json"); }},
        RunCase{"single dash, next argument", {"-org", "Flying Club"},
                [](const Flags& f) { EXPECT_EQ(f.org, "Flying Club"); }},
        RunCase{"value keeps later equals signs", {"--set-serial=1=ORVANE001"},
                [](const Flags& f) { EXPECT_EQ(f.setSerial, "1=ORVANE001"); }},
        RunCase{"next argument taken even if it looks like a flag", {"--email", "--watch"},
                [](const Flags& f) {
                  EXPECT_EQ(f.email, "--watch");
                  EXPECT_FALSE(f.watch);
                }},
        RunCase{"empty value after equals", {"--feed-test-addr="},
                [](const Flags& f) { EXPECT_EQ(f.feedTestAddr, ""); }},
        RunCase{"every dashed name maps to its member",
                {"--install-source=msi", "--server=https://x", "--local=1.2.3.4:5", "--decoders=/d",
                 "--default-role=vdl2", "--location-file=/l", "--consent-file=/c", "--usb-power=show",
                 "--verify-update-file=/u.msi", "--verify-update-sha256=ab"},
                [](const Flags& f) {
                  EXPECT_EQ(f.installSource, "msi");
                  EXPECT_EQ(f.server, "https://x");
                  EXPECT_EQ(f.local, "1.2.3.4:5");
                  EXPECT_EQ(f.decoders, "/d");
                  EXPECT_EQ(f.defaultRole, "vdl2");
                  EXPECT_EQ(f.locationFile, "/l");
                  EXPECT_EQ(f.consentFile, "/c");
                  EXPECT_EQ(f.usbPower, "show");
                  EXPECT_EQ(f.verifyUpdateFile, "/u.msi");
                  EXPECT_EQ(f.verifyUpdateSha256, "ab");
                }},
        RunCase{"every boolean",
                {"--register-only", "-probe-only", "--eeprom-dump", "--watch", "--dedupe",
                 "--reset-usb", "--job-test", "--auto-update-dry-run", "--auto-update-dry-run-download",
                 "--forget-deleted-station"},
                [](const Flags& f) {
                  EXPECT_TRUE(f.registerOnly);
                  EXPECT_TRUE(f.probeOnly);
                  EXPECT_TRUE(f.eepromDump);
                  EXPECT_TRUE(f.watch);
                  EXPECT_TRUE(f.dedupe);
                  EXPECT_TRUE(f.resetUsb);
                  EXPECT_TRUE(f.jobTest);
                  EXPECT_TRUE(f.autoUpdateDryRun);
                  EXPECT_TRUE(f.autoUpdateDryRunDownload);
                  EXPECT_TRUE(f.forgetDeletedStation);
                }},
        RunCase{"bool =false", {"--watch=false"}, [](const Flags& f) { EXPECT_FALSE(f.watch); }},
        RunCase{"bool set then cleared", {"--dedupe", "--dedupe=0"},
                [](const Flags& f) { EXPECT_FALSE(f.dedupe); }},
        RunCase{"bool spellings true", {"--watch=T", "--dedupe=TRUE", "--job-test=True", "--reset-usb=1"},
                [](const Flags& f) {
                  // T, TRUE, True and 1 all count as true; false and 0 clear a flag set earlier on
                  // the same line.
                  EXPECT_TRUE(f.watch);
                  EXPECT_TRUE(f.dedupe);
                  EXPECT_TRUE(f.jobTest);
                  EXPECT_TRUE(f.resetUsb);
                }},
        RunCase{"bool does not take the next argument", {"--watch", "false", "--dedupe"},
                [](const Flags& f) {
                  // A bare boolean does not take the next argument, so "false" is positional and
                  // ends parsing, and --dedupe after it stays off and is returned.
                  EXPECT_TRUE(f.watch);
                  EXPECT_FALSE(f.dedupe);
                },
                {"false", "--dedupe"}},
        RunCase{"durations", {"--feed-test=90s", "--wait-ready", "10m", "-feed-test-direct-retry=1h30m"},
                [](const Flags& f) {
                  EXPECT_EQ(f.feedTest, std::chrono::seconds(90));
                  EXPECT_EQ(f.waitReady, std::chrono::minutes(10));
                  // Durations may chain units: 1h30m is 90 minutes.
                  EXPECT_EQ(f.feedTestDirectRetry, std::chrono::minutes(90));
                }},
        RunCase{"negative int as next argument", {"--eeprom-selftest", "-1"},
                [](const Flags& f) { EXPECT_EQ(f.eepromSelftest, -1); }},
        RunCase{"int zero overrides the -1 default", {"--eeprom-selftest=0"},
                [](const Flags& f) { EXPECT_EQ(f.eepromSelftest, 0); }},
        RunCase{"int hex", {"--eeprom-selftest=0x1f"},
                [](const Flags& f) { EXPECT_EQ(f.eepromSelftest, 31); }},
        RunCase{"int octal", {"--eeprom-selftest=017"},
                [](const Flags& f) { EXPECT_EQ(f.eepromSelftest, 15); }},
        RunCase{"int limits", {"--eeprom-selftest=-9223372036854775808"},
                [](const Flags& f) { EXPECT_EQ(f.eepromSelftest, INT64_MIN); }},
        RunCase{"last one wins", {"--org=a", "--org", "b", "-org=c"},
                [](const Flags& f) { EXPECT_EQ(f.org, "c"); }},
        RunCase{"terminator ends the flags", {"--watch", "--", "--dedupe"},
                [](const Flags& f) {
                  // The terminator is dropped and what follows it is returned unparsed.
                  EXPECT_TRUE(f.watch);
                  EXPECT_FALSE(f.dedupe);
                },
                {"--dedupe"}},
        RunCase{"positional argument ends the flags", {"--org=a", "stray", "--org=b", "--nope"},
                [](const Flags& f) { EXPECT_EQ(f.org, "a"); }, {"stray", "--org=b", "--nope"}},
        RunCase{"a lone dash is positional", {"-", "--watch"},
                [](const Flags& f) { EXPECT_FALSE(f.watch); }, {"-", "--watch"}}),
    [](const testing::TestParamInfo<RunCase>& paramInfo) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character of the label becomes '_'.
      std::string name;
      for (const char* p = paramInfo.param.what; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

struct ErrorCase {
  Args args;
  std::string error;
};

TEST(Flags, UsageErrors) {
  // Messages name the flag with one dash, whatever was typed, and unknown names are
  // case-sensitive. Integers are 64-bit, read as hex after 0x (0x1f is 31) and as octal after a
  // leading 0 (017 is 15), so 08 and a bare 0x fail to parse. One past either end of the 64-bit
  // range is reported as out of range. Booleans refuse yes and the empty value, and three dashes
  // or an empty name is bad syntax.
  const ErrorCase cases[] = {
      {{"--no-such-flag"}, "flag provided but not defined: -no-such-flag"},
      {{"-no-such-flag=1"}, "flag provided but not defined: -no-such-flag"},
      {{"--Watch"}, "flag provided but not defined: -Watch"},
      {{"--feed-test=abc"}, "invalid value \"abc\" for flag -feed-test: parse error"},
      {{"--wait-ready", "10"}, "invalid value \"10\" for flag -wait-ready: parse error"},
      {{"--feed-test-direct-retry="}, "invalid value \"\" for flag -feed-test-direct-retry: parse error"},
      {{"--eeprom-selftest=abc"}, "invalid value \"abc\" for flag -eeprom-selftest: parse error"},
      {{"--eeprom-selftest=1.5"}, "invalid value \"1.5\" for flag -eeprom-selftest: parse error"},
      {{"--eeprom-selftest=08"}, "invalid value \"08\" for flag -eeprom-selftest: parse error"},
      {{"--eeprom-selftest=0x"}, "invalid value \"0x\" for flag -eeprom-selftest: parse error"},
      {{"--eeprom-selftest=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -eeprom-selftest: value out of range"},
      {{"--eeprom-selftest=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -eeprom-selftest: value out of range"},
      {{"--watch=yes"}, "invalid boolean value \"yes\" for -watch: parse error"},
      {{"--watch="}, "invalid boolean value \"\" for -watch: parse error"},
      {{"--org"}, "flag needs an argument: -org"},
      {{"--watch", "--eeprom-selftest"}, "flag needs an argument: -eeprom-selftest"},
      {{"---config=x"}, "bad flag syntax: ---config=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // An error stops parsing even when a later argument would ask for help.
      {{"--nope", "-h"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseOutcome out = parseFlags(c.args);
    EXPECT_EQ(out.kind, ParseOutcome::kUsageError);
    EXPECT_EQ(out.error, c.error);
  }
}

// -h or -help, with one or two dashes, asks for help wherever it stands among the flags, even with
// an unknown flag after it and even with =false.
TEST(Flags, HelpForms) {
  const Args cases[] = {{"-h"}, {"--h"}, {"-help"}, {"--help"}, {"--watch", "-h", "--nope"},
                        {"--help=false"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(parseFlags(args).kind, ParseOutcome::kHelp);
  }
  // After the terminator or a positional argument, -h is just an argument.
  EXPECT_EQ(parseFlags({"--", "-h"}).kind, ParseOutcome::kRun);
  EXPECT_EQ(parseFlags({"x", "-h"}).kind, ParseOutcome::kRun);
}

// Every flag with the help text it must show, copied from the agent's documented command line.
struct HelpRow {
  const char* name;
  const char* type;  // "" for booleans
  std::string help;
};

// Twenty-nine rows; the server row is built from the build's site URL so that it follows the
// build.
std::vector<HelpRow> documentedFlags() {
  return {
      {"config", "string", "config file path (default: per-OS ProgramData/etc)"},
      {"org", "string", "school / FBO / organization name (optional, first run)"},
      {"email", "string", "owner email (optional, first run)"},
      {"install-source", "string", "installer provenance label (optional)"},
      {"server", "string", std::string("control-plane base URL (default ") + build::kSiteURL + ")"},
      {"local", "string", "local decoder Beast host:port (default 127.0.0.1:30005)"},
      {"decoders", "string", "directory holding the decoder binaries (default: agent dir)"},
      {"default-role", "string", "role for unassigned dongles: adsb, vdl2, or auto"},
      {"register-only", "", "register, print identity, and exit"},
      {"probe-only", "", "enumerate dongles, probe each role, print, and exit (no register/feed)"},
      {"eeprom-dump", "", "read + back up + print dongle 0's EEPROM, then exit (read-only diagnostic)"},
      {"watch", "", "log dongle enumeration changes every 2s (hot-plug demo; no register/feed)"},
      {"eeprom-selftest", "int", "reversible EEPROM write test on the given dongle index, then exit"},
      {"set-serial", "string",
       "diagnostic/repair: write a dongle serial, e.g. --set-serial 1=ORVANE001, then exit"},
      {"dedupe", "", "diagnostic: enumerate, de-duplicate colliding serials, print, and exit"},
      {"reset-usb", "",
       "diagnostic: cycle RTL-SDR USB devices (needs elevation) so EEPROM serial writes take effect, then "
       "exit"},
      {"job-test", "",
       "diagnostic: spawn a child in the kill-on-close job then exit; the child must die with us (no "
       "orphans)"},
      {"wait-ready", "duration", "wait for server-confirmed delivered feed data, then exit"},
      // No legacy copy of the sibling app is searched on this system, so the help names none.
      {"location-file", "string", "Orvane Feeder: receiver-location.json override (default: next to --consent-file)"},
      {"consent-file", "string",
       "Orvane Feeder: feeding-consent.json; no register/feed until it says \"feed\""},
      {"usb-power", "string",
       "apply|restore|show: USB power saving for RTL2832U receivers (MSI custom actions), then exit"},
      {"feed-test", "duration",
       "diagnostic: dial the ADS-B feed with the 30004 -> TLS 443 fallback for this long, print the "
       "transport, exit (sends no data)"},
      {"feed-test-direct-retry", "duration",
       "with --feed-test: retry the direct port this often while on TLS 443 (default 6h)"},
      {"feed-test-addr", "string", "with --feed-test: direct feed host:port"},
      {"verify-update-file", "string",
       "diagnostic: verify an Orvane Feeder MSI like the auto-updater (needs --verify-update-sha256), "
       "print, exit 0/4"},
      {"verify-update-sha256", "string", "with --verify-update-file: expected SHA-256 (hex)"},
      {"auto-update-dry-run", "",
       "diagnostic: fetch the update manifest and print what the auto-updater would do (never "
       "installs)"},
      {"auto-update-dry-run-download", "",
       "with --auto-update-dry-run: also download and verify the offered MSI into a temp folder"},
      {"forget-deleted-station", "",
       "MSI uninstall: clear a deleted station's state so a reinstall registers as a new station, then "
       "exit"},
  };
}

// Each row must show as a header line "  -name type" (no type for booleans), followed by a line of
// four spaces, a tab and the help text.
TEST(Flags, UsageListsEveryFlagWithTypeAndHelp) {
  const std::string usage = usageText("orvane-feed-agent");
  ASSERT_EQ(usage.rfind("Usage of orvane-feed-agent:\n", 0), 0u) << usage;
  const auto rows = documentedFlags();
  ASSERT_EQ(rows.size(), 29u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string header = std::string("\n  -") + row.name + (*row.type ? std::string(" ") + row.type : "");
    EXPECT_NE(usage.find(header + "\n    \t" + row.help), std::string::npos) << usage;
    // Every flag is also accepted by the parser under that name.
    std::string probe = std::string("--") + row.name + "=1s";
    // Probing with "=1s" may fail as a bad value for the flag's type, but must never fail as an
    // undefined flag.
    EXPECT_NE(parseFlags({probe}).error.rfind("flag provided but not defined", 0), 0u);
  }
}

TEST(Flags, UsageIsAlphabeticalWithOnlyNonZeroDefaults) {
  const std::string usage = usageText("agent");
  std::vector<std::string> names;
  // Each flag header starts after a newline, two spaces and a dash; the name runs to the next
  // space or newline, so the type is cut off.
  for (size_t at = usage.find("\n  -"); at != std::string::npos; at = usage.find("\n  -", at + 1)) {
    size_t start = at + 4;
    size_t end = usage.find_first_of(" \n", start);
    names.push_back(usage.substr(start, end - start));
  }
  ASSERT_EQ(names.size(), 29u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << testing::PrintToString(names);

  // The int default -1 is shown as a plain number and the string default in quotes; a boolean with
  // a false default gets no suffix.
  EXPECT_NE(usage.find("  -eeprom-selftest int\n    \treversible EEPROM write test on the given dongle "
                       "index, then exit (default -1)\n"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("  -feed-test-addr string\n    \twith --feed-test: direct feed host:port (default \"" +
                       std::string(build::kFeedHost) + ":30004\")\n"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("  -watch\n    \tlog dongle enumeration changes every 2s (hot-plug demo; no "
                       "register/feed)\n"),
            std::string::npos)
      << usage;
  // Only those two flags have a non-zero default; zero defaults ("", false, 0s) are not shown.
  size_t count = 0;
  for (size_t at = usage.find("(default "); at != std::string::npos; at = usage.find("(default ", at + 1)) {
    ++count;
  }
  // Three help texts carry their own "(default ...)" wording (server, local, feed-test-direct-retry);
  // "(default: ...)" with a colon does not match.
  EXPECT_EQ(count, 2u + 3u) << usage;
}

}  // namespace

// Shared with the black-box test of the real binary (agent_cli_test.cpp): name and help text.
std::vector<std::pair<std::string, std::string>> documentedFlagHelp() {
  // Pairs of name and help text, without the type column.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : documentedFlags()) out.emplace_back(row.name, row.help);
  return out;
}

}  // namespace orvane
