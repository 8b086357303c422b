/*
 * Runs an HTTPS test server that records each request and answers it from per-path handlers,
 * scripts, a fallback or built-in defaults. The constructor issues a certificate and starts an
 * accept thread. serve gives every accepted socket its own thread running serveConn, which
 * completes TLS and parses HTTP/1.1 requests one after another on the same connection. For each
 * request, serveConn records it, asks answer for a Reply, and writes it out with the Reply's
 * delay, pause or hang-up. The log, scripts, handlers and fallback are shared with the test thread
 * under Impl::mu, and cv wakes waitFor whenever a request is recorded.
 */
#include "emu/control_plane.h"

#include <time.h>

#include <array>
#include <atomic>
#include <list>
#include <stdexcept>

#include "config/build_settings.h"
#include "platform/net.h"
#include "util/strings.h"
#include "util/thread.h"

namespace orvane::emu {

namespace {

constexpr const char* kRegister = "/api/v2/feeder/device/register";
constexpr const char* kTelemetry = "/api/v2/feeder/device/telemetry";
constexpr const char* kStation = "/api/v2/feeder-app/station";
// Limits on the request head and body; a request over either one ends the connection without a
// reply.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// The first header whose name matches, ignoring ASCII case, wins; found, when given, tells an
// absent header from one with an empty value.
std::string findHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
                       bool* found = nullptr) {
  const std::string want = toLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (toLowerASCII(k) == want) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return {};
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not listed still get a valid status line, with "Status" as the reason phrase.
    default: return "Status";
  }
}

struct tm utc(SysTime t) {
  // Truncates to whole seconds, and gmtime_r converts to UTC into the caller's struct, so
  // connection threads can call it concurrently.
  time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return tm;
}

// A view over the string's bytes; the string must outlive the span.
std::span<const std::byte> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

// Names of days and months in English, as HTTP dates have them.
namespace {
constexpr std::array<const char*, 7> kDays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The three-letter day is the first three letters of the full name, which rfc850Date uses whole.
std::string_view day3(const struct tm& tm) { return std::string_view(kDays[static_cast<size_t>(tm.tm_wday)]).substr(0, 3); }
const char* month(const struct tm& tm) { return kMonths[static_cast<size_t>(tm.tm_mon)]; }
}  // namespace

std::string imfFixdate(SysTime t) {
  struct tm tm = utc(t);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", day3(tm), tm.tm_mday, month(tm), tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string rfc850Date(SysTime t) {
  struct tm tm = utc(t);
  // The year has two digits, as the RFC 850 form has it: 1994 gives 94 and 2005 gives 05.
  return fmt::format("{}, {:02}-{}-{:02} {:02}:{:02}:{:02} GMT", kDays[static_cast<size_t>(tm.tm_wday)], tm.tm_mday,
                     month(tm), tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string asctimeDate(SysTime t) {
  struct tm tm = utc(t);
  // The day of month is right-aligned in two columns, so the 6th becomes " 6" and two spaces
  // follow the month.
  return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", day3(tm), month(tm), tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, tm.tm_year + 1900);
}

std::string RecordedRequest::header(std::string_view name) const { return findHeader(headers, name); }

bool RecordedRequest::hasHeader(std::string_view name) const {
  bool found = false;
  (void)findHeader(headers, name, &found);
  return found;
}

OrderedJson RecordedRequest::json() const {
  auto j = parseOrderedJson(body);
  // A body that fails to parse gives a default OrderedJson instead of an error.
  return j ? *j : OrderedJson();
}

Reply Reply::json(const Json& body, int status) {
  Reply r;
  r.status = status;
  r.body = dumpJson(body, -1);
  return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Reply::code(int status) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain";
  return r;
}

Reply Reply::huge(size_t bytes, int status) {
  static constexpr std::string_view head = R"({"pad":")";
  static constexpr std::string_view tail = R"("})";
  Reply r;
  r.status = status;
  // The fixed 10 bytes of {"pad":" and "}. huge(16) gives those plus six x characters, 16 bytes in
  // all; any size below 10 still yields the 10-byte {"pad":""}.
  const size_t frame = head.size() + tail.size();
  r.body.reserve(std::max(bytes, frame));
  r.body.append(head);
  r.body.append(bytes > frame ? bytes - frame : 0, 'x');
  r.body.append(tail);
  return r;
}

Reply Reply::registered(const std::string& deviceID, const std::string& token, const std::string& feedAddr) {
  Json j = {{"device_id", deviceID}, {"token", token}};
  // feed_addr appears only when given, so a default registration carries just device_id and token.
  if (!feedAddr.empty()) j["feed_addr"] = feedAddr;
  return json(j);
}

Reply Reply::hangup() {
  Reply r;
  r.hangUp = true;
  return r;
}

Reply& Reply::retryAfter(std::string value) { return header("Retry-After", std::move(value)); }

