/*
 * Passes the arguments after the program name to driverRepairMain.
 */
#include <string>
#include <vector>

#include "driver_repair/repair_tool.h"

int main(int argc, char** argv) {
  return orvane::driverRepairMain(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
