#include "app/links.h"

#include "antenna/antenna_check.h"
#include "control/deleted.h"
#include "control/heartbeat.h"
#include "diagnostics/decoder_hooks.h"
#include "diagnostics/decoder_report.h"
#include "diagnostics/issue_table.h"
#include "gain/autogain.h"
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

void installGainAndReportLinks() {
  // Added to whatever set is installed, so the other links of the set stay as they are.
  auto hooks = std::make_shared<DecoderHooks>(*decoderHooks());
  hooks->effectiveGain = [](const std::string& gain1090, const Dongle& receiver) {
    return autogain().effectiveGain(gain1090, receiver);
  };
  hooks->noteDump1090Launch = [](const std::string& key, int pid, std::optional<std::vector<std::string>> args,
                                 bool started) { launchRegistry().noteDump1090Launch(key, pid, args, started); };
  hooks->usbRunStarted = [](const std::string& key) { usbDrops().usbRunStarted(key); };
  hooks->recordUSBWindow = [](const std::string& key, std::int64_t processed, std::int64_t dropped, MonoTime t) {
    usbDrops().recordUSBWindow(key, processed, dropped, t);
  };
  hooks->registerDecoderOutput = [](const std::shared_ptr<DecoderOutput>& out) { registerDecoderOutput(out); };
  hooks->unregisterDecoderOutput = [](const std::shared_ptr<DecoderOutput>& out) { unregisterDecoderOutput(out); };
  installDecoderHooks(std::move(hooks));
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
  installGainAndReportLinks();
  installAntennaTelemetry();
}

}  // namespace orvane
