// The pairing tasks and the listing timers: started, pruned, joined and stopped.
#include "bridge/pairing_tasks.h"

#include <algorithm>

namespace bridge {

bool PairingTasks::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, done, task = std::move(task)] {
    task();
    done->store(true);
    reapPending_.store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
  return true;
}

void PairingTasks::after(base::Duration delay, std::function<void()> fn) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto timer = clock_.AfterFunc(delay, [fired, fn = std::move(fn)] {
    fn();
    fired->store(true);
  });
  std::vector<PendingTimer> spent;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the timer stops as it goes out of scope
    auto live = std::partition(timers_.begin(), timers_.end(), [](const PendingTimer& t) { return !t.fired->load(); });
    std::move(live, timers_.end(), std::back_inserter(spent));
    timers_.erase(live, timers_.end());
    timers_.push_back(PendingTimer{std::move(timer), std::move(fired)});
  }
  // Destroyed outside the lock: a timer's Stop waits for a callback still returning.
}

void PairingTasks::reapFinished() {
  if (!reapPending_.exchange(false)) return;
  std::vector<Task> finished;
  {
    std::lock_guard lock(mu_);
    auto running = std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done->load(); });
    std::move(running, tasks_.end(), std::back_inserter(finished));
    tasks_.erase(running, tasks_.end());
  }
  for (auto& t : finished) t.thread.join();
}

void PairingTasks::stopTimers() {
  std::vector<PendingTimer> timers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timers.swap(timers_);
  }
  for (auto& t : timers) t.timer.Stop();
}

void PairingTasks::shutdown() {
  stopTimers();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

std::size_t PairingTasks::timerCount() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace bridge
