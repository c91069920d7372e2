// The timer set shared by the real and the test clock.
#include "base/timer_queue.h"

namespace base {

// Keeps pending callbacks in a map keyed by due time and id, so the first entry is the next to run
// and equal due times run in the order they were added. Add returns a Timer whose Stop withdraws
// the callback; RunOneDue takes an entry out and runs it with the lock released, so a callback may
// itself add or stop timers. The running id and thread are recorded meanwhile for Stop to consult.
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    queue_ = std::move(other.queue_);
    id_ = other.id_;
    due_ = other.due_;
  }
  return *this;
}

bool Timer::Stop() {
  if (!queue_) return false;
  bool stopped = queue_->Stop(id_, due_);
  queue_.reset();
  return stopped;
}

Timer TimerQueue::Add(MonoTime due, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  timers_.emplace(Key{due, id}, std::move(fn));
  // A runner asleep until 10 s is woken for a callback due at 5 s, not for one at 20 s.
  if (due < runner_target_) runner_cv_.notify_one();
  changed_.notify_all();
  return Timer(shared_from_this(), id, due);
}

bool TimerQueue::Stop(std::uint64_t id, MonoTime due) {
  std::unique_lock lock(mu_);
  if (timers_.erase(Key{due, id}) > 0) {
    changed_.notify_all();
    return true;
  }
  // Already taken out but perhaps still running: wait, so the caller can then release what the
  // callback uses. A callback stopping its own timer would wait for itself forever, hence the
  // thread check.
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    changed_.wait(lock, [&] { return running_id_ != id; });
  }
  return false;
}

std::optional<MonoTime> TimerQueue::Earliest() {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::vector<MonoTime> TimerQueue::DueTimes() {
  std::lock_guard lock(mu_);
  std::vector<MonoTime> out;
  out.reserve(timers_.size());
  for (const auto& [key, fn] : timers_) out.push_back(key.first);
  return out;
}

bool TimerQueue::RunOneDue(MonoTime now, const std::function<void(MonoTime)>& before_run) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (timers_.empty() || timers_.begin()->first.first > now) return false;
    auto node = timers_.extract(timers_.begin());
    if (before_run) before_run(node.key().first);
    running_id_ = node.key().second;
    running_thread_ = std::this_thread::get_id();
    fn = std::move(node.mapped());
  }
  fn();
  fn = nullptr;  // whatever the callback captured goes before Stop() is released
  std::lock_guard lock(mu_);
  running_id_ = 0;
  running_thread_ = {};
  changed_.notify_all();
  return true;
}

void TimerQueue::RunnerWait(const std::function<MonoTime()>& now) {
  std::unique_lock lock(mu_);
  if (!timers_.empty() && timers_.begin()->first.first <= now()) return;
  runner_target_ = timers_.empty() ? MonoTime::max() : timers_.begin()->first.first;
  if (runner_target_ == MonoTime::max()) {
    runner_cv_.wait(lock);
  } else {
    runner_cv_.wait_until(lock, runner_target_);
  }
  // At the minimum no due time compares earlier, so Add skips the notify while the runner is
  // awake.
  runner_target_ = MonoTime::min();
}

std::size_t TimerQueue::Pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool TimerQueue::WaitPending(const std::function<bool(std::size_t)>& pred, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pred(timers_.size()); });
}

}  // namespace base
