#include "app/links.h"

#include "control/deleted.h"
#include "control/heartbeat.h"
#include "diagnostics/issue_table.h"
#include "platform/procstop.h"
#include "receivers/usbgate.h"
#include "station/feed_status.h"
#include "update/autoupdate.h"

namespace orvane {

void installStatusFileLinks() {
  installDeletedStatusLinks({
      .write = [](const DeviceConfig& cfg, Clock& clock) { writeFeedStatus(cfg, kStatusDeleted, false, clock); },
      .loop = [](const Context& stop,
                 const DeviceConfig& cfg) { feedStatusLoop(stop, cfg, kStatusDeleted, nullptr); },
  });
}

void installAgentLinks() {
  // The exit hook lets the decoders give their receivers back before the process ends.
  setDecoderIdleWait([](Duration limit) { return usbGateSet().waitIdle(limit); });
  // Receiver problems found anywhere (busy receivers, USB drop-offs) land in the issue table that
  // the heartbeat and the status file report.
  installIssueTable();
  installStatusFileLinks();
  // The updater reports to the heartbeat and the status file once it runs.
  telemetrySections().install("auto_update", [](OrderedJson& doc) {
    if (auto u = currentAutoUpdater()) doc["auto_update"] = u->telemetry(Context::background());
  });
  statusSections().install("update_state", [](Json& doc) {
    if (auto u = currentAutoUpdater()) doc["update_state"] = Json(u->localState());
  });
}

}  // namespace orvane
