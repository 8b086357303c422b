// orvane-test-ca: makes a fresh test CA and one server certificate on disk, for shell scripts that
// run the agent against the simulated world. The CA's private key is never written: the files
// serve one run, and the next run makes new ones.
//
//   orvane-test-ca [--ca-name NAME] [--expired] DIR [HOST...]
//
// writes DIR/ca.pem, DIR/cert.pem and DIR/key.pem (0600). Without HOSTs the certificate covers the
// network's host names this build uses, plus localhost, 127.0.0.1 and ::1.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_settings.h"
#include "emu/test_ca.h"

namespace {

constexpr std::string_view kUsage = "usage: orvane-test-ca [--ca-name NAME] [--expired] DIR [HOST...]\n";

// "https://orvane.example:443/x" -> "orvane.example"
std::string urlHost(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/:?#"));
  return std::string(url);
}

std::vector<std::string> defaultHosts() {
  std::vector<std::string> hosts;
  for (std::string h : {std::string(orvane::build::kFeedHost), std::string(orvane::build::kTLSFallbackHost),
                        urlHost(orvane::build::kSiteURL), std::string(orvane::build::kNetworkDomain),
                        std::string("localhost"), std::string("127.0.0.1"), std::string("::1")}) {
    bool seen = false;
    for (const std::string& x : hosts) seen = seen || x == h;
    if (!h.empty() && !seen) hosts.push_back(std::move(h));
  }
  return hosts;
}

}  // namespace

int main(int argc, char** argv) {
  std::string caName = "Orvane Test CA";
  bool expired = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--ca-name" && i + 1 < argc) {
      caName = argv[++i];
    } else if (a == "--expired") {
      expired = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a.starts_with("-")) {
      std::cerr << "orvane-test-ca: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      rest.emplace_back(a);
    }
  }
  if (rest.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::string dir = rest.front();
  std::vector<std::string> hosts(rest.begin() + 1, rest.end());
  if (hosts.empty()) hosts = defaultHosts();

  try {
    orvane::emu::TestCA ca = orvane::emu::TestCA::create(caName);
    orvane::emu::ServerCert cert =
        ca.issue(hosts, expired ? orvane::emu::IssueOptions::expired() : orvane::emu::IssueOptions{});
    ca.writeFiles(dir);
    cert.writeFiles(dir);
  } catch (const std::exception& e) {
    std::cerr << "orvane-test-ca: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
