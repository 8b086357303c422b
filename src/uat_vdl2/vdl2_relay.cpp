#include "uat_vdl2/vdl2_relay.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "decoders/liveness.h"
#include "feed/feed_errors.h"
#include "platform/net.h"
#include "uat_vdl2/live.h"
#include "util/log.h"
#include "util/state_file.h"

namespace orvane {

namespace {

constexpr size_t kDatagramMax = 64 * 1024;
constexpr Duration kReceiveTick = 1s;
constexpr Duration kFeedDialTimeout = 10s;
constexpr size_t kHistoryBuffer = 64 * 1024;

// The history file, appended to through a buffer of its own.
class History {
 public:
  explicit History(const std::filesystem::path& dataDir) {
    if (dataDir.empty() || ensureFolder(dataDir)) return;
    const auto path = dataDir / kVDL2History;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kVDL2HistoryRotateAt) std::filesystem::rename(path, dataDir / kVDL2HistoryPrevious, ec);
    f_ = std::fopen(path.c_str(), "ae");
    if (f_ != nullptr) std::setvbuf(f_, nullptr, _IOFBF, kHistoryBuffer);
  }
  ~History() {
    if (f_ != nullptr) std::fclose(f_);
  }
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  void append(const std::string& record) {
    if (f_ == nullptr) return;
    std::fwrite(record.data(), 1, record.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_ = nullptr;
};

}  // namespace

std::string vdl2HistoryRecord(SysTime receivedAt, std::string_view payload) {
  // The payload keeps its own text (key order, number forms); only the white space between tokens
  // goes. Outside strings JSON never holds <, > or &, so every one of them is inside a string.
  std::string out = "{\"receivedAt\":\"" + formatRFC3339Nano(receivedAt) + "\",\"payload\":";
  out.reserve(out.size() + payload.size() + 1);
  bool inString = false, escape = false;
  for (char c : payload) {
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('}');
  return out;
}

Error runVDL2ForwardFor(const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                        std::shared_ptr<Stats> stats, const std::string& rid) {
  return runVDL2ForwardFor(ctx, localAddr, feedAddr, std::move(stats), rid, liveDataDir());
}

Error runVDL2ForwardFor(const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                        std::shared_ptr<Stats> stats, const std::string& rid, const std::filesystem::path& dataDir) {
  Clock& clock = ctx.clock();
  auto local = listenUDP(localAddr);
  if (!local.ok()) return local.error();
  auto feed = dialUDP(ctx, feedAddr, kFeedDialTimeout);
  if (!feed.ok()) return feed.error();

  const auto [livePath, port] = vdlLivePath(dataDir, localAddr);
  vdlCounter counter;
  std::optional<MonoTime> lastPublish;
  auto publish = [&](bool running) {
    const MonoTime now = clock.monoNow();
    if (running && lastPublish && now - *lastPublish < 1s) return;
    (void)writeVDLLive(livePath, counter.snapshot(clock.now(), port, running));
    lastPublish = now;
  };
  publish(true);
  History history(dataDir);
  FeedLink link(stats);

  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave{[&] {
    link.set(false);
    publish(false);
  }};

  std::vector<std::byte> buf(kDatagramMax);
  for (;;) {
    IOResult r = (*local)->receive(ctx, buf, clock.monoNow() + kReceiveTick);
    if (r.err) {
      if (ctx.done()) return ctx.err();
      if (isTimeout(r.err)) {
        publish(true);
        continue;
      }
      return r.err;
    }
    const std::string_view data(reinterpret_cast<const char*>(buf.data()), r.bytes);
    auto parsed = parseJson(data);
    if (parsed.ok()) {
      counter.add(clock.now());
      if (!rid.empty()) noteRoleMessage("vdl2", rid, clock.monoNow());
    }
    publish(true);
    IOResult w = (*feed)->send(ctx, std::span<const std::byte>(buf.data(), r.bytes));
    if (w.err) {
      logf("vdl2 relay write failed: {}", w.err);
      noteFeedError("vdl2", w.err, clock);
      return w.err;
    }
    link.set(true);
    if (stats) stats->addFed(static_cast<std::int64_t>(w.bytes));
    if (parsed.ok()) history.append(vdl2HistoryRecord(clock.now(), data));
  }
}

}  // namespace orvane
