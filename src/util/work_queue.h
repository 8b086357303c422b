#pragma once
// A worker for the jobs that are too slow for the timer service (a file written with its folder
// made, a scan of /proc): a timer job only hands the work over, and one thread of the queue's own
// runs the jobs, one at a time, in the order they were posted. The thread starts with the first
// job. Posting never blocks and takes only the queue's own lock, so a timer job may post.
//
// Destroying the queue drops the jobs not begun and waits for the one that runs; a job must not
// destroy its own queue.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "util/thread.h"

namespace orvane {

class WorkQueue {
 public:
  explicit WorkQueue(std::string name);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void post(std::function<void()> job);
  // Waits until every job posted before the call has run (or was dropped by the destructor).
  // Not from a job of this queue.
  void drain();

 private:
  void run();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  Thread thread_;  // last; started by the first post
};

}  // namespace orvane
