/*
 * Turns the agent's argument list into a Flags value and renders the matching usage text, both
 * driven by one table of flag definitions. Each definition pairs a name and help text with a
 * function returning a pointer to one Flags member of type string, bool, long long or Duration.
 * parseFlags scans the arguments left to right, finds each name in the table and dispatches on
 * that pointer's type; integers go through parseInt and durations through parseDuration. usageText
 * walks the same table against a default-constructed Flags.
 */
#include "config/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "config/build_settings.h"
#include "util/format.h"

namespace orvane {

// Used as the in-class initializer of Flags::feedTestAddr, so a default-constructed Flags already
// holds build::kFeedHost with port 30004, and usageText prints that string as the flag's default.
std::string Flags::defaultFeedTestAddr() { return std::string(build::kFeedHost) + ":30004"; }

namespace {

using Target = std::variant<std::string*, bool*, long long*, Duration*>;

// target maps any Flags object to the member this flag writes. parseFlags calls it on the outcome
// being filled and usageText on a fresh Flags holding defaults, so one table serves both.
struct FlagDef {
  std::string_view name;
  std::string help;
  Target (*target)(Flags&);
};

// Captureless lambdas keep the table next to the help texts it must match.
#define ORVANE_FLAG(name, member, help) \
  FlagDef { name, help, [](Flags& f) -> Target { return &f.member; } }

// Built once by the static's initializer on the first call and returned by reference afterwards.
// Sorting by name gives usageText its alphabetical order; findFlag does a linear scan and does not
// depend on that order.
const std::vector<FlagDef>& flagTable() {
  static const std::vector<FlagDef> table = [] {
    std::vector<FlagDef> t = {
        ORVANE_FLAG("config", config, "config file path (default: per-OS ProgramData/etc)"),
        ORVANE_FLAG("org", org, "school / FBO / organization name (optional, first run)"),
        ORVANE_FLAG("email", email, "owner email (optional, first run)"),
        ORVANE_FLAG("install-source", installSource, "installer provenance label (optional)"),
        ORVANE_FLAG("server", server,
                    std::string("control-plane base URL (default ") + build::kSiteURL + ")"),
        ORVANE_FLAG("local", local, "local decoder Beast host:port (default 127.0.0.1:30005)"),
        ORVANE_FLAG("decoders", decoders, "directory holding the decoder binaries (default: agent dir)"),
        ORVANE_FLAG("default-role", defaultRole, "role for unassigned dongles: adsb, vdl2, or auto"),
        ORVANE_FLAG("register-only", registerOnly, "register, print identity, and exit"),
        ORVANE_FLAG("probe-only", probeOnly,
                    "enumerate dongles, probe each role, print, and exit (no register/feed)"),
        ORVANE_FLAG("eeprom-dump", eepromDump,
                    "read + back up + print dongle 0's EEPROM, then exit (read-only diagnostic)"),
        ORVANE_FLAG("watch", watch,
                    "log dongle enumeration changes every 2s (hot-plug demo; no register/feed)"),
        ORVANE_FLAG("eeprom-selftest", eepromSelftest,
                    "reversible EEPROM write test on the given dongle index, then exit"),
        ORVANE_FLAG("set-serial", setSerial,
                    "diagnostic/repair: write a dongle serial, e.g. --set-serial 1=ORVANE001, then exit"),
        ORVANE_FLAG("dedupe", dedupe,
                    "diagnostic: enumerate, de-duplicate colliding serials, print, and exit"),
        ORVANE_FLAG("reset-usb", resetUsb,
                    "diagnostic: cycle RTL-SDR USB devices (needs elevation) so EEPROM serial writes "
                    "take effect, then exit"),
        ORVANE_FLAG("job-test", jobTest,
                    "diagnostic: spawn a child in the kill-on-close job then exit; the child must die "
                    "with us (no orphans)"),
        ORVANE_FLAG("wait-ready", waitReady, "wait for server-confirmed delivered feed data, then exit"),
        ORVANE_FLAG("location-file", locationFile,
                    "Orvane Feeder: receiver-location.json override (default: next to --consent-file)"),
        ORVANE_FLAG("consent-file", consentFile,
                    "Orvane Feeder: feeding-consent.json; no register/feed until it says \"feed\""),
        ORVANE_FLAG("usb-power", usbPower,
                    "apply|restore|show: USB power saving for RTL2832U receivers (MSI custom actions), "
                    "then exit"),
        ORVANE_FLAG("feed-test", feedTest,
                    "diagnostic: dial the ADS-B feed with the 30004 -> TLS 443 fallback for this long, "
                    "print the transport, exit (sends no data)"),
        ORVANE_FLAG("feed-test-direct-retry", feedTestDirectRetry,
                    "with --feed-test: retry the direct port this often while on TLS 443 (default 6h)"),
        ORVANE_FLAG("feed-test-addr", feedTestAddr, "with --feed-test: direct feed host:port"),
        ORVANE_FLAG("verify-update-file", verifyUpdateFile,
                    "diagnostic: verify an Orvane Feeder MSI like the auto-updater (needs "
                    "--verify-update-sha256), print, exit 0/4"),
        ORVANE_FLAG("verify-update-sha256", verifyUpdateSha256,
                    "with --verify-update-file: expected SHA-256 (hex)"),
        ORVANE_FLAG("auto-update-dry-run", autoUpdateDryRun,
                    "diagnostic: fetch the update manifest and print what the auto-updater would do "
                    "(never installs)"),
        ORVANE_FLAG("auto-update-dry-run-download", autoUpdateDryRunDownload,
                    "with --auto-update-dry-run: also download and verify the offered MSI into a temp "
                    "folder"),
        ORVANE_FLAG("forget-deleted-station", forgetDeletedStation,
                    "MSI uninstall: clear a deleted station's state so a reinstall registers as a new "
                    "station, then exit"),
    };
    std::sort(t.begin(), t.end(), [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

#undef ORVANE_FLAG

// Linear scan over the table. It returns nullptr for any name not in it, including h and help,
// because parseFlags answers those only after this lookup fails.
const FlagDef* findFlag(std::string_view name) {
  for (const auto& def : flagTable()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Only these exact spellings count as booleans. Anything else, such as yes, on or tRUE, gives
// nullopt, and parseFlags then reports an invalid boolean value.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

struct IntParse {
  long long value = 0;
  const char* error = nullptr;  // "parse error" or "value out of range"
};

// Integers as Go's strconv.ParseInt(s, 0, 64) reads them: optional sign, then decimal, "0x" hex,
// "0o" or a leading "0" octal, or "0b" binary. (Go's "_" digit separators are not accepted.)
IntParse parseInt(std::string_view s) {
  IntParse out;
  bool negative = false;
  // The sign is taken before any base prefix, so -0x10 reads as -16 and +017 as 15.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A prefix needs at least two characters, so a lone 0 stays decimal zero. OR-ing with 0x20
  // lowercases an ASCII letter, so 0X, 0O and 0B are accepted too.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // Any other second character after a leading zero means octal, with only the zero removed.
      // So 017 is 15, while 09 fails later because 9 is not an octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // If nothing is left to read, as with an empty string, a bare sign or a bare prefix such as 0x,
  // the result is a syntax error.
  if (s.empty()) {
    out.error = "parse error";
    return out;
  }
  // The magnitude may reach 2^63 for the most negative value.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t mag = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a') + 10;
    } else {
      out.error = "parse error";
      return out;
    }
    if (d >= base) {
      out.error = "parse error";
      return out;
    }
    if (!overflow) {
      // Tests whether mag * base + d exceeds limit without overflowing the 64-bit magnitude.
      // Example: 9223372036854775808 overflows with no sign, where the limit is 2^63 - 1, but fits
      // after a minus, where the limit is 2^63.
      if (mag > (limit - d) / base) {
        overflow = true;  // keep scanning: a bad digit later is a syntax error, as in Go
      } else {
        mag = mag * base + d;
      }
    }
  }
  if (overflow) {
    out.error = "value out of range";
    return out;
  }
  if (negative) {
    // 2^63 has no positive long long, so negating it after the cast would overflow. That one
    // magnitude maps straight to the minimum value.
    out.value = mag == (std::uint64_t{1} << 63) ? std::numeric_limits<long long>::min()
                                                : -static_cast<long long>(mag);
  } else {
    out.value = static_cast<long long>(mag);
  }
  return out;
}

// Sets a non-boolean flag; returns the reason for a bad value or nullptr.
const char* setValue(const Target& target, std::string_view value) {
  // Strings are stored as given, including the empty value from --name=. A bool* target falls
  // through to the final parse error, but parseFlags handles booleans before it calls this.
  if (auto* s = std::get_if<std::string*>(&target)) {
    **s = std::string(value);
    return nullptr;
  }
  if (auto* i = std::get_if<long long*>(&target)) {
    IntParse p = parseInt(value);
    if (p.error) return p.error;
    **i = p.value;
    return nullptr;
  }
  if (auto* d = std::get_if<Duration*>(&target)) {
    auto parsed = parseDuration(value);
    if (!parsed) return "parse error";
    **d = *parsed;
    return nullptr;
  }
  return "parse error";
}

ParseOutcome usageError(ParseOutcome out, std::string message) {
  out.kind = ParseOutcome::kUsageError;
  out.error = std::move(message);
  return out;
}

}  // namespace

// Each pass consumes one flag and, for a non-boolean flag without =value, the argument after it. A
// later occurrence of the same flag overwrites the member, so the last one wins.
ParseOutcome parseFlags(const std::vector<std::string>& args) {
  ParseOutcome out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ("-" alone included)
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects three or more leading dashes and an empty name before the =, e.g. ---watch or --=x.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return usageError(std::move(out), "bad flag syntax: " + arg);
    }
    ++i;

    std::string_view value;
    bool hasValue = false;
    // Splits at the first =, so --set-serial=1=ORVANE001 gives the name set-serial and the value
    // 1=ORVANE001.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    // Help is recognised only after the table lookup fails, and the name is taken after the =
    // split, so -help=anything also asks for the usage text.
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::kHelp;
        return out;
      }
      return usageError(std::move(out), fmt::format("flag provided but not defined: -{}", name));
    }

    Target target = def->target(out.flags);
    if (auto* b = std::get_if<bool*>(&target)) {
      // A boolean never takes the next argument: "--watch false" is --watch and a positional "false".
      if (!hasValue) {
        **b = true;
        continue;
      }
      auto parsed = parseBool(value);
      if (!parsed) {
        return usageError(std::move(out), fmt::format("invalid boolean value {} for -{}: parse error",
                                                      quote(value), name));
      }
      **b = *parsed;
      continue;
    }

    if (!hasValue) {
      if (i >= args.size()) {
        return usageError(std::move(out), fmt::format("flag needs an argument: -{}", name));
      }
      value = args[i++];  // taken as it is, even when it starts with a dash ("-1")
    }
    if (const char* why = setValue(target, value)) {
      return usageError(std::move(out),
                        fmt::format("invalid value {} for flag -{}: {}", quote(value), name, why));
    }
  }
  // i now indexes the first argument not consumed as a flag or as a flag's value. Everything from
  // there on is kept as positional.
  out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

// Produces one entry per table row. Strings, ints and durations carry a type word and booleans
// none. A default note appears only when the default differs from the zero value, e.g. -1 for
// eeprom-selftest.
std::string usageText(std::string_view program) {
  // Defaults come from a default-constructed Flags so the usage text cannot drift from them.
  Flags defaults;
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const auto& def : flagTable()) {
    // The prefix is two spaces, a dash and the name, so only a one-letter boolean stays at four
    // characters. A name such as watch makes eight, and its help goes on the next line after four
    // spaces and a tab.
    std::string line = fmt::format("  -{}", def.name);
    std::string defaultNote;
    Target target = def.target(defaults);
    if (auto* s = std::get_if<std::string*>(&target)) {
      line += " string";
      if (!(*s)->empty()) defaultNote = " (default " + quote(**s) + ")";
    } else if (auto* n = std::get_if<long long*>(&target)) {
      line += " int";
      if (**n != 0) defaultNote = fmt::format(" (default {})", **n);
    } else if (auto* d = std::get_if<Duration*>(&target)) {
      line += " duration";
      if (**d != Duration::zero()) defaultNote = " (default " + formatDuration(**d) + ")";
    } else if (auto* b = std::get_if<bool*>(&target)) {
      if (**b) defaultNote = " (default true)";
    }
    // Go's layout: one-letter booleans share the line, everything else gets its own help line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += def.help;
    line += defaultNote;
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace orvane
