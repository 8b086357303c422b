/*
 * Keeps a list of callbacks and counts, per entry, the runs in progress, so removing one waits for
 * runs on other threads but not for its own thread's. add() appends an entry under the lock, or
 * runs the callback at once when a kOnce list has fired. fire() and notify() copy the entries and
 * run each with the lock released. The Registration's destructor calls remove().
 */
#include "util/callback_list.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "util/log.h"

namespace orvane {
namespace {
// The callbacks this thread is running right now (a callback may remove itself or another one it
// is nested in; removal must not wait for those).
thread_local std::vector<const void*> tRunning;

// A count, not a yes or no: nested runs on this thread can put the same entry here more than once.
int runningHere(const void* e) {
  return static_cast<int>(std::count(tRunning.begin(), tRunning.end(), e));
}
}  // namespace

Registration CallbackList::add(std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  {
    std::lock_guard lk(s_->mu);
    if (!(s_->mode == Mode::kOnce && s_->fired)) {
      e->fn = std::move(fn);
      s_->entries.push_back(e);
      // Clears the moved-from function so the check below reliably sees that it was taken.
      fn = nullptr;
    }
  }
  if (fn) {  // already fired: run now, nothing to unregister
    fn();
    return {};
  }
  return Registration([s = s_, e] { remove(s, e); });
}

bool CallbackList::fire() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->fired) return false;
    s_->fired = true;
  }
  runAll(s_, true);
  return true;
}

bool CallbackList::fired() const {
  std::lock_guard lk(s_->mu);
  return s_->fired;
}

void CallbackList::notify() { runAll(s_, false); }

void CallbackList::runAll(const std::shared_ptr<Shared>& s, bool once) {
  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    std::lock_guard lk(s->mu);
    snapshot.assign(s->entries.begin(), s->entries.end());
    // A fired kOnce list keeps no entries; later add() calls run their callback directly.
    if (once) s->entries.clear();
  }
  for (auto& e : snapshot) {
    {
      std::lock_guard lk(s->mu);
      // Skips entries removed after the copy was taken.
      if (e->removed) continue;
      ++e->running;
    }
    tRunning.push_back(e.get());
    try {
      e->fn();
    } catch (const std::exception& ex) {
      logf("internal: callback threw: {}", ex.what());
    } catch (...) {
      logf("internal: callback threw");
    }
    tRunning.pop_back();
    {
      std::lock_guard lk(s->mu);
      --e->running;
    }
    s->idle.notify_all();
  }
}

void CallbackList::remove(const std::shared_ptr<Shared>& s, const std::shared_ptr<Entry>& e) {
  std::unique_lock lk(s->mu);
  e->removed = true;
  s->entries.remove(e);
  const int mine = runningHere(e.get());
  // Runs on this thread are excluded: a callback removing itself has running 1 and mine 1, so it
  // does not wait.
  s->idle.wait(lk, [&] { return e->running <= mine; });
}

}  // namespace orvane
