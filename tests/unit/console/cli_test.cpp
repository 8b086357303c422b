// The owner's command line against a station's folders: each subcommand's happy path and its bad
// input, checked by what it prints, its exit code and what the files hold afterwards (read the
// way the agent reads them).

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/cli.h"
#include "emu/emu_dirs.h"
#include "emu/wait.h"
#include "receivers/role_memory.h"
#include "station/consent.h"
#include "station/location.h"
#include "unit/console/console_station.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane::console {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parses with exceptions turned off, so a malformed file gives a discarded value instead of
// throwing inside the agent thread.
json readJsonFile(const fs::path& p) {
  return json::parse(emu::readText(p), nullptr, false);
}

// One row of the parameterised CLI test: the arguments handed to runCli through a fresh station,
// the expected exit code, a text fragment that must be printed, and an optional check of the files
// afterwards.
struct CliCase {
  std::string name;
  std::vector<std::string> args;
  // The table uses 0 for success, 1 for an antenna check that ends without success, 2 for bad
  // input, 3 for a missing folder and 4 for a folder that cannot be written.
  int code;
  // Matched with find, so a fragment of the message is enough.
  std::string printed;  // in the output (exit 0) or the error output (else)
  // What the files hold afterwards; empty: nothing to check.
  std::function<void(const ConsoleStation&)> check;
};

// Shared check for refused commands. The station starts with none of these four files, so finding
// any of them means a refused command still wrote something.
void nothingWritten(const ConsoleStation& s) {
  EXPECT_FALSE(fs::exists(s.settings() / "feeding-consent.json"));
  EXPECT_FALSE(fs::exists(s.settings() / "receiver-location.json"));
  EXPECT_FALSE(fs::exists(s.data() / "receiver-role-overrides.json"));
  EXPECT_FALSE(fs::exists(s.requests() / "antenna-check-request.json"));
}

