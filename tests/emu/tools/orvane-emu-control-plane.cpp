// orvane-emu-control-plane: a local control plane for the demo and for shell scripts. It serves
// HTTPS with a certificate from a fresh test CA, answers every request with the defaults of the test
// control plane (registration hands out a device ID and token, heartbeats get "{}"), and prints one
// line per request it gets until it is stopped.
//
//   orvane-emu-control-plane [--listen HOST:PORT] CA_FILE URL_FILE
//
// writes the CA's certificate (PEM) to CA_FILE, for tests/emu/with-trust, and then the server URL to
// URL_FILE, so that a script can wait for URL_FILE to know the server is up.

#include <signal.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "emu/control_plane.h"
#include "util/format.h"
#include "util/state_file.h"

namespace {

constexpr std::string_view kUsage = "usage: orvane-emu-control-plane [--listen HOST:PORT] CA_FILE URL_FILE\n";

volatile std::sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  orvane::emu::ControlPlane::Options opts;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      opts.listen = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a.starts_with("-")) {
      std::cerr << "orvane-emu-control-plane: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      files.emplace_back(a);
    }
  }
  if (files.size() != 2) {
    std::cerr << kUsage;
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  try {
    orvane::emu::ControlPlane cp(opts);
    // Written whole or not at all: a script waits for the URL file to appear.
    for (const auto& [path, text] : {std::pair{files[0], cp.caPem()}, std::pair{files[1], cp.url() + "\n"}}) {
      if (orvane::Error err = orvane::writeStateFile(path, text)) {
        std::cerr << "orvane-emu-control-plane: " << err.message() << "\n";
        return 1;
      }
    }
    std::cout << "control plane: listening on " << cp.url() << std::endl;
    size_t shown = 0;
    while (stopRequested == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto reqs = cp.requests();
      for (; shown < reqs.size(); ++shown) {
        const auto& r = reqs[shown];
        std::string who = r.header("X-Device-ID");
        std::cout << "control plane: " << r.method << " " << r.path
                  << (who.empty() ? std::string() : " from device " + orvane::quote(who)) << std::endl;
      }
    }
    std::cout << "control plane: stopped after " << shown << " request(s)" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "orvane-emu-control-plane: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
