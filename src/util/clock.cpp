#include "util/clock.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "util/log.h"
#include "util/system.h"

namespace orvane {
namespace {

// Timer jobs ordered by deadline. Used by the system clock's timer thread and by the manual
// clock's advance(); the cancel guarantee (wait for a job running elsewhere) lives here.
class TimerQueue {
 public:
  using Id = std::uint64_t;

  Id add(MonoTime at, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    Id id = nextId_++;
    auto it = queue_.emplace(at, id);
    jobs_.emplace(id, Job{std::move(fn), it});
    changed_.notify_all();
    return id;
  }

  void cancel(Id id) {
    std::function<void()> dropped;
    {
      std::unique_lock lk(mu_);
      if (auto it = jobs_.find(id); it != jobs_.end()) {
        queue_.erase(it->second.pos);
        dropped = std::move(it->second.fn);
        jobs_.erase(it);
        changed_.notify_all();
      } else if (running_ == id && runningThread_ != std::this_thread::get_id()) {
        runningDone_.wait(lk, [&] { return running_ != id; });
      }
    }
    // `dropped` (and what it captured) goes here, outside the lock.
  }

  // Runs the first job when it is due at or before `limit`. Returns its deadline, or nothing when
  // no job was due. `beforeRun` is called with the deadline under the lock (the manual clock moves
  // its time there).
  template <class F>
  std::optional<MonoTime> runOneDue(MonoTime limit, F&& beforeRun) {
    std::function<void()> fn;
    MonoTime at;
    Id id;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty() || queue_.begin()->first > limit) return std::nullopt;
      auto qit = queue_.begin();
      at = qit->first;
      id = qit->second;
      auto jit = jobs_.find(id);
      fn = std::move(jit->second.fn);
      jobs_.erase(jit);
      queue_.erase(qit);
      running_ = id;
      runningThread_ = std::this_thread::get_id();
      beforeRun(at);
    }
    try {
      fn();
    } catch (const std::exception& e) {
      logf("internal: timer job threw: {}", e.what());
    } catch (...) {
      logf("internal: timer job threw");
    }
    fn = nullptr;
    {
      std::lock_guard lk(mu_);
      running_ = 0;
      runningThread_ = {};
    }
    runningDone_.notify_all();
    return at;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return jobs_.size();
  }

  // Waits (real time) until the predicate on the job count holds or `until` passes.
  template <class Pred>
  bool waitChange(std::chrono::steady_clock::time_point until, Pred pred) const {
    std::unique_lock lk(mu_);
    return changed_.wait_until(lk, until, [&] { return pred(jobs_.size()); });
  }

  // System clock only: sleeps until the first job is due or the queue changes. The check and the
  // wait happen under the lock that add() and cancel() notify under, so no change is missed.
  void sleepUntilDue() const {
    std::unique_lock lk(mu_);
    if (queue_.empty()) {
      changed_.wait(lk);
    } else if (const MonoTime due = queue_.begin()->first; due > std::chrono::steady_clock::now()) {
      // A copy: the entry may be cancelled (erased) while we sleep.
      changed_.wait_until(lk, due);
    }
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::multimap<MonoTime, Id>::iterator pos;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::condition_variable runningDone_;
  Id nextId_ = 1;
  std::multimap<MonoTime, Id> queue_;
  std::unordered_map<Id, Job> jobs_;
  Id running_ = 0;
  std::thread::id runningThread_;
};

// The real clock, with one timer thread started on first use. Never destroyed.
class SystemClock final : public Clock {
 public:
  SysTime now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  MonoTime monoNow() const override { return std::chrono::steady_clock::now(); }

  Registration schedule(MonoTime at, std::function<void()> fn) override {
    std::call_once(started_, [this] { startThread(); });
    auto id = queue_.add(at, std::move(fn));
    return Registration([this, id] { queue_.cancel(id); });
  }

 private:
  void startThread() {
    std::thread([this] {
      sys::nameThisThread("timers");
      for (;;) {
        if (queue_.runOneDue(monoNow(), [](MonoTime) {})) continue;
        queue_.sleepUntilDue();
      }
    }).detach();
  }

  TimerQueue queue_;
  std::once_flag started_;
};

}  // namespace

Clock& systemClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: timers may run at exit
  return *clock;
}

// ---- ManualClock ----

struct ManualClock::Impl {
  TimerQueue timers;
  mutable std::mutex mu;  // guards the two readings
  SysTime wall;
  MonoTime mono;
};

ManualClock::ManualClock() : ManualClock(SysTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1))) {}

ManualClock::ManualClock(SysTime start) : impl_(std::make_shared<Impl>()) {
  impl_->wall = start;
  impl_->mono = MonoTime(std::chrono::hours(1000));
}

ManualClock::~ManualClock() = default;

SysTime ManualClock::now() const {
  std::lock_guard lk(impl_->mu);
  return impl_->wall;
}

MonoTime ManualClock::monoNow() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mono;
}

Registration ManualClock::schedule(MonoTime at, std::function<void()> fn) {
  auto id = impl_->timers.add(at, std::move(fn));
  std::weak_ptr<Impl> weak = impl_;
  return Registration([weak, id] {
    if (auto impl = weak.lock()) impl->timers.cancel(id);
  });
}

void ManualClock::advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard lk(impl_->mu);
    target = impl_->mono + d;
  }
  auto moveTo = [this](MonoTime t) {
    std::lock_guard lk(impl_->mu);
    if (t > impl_->mono) {
      impl_->wall += t - impl_->mono;
      impl_->mono = t;
    }
  };
  while (impl_->timers.runOneDue(target, moveTo)) {
  }
  moveTo(target);
}

void ManualClock::setWall(SysTime t) {
  std::lock_guard lk(impl_->mu);
  impl_->wall = t;
}

size_t ManualClock::pending() const { return impl_->timers.size(); }

bool ManualClock::awaitPending(size_t n, Duration limit) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  return impl_->timers.waitChange(until, [n](size_t count) { return count >= n; });
}

}  // namespace orvane
