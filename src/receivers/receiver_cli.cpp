#include "receivers/receiver_cli.h"

#include <string_view>

#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {
namespace {

int fatal(const std::string& message) {
  logLine(message);
  return 1;
}

int notAvailable(std::string_view flag) {
  logf("{}: not available in this build", flag);
  return 1;
}

}  // namespace

int eepromDumpCommand(const DeviceConfig&) { return notAvailable("eeprom-dump"); }

int eepromSelfTestCommand(const DeviceConfig&, long long) { return notAvailable("eeprom-selftest"); }

int setSerialCommand(const DeviceConfig&, const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return fatal("--set-serial expects idx=serial (e.g. 1=ORVANE001)");
  const std::string idxText(trimSpace(std::string_view(text).substr(0, eq)));
  long long idx = 0;
  if (!parseInt(idxText, idx)) {
    return fatal(fmt::format("--set-serial bad index: strconv.Atoi: parsing {}: invalid syntax", quote(idxText)));
  }
  return notAvailable("set-serial");
}

int watchCommand(const DeviceConfig&) { return notAvailable("watch"); }

}  // namespace orvane
