/*
 * Hands the process arguments to runEntry and returns its exit code.
 */
#include "core/entry.h"

int main(int argc, char** argv) { return orvane::runEntry(argc, argv); }
