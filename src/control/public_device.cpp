/*
 * Writes the small public device file beside the configuration. It takes the device ID and the
 * registration state under the configuration's shared lock, then writes the JSON outside that lock
 * and stamps it with the given clock.
 */
#include "control/public_device.h"

#include <shared_mutex>
#include <string>

#include "config/agent_version.h"
#include "config/app_files.h"
#include "config/config.h"
#include "util/json.h"
#include "util/state_file.h"
#include "util/strings.h"
#include "util/time.h"

namespace orvane {

void writePublicDevice(const DeviceConfig& cfg, Clock& clock) {
  std::string deviceID;
  bool registered = false;
  {
    std::shared_lock lk(cfg.mu());
    deviceID = cfg.DeviceID;
    // A token made only of white space counts as not registered.
    registered = !trimSpace(cfg.Token).empty();
  }
  // Nothing is written without an ID or a configuration path, so an earlier file is left
  // untouched.
  if (deviceID.empty() || cfg.path().empty()) return;

  OrderedJson doc;
  doc["agent_version"] = agentVersion;
  doc["device_id"] = deviceID;
  doc["registered"] = registered;
  doc["updated_at"] = formatRFC3339(clock.now());
  // The app only reads this file; a failed write is retried by the next one.
  const auto file = settingsSibling(cfg.path(), appfiles::kDevicePublic);
  reportStateFileSave(file, writeJsonStateFile(file, doc));
}

}  // namespace orvane