// Headers are appended, so the same name can be sent twice, in call order.
Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(Duration d) {
  delay = d;
  return *this;
}

// The pause takes effect only when bytes is below the body size; otherwise the whole body goes out
// without waiting.
Reply& Reply::pauseAfter(size_t bytes, Signal go) {
  pauseAt = bytes;
  resume = std::move(go);
  return *this;
}

struct ControlPlane::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> log;
  std::map<std::string, std::vector<Reply>> scripts;
  std::map<std::string, Handler> handlers;
  Handler fallback;
  // accepted numbers TCP connections and becomes RecordedRequest::connection; established counts
  // only those whose TLS handshake finished.
  std::atomic<size_t> accepted{0};
  std::atomic<size_t> established{0};

  ServerCert cert;
  std::string caPem;
  ListenerPtr listener;
  Thread acceptThread;  // last: stops before the rest goes away

  void serve(const Context& ctx);
  void serveConn(const Context& ctx, StreamPtr conn, size_t serial);
  Reply answer(const RecordedRequest& req);
  void record(const RecordedRequest& req);
};

// Lookup order is handler, then a non-empty script, then fallback, then defaults. The handler is
// copied under the lock and called after the lock is released, so a handler may call back into
// ControlPlane.
Reply ControlPlane::Impl::answer(const RecordedRequest& req) {
  Handler h;
  {
    std::lock_guard lock(mu);
    if (auto it = handlers.find(req.path); it != handlers.end()) {
      h = it->second;
    } else if (auto s = scripts.find(req.path); s != scripts.end() && !s->second.empty()) {
      Reply r = s->second.front();
      // The front reply is removed only while others follow it, so the last one keeps answering
      // every later request.
      if (s->second.size() > 1) s->second.erase(s->second.begin());
      return r;
    } else {
      h = fallback;
    }
  }
  if (h) return h(req);
  if (req.path == kRegister) return Reply::registered("dev-0001", "tok-0001");
  if (req.path == kTelemetry || req.path == kStation) return Reply::json(Json::object());
  // Matches any path with this prefix and suffix, whatever device identifier sits between them.
  if (req.path.starts_with("/api/v2/feeder/device/") && req.path.ends_with("/status")) {
    return Reply::json({{"state", "connected"}, {"feeding", true}, {"bytes_fed", 0}});
  }
  return Reply::text(404, "404 page not found");
}

void ControlPlane::Impl::record(const RecordedRequest& req) {
  {
    std::lock_guard lock(mu);
    log.push_back(req);
  }
  // Notifying after the lock is released lets waitFor re-check the log straight away.
  cv.notify_all();
}

void ControlPlane::Impl::serve(const Context& ctx) {
  struct Conn {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    Thread thread;
  };
  std::list<Conn> conns;
  while (!ctx.done()) {
    auto c = listener->accept(ctx);
    // Finished connections are joined here so a long test does not pile up threads.
    conns.remove_if([](const Conn& x) { return x.done->load(); });
    // An empty result from accept just loops back to check whether the context is done.
    if (!c) continue;
    size_t serial = ++accepted;
    auto& conn = conns.emplace_back();
    auto done = conn.done;
    // The stream is held by a shared_ptr that the lambda copies, and is moved out once the thread
    // runs.
    auto stream = std::make_shared<StreamPtr>(std::move(*c));
    conn.thread = Thread("control-plane", ctx, [this, stream, serial, done](const Context& cctx) {
      serveConn(cctx, std::move(*stream), serial);
      // Set when serveConn returns, so the accept loop can destroy the finished Conn on its next
      // pass.
      done->store(true);
    });
  }
  // Destroys the remaining Conn objects, with their threads, before serve returns.
  conns.clear();
}

