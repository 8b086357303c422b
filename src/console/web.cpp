/*
 * Serves the station console over HTTP: GET pages render station_files readings through the page
 * builders, and POST forms call the station_files writers, then redirect back with a saved notice.
 * Every request first passes guard, which checks the Host header, the origin of forms and, for
 * non-local peers, a logged-in session. Form handlers also match the session's CSRF token.
 * Sessions live in a SessionStore keyed by a cookie that page views create. WebConsole owns the
 * server and runs it on its own thread between start and stop.
 */
#include "console/web.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "config/app_files.h"
#include "console/web_pages.h"
#include "util/state_file.h"
#include "util/strings.h"

namespace orvane::console {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCookie = "orvane_session";
// earlierResults keeps at most this many archived results, the current one included.
constexpr size_t kMaxKeptResults = 10;

void plainError(httplib::Response& res, int status, std::string_view title, std::string_view text) {
  res.status = status;
  res.set_content(errorPage(title, text), "text/html; charset=utf-8");
}

// The host part of a Host header ("[::1]:8754" -> "::1", "station.local" -> "station.local").
std::string hostOnly(const std::string& host) {
  // A host with a port is split by splitHostPort; a bare bracketed IPv6 address loses its
  // brackets; anything else is returned as is.
  std::string_view h, p;
  if (splitHostPort(host, h, p)) return std::string(h);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// True for any IPv4 or IPv6 literal, so a request addressed by IP always passes hostAllowed.
bool ipLiteral(const std::string& h) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

// Scans "a=1; orvane_session=xyz" piece by piece and gives "xyz"; the name must be followed
// directly by '=', so orvane_session2 does not match, and no match gives "".
std::string cookieValue(const httplib::Request& req, std::string_view name) {
  const std::string all = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    std::string_view part = trimSpace(std::string_view(all).substr(at, end - at));
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    at = end + 1;
  }
  return "";
}

void setSessionCookie(httplib::Response& res, const std::string& id) {
  // SameSite=Strict keeps the cookie off requests started from other sites; HttpOnly keeps page
  // scripts from reading it.
  res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, id));
}

bool validRequestID(const std::string& id) {
  // Allows 8 to 64 letters, digits or hyphens; the id becomes part of a file name, so no dot or
  // slash can pass.
  static const std::regex pattern("^[A-Za-z0-9-]{8,64}$");
  return std::regex_match(id, pattern);
}

std::string noticeOf(const httplib::Request& req) {
  // Maps a redirect's saved parameter to its notice; unknown or absent values give no notice.
  const std::string n = req.get_param_value("saved");
  if (n == "consent") return "Consent saved.";
  if (n == "location") return "Location saved.";
  if (n == "location-cleared") return "Location cleared.";
  if (n == "role") return "Role saved; the agent applies it within seconds.";
  if (n == "antenna") return "Antenna check requested.";
  if (n == "cancel") return "Cancel requested.";
  return "";
}

}  // namespace

struct WebConsole::Impl {
  ServeOptions o;
  httplib::Server server;
  SessionStore sessions;
  // Serializes login attempts so the rate limit and the failure count see them one at a time.
  std::mutex loginMu;  // one password check at a time
  // Keeps concurrent antenna page views from archiving and pruning results at the same time.
  std::mutex archiveMu;

  explicit Impl(ServeOptions opts) : o(std::move(opts)) {
    // Without a caller-supplied test, a peer is local when its address is loopback.
    if (!o.localPeer) o.localPeer = [](const std::string& peer) { return loopbackAddress(peer); };
  }

  bool hostAllowed(const httplib::Request& req) const {
    // A request without Host is refused; localhost, any IP literal and the configured host names
    // are accepted, compared without case.
    if (!req.has_header("Host")) return false;
    const std::string h = toLowerASCII(hostOnly(req.get_header_value("Host")));
    if (h == "localhost" || ipLiteral(h)) return true;
    return std::any_of(o.hostNames.begin(), o.hostNames.end(),
                       [&](const std::string& n) { return toLowerASCII(n) == h; });
  }

  // A form comes from one of this console's own pages.
  bool sameOrigin(const httplib::Request& req) const {
    const std::string self = "http://" + req.get_header_value("Host");
    if (req.has_header("Origin")) return req.get_header_value("Origin") == self;
    if (req.has_header("Referer")) {
      const std::string ref = req.get_header_value("Referer");
      return ref == self || ref.starts_with(self + "/");
    }
    return true;
  }

