#include "app/entry.h"

int main(int argc, char** argv) { return orvane::runEntry(argc, argv); }
