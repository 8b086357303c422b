#include "core/entry.h"

namespace orvane {
int runEntry(int, char**) { return 0; }
}  // namespace orvane