  bool local(const httplib::Request& req) const { return o.localPeer(req.remote_addr); }

  std::optional<Session> session(const httplib::Request& req) {
    const std::string id = cookieValue(req, kCookie);
    if (id.empty()) return std::nullopt;
    return sessions.find(id);
  }

  // The checks every request passes before its handler runs.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    // Checks run in order: host, then origin for anything but GET and HEAD, then login for
    // non-local peers. Handled ends the request; Unhandled lets routing continue.
    if (!hostAllowed(req)) {
      plainError(res, 400, "Wrong address", "This page answers only under the station's own address.");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool form = req.method != "GET" && req.method != "HEAD";
    if (form && !sameOrigin(req)) {
      plainError(res, 403, "Refused",
                 "The form did not come from this console's own page; nothing was changed.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!local(req)) {
      auto s = session(req);
      // The login page itself stays reachable, or no one beyond loopback could log in.
      const bool loginPage = req.path == "/login";
      // A page view is redirected to /login with 303, while a form gets 403 and changes nothing.
      if (!(s && s->loggedIn) && !loginPage) {
        if (form) {
          plainError(res, 403, "Log in first", "Log in to change the station; nothing was changed.");
        } else {
          res.status = 303;
          res.set_header("Location", "/login");
        }
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The session of a page view, made when there is none; its CSRF token.
  std::string pageSession(const httplib::Request& req, httplib::Response& res) {
    // Forms need a session before the page renders, because the form wrapper compares the posted
    // csrf field with this session's token.
    if (auto s = session(req)) return s->csrf;
    const std::string id = sessions.create();
    setSessionCookie(res, id);
    return sessions.find(id)->csrf;
  }

  bool loggedInBeyondLoopback(const httplib::Request& req) {
    // True only for a non-local peer with a logged-in session; the result is passed to page.
    if (local(req)) return false;
    auto s = session(req);
    return s && s->loggedIn;
  }

  void show(const httplib::Request& req, httplib::Response& res, std::string_view title,
            std::string_view path, const std::string& body, int refresh = 0) {
    // no-store keeps station pages out of caches; DENY and frame-ancestors 'none' refuse framing,
    // and the policy allows only inline styles, own or data images and forms posting back here.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; form-action 'self'; "
                   "frame-ancestors 'none'");
    res.set_content(page(title, path, body, refresh, loggedInBeyondLoopback(req)),
                    "text/html; charset=utf-8");
  }

  // A form handler behind the CSRF check.
  httplib::Server::Handler form(std::function<void(const httplib::Request&, httplib::Response&)> h) {
    return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
      auto s = session(req);
      // A request with no session, such as one whose cookie was lost, is refused the same way as a
      // wrong token.
      if (!s || !sameSecret(req.get_param_value("csrf"), s->csrf)) {
        plainError(res, 403, "Refused",
                   "The form's security token is missing or old; reload the page. Nothing was changed.");
        return;
      }
      h(req, res);
    };
  }

  void redirect(httplib::Response& res, const std::string& to) {
    res.status = 303;
    res.set_header("Location", to);
  }

  void outcome(httplib::Response& res, const Outcome& done, const std::string& to) {
    if (done.ok()) return redirect(res, to);
    // Bad input (usage) becomes a 400 and any other failure a 500, each showing the Outcome's
    // message.
    plainError(res, done.kind == Failure::usage ? 400 : 500, "Not saved", done.message);
  }

  // Keeps each finished check's result, so that later pages can compare; the earlier ones, newest first.
  Json earlierResults(const Json& current) {
    // Without a console folder, nothing is archived and no earlier results are shown.
    if (o.consoleDir.empty()) return Json::array();
    const fs::path dir = o.consoleDir / "results";
    std::lock_guard lk(archiveMu);
    const std::string id = getString(current, "request_id").value_or("");
    // Saves the current result once, as check-<id>.json, only for an object with a valid
    // request_id; write errors are ignored.
    if (current.is_object() && validRequestID(id)) {
      const fs::path p = dir / ("check-" + id + ".json");
      std::error_code ec;
      if (!fs::exists(p, ec)) writeStateFile(p, dumpJson(current, -1), kStateFileMode);
    }
    std::vector<Json> kept;
    std::error_code ec;
    // A missing results folder sets the error code and gives an empty listing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      Json r = readJsonFile(e.path(), 4u << 20);
      if (r.is_object()) kept.push_back(std::move(r));
    }
    // Sorts by finished_at as text, newest first; stamps in one RFC 3339 format sort in time
    // order, and results without one sort last.
    std::sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
      return getString(a, "finished_at").value_or("") > getString(b, "finished_at").value_or("");
    });
    // The oldest beyond the limit go.
    while (kept.size() > kMaxKeptResults) {
      // For example, with 12 results, the two oldest are dropped and their files removed; an entry
      // whose id fails validation is dropped from the list only.
      const std::string old = getString(kept.back(), "request_id").value_or("");
      if (validRequestID(old)) fs::remove(dir / ("check-" + old + ".json"), ec);
      kept.pop_back();
    }
    Json out = Json::array();
    // The current result is left out because the page shows it separately.
    for (auto& r : kept)
      if (getString(r, "request_id").value_or("") != id) out.push_back(std::move(r));
    return out;
  }

  void routes() {
    // Request bodies are capped at 64 KiB, and one connection serves at most 20 requests.
    server.set_payload_max_length(64 * 1024);
    server.set_keep_alive_max_count(20);
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });

    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      pageSession(req, res);
      // The station page reloads every 10 seconds.
      show(req, res, "Station", "/", stationBody(readStation(o.paths)), 10);
    });
    server.Get("/settings", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string csrf = pageSession(req, res);
      show(req, res, "Consent & location", "/settings",
           settingsBody(readStation(o.paths), csrf, noticeOf(req)));
    });
    server.Get("/receivers", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string csrf = pageSession(req, res);
      show(req, res, "Receivers", "/receivers", receiversBody(readStation(o.paths), csrf, noticeOf(req)));
    });
    server.Get("/antenna", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string csrf = pageSession(req, res);
      const Json status = readAntennaStatus(o.paths);
      const Json result = readAntennaResult(o.paths, "check");
      const std::string state = getString(status, "state").value_or("");
      // A check counts as running while its status has a non-final state; a request file not yet
      // consumed counts as pending, and either makes the page reload every second.
      const bool running = status.is_object() && !state.empty() && !antennaStateFinal(state);
      std::error_code ec;
      const bool pending = fs::exists(o.paths.requestFile(appfiles::kAntennaCheckRequest), ec);
      show(req, res, "Antenna check", "/antenna",
           antennaBody(readStation(o.paths), status, result, readAntennaResult(o.paths, "disconnected"),
                       earlierResults(result), pending, csrf, noticeOf(req)),
           running || pending ? 1 : 0);
    });
    server.Get("/gain", [this](const httplib::Request& req, httplib::Response& res) {
      pageSession(req, res);
      // The gain and update pages reload every 30 seconds.
      show(req, res, "Gain", "/gain", gainBody(readStation(o.paths), readAutogain(o.paths)), 30);
    });
    server.Get("/update", [this](const httplib::Request& req, httplib::Response& res) {
      pageSession(req, res);
      show(req, res, "Updates", "/update", updateBody(readStation(o.paths)), 30);
    });
    server.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string csrf = pageSession(req, res);
      // The login form carries a token too, so POST /login needs the session this view creates.
      show(req, res, "Log in", "/login", loginBody(csrf, ""));
    });

    server.Post("/consent", form([this](const httplib::Request& req, httplib::Response& res) {
                  outcome(res, writeConsent(o.paths, req.get_param_value("choice")),
                          "/settings?saved=consent");
                }));
    server.Post(
        "/location", form([this](const httplib::Request& req, httplib::Response& res) {
          // Latitude and longitude must both parse; the height may be blank for none, but
          // non-blank text must parse.
          double lat = 0, lon = 0, h = 0;
          if (!parseDecimal(req.get_param_value("latitude"), lat) ||
              !parseDecimal(req.get_param_value("longitude"), lon))
            return plainError(res, 400, "Not saved", "Latitude and longitude must be numbers in degrees.");
          std::optional<double> height;
          const std::string hs(trimSpace(req.get_param_value("height")));
          if (!hs.empty()) {
            if (!parseDecimal(hs, h))
              return plainError(res, 400, "Not saved", "The antenna height must be a number of metres.");
            height = h;
          }
          outcome(res, writeLocation(o.paths, lat, lon, height), "/settings?saved=location");
        }));
    server.Post("/location/clear", form([this](const httplib::Request&, httplib::Response& res) {
                  outcome(res, clearLocation(o.paths), "/settings?saved=location-cleared");
                }));
    server.Post(
        "/role", form([this](const httplib::Request& req, httplib::Response& res) {
          outcome(res, setRoleOverride(o.paths, req.get_param_value("receiver"), req.get_param_value("role")),
                  "/receivers?saved=role");
        }));
    server.Post("/antenna/start", form([this](const httplib::Request& req, httplib::Response& res) {
                  // An empty receiver field makes antennaReceiver pick the station's single ADS-B
                  // receiver.
                  auto r = antennaReceiver(o.paths, req.get_param_value("receiver"));
                  if (!r.ok()) return plainError(res, 400, "Not started", r.error().message());
                  outcome(res,
                          writeAntennaRequest(o.paths, newRequestID(), r->receiverID,
                                              std::chrono::system_clock::now()),
                          "/antenna?saved=antenna");
                }));
    server.Post("/antenna/cancel", form([this](const httplib::Request& req, httplib::Response& res) {
                  const std::string id = req.get_param_value("request");
                  // The id is held to the same pattern as archive file names before it goes into
                  // the cancel file.
                  if (!validRequestID(id))
                    return plainError(res, 400, "Not cancelled", "No such antenna check.");
                  outcome(res, writeAntennaCancel(o.paths, id), "/antenna?saved=cancel");
                }));
    server.Post("/login", form([this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lk(loginMu);
                  const auto now = std::chrono::steady_clock::now();
                  // While the store refuses logins, the password is not checked at all.
                  if (!sessions.loginAllowed(now))
                    return plainError(res, 429, "Too many wrong passwords",
                                      "Wait a minute before you try again.");
                  const auto hash = storedPasswordHash(o.consoleDir);
                  // A missing stored hash fails like a wrong password and counts as a failed
                  // attempt.
                  if (!hash || !verifyPassword(*hash, req.get_param_value("password"))) {
                    sessions.noteFailedLogin(now);
                    return plainError(res, 403, "Wrong password", "The password was not right.");
                  }
                  // The id sessions.login returns for the current cookie's session is set as the
                  // cookie, so later requests carry the logged-in session.
                  setSessionCookie(res, sessions.login(cookieValue(req, kCookie)));
                  redirect(res, "/");
                }));
    server.Post("/logout", form([this](const httplib::Request& req, httplib::Response& res) {
                  sessions.remove(cookieValue(req, kCookie));
                  redirect(res, "/login");
                }));
  }
};

