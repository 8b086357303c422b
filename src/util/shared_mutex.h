#pragma once
// A reader-writer lock. On Windows std::shared_mutex comes from mingw-w64's pthread rwlock, which
// lets a reader in beside a writer (a stress test of readers copying a list while a writer changes
// it corrupts the heap within seconds); there it is the system's slim reader-writer lock instead.
// Use it with std::shared_lock, std::unique_lock and std::lock_guard as std::shared_mutex.

#include <shared_mutex>

namespace orvane {

#ifdef _WIN32
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* srw_ = nullptr;  // an SRWLOCK: one pointer, zero when free (platform/windows)
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace orvane
