#pragma once
// The control plane's HTTPS client on libcurl.
//
// One process-wide client (httpClient()) serves every control-plane request. It keeps finished
// transfers' connections for the next request, so a heartbeat every 30 s does not pay a TLS
// handshake each time; requests on several threads at once each get their own connection. Every
// request has an overall limit (20 s: lookup, connect, handshake, request and reply together),
// verifies the server's certificate against the system's trusted roots, and ends promptly when its
// context ends. Reply bodies are read up to 1,048,576 bytes; the rest is not read.
//
// Replies with any status come back as an HttpResponse: turning a status into an error is the
// caller's choice (see httpStatusError). Transport failures are errors: a time-out carries an
// HttpTimeout detail, a cancelled or expired context the context's error as the cause.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

inline constexpr Duration kHttpRequestTimeout = std::chrono::seconds(20);
inline constexpr size_t kHttpMaxReplyBytes = 1048576;

// A reply with a status outside 200-299. Its message is "URL -> status: body".
struct httpStatusError final : ErrorDetail {
  std::string URL;
  int Status = 0;
  std::string Body;         // the reply body without surrounding white space
  Duration RetryAfter{0};   // from the "Retry-After" header; 0 when none
};
Error makeHttpStatusError(std::string url, int status, std::string body, Duration retryAfter);
// The status error anywhere in the chain, or null.
const httpStatusError* asHttpStatus(const Error& err);

// A transport time-out (the request's overall limit, or the network reporting one).
struct HttpTimeout final : ErrorDetail {};
bool isHttpTimeout(const Error& err);

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;  // sent as is; a POST with an empty body sends no Content-Type of its own
  // When set, the reply body is handed over here piece by piece as it arrives instead of being kept
  // in the response (whose body then stays empty; the reply limit does not apply), with the status
  // and the headers received so far. An error stops the transfer, and send returns it.
  std::function<Error(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view piece)>
      bodySink;
};

struct HttpResponse {
  int status = 0;
  std::string body;        // at most the client's reply limit
  bool truncated = false;  // the server sent more than the limit
  std::vector<std::pair<std::string, std::string>> headers;  // names as the server sent them

  // The first header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  struct Options {
    Duration timeout = kHttpRequestTimeout;
    size_t maxReplyBytes = kHttpMaxReplyBytes;
  };
  HttpClient();
  explicit HttpClient(Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the reply. Errors are transport failures only; their messages
  // read "Post "URL": why".
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req);

  // Connections opened so far (a reused connection does not count again).
  size_t connectionsOpened() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide client (never destroyed).
HttpClient& httpClient();

// Additional trusted roots (PEM text) for every HttpClient, on top of the system's. Empty removes
// them. The agent itself never sets this: it is for programs that run a control plane of their
// own with a private certificate authority.
void setExtraRootCAs(std::string pem);
std::string extraRootCAs();

}  // namespace orvane
