#pragma once
// "device-public.json": the small file from which the companion app learns this station's device ID
// and whether it is registered. (The deleted station's variant is written by the deletion code.)

#include "util/clock.h"

namespace orvane {

class DeviceConfig;

// Writes the file beside the configuration file when there is a device ID and a configuration path;
// write errors are ignored. `clock` stamps "updated_at".
void writePublicDevice(const DeviceConfig& cfg, Clock& clock = systemClock());

}  // namespace orvane
