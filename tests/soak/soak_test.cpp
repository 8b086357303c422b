// A short slice of the soak (soak.h) in the suite: a fixed seed, about three minutes of wall time,
// shorter fault windows so that it sees most kinds. The accounting is exact; the only time limits
// are the generous ones of the feeding verdict and the harness's own waits.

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
  o.faultPhase = std::chrono::seconds(110);
  o.seed = 34;
  o.windowScale = 0.25;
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
