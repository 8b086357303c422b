// A short slice of the soak (soak.h) in the suite: a fixed seed, about three minutes of wall time,
// shorter fault windows and the kinds that each stand for a family (the hour by hand draws from
// all of them). The accounting is exact; the only time limits are the generous ones of the
// feeding verdict and the harness's own waits.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "e2e/e2e_main.h"
#include "emu/station_world.h"
#include "soak/soak.h"

namespace orvane {
namespace {

TEST(Soak, FixedSeedSliceLosesNothing) {
  ASSERT_EQ(e2e::namespaceError(), "") << "the soak runs as root in namespaces of its own";
  ASSERT_TRUE(std::filesystem::exists(emu::kDump1090Mutability)) << "dump1090-mutability is not installed (scripts/setup)";
  soak::Options o;
  o.faultPhase = std::chrono::seconds(120);
  o.seed = 34;
  o.windowScale = 0.15;
  o.faults = {"agent_restart", "feed_reset_midframe", "feed_accept_close", "control_503", "decoder_kill",
              "decoder_stop",  "unplug_storm",        "disk_full",         "clock_step"};
  o.log = &std::cerr;
  const soak::Figures f = soak::runSoak(o);
  std::ostringstream figures;
  soak::printFigures(figures, f);
  std::cout << figures.str();
  const auto bad = soak::verdict(f);
  std::string why;
  for (const std::string& b : bad) why += b + "; ";
  EXPECT_TRUE(bad.empty()) << why << "\n" << figures.str();
}

}  // namespace
}  // namespace orvane