// A function-local static, so INSTANTIATE_TEST_SUITE_P can take the table by reference. Each name
// becomes the test's suffix, so names must be unique and valid identifiers.
const std::vector<CliCase>& cliCases() {
  static const std::vector<CliCase> cases = {
      {"StatusInPlainWords", {"status"}, 0, "registered as dev-cli-1", nullptr},
      {"StatusListsReceivers",
       {"status"},
       0,
       "ADSB0001 (RTL2838UHIDIR, id 1f3a9c0b-77d2-e401) port 1-3: adsb, dump1090",
       nullptr},
      {"StatusJson", {"status", "--json"}, 0, "\"device_id\": \"dev-cli-1\"", nullptr},
      {"StatusBadOption", {"status", "--yaml"}, 2, "status takes only --json", nothingWritten},
      {"ConsentFeed",
       {"consent", "feed"},
       0,
       "feeds the network",
       [](const ConsoleStation& s) {
         // ok shows the file parsed; it is asserted before the choice is compared.
         auto c = readConsentChoice(s.settings() / "feeding-consent.json");
         EXPECT_TRUE(c.ok);
         EXPECT_EQ(c.choice, "feed");
       }},
      {"ConsentPreview",
       {"consent", "preview"},
       0,
       "nothing is fed",
       [](const ConsoleStation& s) {
         EXPECT_EQ(readConsentChoice(s.settings() / "feeding-consent.json").choice, "preview");
       }},
      // The agent feeds unless the choice says "preview": "off" must not be written as it stands.
      {"ConsentOffIsPreview",
       {"consent", "off"},
       0,
       "nothing is fed",
       [](const ConsoleStation& s) {
         // Asks consentFeeds, the agent's own reading, rather than checking for a particular
         // string, so any stored form of "off" passes as long as it does not feed.
         const auto c = readConsentChoice(s.settings() / "feeding-consent.json").choice;
         EXPECT_FALSE(consentFeeds(c)) << c;
       }},
      {"ConsentBadChoice", {"consent", "maybe"}, 2, "consent must be feed, preview or off", nothingWritten},
      {"ConsentMissingChoice", {"consent"}, 2, "consent needs feed, preview or off", nothingWritten},
      {"LocationSet",
       {"location", "set", "52.52", "13.405", "--altitude", "12"},
       0,
       "Location saved",
       [](const ConsoleStation& s) {
         // ASSERT on located ends the lambda early, so the coordinate checks never run against a
         // location that was not saved.
         const auto loc = readReceiverLocation({s.settings() / "receiver-location.json"});
         ASSERT_TRUE(loc.located);
         EXPECT_DOUBLE_EQ(loc.latitude, 52.52);
         EXPECT_DOUBLE_EQ(loc.longitude, 13.405);
         ASSERT_TRUE(loc.antennaFt.has_value());
         // --altitude is given in metres and stored in feet: 12 m × 3.2808 ≈ 39.37 ft, inside 0.05
         // of 39.4.
         EXPECT_NEAR(*loc.antennaFt, 39.4, 0.05);
       }},
      {"LocationNegativeCoordinates",
       {"location", "set", "-33.9", "-70.7"},
       0,
       "Location saved",
       [](const ConsoleStation& s) {
         // Negative latitude and longitude are valid places; without --altitude no antenna height
         // is stored.
         const auto loc = readReceiverLocation({s.settings() / "receiver-location.json"});
         ASSERT_TRUE(loc.located);
         EXPECT_FALSE(loc.antennaFt.has_value());
       }},
      {"LocationLatitudeOutOfRange",
       {"location", "set", "91", "10"},
       2,
       "latitude 91 is out of range",
       nothingWritten},
      {"LocationLongitudeOutOfRange",
       {"location", "set", "10", "-180.5"},
       2,
       "longitude -180.5 is out of range",
       nothingWritten},
      {"LocationZeroZero", {"location", "set", "0", "0"}, 2, "0, 0 is not a place", nothingWritten},
      {"LocationHeightOutOfRange",
       {"location", "set", "50", "8", "--altitude", "10000"},
       2,
       "antenna height 10000 m is out of range",
       nothingWritten},
      {"LocationNotANumber",
       {"location", "set", "north", "8"},
       2,
       "the latitude is not a number",
       nothingWritten},
      {"LocationClearWithoutFile", {"location", "clear"}, 0, "Location cleared", nothingWritten},
      {"RoleBySerial",
       {"role", "ADSB0001", "vdl2"},
       0,
       "pinned to vdl2",
       [](const ConsoleStation& s) {
         // Overrides are read back from data()/agent.json. The entry copies serial, product and
         // port key from the receivers.json row for ADSB0001, which is port 1-3.
         const auto o = readReceiverRoleOverrides(s.data() / "agent.json");
         ASSERT_EQ(o.size(), 1u);
         EXPECT_EQ(o[0], (ReceiverRoleOverride{"ADSB0001", "RTL2838UHIDIR", "1-3", "vdl2"}));
       }},
      // A factory serial names no receiver on its own: the entry carries the port.
      {"RoleByPort",
       {"role", "1-4", "off"},
       0,
       "pinned to off",
       [](const ConsoleStation& s) {
         // Addressed by its port 1-4, the entry still records the receiver's factory serial
         // 00000001 next to that port.
         const auto o = readReceiverRoleOverrides(s.data() / "agent.json");
         ASSERT_EQ(o.size(), 1u);
         EXPECT_EQ(o[0], (ReceiverRoleOverride{"00000001", "RTL2838UHIDIR", "1-4", "off"}));
       }},
      {"RoleBadRole",
       {"role", "ADSB0001", "acars"},
       2,
       "role must be adsb, uat, vdl2, off or auto",
       nothingWritten},
      {"RoleUnknownReceiver",
       {"role", "NOPE", "adsb"},
       2,
       "no receiver NOPE; the station has ADSB0001 (1-3)",
       nothingWritten},
      {"RoleMissingRole", {"role", "ADSB0001"}, 2, "role needs a role", nothingWritten},
      {"AntennaCheckNotAnADSBReceiver",
       {"antenna-check", "--receiver", "1-4"},
       2,
       "the antenna check is for the ADS-B (1090 MHz) receiver",
       nothingWritten},
      {"AntennaCheckBadOption",
       {"antenna-check", "--fast"},
       2,
       "antenna-check takes only --receiver",
       nothingWritten},
      // Nothing takes the request: the console says so and takes the request back.
      {"AntennaCheckNoAgent",
       {"antenna-check"},
       1,
       "the agent did not take the request within 2 s",
       nothingWritten},
      {"UnknownCommand", {"reboot"}, 2, "unknown command reboot", nothingWritten},
      {"NoCommand", {}, 2, "no command given", nothingWritten},
      {"NotInstalled",
       {"--data-dir", "/nonexistent/orvane", "status"},
       3,
       "is orvane-feed-agent installed",
       nullptr},
      // A folder that takes no files (even from root): a clear message and code 4.
      {"SettingsFolderNotWritable",
       {"--settings-dir", "/proc/self", "consent", "feed"},
       4,
       "cannot write /proc/self/feeding-consent.json",
       nullptr},
      {"SettingsFolderMissing",
       {"--settings-dir", "/nonexistent/etc-orvane", "consent", "feed"},
       3,
       "the settings folder /nonexistent/etc-orvane does not exist",
       nothingWritten},
  };
  return cases;
}

