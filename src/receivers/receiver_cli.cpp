/*
 * Command-line actions on receivers: dumping and self-testing the EEPROM, setting a serial, and
 * watching the receiver list. Each command returns 0 on success, or logs its message and returns 1
 * through fatal. The EEPROM commands pass the configured decoder folder to the EEPROM tools.
 * watchDongles polls an enumeration function and logs the list only when its text changes.
 */
#include "receivers/receiver_cli.h"

#include <climits>
#include <string_view>

#include "receivers/eeprom.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {
namespace {

constexpr Duration kWatchInterval = std::chrono::seconds(2);

int fatal(const std::string& message) {
  logLine(message);
  return 1;
}

// Index parse errors in the form the command line has always reported them.
std::string atoiError(const std::string& text, std::string_view why) {
  return fmt::format("strconv.Atoi: parsing {}: {}", quote(text), why);
}

std::string dongleListText(const std::vector<Dongle>& dongles) {
  std::string text;
  for (const Dongle& d : dongles)
    text += fmt::format("[#{} serial={} port={} {}] ", d.Index, quote(d.Serial), quote(d.Port), quote(d.Product));
  return text;
}

}  // namespace

int eepromDumpCommand(const DeviceConfig& cfg) {
  if (Error err = dumpEEPROM(cfg.DecoderDir)) return fatal(fmt::format("eeprom dump: {}", err));
  return 0;
}

int eepromSelfTestCommand(const DeviceConfig& cfg, long long index) {
  // Indices above INT_MAX are refused before the narrowing to int.
  if (index > INT_MAX) return fatal(fmt::format("eeprom selftest: receiver index {} out of range", index));
  if (Error err = eepromSelfTest(cfg.DecoderDir, static_cast<int>(index)))
    return fatal(fmt::format("eeprom selftest: {}", err));
  return 0;
}

int setSerialCommand(const DeviceConfig& cfg, const std::string& text) {
  const auto eq = text.find('=');
  // The split is at the first '=', so the serial part may itself contain '='.
  if (eq == std::string::npos) return fatal("--set-serial expects idx=serial (e.g. 1=ORVANE001)");
  const std::string idxText(trimSpace(std::string_view(text).substr(0, eq)));
  long long idx = 0;
  if (!parseInt(idxText, idx)) {
    // parseInt also refuses numbers that overflow; those are well-formed, only too large.
    std::string_view body = idxText;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    // After an optional sign, all digits means the number overflowed and gets "value out of
    // range"; anything else, an empty index included, gets "invalid syntax".
    const bool digits = !body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos;
    return fatal(fmt::format("--set-serial bad index: {}",
                             atoiError(idxText, digits ? "value out of range" : "invalid syntax")));
  }
  // parseInt fills a long long, so values that fit it but not int get the overflow message here.
  if (idx < INT_MIN || idx > INT_MAX)
    return fatal(fmt::format("--set-serial bad index: {}", atoiError(idxText, "value out of range")));
  // The serial is trimmed; an empty one is refused later by setEEPROMSerial.
  const std::string serial(trimSpace(std::string_view(text).substr(eq + 1)));
  if (Error err = writeDongleSerial(cfg.DecoderDir, static_cast<int>(idx), serial))
    return fatal(fmt::format("set-serial: {}", err));
  logf("dongle #{} serial set to {}", idx, quote(serial));
  return 0;
}

void watchDongles(const Context& ctx, const std::function<std::vector<Dongle>()>& enumerate) {
  std::string previous;
  // Enumerates before the first sleep; an empty list renders as "", equal to the starting
  // previous, so nothing is logged until a receiver appears.
  do {
    const std::vector<Dongle> dongles = enumerate();
    std::string text = dongleListText(dongles);
    if (text != previous) {
      logf("dongles({}): {}", dongles.size(), text);
      previous = std::move(text);
    }
  } while (sleepCtx(ctx, kWatchInterval));
}

int watchCommand(const DeviceConfig& cfg) {
  logLine("watch: polling every 2s; plug/unplug dongles to see changes (kill to stop)");
  const std::string folder = cfg.DecoderDir;
  // The loop runs under the root context until sleepCtx reports it done, enumerating from the same
  // folder each round.
  watchDongles(rootContext(), [&folder] { return enumerateDongles(folder); });
  return 0;
}

}  // namespace orvane
