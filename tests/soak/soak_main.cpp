// The soak by hand (scripts/soak runs it): the simulated station under a seeded random schedule of
// faults for a given time, then its figures as "name: value" lines and the verdict.
//
//   orvane-soak [--duration 60m|90s|N] [--seed N] [--faults KIND,KIND...] [--window-scale F] [--agent-log FILE]
//               [--quiet]
//
// Needs root: the station runs in private network and mount namespaces, entered before any thread
// starts. Exit code 0 when the figures pass, 1 when they do not, 2 for a usage error.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "emu/station_world.h"
#include "soak/soak.h"

namespace {

int usage() {
  std::cerr << "usage: orvane-soak [--duration 60m|90s|N] [--seed N] [--faults KIND,...] [--window-scale F] [--agent-log FILE] [--quiet]\n"
               "fault kinds:";
  for (const std::string& k : orvane::soak::faultKinds()) std::cerr << " " << k;
  std::cerr << "\n";
  return 2;
}

// "60m", "90s", "2h" or plain seconds; 0 when it does not parse.
long parseSeconds(std::string_view text) {
  if (text.empty()) return 0;
  long unit = 1;
  switch (text.back()) {
    case 's': unit = 1; text.remove_suffix(1); break;
    case 'm': unit = 60; text.remove_suffix(1); break;
    case 'h': unit = 3600; text.remove_suffix(1); break;
    default: break;
  }
  char* end = nullptr;
  const std::string s(text);
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v <= 0) return 0;
  return v * unit;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::soak::Options o;
  o.faultPhase = std::chrono::minutes(60);
  o.log = &std::cerr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--duration") {
      const long s = parseSeconds(next());
      if (s == 0) return usage();
      o.faultPhase = std::chrono::seconds(s);
    } else if (a == "--seed") {
      const std::string s(next());
      if (s.empty()) return usage();
      o.seed = std::strtoull(s.c_str(), nullptr, 10);
    } else if (a == "--faults") {
      std::istringstream in{std::string(next())};
      for (std::string k; std::getline(in, k, ',');) {
        if (!k.empty()) o.faults.push_back(k);
      }
    } else if (a == "--window-scale") {
      const std::string s(next());
      o.windowScale = std::strtod(s.c_str(), nullptr);
      if (o.windowScale <= 0 || o.windowScale > 1) return usage();
    } else if (a == "--agent-log") {
      o.agentLog = std::string(next());
    } else if (a == "--quiet") {
      o.log = nullptr;
    } else {
      return usage();
    }
  }
  for (const std::string& k : o.faults) {
    bool known = false;
    for (const std::string& f : orvane::soak::faultKinds()) known = known || f == k;
    if (!known) return usage();
  }
  // The memory figure is taken between the tenth minute and the end of an hour-long run.
  if (o.faultPhase >= std::chrono::minutes(30)) o.rssBaselineAfter = std::chrono::minutes(10);
  if (geteuid() != 0) {
    std::cerr << "orvane-soak: needs root (private network and mount namespaces)\n";
    return 2;
  }
  if (const std::string err = orvane::emu::enterPrivateStation(); !err.empty()) {
    std::cerr << "orvane-soak: " << err << "\n";
    return 2;
  }
  const orvane::soak::Figures f = orvane::soak::runSoak(o);
  orvane::soak::printFigures(std::cout, f);
  const auto bad = orvane::soak::verdict(f);
  for (const std::string& b : bad) std::cout << "FAILED: " << b << "\n";
  std::cout << "soak_verdict: " << (bad.empty() ? "pass" : "fail") << std::endl;
  return bad.empty() ? 0 : 1;
}
