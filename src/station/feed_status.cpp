#include "station/feed_status.h"

#include <mutex>
#include <shared_mutex>

#include "config/agent_version.h"
#include "config/app_files.h"
#include "config/config.h"
#include "control/deleted.h"
#include "control/local_figures.h"
#include "control/server_config.h"
#include "decoders/decoder1090.h"
#include "decoders/decoder_programs.h"
#include "decoders/readsb_stats.h"
#include "diagnostics/decoder_report.h"
#include "diagnostics/issue_table.h"
#include "gain/autogain.h"
#include "feed/feed_errors.h"
#include "feed/feed_transport.h"
#include "feed/stats.h"
#include "util/json.h"
#include "util/state_file.h"
#include "util/ticker.h"

namespace orvane {

std::pair<std::string, std::string> localGain(const DeviceConfig& cfg) {
  std::string gain;
  {
    std::shared_lock lk(cfg.mu());
    gain = cfg.Gain1090;
  }
  // The same function as the heartbeat's, so the two never disagree about who sets the gain.
  // Whether a receiver runs readsb only the heartbeat knows (its pair then has the mode "readsb");
  // before its first figures none is known to, and without an inventory no receiver's current
  // gain is known either.
  const std::pair<std::string, std::string> published = publishedLocalGain();
  const bool readsb = published.second == "readsb";
  const std::pair<std::string, std::string> computed =
      gain1090Pair(gain, readsb, std::nullopt, {autogain().gainLabel(gain, {}), autogain().mode(gain, {})});
  const bool autoOn = computed.first.starts_with("autogain");

  // The heartbeat's figures are newer than anything derived here, but only while they describe the
  // gain setting in force: right after a gain change they still describe the old one.
  const std::string& label = published.first;
  if (!label.empty() && label.starts_with("autogain") == autoOn && (autoOn || label == computed.first)) {
    return published;
  }
  return computed;
}

DocSections<Json>& statusSections() {
  static auto* s = new DocSections<Json>;  // process-wide, never destroyed
  return *s;
}

void writeFeedStatus(const DeviceConfig& cfg, std::string_view state, bool connected, Clock& clock) {
  if (cfg.path().empty()) return;

  // Once the station is deleted nothing else may be shown, whatever the caller runs in.
  const bool deleted = stationDeletedFlag.load() || state == kStatusDeleted;

  std::string feed, vdl2Feed;
  {
    std::shared_lock lk(cfg.mu());
    feed = cfg.Feed;
    vdl2Feed = cfg.VDL2Feed;
  }

  Json doc = Json::object();  // keys come out sorted
  doc["agent_version"] = agentVersion;
  doc["mode"] = std::string(deleted ? kStatusDeleted : state);
  doc["connected"] = connected && !deleted;
  doc["feed"] = feed;
  doc["vdl2_feed"] = vdl2Feed;
  {
    std::lock_guard lk(lastFeedErrorsMutex());
    LastFeedErrors errs = lastFeedErrorsLocked();
    doc["last_error"] = errs.feedError;
    if (!isZero(errs.feedErrorAt)) doc["last_error_at"] = formatRFC3339(errs.feedErrorAt);
    doc["vdl2_error"] = errs.vdl2Error;
  }
  if (deleted) {
    doc["note"] = kDeletedNote;
    if (DeletedState rec = loadDeletedState(cfg); rec.exists && !isZero(rec.deletedAt)) {
      doc["deleted_at"] = formatRFC3339(rec.deletedAt);
    }
  }
  doc["transport"] = feedTransport()->status().mode;
  doc["decoder_1090"] = decoder1090Effective(cfg);
  if (auto issue = currentDecoderIssue()) {
    doc["decoder_error"] = issue->Message;
    doc["decoder_error_at"] = formatRFC3339(issue->At);
    doc["decoder_error_code"] = issue->Code;
  } else {
    doc["decoder_error"] = "";
    doc["decoder_error_code"] = "";
  }
  if (auto note = currentReceiverNote(clock.now())) {
    doc["receiver_note"] = note->text;
    doc["receiver_note_at"] = formatRFC3339(note->at);
  } else {
    doc["receiver_note"] = "";
  }

  auto [gainLabel, gainMode] = localGain(cfg);
  doc["gain_1090"] = gainLabel;
  doc["autogain_mode"] = gainMode;
  if (auto pct = localSignal()) {
    doc["strong_pct"] = *pct;
  } else {
    doc["strong_pct"] = nullptr;
  }
  const auto [drops30s, dropsTotal] = usbDropsLocal(clock.monoNow());
  doc["usb_drops_30s"] = drops30s ? Json(*drops30s) : Json(nullptr);
  doc["usb_drops_total"] = dropsTotal;
  doc["waiting_for_receiver"] = waitingForReceiver().load() != 0;
  statusSections().addTo(doc);
  doc["updated_at"] = formatRFC3339(clock.now());

  // The next write retries; nothing depends on this one landing, nor on its reaching the disk.
  const auto file = settingsSibling(cfg.path(), appfiles::kFeedStatus);
  reportStateFileSave(file, writeStatusFile(file, dumpJson(doc, 2) + "\n"));
}

void feedStatusLoop(const Context& stop, const DeviceConfig& cfg, std::string_view state, const Stats* stats) {
  auto connected = [stats] { return stats != nullptr && stats->connected.load() > 0; };
  writeFeedStatus(cfg, state, connected(), stop.clock());
  Ticker ticker(stop, kFeedStatusEvery);
  while (ticker.next()) writeFeedStatus(cfg, state, connected(), stop.clock());
}

}  // namespace orvane
