#include "platform/heap.h"

#include <malloc.h>

namespace orvane {

void boundHeapRetention() {
  // Blocks of 128 KiB and more get a mapping of their own, returned to the system when freed; free
  // memory at the top of a heap is given back past 128 KiB. Setting either fixes both (glibc then
  // no longer moves them after a large free).
  constexpr int kLargeBlock = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace orvane
