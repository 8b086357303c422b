/*
 * Keeps three pieces of process-wide diagnostic state, each behind its own mutex: USB sample-block
 * counters per liveness key, a registry of live decoder outputs by issue source, and the key of
 * the last problem whose excerpt was sent. Decoder statistics arrive through recordUSBWindow
 * (dump1090 blocks) or recordUSBReadsb (readsb sample differences), and telemetry later summarises
 * every key. decoderRingTail reads a registered output's ring, sanitizeTail redacts and trims
 * those lines, and TailReporter builds the heartbeat payload from them. The caller is expected to
 * call pending first, then sent with the returned key once the payload has gone out.
 */
#include "diagnostics/decoder_report.h"

#include <cmath>
#include <regex>

#include "config/agent_version.h"
#include "diagnostics/decoder_output.h"

namespace orvane {

namespace {

// Rounds up to whole blocks: 131073 samples give 2, and zero or negative counts give 0.
std::int64_t samplesToBlocks(std::int64_t samples) {
  if (samples <= 0) return 0;
  return (samples + kSamplesPerBlock - 1) / kSamplesPerBlock;
}

// A window is reported as the last one while it is this recent.
constexpr Duration kRecentWindow = 120s;
// Windows further apart than this are not compared (the decoder was stopped or the PC slept).
constexpr Duration kMaxGap = 300s;
// Differences this small are rounding, not lost blocks.
constexpr std::int64_t kMissingSlack = 3;

}  // namespace

// Only the baseline is cleared, so the next window measures no missing blocks; totals and window
// counts carry over between runs.
void UsbDropCounters::usbRunStarted(const std::string& key) {
  std::lock_guard lk(mu_);
  if (auto it = counters_.find(key); it != counters_.end()) it->second.lastAt.reset();
}

void UsbDropCounters::recordUSBWindow(const std::string& key, std::int64_t processed, std::int64_t dropped,
                                      MonoTime now) {
  std::lock_guard lk(mu_);
  // The first window for a key creates its counter, which then has no baseline.
  Counter& c = counters_[key];
  c.missing = 0;
  if (c.lastAt) {
    const Duration since = now - *c.lastAt;
    if (since > Duration::zero() && since < kMaxGap) {
      // Blocks the receiver should have delivered in the gap, rounded to nearest: 30 s gives
      // floor(30 × 15.2588 + 0.5) = 458.
      const auto expected =
          static_cast<std::int64_t>(std::floor(std::chrono::duration<double>(since).count() * kBlocksPerSecond + 0.5));
      // With 400 processed and 10 dropped against 458 expected, missing is 48; a shortfall of 3 or
      // less, or a surplus, leaves it at 0.
      if (expected - processed - dropped > kMissingSlack) c.missing = expected - processed - dropped;
    }
  }
  c.processed = processed;
  c.dropped = dropped;
  c.lastAt = now;
  c.total += dropped;
  c.missingTotal += c.missing;
  c.windows += 1;
}

void UsbDropCounters::recordUSBReadsb(const std::string& key, std::int64_t processed, std::int64_t dropped,
                                      std::int64_t lost, MonoTime now) {
  std::lock_guard lk(mu_);
  Counter& c = counters_[key];
  // readsb reports lost samples itself, so missing is taken directly, with no gap check.
  c.processed = samplesToBlocks(processed);
  c.dropped = samplesToBlocks(dropped);
  c.missing = samplesToBlocks(lost);
  c.lastAt = now;
  c.total += c.dropped;
  c.missingTotal += c.missing;
  c.windows += 1;
}

UsbDropCounters::Telemetry UsbDropCounters::telemetry(MonoTime now) const {
  std::lock_guard lk(mu_);
  Telemetry t;
  bool recent = false;
  std::int64_t drops = 0, missing = 0;
  for (const auto& [key, c] : counters_) {
    OrderedJson m = OrderedJson::object();
    m["drops_total"] = c.total;
    m["missing_total"] = c.missingTotal;
    m["windows"] = c.windows;
    // Only windows younger than kRecentWindow feed the short-term figures; when no key has one,
    // drops30s and missing30s stay empty rather than 0.
    if (c.lastAt && now - *c.lastAt < kRecentWindow) {
      m["drops_30s"] = c.dropped;
      m["missing_30s"] = c.missing;
      m["blocks_30s"] = c.processed;
      drops += c.dropped;
      missing += c.missing;
      recent = true;
    }
    t.dropsTotal += c.total;
    t.byReceiver[key] = std::move(m);
  }
  if (recent) {
    t.drops30s = drops;
    t.missing30s = missing;
  }
  return t;
}

std::pair<std::optional<std::int64_t>, std::int64_t> UsbDropCounters::local(MonoTime now) const {
  const Telemetry t = telemetry(now);
  return {t.drops30s, t.dropsTotal};
}

UsbDropCounters& usbDrops() {
  static auto* c = new UsbDropCounters;  // process-wide, never destroyed
  return *c;
}

UsbDropCounters::Telemetry usbDropTelemetry(MonoTime now) { return usbDrops().telemetry(now); }

std::pair<std::optional<std::int64_t>, std::int64_t> usbDropsLocal(MonoTime now) { return usbDrops().local(now); }

namespace {
std::mutex& registryMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::shared_ptr<DecoderOutput>>& registry() {
  static auto* r = new std::map<std::string, std::shared_ptr<DecoderOutput>>;
  return *r;
}
}  // namespace

void registerDecoderOutput(const std::shared_ptr<DecoderOutput>& out) {
  if (!out) return;
  std::lock_guard lk(registryMu());
  // A new output under the same source replaces the previous one.
  registry()[out->source()] = out;
}

void unregisterDecoderOutput(const std::shared_ptr<DecoderOutput>& out) {
  if (!out) return;
  std::lock_guard lk(registryMu());
  // Erases only when the entry is still this output, so a late unregister cannot remove a newer
  // output that took the source.
  if (auto it = registry().find(out->source()); it != registry().end() && it->second == out) registry().erase(it);
}

std::vector<std::string> decoderRingTail(const std::string& source, size_t n) {
  std::shared_ptr<DecoderOutput> out;
  {
    std::lock_guard lk(registryMu());
    if (auto it = registry().find(source); it != registry().end()) out = it->second;
  }
  // The output's own lock is taken with the registry's released.
  return out ? out->tail(n) : std::vector<std::string>{};
}

std::vector<std::string> sanitizeTail(const std::vector<std::string>& lines, std::string_view token,
                                      size_t maxBytes) {
  static const std::regex keyword(
      R"re(\b(token|api[_-]?key|secret|password|passwd|pwd|authorization|auth|bearer)(\s*[=:]\s*|\s+)("[^"]*"|\S+))re",
      std::regex::ECMAScript | std::regex::icase);
  static const std::regex longRun(R"([A-Za-z0-9+/_]{32,}={0,2})");
  std::vector<std::string> clean;
  clean.reserve(lines.size());
  for (std::string line : lines) {
    // Tokens of 7 characters or fewer are left alone. The search resumes 10 bytes on, just past
    // the inserted "[redacted]".
    if (token.size() > 7) {
      for (size_t pos = line.find(token); pos != std::string::npos; pos = line.find(token, pos + 10)) {
        line.replace(pos, token.size(), "[redacted]");
      }
    }
    // Keeps the keyword and its separator and replaces only the value.
    line = std::regex_replace(line, keyword, "$1$2[redacted]");
    line = std::regex_replace(line, longRun, "[redacted]");
    clean.push_back(std::move(line));
  }
  size_t used = 0, first = clean.size();
  // Walks back from the last line and stops at the first that does not fit, so the result is
  // always a contiguous tail. At 8192 bytes, 100-byte lines cost 104 each, so 78 fit.
  while (first > 0 && used + clean[first - 1].size() + 4 <= maxBytes) {
    used += clean[first - 1].size() + 4;
    --first;
  }
  return {clean.begin() + static_cast<std::ptrdiff_t>(first), clean.end()};
}

