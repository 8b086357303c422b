/*
 * Hands the command-line arguments, minus the program name, to the staged install.
 */
#include <string>
#include <vector>

#include "update/staged_install.h"

int main(int argc, char** argv) {
  // With argc of 0 nothing is skipped and the list is empty.
  return orvane::stagedInstallMain(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
