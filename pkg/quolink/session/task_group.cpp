// TaskGroup: starting, reaping and joining the tasks of one owner.
#include "quolink/session/task_group.h"

#include <utility>

namespace quolink {

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard guard(mu_);
    {
      std::lock_guard count(counter_->mu);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (*it->done) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
      ++counter_->running;
    }
    auto done = std::make_shared<bool>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done, counter = counter_] {
                            fn();
                            std::lock_guard count(counter->mu);
                            *done = true;
                            --counter->running;
                            counter->idle.notify_all();
                          }),
                          done});
  }
  // Joined outside the lock: a finishing task may itself be about to call Go.
  for (auto& task : finished) task.thread.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard guard(mu_);
      taken.swap(tasks_);
    }
    if (taken.empty()) return;
    for (auto& task : taken) {
      if (task.thread.get_id() == std::this_thread::get_id()) {
        task.thread.detach();
      } else {
        task.thread.join();
      }
    }
  }
}

void TaskGroup::WaitOthers() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard guard(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) taken.splice(taken.end(), tasks_, it);
        it = next;
      }
    }
    if (taken.empty()) return;
    for (auto& task : taken) task.thread.join();
  }
}

std::size_t TaskGroup::Held() const {
  std::lock_guard guard(mu_);
  return tasks_.size();
}

std::size_t TaskGroup::Running() const {
  std::lock_guard count(counter_->mu);
  return counter_->running;
}

bool TaskGroup::WaitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock count(counter_->mu);
  return counter_->idle.wait_for(count, limit, [this] { return counter_->running == 0; });
}

}  // namespace quolink
