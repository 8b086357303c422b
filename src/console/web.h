#pragma once
// `orvane-station serve`: the web console. It listens on 127.0.0.1 unless the owner's settings
// say otherwise, and beyond this machine only once a password is set. Every request passes the
// same checks before anything is read or written:
//   - its Host is this station (an IP address, "localhost" or a name the owner listed), against
//     DNS rebinding;
//   - a form's Origin (or, without one, its Referer) is the page's own;
//   - from another machine, a logged-in session (cookie HttpOnly, SameSite=Strict);
//   - every form carries its session's CSRF token;
//   - after five wrong passwords in a minute, the next login is refused unchecked.
// A request that fails a check changes nothing and gets a plain error page.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/station_files.h"
#include "console/web_auth.h"
#include "util/error.h"

namespace orvane::console {

struct ServeOptions {
  StationPaths paths;
  std::filesystem::path consoleDir;  // settings, password hash, kept results
  std::string listen = "127.0.0.1";
  int port = 8754;  // 0: any free port
  std::vector<std::string> hostNames;
  // Whether a peer address is this machine (no login needed); default: a loopback address.
  std::function<bool(const std::string& peer)> localPeer;
};

class WebConsole {
 public:
  explicit WebConsole(ServeOptions opts);
  ~WebConsole();
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;

  // Binds and starts serving on a thread of its own; the port is known once this returns.
  Error start();
  int port() const { return port_; }
  // Stops serving and waits for the thread.
  void stop();
  // Blocks while serving.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orvane::console
