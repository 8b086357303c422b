/*
 * Runs the live meter and mirrors it to an optional phone view. runMeter tunes the device to 1090
 * MHz and reads chunks until the requested seconds pass. It folds each chunk's noise and clipping
 * into running sums and feeds the samples to a Mode S counter. About once a second it turns those
 * into a reading, adds it to `result`, publishes it in the checker's status and queues it on the
 * meterPhone. The meterPhone's own thread posts the queue once a second. Its stop() cancels and
 * joins that thread before it sends the session's stop request.
 */
#include "antenna/antenna_phone.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "config/agent_version.h"
#include "config/switches.h"
#include "control/device.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace orvane {

namespace {

// Bytes read from the device per chunk; every chunk read in the loop adds to the statistics of the
// current reading.
constexpr size_t kMeterChunk = 262144;
// How many of the newest readings the status's Recent list keeps.
constexpr size_t kRecentKept = 10;
// Readings pushed while the queue already holds this many are dropped; older ones are not
// replaced.
constexpr size_t kQueueMax = 30;
// Only the newest this many readings of a batch are posted; the rest are discarded.
constexpr size_t kPushMax = 10;
// After this many failed posts in a row the loop stops posting; a success resets the count.
constexpr int kPushFailuresMax = 5;
// The session's stop request: the server may take its time, the agent's stop may not.
constexpr Duration kPhoneStopLimit = std::chrono::seconds(5);

// Returns an empty string when the part is absent or cannot be read, so callers can compare
// without checking errors.
std::string curlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  std::string out;
  if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) out = v;
  curl_free(v);
  return out;
}

}  // namespace

// The two optional fields go through numberOrNull, so a reading with no messages still carries
// both keys.
OrderedJson toJson(const meterReading& r) {
  OrderedJson j;
  j["seq"] = r.Seq;
  j["t"] = r.T;
  j["gain_db"] = r.GainDB;
  j["noise_dbfs"] = r.NoiseDBFS;
  j["clip_pct"] = r.ClipPct;
  j["msgs_per_s"] = r.MsgsPerS;
  j["strong_pct"] = numberOrNull(r.StrongPct);
  j["max_signal_dbfs"] = numberOrNull(r.MaxSigDB);
  return j;
}

// Accepts only an https URL with no user, password or explicit port, whose host is the control
// host or a subdomain of it, and whose path contains the session. With control host "host.test",
// "m.host.test" passes but "badhost.test" fails, because it lacks the "." before the control host;
// the size check also rejects ".host.test", which has nothing before the dot.
bool phoneURLOK(const std::string& url, const std::string& session, const std::string& controlHost) {
  CURLU* u = curl_url();
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    const std::string host = toLowerASCII(curlPart(u, CURLUPART_HOST));
    const std::string ch = controlHost;
    ok = curlPart(u, CURLUPART_SCHEME) == "https" && curlPart(u, CURLUPART_USER).empty() &&
         curlPart(u, CURLUPART_PASSWORD).empty() && curlPart(u, CURLUPART_PORT).empty() && !ch.empty() &&
         (host == ch || (host.size() > ch.size() + 1 && host.ends_with("." + ch))) && !session.empty() &&
         curlPart(u, CURLUPART_PATH).find(session) != std::string::npos;
  }
  // Runs on both the accepted and the rejected path, so the handle never leaks.
  curl_url_cleanup(u);
  return ok;
}

// A QR matrix must be square, from 21 to 177 rows, and hold only '0' and '1'. For example, 21 rows
// of 21 characters pass, but 21 rows with one of length 20 fail.
bool qrOK(const std::vector<std::string>& rows) {
  if (rows.size() < 21 || rows.size() > 177) return false;
  return std::all_of(rows.begin(), rows.end(), [&](const std::string& r) {
    return r.size() == rows.size() && r.find_first_not_of("01") == std::string::npos;
  });
}

// ---- phone session ----

