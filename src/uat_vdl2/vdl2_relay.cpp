/*
 * Relays dumpvdl2 datagrams from a local UDP port to the feed and keeps local records of them.
 * runVDL2ForwardFor receives each datagram, forwards it unchanged, and only for datagrams that
 * parse as JSON bumps the rate counter, notes role liveness and appends a compacted record to
 * VDL2History. A live file is rewritten at most once a second while running and once more on exit.
 * VDL2History tracks the open file's byte count and its first record's time to decide, before each
 * append, whether to rotate to ".previous" and start a new file.
 */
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

// The time of a history file's first record, read from its first line; none when the file is
// empty or its first line is no record of ours.
std::optional<SysTime> firstRecordTime(std::FILE* f) {
  // At most 256 bytes are read, enough for the fixed prefix and one timestamp as vdl2HistoryRecord
  // writes them.
  constexpr size_t kHead = 256;
  char head[kHead];
  std::rewind(f);
  const size_t n = std::fread(head, 1, kHead, f);
  std::fseek(f, 0, SEEK_END);  // a read and a write of one stream need a seek between them
  const std::string_view text(head, n);
  constexpr std::string_view kPrefix = "{\"receivedAt\":\"";
  // Only a line that begins exactly as vdl2HistoryRecord begins its output counts as a record of
  // ours.
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const size_t end = text.find('"', kPrefix.size());
  if (end == std::string_view::npos) return std::nullopt;
  return parseRFC3339(text.substr(kPrefix.size(), end - kPrefix.size()));
}

}  // namespace

VDL2History::VDL2History(const std::filesystem::path& dataDir, std::uintmax_t maxBytes, Duration maxAge)
    : maxBytes_(maxBytes), maxAge_(maxAge) {
  // When the folder cannot be ensured, path_ stays empty and f_ stays null, so every append
  // returns at once.
  if (dataDir.empty() || ensureFolder(dataDir)) return;
  path_ = dataDir / kVDL2History;
  previous_ = dataDir / kVDL2HistoryPrevious;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  // Example: maxBytes 16 MiB and a 20 MiB file found at start, so it is renamed over any older
  // ".previous" before a new file is opened.
  if (!ec && size > maxBytes_) std::filesystem::rename(path_, previous_, ec);
  open();
}

VDL2History::~VDL2History() {
  if (f_ != nullptr) std::fclose(f_);
}

void VDL2History::open() {
  // "a+" lets firstRecordTime read the head while writes still go to the end; "e" is the glibc
  // flag for close-on-exec.
  f_ = std::fopen(path_.c_str(), "a+e");
  if (f_ == nullptr) return;
  std::setvbuf(f_, nullptr, _IOFBF, kHistoryBuffer);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  // An unknown size counts as 0, which also skips reading the head and leaves firstAt_ to be set
  // by the next append.
  size_ = ec ? 0 : size;
  firstAt_.reset();
  // A file whose first record has no time we can read (damaged, or not ours) counts from its next
  // record on; the size limit holds it meanwhile.
  if (size_ > 0) firstAt_ = firstRecordTime(f_);
}

void VDL2History::rotate() {
  std::fclose(f_);
  f_ = nullptr;
  std::error_code ec;
  std::filesystem::rename(path_, previous_, ec);
  open();
}

void VDL2History::append(SysTime now, std::string_view record) {
  if (f_ == nullptr) return;
  const std::uintmax_t bytes = record.size() + 1;
  // The size_ > 0 guard stops an empty file from rotating; a record larger than maxBytes still
  // goes into a fresh file. Example: maxBytes 100, size_ 90, a 10-byte record makes 11 bytes, and
  // 101 > 100 rotates.
  const bool full = size_ > 0 && size_ + bytes > maxBytes_;
  // If the wall clock steps back, the difference is negative and age never forces a rotation.
  const bool old = firstAt_ && now - *firstAt_ > maxAge_;
  if (full || old) {
    rotate();
    if (f_ == nullptr) return;
  }
  if (!firstAt_) firstAt_ = now;
  const size_t written = std::fwrite(record.data(), 1, record.size(), f_);
  const bool lineEnd = std::fputc('\n', f_) != EOF;
  std::fflush(f_);
  // Only the bytes actually written are counted, so a short write does not push size_ past the
  // file's real length.
  size_ += written + (lineEnd ? 1 : 0);
}

std::string vdl2HistoryRecord(SysTime receivedAt, std::string_view payload) {
  // The payload keeps its own text (key order, number forms); only the white space between tokens
  // goes. Outside strings JSON never holds <, > or &, so every one of them is inside a string.
  std::string out = "{\"receivedAt\":\"" + formatRFC3339Nano(receivedAt) + "\",\"payload\":";
  out.reserve(out.size() + payload.size() + 1);
  // inString and escape follow JSON string bounds, so an escaped quote (\") does not end the
  // string.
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
      // White space between tokens is dropped; inside strings it is kept.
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
  // The listening socket and the feed dial are both set up before any file is touched, and either
  // failure returns at once.
  auto local = listenUDP(localAddr);
  if (!local.ok()) return local.error();
  auto feed = dialUDP(ctx, feedAddr, kFeedDialTimeout);
  if (!feed.ok()) return feed.error();

  const auto [livePath, port] = vdlLivePath(dataDir, localAddr);
  vdlCounter counter;
  std::optional<MonoTime> lastPublish;
  auto publish = [&](bool running) {
    const MonoTime now = clock.monoNow();
    // While running, writes closer than one second apart are skipped; publish(false) always
    // writes, so the last state is kept.
    if (running && lastPublish && now - *lastPublish < 1s) return;
    (void)writeVDLLive(livePath, counter.snapshot(clock.now(), port, running));
    lastPublish = now;
  };
  publish(true);
  VDL2History history(dataDir);
  FeedLink link(stats);

  // Leave's destructor runs on every return, marking the feed link down and writing a final
  // non-running live file.
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave{[&] {
    link.set(false);
    publish(false);
  }};

  std::vector<std::byte> buf(kDatagramMax);
  for (;;) {
    // The one-second deadline makes a quiet port time out, so the live file is still refreshed
    // every second.
    IOResult r = (*local)->receive(ctx, buf, clock.monoNow() + kReceiveTick);
    if (r.err) {
      // Cancellation is checked first, so a receive ended by ctx returns ctx's error and not the
      // I/O error.
      if (ctx.done()) return ctx.err();
      if (isTimeout(r.err)) {
        publish(true);
        continue;
      }
      return r.err;
    }
    const std::string_view data(reinterpret_cast<const char*>(buf.data()), r.bytes);
    // A datagram that does not parse is still forwarded but is neither counted nor kept in the
    // history.
    auto parsed = parseJson(data);
    if (parsed.ok()) {
      counter.add(clock.now());
      if (!rid.empty()) noteRoleMessage("vdl2", rid, clock.monoNow());
    }
    publish(true);
    // Any send error ends the relay after logging and noting it; its caller decides whether to run
    // it again.
    IOResult w = (*feed)->send(ctx, std::span<const std::byte>(buf.data(), r.bytes));
    if (w.err) {
      logf("vdl2 relay write failed: {}", w.err);
      noteFeedError("vdl2", w.err, clock);
      return w.err;
    }
    link.set(true);
    if (stats) stats->addFed(static_cast<std::int64_t>(w.bytes));
    if (parsed.ok()) {
      const SysTime now = clock.now();
      // The history takes the receive time once, using it both for rotation and as the record's
      // own "receivedAt".
      history.append(now, vdl2HistoryRecord(now, data));
    }
  }
}

}  // namespace orvane
