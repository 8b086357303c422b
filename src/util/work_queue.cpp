/*
 * Runs posted jobs one at a time, in posting order, on a thread that the first post starts; the
 * posted_ and finished_ counters, guarded by mu_, let drain wait for the jobs counted when it was
 * called.
 */
#include "util/work_queue.h"

#include <exception>
#include <utility>

#include "util/log.h"

namespace orvane {

WorkQueue::WorkQueue(std::string name) : name_(std::move(name)) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Dropped jobs count as finished, so a drain that is waiting on them still returns.
    finished_ += jobs_.size();
    jobs_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

void WorkQueue::post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    ++posted_;
    if (!thread_.joinable()) thread_ = Thread(name_, Context::background(), [this](const Context&) { run(); });
  }
  cv_.notify_all();
}

void WorkQueue::drain() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = posted_;
  // For example, if posted_ is 5 at the call, this returns once five jobs have run or been
  // dropped.
  cv_.wait(lk, [&] { return finished_ >= target; });
}

void WorkQueue::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is released while the job runs, so post and drain do not wait on it.
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logf("internal: a job of {} ended by an exception: {}", name_, e.what());
    } catch (...) {
      logf("internal: a job of {} ended by an exception", name_);
    }
    job = nullptr;  // what the job holds goes before the queue says it is done
    lk.lock();
    ++finished_;
    cv_.notify_all();
  }
}

}  // namespace orvane
