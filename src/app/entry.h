#pragma once
// The agent's entry: parses the command line, runs a one-shot diagnostic or brings the agent up
// in its run mode. Returns the process exit code.

namespace orvane {
int runEntry(int argc, char** argv);
}
