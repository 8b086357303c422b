#pragma once
// One-shot receiver diagnostics of the command line. Each one logs its own outcome (fatal errors
// included) and returns the process exit code.

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "receivers/dongles.h"
#include "util/context.h"

namespace orvane {

// --eeprom-dump: read, back up and print receiver 0's EEPROM.
int eepromDumpCommand(const DeviceConfig& cfg);
// --eeprom-selftest N: the reversible EEPROM write test on receiver N.
int eepromSelfTestCommand(const DeviceConfig& cfg, long long index);
// --set-serial "idx=serial".
int setSerialCommand(const DeviceConfig& cfg, const std::string& text);
// --watch: logs every change of the receiver list until the root context ends.
int watchCommand(const DeviceConfig& cfg);

// The loop of --watch: lists the receivers through `enumerate` every 2 s on the context's clock and
// logs the list whenever it changed, until the context ends.
void watchDongles(const Context& ctx, const std::function<std::vector<Dongle>()>& enumerate);

}  // namespace orvane