meterPhone::meterPhone(std::string base, std::string session, std::string url, std::vector<std::string> qr,
                       std::string devID, Secret token, std::string controlHost)
    : base_(std::move(base)),
      session_(std::move(session)),
      url_(std::move(url)),
      qr_(std::move(qr)),
      devID_(std::move(devID)),
      token_(std::move(token)),
      controlHost_(std::move(controlHost)),
      st_("live") {}

// Destruction ends the session as stop() does; after an explicit stop(), the stopped_ flag makes
// this call return at once.
meterPhone::~meterPhone() { stop(); }

// ctx_ is kept so that stop() can bound its request by the run's context; done_ is the cancel that
// stop() calls before joining.
void meterPhone::startLoop(const Context& ctx) {
  ctx_ = ctx;
  auto [c, cancel] = withCancel(ctx);
  done_ = cancel;
  task_ = Thread("antenna-phone", c, [this](const Context& tc) { loop(tc); });
}

// Called from the meter loop while the push thread drains the same queue, hence the lock.
void meterPhone::push(const OrderedJson& reading) {
  std::lock_guard lk(mu_);
  if (queue_.size() < kQueueMax) queue_.push_back(reading);
}

std::string meterPhone::state() const {
  std::lock_guard lk(mu_);
  return st_;
}

// Each second the whole queue is swapped out under the lock. Once the failure cap is reached,
// batches are still taken and then dropped, which keeps the queue from filling.
void meterPhone::loop(const Context& ctx) {
  while (sleepCtx(ctx, 1s)) {
    std::vector<OrderedJson> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(queue_);
      // The continue leaves the block, so the lock is released before the next sleep.
      if (batch.empty() || failures_ >= kPushFailuresMax) continue;
    }
    // With 14 queued readings, the first 4 are erased and the newest 10 are posted.
    if (batch.size() > kPushMax) batch.erase(batch.begin(), batch.end() - kPushMax);
    OrderedJson body = {{"readings", batch}};
    Error err = postJSONAuth(ctx, base_ + "/" + session_ + "/push", devID_, token_, body);
    // A cancel during the post means stop() is under way, so the result is ignored and the state
    // is left unchanged.
    if (ctx.done()) return;
    std::lock_guard lk(mu_);
    if (!err) {
      failures_ = 0;
      continue;
    }
    // The comparison uses ==, so the state change and the log line happen once, on the fifth
    // failure.
    if (++failures_ == kPushFailuresMax) {
      st_ = "stopped: " + controlHost_ + " is not accepting readings";
      logf("antenna check: phone view stopped after 5 failed posts: {}", err.message());
    }
  }
}

// Cancelling and joining first ensures that no push is in flight when the stop request goes out.
// The stop request is bounded by both ctx_ and kPhoneStopLimit, and its error is ignored.
void meterPhone::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (done_) done_();
  task_.join();
  // The session's end is best effort: a few seconds at most, and nothing once the agent is stopping
  // (a stop must not wait for a server that does not answer).
  const std::string stopURL = base_ + "/" + session_ + "/stop";
  {
    auto [c, cancel] = withTimeout(ctx_, kPhoneStopLimit);
    ScopedCancel done(cancel);
    (void)postJSONAuth(c, stopURL, devID_, token_, OrderedJson::object());
  }
  // Both endpoints carry the session in their path, so their backoff entries are dropped once the
  // session ends.
  forgetEndpointBackoff(base_ + "/" + session_ + "/push");
  forgetEndpointBackoff(stopURL);
}

