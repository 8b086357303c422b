#pragma once
// The agent's command line. The rules are those of Go's flag package, which stations' scripts and
// the installer's custom actions were written against: one or two dashes, "--name=value" or
// "--name value" (booleans only take "=value"), parsing stops at the first non-flag argument or
// after "--", the last of repeated flags wins, -h/-help asks for the usage text.

#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace orvane {

struct Flags {
  std::string config;
  std::string org;
  std::string email;
  std::string installSource;
  std::string server;
  std::string local;
  std::string decoders;
  std::string defaultRole;
  bool registerOnly = false;
  bool probeOnly = false;
  bool eepromDump = false;
  bool watch = false;
  long long eepromSelftest = -1;
  std::string setSerial;
  bool dedupe = false;
  bool resetUsb = false;
  bool jobTest = false;
  Duration waitReady{0};
  std::string locationFile;
  std::string consentFile;
  std::string usbPower;
  Duration feedTest{0};
  Duration feedTestDirectRetry{0};
  std::string feedTestAddr = defaultFeedTestAddr();
  std::string verifyUpdateFile;
  std::string verifyUpdateSha256;
  bool autoUpdateDryRun = false;
  bool autoUpdateDryRunDownload = false;
  bool forgetDeletedStation = false;

  // The network's feed host with the direct feed port, "host:30004".
  static std::string defaultFeedTestAddr();
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kUsageError } kind = kRun;
  Flags flags;
  // The one-line message for kUsageError, e.g. "flag provided but not defined: -x".
  std::string error;
  // What follows the flags (after the first non-flag argument or "--"); the agent ignores it.
  std::vector<std::string> args;
};

// `args` is the command line without the program name.
ParseOutcome parseFlags(const std::vector<std::string>& args);

// "Usage of <program>:" and every flag in alphabetical order with its type, help text and
// non-zero default, in Go's layout. Ends with a newline.
std::string usageText(std::string_view program);

}  // namespace orvane
