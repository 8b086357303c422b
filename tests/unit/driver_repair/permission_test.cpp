// What the server's switches let the repair do. The switches live in the process-wide store, so
// each case sets the whole set it needs.

#include <gtest/gtest.h>

#include <string>

#include "config/switches.h"
#include "driver_repair/driver_repair.h"
#include "util/json.h"

namespace orvane {
namespace {

void serverSets(const Json& switches) { (void)remoteSwitches().fromServer(&switches); }

TEST(DriverRepairSwitches, EachFaultNeedsItsSwitch) {
  struct Case {
    bool repair, rebind, restart;
    bool wrong, restartState, missing;
  } cases[] = {
      {true, true, true, true, true, true},
      {false, true, true, false, false, false},  // nothing at all without "driver_repair"
      {true, false, true, false, true, true},    // no unbinding of a kernel driver
      {true, true, false, true, false, true},    // no USB reset
  };
  for (const Case& c : cases) {
    serverSets({{"driver_repair", c.repair}, {"tv_driver_rebind", c.rebind}, {"device_restart", c.restart}});
    const std::string what = "repair " + std::to_string(c.repair) + " rebind " + std::to_string(c.rebind) +
                             " restart " + std::to_string(c.restart);
    EXPECT_EQ(driverRepairPermitted(kDriverWrong), c.wrong) << what;
    EXPECT_EQ(driverRepairPermitted(kDriverRestart), c.restartState) << what;
    EXPECT_EQ(driverRepairPermitted(kDriverMissing), c.missing) << what;
  }
  serverSets(Json::object());
}

}  // namespace
}  // namespace orvane