// Each refusal returns null and records the reason in PhoneState, and the meter runs without a
// phone. Trailing slashes are trimmed from the server URL before the meter path is appended.
std::unique_ptr<meterPhone> startPhone(const Context& ctx, antennaChecker& ac, const acRequest& req) {
  auto unavailable = [&](std::string why) {
    ac.setStatus([&](acStatus& s) { s.PhoneState = "unavailable: " + why; });
    return nullptr;
  };
  if (!ac.feeding() || !antennaSwitchOn("live_meter")) return unavailable("the phone view needs feeding on");
  auto [devID, token] = ac.config().identity();
  std::string server;
  {
    std::shared_lock lk(ac.config().mu());
    server = ac.config().Server.empty() ? defaultServerURL() : ac.config().Server;
  }
  if (devID.empty() || token.empty()) return unavailable("this station is not registered yet");
  while (server.ends_with("/")) server.pop_back();
  const std::string base = server + "/api/v2/feeder-app/meter";

  std::string session, url;
  std::vector<std::string> qr;
  const OrderedJson body = {{"receiver_id", req.ReceiverID}, {"seconds", req.MeterSeconds}, {"agent_version", agentVersion}};
  // Fields missing from the answer become empty values, which the session and URL checks below
  // then reject.
  Error err = postJSONAuth(ctx, base + "/start", devID, Secret(token), body, [&](const Json& j) -> Error {
    session = getString(j, "session").value_or("");
    url = getString(j, "url").value_or("");
    qr = getStringList(j, "qr").value_or(std::vector<std::string>{});
    return {};
  });
  // Sessions must be 6 to 40 characters of letters, digits, '_' or '-'.
  static const std::regex sessionRe("^[A-Za-z0-9_-]{6,40}$");
  if (err || !std::regex_match(session, sessionRe) || !phoneURLOK(url, session, ac.controlHost())) {
    logf("antenna check: phone view unavailable (start: {}, session {}, url {})", err ? err.message() : "<nil>",
         quote(session), quote(url));
    return unavailable(ac.controlHost() + " did not open a meter session");
  }
  // A malformed QR does not refuse the session; the phone view still opens, with the URL only.
  if (!qrOK(qr)) qr.clear();
  auto phone = std::make_unique<meterPhone>(base, session, url, std::move(qr), devID, Secret(token), ac.controlHost());
  logf("antenna check: phone view at {}", url);
  phone->startLoop(ctx);
  return phone;
}

// ---- the meter ----