WebConsole::WebConsole(ServeOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  // Routes and the guard are registered at construction, before start binds a port.
  impl_->routes();
}

WebConsole::~WebConsole() {
  stop();
}

Error WebConsole::start() {
  const ServeOptions& o = impl_->o;
  // A listen address beyond loopback is refused until a password hash is stored in the console
  // folder.
  if (!loopbackAddress(o.listen) && !storedPasswordHash(o.consoleDir))
    return errorf(
        "the web console listens on {} beyond this machine only with a password: run "
        "orvane-station password first",
        o.listen);
  // Port 0 asks for any free port; port_ records the bound port either way.
  if (o.port == 0) {
    port_ = impl_->server.bind_to_any_port(o.listen);
    if (port_ <= 0) return errorf("cannot listen on {}", o.listen);
  } else {
    if (!impl_->server.bind_to_port(o.listen, o.port))
      return errorf("cannot listen on {} port {}", o.listen, o.port);
    port_ = o.port;
  }
  // The listening loop runs on its own thread, so start returns as soon as binding succeeds.
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  return {};
}

void WebConsole::stop() {
  // Returns at once when no thread was started or it was already joined; otherwise waits up to
  // about 2 seconds (2000 × 1 ms) for the loop before stopping and joining.
  if (!thread_.joinable()) return;
  // A stop before the server loop runs would be lost: wait (briefly) for it to run first.
  for (int i = 0; i < 2000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
  thread_.join();
}

void WebConsole::wait() {
  // Blocks until the server loop ends, for example after stop is called from another thread.
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvane::console