// An empty fixture: each row builds its own ConsoleStation inside the test body.
class CliCases : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliCases, Run) {
  const CliCase& c = GetParam();
  // A fresh station per row, so one row's writes cannot satisfy another row's check.
  ConsoleStation station;
  const auto r = station.run(c.args);
  EXPECT_EQ(r.code, c.code) << "out:\n" << r.out << "err:\n" << r.err;
  // A successful command is expected to print to output and a failing one to error output, so
  // success text sent to error output fails the row.
  const std::string& printed = c.code == 0 ? r.out : r.err;
  EXPECT_NE(printed.find(c.printed), std::string::npos) << "out:\n" << r.out << "err:\n" << r.err;
  // Runs after runCli has returned, so it sees what the command left on disk.
  if (c.check) c.check(station);
}

// Instances are named after the row, for example Cli/CliCases.Run/ConsentFeed.
INSTANTIATE_TEST_SUITE_P(Cli, CliCases, ::testing::ValuesIn(cliCases()),
                         [](const ::testing::TestParamInfo<CliCase>& i) { return i.param.name; });

// The owner's other choices stay: the terms and referral the app wrote, and the pins of other
// receivers; "auto" takes this receiver's pin away.
TEST(CliFiles, ChangesKeepWhatElseTheFilesHold) {
  ConsoleStation s;
  // The seeded consent file holds keys the CLI never sets. They must survive consent feed, so the
  // command has to keep the rest of the document when it changes the choice.
  emu::writeText(s.settings() / "feeding-consent.json",
                 R"({"choice": "preview", "termsVersion": "2026-03", "referral": "club7"})");
  ASSERT_EQ(s.run({"consent", "feed"}).code, 0);
  const consentDoc doc = readConsentDoc(s.settings() / "feeding-consent.json");
  EXPECT_EQ(doc.Choice, "feed");
  EXPECT_EQ(doc.TermsVersion, "2026-03");
  EXPECT_EQ(doc.Referral, "club7");

  // The pins are made in order: ADSB0001 to uat, 1-4 to adsb, then ADSB0001 again to vdl2.
  ASSERT_EQ(s.run({"role", "ADSB0001", "uat"}).code, 0);
  ASSERT_EQ(s.run({"role", "1-4", "adsb"}).code, 0);
  ASSERT_EQ(s.run({"role", "ADSB0001", "vdl2"}).code, 0);  // replaces its own pin
  auto o = readReceiverRoleOverrides(s.data() / "agent.json");
  // Re-pinning ADSB0001 replaces its entry rather than adding a third one. The replaced entry ends
  // up after the 1-4 pin, as o[0] and o[1] show.
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].Role, "adsb");
  EXPECT_EQ(o[1], (ReceiverRoleOverride{"ADSB0001", "RTL2838UHIDIR", "1-3", "vdl2"}));
  // auto removes only ADSB0001's pin. The 1-4 pin, stored under serial 00000001, remains and
  // status reports it.
  ASSERT_EQ(s.run({"role", "ADSB0001", "auto"}).code, 0);
  o = readReceiverRoleOverrides(s.data() / "agent.json");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].Serial, "00000001");
  EXPECT_NE(s.run({"status"}).out.find("pinned to adsb by the owner"), std::string::npos);

  ASSERT_EQ(s.run({"location", "set", "48.1", "11.6"}).code, 0);
  // After clear, the location reads back as not located.
  ASSERT_EQ(s.run({"location", "clear"}).code, 0);
  EXPECT_FALSE(readReceiverLocation({s.settings() / "receiver-location.json"}).located);
}

