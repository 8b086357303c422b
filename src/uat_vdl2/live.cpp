/*
 * Keeps per-receiver message counts and writes them to small JSON status files. vdlCounter keys
 * ten one-second buckets by Unix second. receiverLive guards one counter with a mutex and
 * publishes it from its own thread once a second. observeADSB connects to a decoder's local SBS
 * port and counts each "MSG," line, both in a receiverLive and as a liveness role message. The
 * folder for the files is process-wide state, filled in lazily or by setLiveDataDir.
 */
#include "uat_vdl2/live.h"

#include <chrono>
#include <map>

#include "config/app_files.h"
#include "config/config.h"
#include "decoders/liveness.h"
#include "platform/net.h"
#include "uat_vdl2/line_reader.h"
#include "util/state_file.h"
#include "util/strings.h"
#include "util/ticker.h"

namespace orvane {

namespace {

constexpr Duration kPublishEvery = 1s;
constexpr Duration kSBSConnectTimeout = 2s;
constexpr Duration kSBSRetry = 1s;
constexpr size_t kSBSMaxLine = 65536;

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct LiveDir {
  std::mutex mu;
  std::optional<std::filesystem::path> dir;
};
LiveDir& liveDir() {
  // Never freed, so calls made while statics are being destroyed at exit still find it.
  static auto* d = new LiveDir;  // process-wide, never destroyed
  return *d;
}

}  // namespace

void vdlCounter::add(SysTime now) {
  const std::int64_t s = unixSeconds(now);
  // The bucket index is the second mod 10, kept non-negative for times before the epoch. A bucket
  // last stamped with another second is cleared first, so second 1003 reuses and resets the bucket
  // of second 993.
  vdlBucket& b = buckets_[static_cast<size_t>(((s % 10) + 10) % 10)];
  if (b.second != s) {
    b.second = s;
    b.count = 0;
  }
  ++b.count;
  ++total_;
  last_ = now;
}

double vdlCounter::rate(SysTime now) const {
  const std::int64_t s = unixSeconds(now);
  std::int64_t sum = 0;
  for (const vdlBucket& b : buckets_) {
    // Only buckets stamped within the ten seconds ending at now are counted, so stale buckets that
    // have not been overwritten are ignored. The sum is always divided by ten, even right after
    // creation.
    if (b.second >= s - 9 && b.second <= s) sum += b.count;
  }
  return static_cast<double>(sum) / 10.0;
}

OrderedJson vdlCounter::snapshot(SysTime now, int localPort, bool active) const {
  OrderedJson j = OrderedJson::object();
  j["updatedAt"] = formatRFC3339Nano(now);
  j["localPort"] = localPort;
  j["active"] = active;
  j["messagesPerSecond"] = rate(now);
  j["totalMessages"] = total_;
  j["lastMessageAt"] = isZero(last_) ? OrderedJson(nullptr) : OrderedJson(formatRFC3339Nano(last_));
  return j;
}

std::pair<std::filesystem::path, int> vdlLivePath(const std::filesystem::path& dataDir, std::string_view localAddr) {
  std::string_view host, portText;
  long long port = 0;
  if (!splitHostPort(localAddr, host, portText) || !parseInt(portText, port) || port < 1 || port > 65535) {
    return {"", 0};
  }
  if (dataDir.empty()) return {"", static_cast<int>(port)};
  return {dataDir / appfiles::vdl2LiveFileName(static_cast<int>(port)), static_cast<int>(port)};
}

Error writeVDLLive(const std::filesystem::path& path, const OrderedJson& snapshot) {
  if (path.empty()) return {};
  return writeStatusFile(path, dumpJson(snapshot, -1));
}

std::filesystem::path liveDataDir() {
  LiveDir& d = liveDir();
  std::lock_guard lk(d.mu);
  // The default folder is looked up only on first use, and only if setLiveDataDir has not set one
  // already.
  if (!d.dir) d.dir = defaultDataDir();
  return *d.dir;
}

void setLiveDataDir(std::filesystem::path dir) {
  LiveDir& d = liveDir();
  std::lock_guard lk(d.mu);
  d.dir = std::move(dir);
}

receiverLive::receiverLive(const Context& ctx, std::string role, std::string id, std::filesystem::path dataDir)
    : clock_(ctx.clock()), role_(std::move(role)), id_(std::move(id)) {
  if (!dataDir.empty()) path_ = dataDir / appfiles::liveFileName(role_, id_);
  auto [tctx, cancel] = withCancel(ctx);
  cancel_ = cancel;
  task_ = Thread("live-" + role_, tctx, [this](const Context& c) {
    publish();
    Ticker tick(c, kPublishEvery);
    while (tick.next()) publish();
    {
      std::lock_guard lk(mu_);
      active_ = false;
    }
    publish();
  });
}

receiverLive::~receiverLive() { stop(); }

void receiverLive::stop() {
  if (cancel_) cancel_();
  // The cancel ends the ticker, so once join returns the thread's final inactive write has been
  // made.
  task_.join();
}

void receiverLive::add() {
  std::lock_guard lk(mu_);
  counter_.add(clock_.now());
}

void receiverLive::setActive(bool on) {
  std::lock_guard lk(mu_);
  active_ = on;
}

void receiverLive::publish() {
  // publishMu_ keeps a call from outside and the thread's tick from writing the file at the same
  // time. mu_ is held only for the snapshot, so add() never waits on file I/O.
  std::lock_guard plk(publishMu_);
  if (path_.empty()) return;
  OrderedJson doc;
  {
    std::lock_guard lk(mu_);
    doc = counter_.snapshot(clock_.now(), 0, active_);
  }
  doc["role"] = role_;
  doc["receiverId"] = id_;
  (void)writeVDLLive(path_, doc);
}

std::unique_ptr<receiverLive> newReceiverLive(const Context& ctx, const std::string& role, const std::string& id) {
  return std::make_unique<receiverLive>(ctx, role, id, liveDataDir());
}

void observeADSB(const Context& ctx, int sbsPort, const std::string& rid) {
  Clock& clock = ctx.clock();
  auto live = newReceiverLive(ctx, "adsb", rid);
  const std::string addr = "127.0.0.1:" + std::to_string(sbsPort);
  while (!ctx.done()) {
    auto conn = dialTCP(ctx, addr, kSBSConnectTimeout);
    if (!conn.ok()) {
      if (!sleepCtx(ctx, kSBSRetry)) break;
      continue;
    }
    live->setActive(true);
    Stream& s = **conn;
    // Reads end with the context, which closes nothing the reader still uses. A read may bring
    // bytes and an error together: the bytes are used, and the error ends the next read.
    Error held;
    BatchReader reader(s, kCountBatchLinger);
    // End of stream becomes a 0-byte read, which LineReader takes as a clean end. Any other error
    // is passed on as the reader's error.
    auto ended = [](const Error& e) { return isEOF(e) ? Result<size_t>(size_t{0}) : Result<size_t>(e); };
    LineReader lines(
        [&](char* buf, size_t size) -> Result<size_t> {
          if (held) return ended(held);
          IOResult r = reader.read(ctx, std::as_writable_bytes(std::span(buf, size)));
          if (r.err && r.bytes == 0) return ended(r.err);
          held = r.err;
          return r.bytes;
        },
        kSBSMaxLine);
    while (auto line = lines.next()) {
      // Only SBS "MSG," lines count as messages; every other line is read and dropped.
      if (line->starts_with("MSG,")) {
        live->add();
        noteRoleMessage("adsb", rid, clock.monoNow());
      }
    }
    (*conn)->close();
    // The counter shows inactive between connections, and a reconnect is tried after kSBSRetry
    // unless ctx has ended.
    live->setActive(false);
    if (!sleepCtx(ctx, kSBSRetry)) break;
  }
  live->stop();
}

}  // namespace orvane
