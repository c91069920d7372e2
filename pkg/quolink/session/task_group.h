// TaskGroup: the tasks an owner starts and joins before it goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quolink {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a task of its own. Tasks that have finished are joined here, so a long-lived group
  // does not pile up threads.
  void Go(std::function<void()> fn);

  // Joins every task, including those that tasks start while it waits. The owner must first make
  // its tasks end (stop signal, cancellation). Called from one of the group's own tasks, it leaves
  // that task running to its end instead of joining itself.
  void Wait();

  // Joins every task but the calling one, which stays in the group for a later Wait from another
  // task; including those that tasks start while it waits. For an owner stopped from its own task.
  void WaitOthers();

  // Tasks started and not yet finished.
  std::size_t Running() const;
  // Tasks started and not yet joined (finished ones are joined by the next Go or Wait).
  std::size_t Held() const;
  // Waits until no task runs; false if that did not happen within `limit` of real time (a safety
  // net for tests: tasks are expected to end by themselves once their stop signal is raised).
  bool WaitUntilIdle(std::chrono::milliseconds limit);

 private:
  // Shared with the tasks: a task left running by Wait (see above) may finish after the group is gone.
  struct Counter {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by Counter::mu
  };
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
  mutable std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace quolink
