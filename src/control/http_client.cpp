/*
 * Sends control-plane HTTP requests through libcurl. Each send borrows a multi/easy handle pair
 * from a small pool, configures it for one request and drives the transfer in a loop that checks
 * the context between polls, then resets the pair and returns it to the pool. Reply headers and
 * body reach a per-call Transfer through the onHeader and onBody callbacks. onBody either buffers
 * the body up to the reply limit or passes each piece to the request's bodySink. Name lookups and
 * TLS sessions are shared between handles through one share object. The extra root certificates
 * are process-wide text that each send reads when it starts.
 */
#include "control/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "util/format.h"
#include "util/strings.h"

namespace orvane {

// The detail is attached to an error with an empty cause, so asHttpStatus can find it later
// anywhere in a chain.
Error makeHttpStatusError(std::string url, int status, std::string body, Duration retryAfter) {
  auto d = std::make_shared<httpStatusError>();
  d->URL = std::move(url);
  d->Status = status;
  d->Body = std::string(trimSpace(body));
  d->RetryAfter = retryAfter;
  std::string msg = fmt::format("{} -> {}: {}", d->URL, d->Status, d->Body);
  return Error::make(std::move(msg), Error{}, std::move(d));
}

const httpStatusError* asHttpStatus(const Error& err) { return err.find<httpStatusError>(); }

bool isHttpTimeout(const Error& err) { return err.find<HttpTimeout>() != nullptr; }

// Lowercases both names and scans in arrival order, so "content-type" finds "Content-Type" and a
// repeated header returns its first value.
std::string HttpResponse::header(std::string_view name) const {
  const std::string want = toLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (toLowerASCII(k) == want) return v;
  }
  return {};
}

namespace {

// Allocated once and never freed, so the mutex and the text stay valid whatever order static
// objects are destroyed in.
std::mutex& caMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& caPem() {
  static auto* pem = new std::string;
  return *pem;
}

// Runs when the first Impl is built, before its share handle is created, and only once even when
// several clients are constructed at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", as the method reads in transport errors.
std::string methodWord(const std::string& method) {
  // "POST" becomes "post" and then "Post"; an empty method stays empty.
  std::string w = toLowerASCII(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

// Per-call state that both callbacks reach through their user pointer; it lives on send's stack
// for the length of one transfer.
struct Transfer {
  size_t limit = 0;
  std::string body;
  bool truncated = false;
  std::vector<std::pair<std::string, std::string>> headers;
  CURL* easy = nullptr;
  const HttpRequest* req = nullptr;
  Error sinkError;  // what stopped a streamed body
};

// Returning fewer bytes than libcurl offered makes it stop the transfer with CURLE_WRITE_ERROR.
// With a sink, the status is read again for every piece, and a sink error is kept so that send
// returns it.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->req->bodySink) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->sinkError = t->req->bodySink(static_cast<int>(status), t->headers, std::string_view(data, len));
    return t->sinkError ? 0 : len;
  }
  // The free space left under the limit, never below zero. With a limit of 10, 8 bytes held and a
  // 5-byte piece, 2 bytes are kept, truncated is set and 0 is returned.
  const size_t room = t->limit - std::min(t->limit, t->body.size());
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // Past the limit: keep what fits and stop reading; the rest is never buffered.
  t->body.append(data, room);
  t->truncated = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  // libcurl hands over every header line, status lines included. Lines without a colon, such as
  // the blank line that ends the headers, are skipped.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after an interim one) starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
  }
  return len;
}

}  // namespace

// A new value applies to sends that start afterwards, because each send copies the text when it
// begins.
void setExtraRootCAs(std::string pem) {
  std::lock_guard lock(caMu());
  caPem() = std::move(pem);
}

std::string extraRootCAs() {
  std::lock_guard lock(caMu());
  return caPem();
}

struct HttpClient::Impl {
  // A multi handle owns the connection cache; each request borrows one with its easy handle, so
  // connections survive between requests while concurrent requests never share a handle.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  Options opts;
  CURLSH* share = nullptr;
  // One mutex for each libcurl lock kind, indexed by the enum value, so a DNS lookup and a TLS
  // session lookup do not wait on each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::mutex mu;
  std::vector<Handle> idle;
  // Atomic because concurrent sends add to it without holding mu.
  std::atomic<size_t> connections{0};

  // At most four idle pairs are kept; pairs handed back beyond that are freed at once.
  static constexpr size_t kMaxIdle = 4;

  explicit Impl(Options o) : opts(o) {
    globalInit();
    // Name lookups and TLS sessions are shared by all handles (the connection cache is not: libcurl
    // does not support sharing it between threads).
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // Frees only the pairs in the pool; pairs that are borrowed at that moment are not tracked here.
  ~Impl() {
    for (auto& h : idle) release(h);
    curl_share_cleanup(share);
  }

  // The access mode is ignored: shared and exclusive requests take the same mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<size_t>(data)].unlock();
  }

