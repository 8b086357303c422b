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
#include <memory>
#include <string>

#include "util/context.h"
#include "util/thread.h"
#include "util/time.h"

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

// The process-wide queue for short periodic chores of many parts (a live file rewritten, a watch's
// tick), so that none of them needs a thread of its own. Never destroyed.
WorkQueue& periodicWork();

// A job run every `period` on the context's clock (the first run one period from now) on a work
// queue: the timer job only hands it over. A run that is still waiting when the next tick comes
// stands for that tick too (no backlog). It stops when the context ends or at stop(); after stop()
// returns no run is in progress and none begins. stop() must not be called from the job itself.
class RepeatingJob {
 public:
  RepeatingJob() = default;
  RepeatingJob(const Context& ctx, Duration period, WorkQueue& queue, std::function<void(MonoTime tick)> job);
  RepeatingJob(RepeatingJob&&) noexcept = default;
  RepeatingJob& operator=(RepeatingJob&& o) noexcept;
  RepeatingJob(const RepeatingJob&) = delete;
  RepeatingJob& operator=(const RepeatingJob&) = delete;
  ~RepeatingJob() { stop(); }

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane
