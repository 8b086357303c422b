#include "uat_vdl2/live.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/app_files.h"
#include "config/config.h"
#include "decoders/liveness.h"
#include "platform/net.h"
#include "util/thread.h"
#include "util/state_file.h"
#include "util/strings.h"

namespace orvane {

namespace {

constexpr Duration kPublishEvery = 1s;
constexpr Duration kSBSConnectTimeout = 2s;
constexpr Duration kSBSRetry = 1s;
constexpr size_t kSBSReadChunk = 16 * 1024;

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct LiveDir {
  std::mutex mu;
  std::optional<std::filesystem::path> dir;
};
LiveDir& liveDir() {
  static auto* d = new LiveDir;  // process-wide, never destroyed
  return *d;
}

}  // namespace

void vdlCounter::add(SysTime now) {
  const std::int64_t s = unixSeconds(now);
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
  publish();
  ticks_ = RepeatingJob(ctx, kPublishEvery, periodicWork(), [this](MonoTime) { publish(); });
}

receiverLive::~receiverLive() { stop(); }

void receiverLive::stop() {
  ticks_.stop();
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    active_ = false;
  }
  publish();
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

namespace {

// Counts the lines that start with "MSG," as the bytes come, whatever the reads cut them into,
// without keeping the lines.
class MsgLineCounter {
 public:
  // The "MSG," lines begun in `bytes`.
  int feed(std::span<const char> bytes) {
    static constexpr std::string_view kPrefix = "MSG,";
    int found = 0;
    for (char c : bytes) {
      if (c == '\n') {
        pos_ = 0;
        matching_ = true;
        continue;
      }
      if (!matching_) continue;
      if (c != kPrefix[pos_]) {
        matching_ = false;
        continue;
      }
      if (++pos_ == kPrefix.size()) {
        ++found;
        matching_ = false;
      }
    }
    return found;
  }
  // A new connection starts at a line's start.
  void reset() {
    pos_ = 0;
    matching_ = true;
  }

 private:
  size_t pos_ = 0;
  bool matching_ = true;
};

// Every ADS-B decoder's SBS port, watched by one thread: it wakes a few times a second (the
// counters tolerate a quarter of a second), reads whatever each port has sent meanwhile and dials
// the ports that are down, each after its own retry pause.
class SBSWatch {
 public:
  static SBSWatch& get() {
    static auto* w = new SBSWatch;  // never destroyed: its thread runs as long as the process
    return *w;
  }

  Signal add(const Context& ctx, int sbsPort, const std::string& rid) {
    auto o = std::make_shared<Observer>(ctx);
    o->addr = "127.0.0.1:" + std::to_string(sbsPort);
    o->rid = rid;
    o->port = sbsPort;
    o->cancelled = ctx.onCancel([this] { wake(); });
    {
      std::lock_guard lk(mu_);
      added_.push_back(o);
      woken_ = true;
      if (!thread_.joinable()) thread_ = Thread("sbs-count", Context::background(), [this](const Context&) { loop(); });
    }
    cv_.notify_one();
    return o->finished;
  }

 private:
  struct Observer {
    explicit Observer(const Context& c) : ctx(c) {}
    Context ctx;
    std::string addr;
    std::string rid;
    int port = 0;
    Registration cancelled;
    Signal finished;
    // The watch thread only:
    std::unique_ptr<receiverLive> live;
    StreamPtr conn;
    MsgLineCounter lines;
    std::optional<MonoTime> nextDial;  // on ctx's clock; empty: at once
  };

  void wake() {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }

  void loop() {
    std::unique_ptr<char[]> buf(new char[kSBSReadChunk]);
    std::vector<std::shared_ptr<Observer>> watched;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (watched.empty() && added_.empty()) {
          cv_.wait(lk, [&] { return !added_.empty(); });
        } else if (!woken_) {
          cv_.wait_for(lk, kCountBatchLinger, [&] { return woken_; });
        }
        woken_ = false;
        for (auto& o : added_) watched.push_back(std::move(o));
        added_.clear();
      }
      std::erase_if(watched, [&](const std::shared_ptr<Observer>& o) { return !service(*o, buf.get()); });
    }
  }

  // One round for one port; false once its context has ended (it is finished then).
  bool service(Observer& o, char* buf) {
    if (o.ctx.done()) {
      finish(o);
      return false;
    }
    Clock& clock = o.ctx.clock();
    if (!o.live) o.live = newReceiverLive(o.ctx, "adsb", o.rid);
    if (!o.conn) {
      if (o.nextDial && clock.monoNow() < *o.nextDial) return true;
      auto conn = dialTCP(o.ctx, o.addr, kSBSConnectTimeout);
      if (!conn.ok()) {
        o.nextDial = clock.monoNow() + kSBSRetry;
        return true;
      }
      o.conn = std::move(*conn);
      o.lines.reset();
      o.live->setActive(true);
    }
    // What has come since the last round; a read that does not fill the buffer took it all.
    for (;;) {
      IOResult r = o.conn->read(o.ctx, std::as_writable_bytes(std::span(buf, kSBSReadChunk)), clock.monoNow());
      if (r.bytes > 0) {
        const int msgs = o.lines.feed(std::span<const char>(buf, r.bytes));
        if (msgs > 0) {
          const MonoTime now = clock.monoNow();
          for (int i = 0; i < msgs; ++i) o.live->add();
          noteRoleMessage("adsb", o.rid, now);
        }
        if (r.bytes == kSBSReadChunk) continue;
        return true;
      }
      if (isTimeout(r.err)) return true;
      if (o.ctx.done()) {
        finish(o);
        return false;
      }
      // The decoder closed its port (or the connection failed): dial again after the pause.
      o.conn->close();
      o.conn.reset();
      o.live->setActive(false);
      o.nextDial = clock.monoNow() + kSBSRetry;
      return true;
    }
  }

  static void finish(Observer& o) {
    if (o.conn) o.conn->close();
    o.conn.reset();
    if (!o.live) o.live = newReceiverLive(o.ctx, "adsb", o.rid);
    o.live->stop();
    o.live.reset();
    o.cancelled = Registration();
    o.finished.fire();
  }

  std::mutex mu_;  // added_, woken_, thread_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Observer>> added_;
  bool woken_ = false;
  Thread thread_;
};

}  // namespace

Signal watchADSB(const Context& ctx, int sbsPort, const std::string& rid) {
  return SBSWatch::get().add(ctx, sbsPort, rid);
}

void observeADSB(const Context& ctx, int sbsPort, const std::string& rid) {
  const Signal finished = watchADSB(ctx, sbsPort, rid);
  (void)finished.wait(Context::background());
}

}  // namespace orvane
