/*
 * Runs the periodic telemetry beat and acts on its reply. runBeatLoop decides when to beat: on a
 * timer jittered at start and after a poke and stretched by the telemetry back-off, or shortly
 * after a feed change. Heartbeat::beat snapshots the feed counters, gathers receiver, gain and
 * decoder state into the stats document and posts it through Telemetry. A failed post may lead to
 * re-registration through the tracker. A successful one applies the enable flag and config, fires
 * firstControlReply and runs commands, whose IDs go out as acknowledgements with the next request.
 */
#include "control/heartbeat.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "config/agent_version.h"
#include "config/switches.h"
#include "control/control_backoff.h"
#include "control/local_figures.h"
#include "control/reauth.h"
#include "control/server_config.h"
#include "decoders/decoder1090.h"
#include "decoders/readsb_stats.h"
#include "diagnostics/decoder_report.h"
#include "diagnostics/issue_table.h"
#include "feed/feed_transport.h"
#include "gain/autogain.h"
#include "gain/signal_meter.h"
#include "platform/procstop.h"
#include "util/format.h"
#include "util/log.h"
#include "util/waiter.h"

namespace orvane {
namespace {

// Reads the same "telemetry" bucket that postJSONAuth uses for the telemetry path, so the loop
// waits out the back-off instead of sending requests that would be refused.
Duration telemetryBackoffRemaining() { return controlBackoff()->get("telemetry").remaining(); }

// A uniformly random delay from 0 up to, not including, `interval`.
Duration randomDelay(Duration interval) {
  // A zero or negative interval gives no delay, which also keeps the distribution's upper bound,
  // interval minus one tick, from going negative.
  if (interval <= Duration::zero()) return Duration::zero();
  // Shared by every caller; the mutex serialises use of the one generator.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> dist(0, interval.count() - 1);
  std::lock_guard lk(mu);
  return Duration(dist(rng));
}

std::string secondsText(Duration d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

}  // namespace

Signal firstControlReply() {
  static const Signal s;
  return s;
}

void runBeatLoop(const Context& stop, const std::function<Duration()>& interval, const SlotQueue<FeedChange>& changed,
                 const BeatPokeQueue& poke, const std::function<void()>& beat) {
  Clock& clock = stop.clock();
  // Spread the first beats of many agents that start together.
  MonoTime due = clock.monoNow() + randomDelay(interval());
  for (;;) {
    // From the argument order and the branches: 0 is the stop context, 1 the change queue and the
    // rest the poke queue, while kTimedOut means `due` arrived.
    const size_t which = waitFirst(clock, due, stop, changed, poke);
    if (which == 0) return;
    if (which == kTimedOut) {
      // If back-off is still running at the due time, the beat moves to its end instead of being
      // sent only to be refused.
      if (Duration left = telemetryBackoffRemaining(); left > Duration::zero()) {
        due = clock.monoNow() + left;
        continue;
      }
      beat();
      // The interval is re-read every time. Example: a 60s interval with 90s of back-off left
      // after this beat waits 90s.
      due = clock.monoNow() + std::max(interval(), telemetryBackoffRemaining());
    } else if (which == 1) {
      (void)changed.tryReceive();
      if (!sleepCtx(stop, kChangeDebounce)) return;
      // Changes that came during the wait are reported by this same beat.
      (void)changed.tryReceive();
      // `due` is left alone, so the timed beat still comes on schedule; during back-off the change
      // is not reported early.
      if (telemetryBackoffRemaining() <= Duration::zero()) beat();
    } else {
      (void)poke.tryReceive();
      // A poke does not beat at once; it moves the next beat to a random point within one
      // interval.
      due = clock.monoNow() + randomDelay(interval());
    }
  }
}

// statsDocument adds these sections to every stats document it builds.
DocSections<OrderedJson>& telemetrySections() {
  static auto* s = new DocSections<OrderedJson>;  // process-wide, never destroyed
  return *s;
}

// Sections that beat adds to the stats only after a telemetry post has succeeded.
DocSections<const OrderedJson>& telemetryDeliveredSections() {
  static DocSections<const OrderedJson>* sections = new DocSections<const OrderedJson>();
  return *sections;
}

Heartbeat::Heartbeat(DeviceConfig& cfg, Stats& stats, DecoderManagerIface& mgr, ReauthTracker& tracker)
    : cfg_(cfg), stats_(stats), mgr_(mgr), tracker_(tracker) {}

OrderedJson Heartbeat::statsDocument(const std::vector<ReceiverInventory>& inventory, const DecoderStatus& decoders,
                                     const std::string& gainLabel, const Json& strongPct,
                                     const OrderedJson& strongByReceiver, SysTime now, MonoTime mono) {
  // Copied under a shared lock so that the slower calls below run without holding the config lock.
  std::string org, installSource, gain, gain1090;
  {
    std::shared_lock lock(cfg_.mu());
    org = cfg_.OrgName;
    installSource = cfg_.InstallSource;
    gain = cfg_.Gain;
    gain1090 = cfg_.Gain1090;
  }
  // A missing count becomes JSON null rather than 0, so "no data" stays distinct from "no drops".
  auto orNull = [](const std::optional<std::int64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  UsbDropCounters::Telemetry usb = usbDropTelemetry(mono);
  const auto transport = feedTransport()->status();
  OrderedJson receivers = OrderedJson::array();
  for (const auto& r : inventory) receivers.push_back(r.toJson());

  OrderedJson doc = OrderedJson::object();
  doc["transport"] = transport.mode;
  doc["transport_since"] = formatRFC3339(transport.since);
  doc["usb_drops_30s"] = orNull(usb.drops30s);
  doc["usb_drops_total"] = usb.dropsTotal;
  doc["usb_missing_30s"] = orNull(usb.missing30s);
  doc["usb_drops_by_receiver"] = std::move(usb.byReceiver);
  doc["platform"] = runningPlatform();
  doc["hostname"] = computerName();
  doc["org"] = org;
  doc["decoders"] = decoders;
  doc["install_source"] = installSource;
  doc["receiver_gain"] = gainLabel;
  doc["gain_1090"] = gainLabel;
  doc["autogain"] = autogain().telemetry(gain1090, inventory);
  doc["gain_uat_vdl2"] = gain;
  doc["strong_pct"] = strongPct;
  doc["strong_by_receiver"] = strongByReceiver;
  const auto issue = currentDecoderIssue();
  doc["decoder_error_code"] = issue ? issue->Code : std::string();
  doc["decoder_error"] = issue ? issue->Message : std::string();
  doc["receivers"] = std::move(receivers);
  doc["readsb"] = readsbStats().readsbTelemetry();
  doc["remote_switches"] = remoteSwitches().telemetry();
  const auto note = currentReceiverNote(now);
  doc["receiver_note"] = note ? note->text : std::string();
  const OrderedJson selector = decoder1090Selector().telemetry(cfg_);
  // The selector's keys are merged at the top level and, being written last here, overwrite any
  // same-named key set above.
  for (const auto& [key, value] : selector.items()) doc[key] = value;
  telemetrySections().addTo(doc);
  return doc;
}

// Shared by beat and sendAcks, so both requests carry the current acked_ list.
telemetryReq Heartbeat::baseRequest(const std::string& deviceID, const FeedSnapshot& snap) const {
  telemetryReq req;
  req.DeviceID = deviceID;
  req.Version = agentVersion;
  req.UptimeS = snap.uptimeSeconds;
  req.BytesFed = snap.bytesFed;
  req.MsgRate = snap.rate;
  req.Connected = snap.connected;
  req.Acked = acked_;
  return req;
}

Error Heartbeat::sendAcks(const Context& ctx) {
  const auto [deviceID, token] = cfg_.identity();
  std::string org, server;
  {
    std::shared_lock lock(cfg_.mu());
    org = cfg_.OrgName;
    server = cfg_.Server;
  }
  // A snapshot of its own: the next regular beat still measures its rate from the last one.
  const FeedSnapshot snap = stats_.snapshot(prevBytes_, prevTime_, ctx.clock().now());
  telemetryReq req = baseRequest(deviceID, snap);
  req.Stats = OrderedJson::object();
  req.Stats["platform"] = runningPlatform();
  req.Stats["hostname"] = computerName();
  req.Stats["org"] = org;
  req.Stats["decoders"] = mgr_.status();
  // Only the minimal stats go out here; the full document waits for the next beat.
  return Telemetry(ctx, server, Secret(token), req).error();
}

void Heartbeat::beat(const Context& ctx) {
  Clock& clock = ctx.clock();
  const SysTime now = clock.now();
  // The snapshot measures its rate from the previous beat, then the counters advance so the next
  // beat measures from now.
  const FeedSnapshot snap = stats_.snapshot(prevBytes_, prevTime_, now);
  prevBytes_ = snap.bytesFed;
  prevTime_ = now;

  const std::vector<ReceiverInventory> inventory = mgr_.inventory();
  // Statistics are collected first so that strongTelemetry reads this beat's figures.
  readsbStats().collectReadsbStats(cfg_, inventory, clock);
  const signalTelemetryResult strong = readsbStats().strongTelemetry(inventory);
  // Local figures are updated whether or not the post below succeeds.
  setLocalSignal(strong.strongPct);
  const auto [gainLabel, gainMode] = gain1090LabelFor(cfg_, inventory);
  setLocalGain(gainLabel, gainMode);

  Json strongPct = strong.strongPct ? Json(*strong.strongPct) : Json(nullptr);
  OrderedJson strongByReceiver = OrderedJson::object();
  for (const auto& [rid, w] : strong.byReceiver) strongByReceiver[rid] = toJson(w);

  const auto [deviceID, token] = cfg_.identity();
  std::string installSource, server;
  {
    std::shared_lock lock(cfg_.mu());
    installSource = cfg_.InstallSource;
    server = cfg_.Server;
  }
  telemetryReq req = baseRequest(deviceID, snap);
  req.InstallSource = installSource;
  req.Stats = statsDocument(inventory, mgr_.status(), gainLabel, strongPct, strongByReceiver, clock.now(),
                            clock.monoNow());
  // A receiver problem's log excerpt goes out once, with the secrets taken out.
  const bool logUpload = swBool("decoder_log_upload");
  // The excerpt's key is marked sent only after a successful post with uploads switched on, so a
  // failed post offers the same excerpt again.
  auto [tailKey, tail] = tailReporter().pending(currentDecoderIssue(), decoderRingTail, token);
  if (logUpload && tail) req.Stats["decoder_log_tail"] = std::move(*tail);

  auto res = Telemetry(ctx, server, Secret(token), req);
  if (!res.ok()) {
    const Error err = res.error();
    // The tracker decides whether this failure calls for re-registration; if re-registration finds
    // the station deleted, the beat ends without logging.
    if (tracker_.failed(err, clock.now()) && reRegister(ctx, cfg_) == kStationWasDeleted) return;
    // The acknowledgements stay for the next beat.
    if (Duration left = telemetryBackoffRemaining(); left > Duration::zero()) {
      logf("telemetry: {} (backing off {})", err, secondsText(left));
    } else {
      logf("telemetry: {}", err);
    }
    return;
  }

  if (logUpload) tailReporter().sent(tailKey);
  tracker_.ok();
  // The acknowledgements this request carried have reached the server, so they are dropped; the
  // loop below adds new ones from this reply.
  acked_.clear();
  telemetryDeliveredSections().addTo(req.Stats);
  const telemetryResp& reply = *res;
  if (reply.Enabled) mgr_.setEnabled(*reply.Enabled);
  // A null config is passed as nullptr, so applyConfig can tell "no config" from an empty object.
  applyConfig(cfg_, mgr_, reply.Config.is_null() ? nullptr : &reply.Config);
  firstControlReply().fire();

  for (const Command& c : reply.Commands) {
    // Each command is queued for acknowledgement before it runs. Example: with commands 5 and 6
    // where 5 asks for a restart, 6 is neither run nor acknowledged by this process.
    acked_.push_back(c.ID);
    if (!handleCommand(cfg_, mgr_, c.ID, c.Cmd, c.Args)) continue;
    // Restart: the server must learn that the command arrived before this process goes away,
    // or it would send it again to the next one.
    if (Error err = sendAcks(ctx)) {
      // On failure the restart is postponed; acked_ keeps the IDs for the next beat, and the
      // remaining commands in this reply are not run.
      logf("command #{} ack failed; postponing restart: {}", c.ID, err);
      return;
    }
    acked_.clear();
    restartAgent();
    return;
  }
}

void phoneHome(const Context& stop, DeviceConfig& cfg, Stats& stats, DecoderManagerIface& mgr,
               const BeatPokeQueue& poke) {
  // The Heartbeat lives for the whole loop and keeps its counters and acked_ from one beat to the
  // next.
  Heartbeat hb(cfg, stats, mgr);
  runBeatLoop(
      stop, [&cfg] { return cfg.telemetryInterval(); }, stats.changed, poke, [&] { hb.beat(stop); });
}

}  // namespace orvane
