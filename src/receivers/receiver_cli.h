#pragma once
// One-shot receiver diagnostics of the command line. Each one logs its own outcome (fatal errors
// included) and returns the process exit code.

#include <string>

#include "core/config.h"

namespace orvane {

// --eeprom-dump: read, back up and print receiver 0's EEPROM.
int eepromDumpCommand(const DeviceConfig& cfg);
// --eeprom-selftest N: the reversible EEPROM write test on receiver N.
int eepromSelfTestCommand(const DeviceConfig& cfg, long long index);
// --set-serial "idx=serial".
int setSerialCommand(const DeviceConfig& cfg, const std::string& text);
// --watch: logs every change of the receiver list until the process is stopped.
int watchCommand(const DeviceConfig& cfg);

}  // namespace orvane