// The check as the console sees it: the request the agent reads, progress from the status file,
// and Ctrl+C turned into the cancel file for this request. A thread plays the agent's part of
// the files here; tests/e2e runs the same against the real agent.
TEST(CliAntennaCheck, CtrlCWritesTheCancelFileForTheRunningRequest) {
  ConsoleStation s;
  // A pointer to this counter goes to runCli. The thread raises it once the check is under way,
  // standing in for Ctrl+C.
  std::atomic<int> interrupts{0};
  std::atomic<bool> done{false};
  std::string requestID;
  std::thread agent([&] {
    const fs::path req = s.requests() / "antenna-check-request.json";
    // Waits up to 20 s for the console's request. On a timeout the thread returns with done still
    // false, and the ASSERT after join reports it.
    if (!emu::eventually([&] { return fs::exists(req); }, std::chrono::seconds(20))) return;
    const json r = readJsonFile(req);
    // Kept so the cancel file can be matched against the request it cancels.
    requestID = r.value("requestId", "");
    // No --receiver was given, so the request names the adsb receiver's receiverId from
    // receivers.json.
    EXPECT_EQ(r.value("receiverId", ""), "1f3a9c0b-77d2-e401");
    EXPECT_EQ(r.value("mode", ""), "check");
    EXPECT_TRUE(parseRFC3339(r.value("requestedAtUtc", "")).has_value());
    // Removing the request plays the agent taking it. The AntennaCheckNoAgent row shows what the
    // console does when the request stays.
    fs::remove(req);
    fs::create_directories(s.data() / "antenna-check");
    // Each status is written to a .tmp file and renamed over status.json, so the console, polling
    // every 5 ms, never reads a half-written file.
    const auto status = [&](const std::string& state, double p, const std::string& msg) {
      emu::writeText(s.data() / "antenna-check" / "status.json.tmp", json({{"requestId", requestID},
                                                                           {"mode", "check"},
                                                                           {"state", state},
                                                                           {"message", msg},
                                                                           {"progress", p}})
                                                                         .dump());
      fs::rename(s.data() / "antenna-check" / "status.json.tmp", s.data() / "antenna-check" / "status.json");
    };
    status("sweep", 0.2, "Scanning 960-1215 MHz for radar, DME and local noise");
    // The interrupt is raised only after the first progress status, so the console is already
    // following this request when it cancels.
    interrupts = 1;  // the owner presses Ctrl+C
    const fs::path cancel = s.requests() / "antenna-check-cancel.json";
    if (!emu::eventually([&] { return fs::exists(cancel); }, std::chrono::seconds(20))) return;
    // The cancel file must carry the same requestId as the request.
    EXPECT_EQ(readJsonFile(cancel).value("requestId", ""), requestID);
    // A cancelled state with progress 1 is the last status. Its message must reach the console's
    // output.
    status("cancelled", 1, "Cancelled. Feeding resumed on this receiver.");
    done = true;
  });
  // Blocks until the check ends. The join comes after, so the thread's EXPECTs are finished before
  // done is read.
  const auto r = s.run({"antenna-check"}, &interrupts);
  agent.join();
  ASSERT_TRUE(done) << r.out << r.err;
  // A check cancelled with Ctrl+C exits with 1, not 0.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Cancelling the check"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cancelled. Feeding resumed on this receiver."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvane::console
