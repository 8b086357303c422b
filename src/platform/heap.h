#pragma once
// How the C library's heap holds on to memory the agent has freed.

namespace orvane {

// Called once at start-up, before the threads. A long-running service that now and then handles a
// large buffer (a reply body read up to its limit, a relay buffer per link) and starts threads for
// a while (links, requests, decoder output readers) must not keep each such buffer's memory for
// good. By default glibc raises its threshold for mapping large blocks to the largest one freed so
// far, so after the first large reply the next ones come from the heap and the trim threshold rises
// with it; and every thread that comes and goes may leave a heap of its own behind, holding what
// it freed. This keeps large blocks mapped (given back when freed), the trim threshold fixed, and
// the threads on two heaps.
void boundHeapRetention();

}  // namespace orvane
