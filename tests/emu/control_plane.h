#pragma once
// A local control plane for tests: an HTTPS server on 127.0.0.1 with a certificate from the test
// CA, that records every request and answers from a script per path.
//
//   emu::ControlPlane cp;                          // free port, fresh test CA
//   orvane::setExtraRootCAs(cp.caPem());           // let the agent's client trust it
//   cp.script(kRegisterPath, {emu::Reply::code(503).retryAfter("45"),
//                             emu::Reply::registered("dev-1", "tok-1")});
//   ... run the code under test against cp.url() ...
//   auto req = cp.waitFor(2, kRegisterPath);       // the second registration request, or nullopt
//   EXPECT_EQ(req->header("X-Device-ID"), "");
//
// How a request is answered, first match wins:
//   1. a handler set with handle() for its path (the path without the query);
//   2. the path's script: the replies given to script()/push() are used in order and the last one
//      keeps answering once the others are used up;
//   3. the fallback set with setFallback();
//   4. the defaults: registration answers Reply::registered("dev-0001", "tok-0001"); telemetry and
//      the station report answer 200 "{}"; a status query ("/api/v2/feeder/device/<id>/status")
//      answers {"state":"connected","feeding":true,"bytes_fed":0}; anything else 404.
// Each request is recorded before it is answered, so a test sees a request whose reply is held back.
// Connections are kept alive as HTTP/1.1 allows; connections() counts them, so tests can tell a
// reused connection from a new one.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/test_ca.h"
#include "util/json.h"
#include "util/signal.h"
#include "util/time.h"

namespace orvane::emu {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  size_t connection = 0;  // 1 for the first connection accepted, and so on

  // The first header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The body as JSON (keys in the order sent); null when it is not JSON.
  OrderedJson json() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // sent after Content-Type
  Duration delay{0};        // hold the reply this long (real time; ends early when the server stops)
  bool hangUp = false;      // close the connection instead of answering
  // With resume set: the first pauseAt bytes of the body go out, the rest once resume fires.
  size_t pauseAt = 0;
  std::optional<Signal> resume;

  // A JSON body.
  static Reply json(const Json& body, int status = 200);
  // A status with a body sent as is (not checked: malformed JSON goes out as given).
  static Reply text(int status, std::string body, std::string contentType = "text/plain");
  // A status with an empty body.
  static Reply code(int status);
  // A valid JSON object of exactly `bytes` bytes ({"pad":"xxx..."}), e.g. 5 MiB.
  static Reply huge(size_t bytes, int status = 200);
  // A registration reply.
  static Reply registered(const std::string& deviceID, const std::string& token, const std::string& feedAddr = "");
  // The connection is closed without an answer.
  static Reply hangup();

  // Adds a "Retry-After" header with the value as given ("45", or an HTTP date).
  Reply& retryAfter(std::string value);
  Reply& header(std::string name, std::string value);
  Reply& after(Duration d);
  // Sends the first `bytes` of the body, then waits for `go` before the rest.
  Reply& pauseAfter(size_t bytes, Signal go);
};

// HTTP-date forms for Retry-After: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994".
std::string imfFixdate(SysTime t);
std::string rfc850Date(SysTime t);
std::string asctimeDate(SysTime t);

class ControlPlane {
 public:
  struct Options {
    // Where to listen; port 0 picks a free one. End-to-end runs in a private network namespace use
    // "127.0.0.1:443".
    std::string listen = "127.0.0.1:0";
    // Names on the server certificate; empty means "127.0.0.1", "localhost", the network's domain
    // and every name under it.
    std::vector<std::string> hostNames;
    // The issuing CA; a fresh one when null. Must outlive the constructor only.
    const TestCA* ca = nullptr;
  };

  ControlPlane();
  explicit ControlPlane(Options opts);
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // "https://127.0.0.1:<port>": the server URL for the code under test.
  std::string url() const;
  uint16_t port() const;
  // The issuing CA's certificate (PEM), to trust in the client.
  std::string caPem() const;

  using Handler = std::function<Reply(const RecordedRequest&)>;
  // Replaces the path's script.
  void script(const std::string& path, std::vector<Reply> replies);
  // Appends one reply to the path's script.
  void push(const std::string& path, Reply reply);
  // A function answers every request to the path (it runs on a connection thread).
  void handle(const std::string& path, Handler h);
  // Answers paths that have neither handler nor script.
  void setFallback(Handler h);

  // Requests received so far, in order of arrival (all, or those to one path).
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  size_t count() const;
  size_t count(std::string_view path) const;
  // Waits (real time, up to `limit`) for the n-th request (1-based), of all or to one path; nullopt
  // when it does not come.
  std::optional<RecordedRequest> waitFor(size_t n, std::string_view path = {},
                                         Duration limit = std::chrono::seconds(10)) const;
  // Forgets the recorded requests (scripts stay).
  void clearRequests();

  // Connections whose TLS handshake completed.
  size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::emu