std::pair<std::string, std::optional<OrderedJson>> TailReporter::pending(const std::optional<DecoderIssue>& issue,
                                                                         const TailFn& tail, std::string_view token) {
  std::lock_guard lk(mu_);
  // No current issue clears the memory, so the same problem returning later is reported again.
  if (!issue) {
    last_.clear();
    return {"", std::nullopt};
  }
  std::string key = issue->Source + "|" + issue->Code;
  if (key == last_) return {"", std::nullopt};
  const std::vector<std::string> lines = tail ? tail(issue->Source, 30) : std::vector<std::string>{};
  // The key is still returned, without a payload, when the output has no lines.
  if (lines.empty()) return {key, std::nullopt};
  OrderedJson payload = OrderedJson::object();
  payload["source"] = issue->Source;
  payload["code"] = issue->Code;
  payload["at"] = formatRFC3339(issue->At);
  payload["agent_version"] = agentVersion;
  payload["lines"] = sanitizeTail(lines, token, 8192);
  return {key, std::move(payload)};
}

void TailReporter::sent(const std::string& key) {
  std::lock_guard lk(mu_);
  // An empty key leaves the last sent key unchanged.
  if (!key.empty()) last_ = key;
}

TailReporter& tailReporter() {
  static auto* r = new TailReporter;  // process-wide, never destroyed
  return *r;
}

}  // namespace orvane
