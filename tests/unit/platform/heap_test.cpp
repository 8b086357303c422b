#include "platform/heap.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;  // the sanitizers bring their own allocator
#else
constexpr bool kGlibcHeap = true;
#endif

// Free memory the heaps hold (not given back to the system).
size_t heldFree() { return mallinfo2().fordblks; }

// A large block (a reply body read up to its limit) has a mapping of its own, given back when it is
// freed, also after another large one was freed: glibc would otherwise serve the next ones from the
// heap, where a small block allocated meanwhile keeps them from being given back.
TEST(HeapRetention, LargeBlocksStayMappedAfterALargeOneIsFreed) {
  if (!kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  boundHeapRetention();
  constexpr size_t kLarge = 1024 * 1024;
  std::vector<void*> stays;
  stays.reserve(8);
  const size_t before = heldFree();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const size_t mapped = mallinfo2().hblkhd;
    void* body = std::malloc(kLarge);
    EXPECT_GE(mallinfo2().hblkhd, mapped + kLarge);
    stays.push_back(std::malloc(64));
    std::free(body);
  }
  EXPECT_LT(heldFree(), before + 256 * 1024);
  for (void* p : stays) std::free(p);
}

// Threads that live long (a forwarder per receiver, the watchers), each now and then building and
// freeing about a megabyte of small blocks (a TLS context, a parsed reply) and keeping something
// small, do not each keep a heap of their own that holds what they freed: one thread's freed
// memory serves the next one's burst.
TEST(HeapRetention, LongLivedThreadsShareWhatTheyFree) {
  if (!kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  boundHeapRetention();
  constexpr int kThreads = 12;
  std::vector<void*> stays(kThreads, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, turn = -1;
  const size_t before = heldFree();
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      std::unique_lock lk(mu);
      ++started;  // every thread is up (and has a heap to use) before the first burst
      cv.notify_all();
      cv.wait(lk, [&] { return turn == i; });
      std::vector<void*> blocks;
      blocks.reserve(1000);
      for (int b = 0; b < 1000; ++b) blocks.push_back(std::malloc(1024));
      stays[static_cast<size_t>(i)] = std::malloc(64);
      for (void* p : blocks) std::free(p);
      ++turn;
      cv.notify_all();
      cv.wait(lk, [&] { return turn == kThreads; });
    });
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started == kThreads; });
    turn = 0;
    cv.notify_all();
  }
  for (std::thread& t : ts) t.join();
  EXPECT_LT(heldFree(), before + size_t{4} * 1024 * 1024);
  for (void* p : stays) std::free(p);
}

}  // namespace
}  // namespace orvane
