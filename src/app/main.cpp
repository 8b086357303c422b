#include "app/entry.h"
#include "platform/heap.h"

#if defined(__SANITIZE_THREAD__)
// The agent's restart and stop paths end with _exit once the decoders have let their receivers go
// (the exit hook), on purpose leaving the other threads (the updater's, the watchers') to the
// kernel; ThreadSanitizer would report each of them that had already returned as a leak. Races are
// still reported; the test programs, which end normally, keep the leak check.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main(int argc, char** argv) {
  orvane::boundHeapRetention();
  return orvane::runEntry(argc, argv);
}