void ControlPlane::Impl::serveConn(const Context& ctx, StreamPtr raw, size_t serial) {
  // Generous: an instrumented agent on a loaded machine can take seconds over its handshake, and a
  // server that gives up first looks to it like a connection reset.
  auto tls = acceptTLS(ctx, std::move(raw), {cert.chainPem(), cert.keyPem}, std::chrono::seconds(30));
  // A failed handshake closes the connection without counting it in established.
  if (!tls) return;
  ++established;
  StreamPtr s = std::move(*tls);
  std::string buf;
  std::array<std::byte, 16384> chunk;
  auto fill = [&]() -> bool {
    auto r = s->read(ctx, chunk);
    if (r.err) return false;
    buf.append(reinterpret_cast<const char*>(chunk.data()), r.bytes);
    return true;
  };
  for (;;) {
    size_t end;
    // Reads until a blank line ends the head; a head over kMaxHead or a failed read ends the
    // connection.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !fill()) return;
    }
    std::string_view head(buf.data(), end);
    RecordedRequest req;
    req.connection = serial;
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    // The target is everything between the first and last space, so "GET /a?b HTTP/1.1" gives
    // target "/a?b" and path "/a". A line with fewer than two spaces ends the connection.
    auto sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return;
    req.method = std::string(requestLine.substr(0, sp1));
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    req.path = req.target.substr(0, req.target.find('?'));
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      auto colon = line.find(':');
      // Header lines without a colon are skipped; names and values are trimmed of surrounding
      // spaces.
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
    }
    long long length = 0;
    // A missing Content-Length means an empty body; an unparseable or negative value ends the
    // connection.
    if (std::string cl = req.header("Content-Length"); !cl.empty() && (!parseInt(cl, length) || length < 0)) return;
    if (static_cast<size_t>(length) > kMaxBody) return;
    // Only the head and this request's body are removed from buf, so bytes of a pipelined next
    // request stay for the following iteration.
    buf.erase(0, end + 4);
    while (buf.size() < static_cast<size_t>(length)) {
      if (!fill()) return;
    }
    req.body = buf.substr(0, static_cast<size_t>(length));
    buf.erase(0, static_cast<size_t>(length));

    // Because recording happens before answering, a test can see a request whose reply is delayed,
    // paused or hung up.
    record(req);
    Reply r = answer(req);
    // A delay cut short by cancellation ends the connection without a reply.
    if (r.delay > Duration{0} && !sleepCtx(ctx, r.delay)) return;
    if (r.hangUp) return;
    // Content-Length is always sent, so a keep-alive client knows where the body ends;
    // Content-Type is left out when empty.
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", r.status, reason(r.status), r.body.size());
    if (!r.contentType.empty()) out += fmt::format("Content-Type: {}\r\n", r.contentType);
    for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
    // A Connection: close from the client is echoed, and the write side is shut after the body;
    // any other value keeps the loop reading the next request.
    const bool close = toLowerASCII(req.header("Connection")) == "close";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (s->write(ctx, bytesOf(out)).err) return;
    std::string_view body = r.body;
    if (r.resume && r.pauseAt < body.size()) {
      if (s->write(ctx, bytesOf(body.substr(0, r.pauseAt))).err) return;
      // If the resume signal does not fire, for example because the server stops, the body stays
      // cut at pauseAt and the connection closes.
      if (!r.resume->wait(ctx)) return;
      body.remove_prefix(r.pauseAt);
    }
    if (s->write(ctx, bytesOf(body)).err) return;
    if (close) {
      (void)s->closeWrite();
      return;
    }
  }
}

ControlPlane::ControlPlane() : ControlPlane(Options{}) {}

ControlPlane::ControlPlane(Options opts) : impl_(std::make_shared<Impl>()) {
  std::vector<std::string> names = opts.hostNames;
  if (names.empty()) {
    names = {"127.0.0.1", "localhost", build::kNetworkDomain, std::string("*.") + build::kNetworkDomain};
  }
  if (opts.ca) {
    impl_->cert = opts.ca->issue(names);
  } else {
    impl_->cert = TestCA::create().issue(names);
  }
  // caPem keeps the issuing CA's certificate, so a CA passed in needs to live only through the
  // constructor.
  impl_->caPem = impl_->cert.caPem;
  auto l = listenTCP(opts.listen);
  if (!l) throw std::runtime_error("control plane: " + l.error().message());
  impl_->listener = std::move(*l);
  Impl* impl = impl_.get();
  // The thread captures the raw Impl pointer; the destructor stops the thread before impl_ can be
  // released.
  impl_->acceptThread = Thread("control-plane", Context::background(), [impl](const Context& ctx) { impl->serve(ctx); });
}

ControlPlane::~ControlPlane() {
  impl_->acceptThread.stop();
  impl_->listener->close();
}

std::string ControlPlane::url() const { return fmt::format("https://127.0.0.1:{}", impl_->listener->port()); }
uint16_t ControlPlane::port() const { return impl_->listener->port(); }
std::string ControlPlane::caPem() const { return impl_->caPem; }

// Replacing a script restarts it at its first reply.
void ControlPlane::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::move(replies);
}

void ControlPlane::push(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path].push_back(std::move(reply));
}

void ControlPlane::handle(const std::string& path, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(h);
}

void ControlPlane::setFallback(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(h);
}

std::vector<RecordedRequest> ControlPlane::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> ControlPlane::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t ControlPlane::count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

// Copies the matching requests just to count them.
size_t ControlPlane::count(std::string_view path) const { return requests(path).size(); }

// The predicate rescans the log on every wake, counting only requests to path, or all requests
// when path is empty; if the limit passes first, found stays empty.
std::optional<RecordedRequest> ControlPlane::waitFor(size_t n, std::string_view path, Duration limit) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedRequest> found;
  impl_->cv.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const auto& r : impl_->log) {
      if (!path.empty() && r.path != path) continue;
      if (++seen == n) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Scripts, handlers and connection counters are kept; after this, waitFor counts from the new
// empty log.
void ControlPlane::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

size_t ControlPlane::connections() const { return impl_->established.load(); }

}  // namespace orvane::emu
