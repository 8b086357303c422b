#include <malloc.h>

#include "app/entry.h"

#if defined(__SANITIZE_THREAD__)
// The agent's restart and stop paths end with _exit once the decoders have let their receivers go
// (the exit hook), on purpose leaving the other threads (the updater's, the watchers') to the
// kernel; ThreadSanitizer would report each of them that had already returned as a leak. Races are
// still reported; the test programs, which end normally, keep the leak check.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main(int argc, char** argv) {
  // Most of the agent's threads only wait, yet glibc gives each thread that allocates an arena of
  // its own (up to eight per core), and every arena keeps its freed memory. Two arenas serve the
  // few threads that allocate at the same time.
  mallopt(M_ARENA_MAX, 2);
  return orvane::runEntry(argc, argv);
}