Error runMeter(const Context& ctx, antennaChecker& ac, sdrDevice& dev, OrderedJson& result, int startGain,
               const acRequest& req) {
  // Gains here are in tenths of a dB, as the divisions by 10.0 below show; SetGain reports the
  // gain actually set.
  if (Error e = dev.SetCenterFreq(1090000000)) return e;
  auto g = dev.SetGain(startGain);
  if (g.err) return g.err;
  int gain = g.gain;
  // The empty summary is stored first, so an early read error still leaves a meter entry in
  // `result`.
  OrderedJson summary = {{"seconds", 0}, {"readings", OrderedJson::array()}, {"phone", req.Phone}};
  result["meter"] = summary;

  std::unique_ptr<meterPhone> phone;
  if (req.Phone) phone = startPhone(ctx, ac, req);

  Clock& clock = ac.clock();
  std::vector<uint8_t> buf(kMeterChunk);
  (void)readChunk(ctx, dev, buf);
  auto counter = std::make_unique<modesCounter>();
  modesCounter& ctr = *counter;
  int64_t seq = 0;
  OrderedJson recent = OrderedJson::array();
  const MonoTime start = clock.monoNow();
  const Duration total = std::chrono::seconds(req.MeterSeconds);
  MonoTime readingStart = start;
  // The counter lives for the whole run; the statistics start afresh for each reading.
  double noiseSum = 0;
  int64_t chunks = 0, clipped = 0, pairs = 0;
  // A read error stops the phone session and returns the error; the readings already stored stay
  // in `result`.
  while (clock.monoNow() - start < total) {
    if (Error e = readChunk(ctx, dev, buf)) {
      if (phone) phone->stop();
      return e;
    }
    const BlockNoise bn = blockNoise(buf);
    ctr.noiseMag = std::sqrt(bn.noise);
    ctr.feed(buf);
    noiseSum += bn.noise;
    ++chunks;
    clipped += bn.clipped;
    pairs += bn.pairs;
    // Chunks keep adding to the sums until a second has passed since readingStart.
    if (clock.monoNow() - readingStart < 1s) continue;

    // The counts are taken before they are reset, so each reading covers only its own second.
    const int64_t msgs = ctr.Msgs, strong = ctr.Strong;
    const double maxSig = ctr.MaxSig;
    ctr.resetCounts();
    ctr.forgetOlderThan(60);

    meterReading r;
    r.Seq = ++seq;
    r.T = formatRFC3339Nano(clock.now());
    r.GainDB = gain / 10.0;
    // The mean noise power of the chunks is converted to dB; the -200 only guards the division.
    r.NoiseDBFS = chunks > 0 ? round1(toDB(noiseSum / static_cast<double>(chunks))) : -200;
    // For example, 500 clipped out of 1,000,000 pairs gives 0.05%.
    r.ClipPct = pairs > 0 ? round2(static_cast<double>(clipped) * 100.0 / static_cast<double>(pairs)) : 0;
    // pairs divided by the sample rate gives the seconds of samples seen; 120 messages over 1.2
    // seconds of samples gives 100.0 messages per second.
    r.MsgsPerS = pairs > 0 ? round1(static_cast<double>(msgs) / (static_cast<double>(pairs) / kAcSampleRate)) : 0;
    // Without messages both fields stay empty and are written as numberOrNull values.
    if (msgs > 0) {
      r.StrongPct = round1(static_cast<double>(strong) * 100.0 / static_cast<double>(msgs));
      r.MaxSigDB = round1(toDB(maxSig));
    }
    const OrderedJson rj = toJson(r);
    result["meter"]["readings"].push_back(rj);
    // "seconds" counts the readings, not wall time.
    result["meter"]["seconds"] = result["meter"]["readings"].size();
    recent.push_back(rj);
    if (recent.size() > kRecentKept) recent.erase(recent.begin());
    const double left = std::chrono::duration<double>(total - (clock.monoNow() - start)).count();
    ac.setStatus([&](acStatus& s) {
      s.State = "meter";
      s.Message = fmt::format("Live meter at {:.1f} dB gain", gain / 10.0);
      // For example, with 60 requested seconds and 15 left, progress is 0.75; the result is
      // clamped to the range 0 to 1.
      s.Progress = std::clamp(1.0 - std::max(left, 0.0) / req.MeterSeconds, 0.0, 1.0);
      s.Recent = recent;
      if (phone) {
        s.PhoneURL = phone->url();
        s.PhoneQR = phone->qr();
        s.PhoneState = phone->state();
      }
    });
    if (phone) phone->push(rj);
    noiseSum = 0;
    chunks = clipped = pairs = 0;
    // Readings keep to a one-second grid, so the time spent on one (the status file, the phone's
    // push) does not stretch the next; after a stall the grid starts again instead of catching up.
    readingStart += 1s;
    // For example, if readingStart advances to 1 s but the reading ends at 3.4 s, the gap is 2.4
    // s, so the grid restarts at 3.4 s.
    if (clock.monoNow() - readingStart >= 1s) readingStart = clock.monoNow();

    // A requested gain in dB is rounded to tenths and snapped to a gain the device supports. If
    // setting it fails, the old gain stays; if it succeeds, the counter's samples are cleared so
    // the new gain's readings do not mix with the old.
    if (auto want = ac.meterGainRequest(req.RequestID)) {
      const int snapped = snapGain(dev.Gains(), static_cast<int>(std::lround(*want * 10)));
      auto set = dev.SetGain(snapped);
      if (!set.err) {
        gain = set.gain;
        ctr.clearSamples();
        logf("antenna check: meter gain -> {:.1f} dB", gain / 10.0);
      }
    }
  }
  if (phone) phone->stop();
  return {};
}

}  // namespace orvane