  static void release(Handle& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
    h = {};
  }

  // Takes the most recently returned pair. New handles are created outside the lock, and either
  // one may be null when creation fails, which send checks for.
  Handle acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return Handle{curl_multi_init(), curl_easy_init()};
  }

  void giveBack(Handle h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    release(h);
  }

  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req);
};

Result<HttpResponse> HttpClient::Impl::send(const Context& ctx, const HttpRequest& req) {
  const std::string prefix = fmt::format("{} {}", methodWord(req.method), quote(req.url));
  // A context that has already ended fails before any handle is taken, and its error becomes the
  // cause.
  if (auto e = ctx.err()) return Error::make(fmt::format("{}: {}", prefix, e.message()), e);
  // A line break in a value would end the header there and start one of the sender's choosing.
  for (const auto& [k, v] : req.headers) {
    // Rejects every byte below 0x20 except tab, and also 0x7f. For example, a value holding
    // "x\r\nHost: y" is refused.
    const auto bad = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    if (std::any_of(k.begin(), k.end(), bad) || std::any_of(v.begin(), v.end(), bad)) {
      return errorf("{}: header {} holds control characters; not sent", prefix, quote(k));
    }
  }

  Handle h = acquire();
  // release frees whichever of the two handles was created.
  if (!h.multi || !h.easy) {
    release(h);
    return errorf("{}: cannot create a transfer", prefix);
  }
  CURL* easy = h.easy;
  curl_easy_reset(easy);

  Transfer t;
  t.limit = opts.maxReplyBytes;
  t.easy = easy;
  t.req = &req;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
    if (toLowerASCII(k) == "content-type") hasContentType = true;
  }
  // libcurl would add a form Content-Type to a POST and ask for 100-continue on larger bodies.
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");

  const std::string cas = extraRootCAs();
  // NOCOPY makes libcurl read cas in place, so cas must outlive the transfer; it stays alive until
  // send returns.
  curl_blob caBlob{const_cast<char*>(cas.data()), cas.size(), CURL_BLOB_NOCOPY};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout).count()));
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // With no extra roots set, only libcurl's default trust store is used.
  if (!cas.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &caBlob);
  // POSTFIELDS points into req.body without copying it, so the request must stay alive for the
  // whole transfer, which it does until send returns.
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode code = CURLE_OK;
  Error failure;
  bool finished = false;
  curl_multi_add_handle(h.multi, easy);
  {
    CURLM* multi = h.multi;
    // Cancelling the context wakes curl_multi_poll, so the loop sees the ended context right away
    // instead of after the one-second poll. The registration ends with this block, before the pair
    // is handed back.
    Registration wake = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    while (!finished) {
      if (auto e = ctx.err()) {
        failure = Error::make(fmt::format("{}: {}", prefix, e.message()), e);
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        failure = errorf("{}: {}", prefix, curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      // Drains every queued message and keeps the result only for this transfer's completion.
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          code = m->data.result;
          finished = true;
        }
      }
      if (finished) break;
      // Waits up to 1000 ms for socket activity or a wakeup, then the loop checks the context
      // again.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        failure = errorf("{}: {}", prefix, curl_multi_strerror(mc));
        break;
      }
    }
  }
  // The header list is freed only after the handle has left the multi, because libcurl uses it
  // while the transfer runs.
  curl_multi_remove_handle(h.multi, easy);
  curl_slist_free_all(headers);

  // Counts only the connections this transfer opened; a transfer on a reused connection reports 0.
  long newConns = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &newConns);
  if (newConns > 0) connections += static_cast<size_t>(newConns);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Detach everything that pointed into this call before the handle goes back to the pool.
  curl_easy_reset(easy);
  giveBack(h);

  // Context and multi failures come first, then a sink error, then libcurl's own result.
  if (failure) return failure;
  if (t.sinkError) return t.sinkError;
  // CURLE_WRITE_ERROR together with truncated is onBody stopping at the limit on purpose, so it
  // still yields a response.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.truncated)) {
    // libcurl's detailed error buffer is preferred; the generic text for the code is used only
    // when the buffer is empty.
    std::string why = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return Error::make(fmt::format("{}: {}", prefix, why), Error{}, std::make_shared<HttpTimeout>());
    }
    return errorf("{}: {}", prefix, why);
  }
  HttpResponse resp;
  resp.status = static_cast<int>(status);
  resp.body = std::move(t.body);
  resp.truncated = t.truncated;
  resp.headers = std::move(t.headers);
  return resp;
}

HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::HttpClient(Options opts) : impl_(std::make_unique<Impl>(opts)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) { return impl_->send(ctx, req); }

size_t HttpClient::connectionsOpened() const { return impl_->connections.load(); }

// Never destroyed, so late callers during process exit still reach a live client.
HttpClient& httpClient() {
  static auto* client = new HttpClient();
  return *client;
}

}  // namespace orvane
