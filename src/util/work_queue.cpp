#include "util/work_queue.h"

#include <exception>
#include <utility>

#include "util/clock.h"
#include "util/log.h"

namespace orvane {

WorkQueue::WorkQueue(std::string name) : name_(std::move(name)) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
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
  cv_.wait(lk, [&] { return finished_ >= target; });
}

void WorkQueue::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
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

WorkQueue& periodicWork() {
  static auto* q = new WorkQueue("periodic");
  return *q;
}

struct RepeatingJob::State {
  explicit State(const Context& c) : ctx(c) {}
  Context ctx;
  Duration period{};
  WorkQueue* queue = nullptr;
  std::function<void(MonoTime)> job;
  std::mutex mu;  // stopped, queued, next, timer
  bool stopped = false;
  bool queued = false;
  MonoTime next{};
  Registration timer;
  std::mutex runMu;  // held while the job runs
};

namespace {

// Runs one handed-over tick on the queue.
void runRepeating(const std::shared_ptr<RepeatingJob::State>& s, MonoTime tick) {
  std::lock_guard run(s->runMu);
  {
    std::lock_guard lk(s->mu);
    s->queued = false;
    if (s->stopped) return;
  }
  if (!s->ctx.done()) s->job(tick);
}

// Arms the next tick; the timer job re-arms. Called with s->mu held.
void armRepeating(const std::shared_ptr<RepeatingJob::State>& s) {
  std::weak_ptr<RepeatingJob::State> weak = s;
  s->timer = s->ctx.clock().schedule(s->next, [weak] {
    auto st = weak.lock();
    if (!st || st->ctx.done()) return;
    std::lock_guard lk(st->mu);
    if (st->stopped) return;
    if (!st->queued) {
      st->queued = true;
      st->queue->post([st, tick = st->next] { runRepeating(st, tick); });
    }
    const MonoTime now = st->ctx.clock().monoNow();
    do {
      st->next += st->period;
    } while (st->next <= now);  // a late timer skips the ticks it missed
    armRepeating(st);
  });
}

}  // namespace

RepeatingJob::RepeatingJob(const Context& ctx, Duration period, WorkQueue& queue,
                           std::function<void(MonoTime tick)> job)
    : state_(std::make_shared<State>(ctx)) {
  state_->period = period > Duration::zero() ? period : Duration(1);
  state_->queue = &queue;
  state_->job = std::move(job);
  std::lock_guard lk(state_->mu);
  state_->next = ctx.clock().monoNow() + state_->period;
  armRepeating(state_);
}

RepeatingJob& RepeatingJob::operator=(RepeatingJob&& o) noexcept {
  if (this != &o) {
    stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

void RepeatingJob::stop() {
  if (!state_) return;
  Registration timer;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    timer = std::move(state_->timer);
  }
  timer.reset();  // waits for a timer job in progress
  std::lock_guard run(state_->runMu);  // and for a run in progress
}

}  // namespace orvane
