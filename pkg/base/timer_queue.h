// The timer set shared by the real and the test clock: pending callbacks ordered by due time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace base {

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  Timer Add(MonoTime due, std::function<void()> fn);

  bool Stop(std::uint64_t id, MonoTime due);

  // The earliest due time, if any callback is pending.
  std::optional<MonoTime> Earliest();

  // Runs the earliest callback if it is due at `now`: true when one ran. `before_run` is called
  // under the queue's lock with the callback's due time (the test clock sets its time there).
  bool RunOneDue(MonoTime now, const std::function<void(MonoTime)>& before_run = nullptr);

  std::size_t Pending();

  // The due times of every pending callback, earliest first.
  std::vector<MonoTime> DueTimes();

  // Blocks until `pred(pending count)` holds or `limit` of real time passed; false on time-out.
  bool WaitPending(const std::function<bool(std::size_t)>& pred, std::chrono::milliseconds limit);

  // For the real clock's timer thread: sleeps until the earliest callback is due at `now()` or an
  // earlier one is added.
  void RunnerWait(const std::function<MonoTime()>& now);

 private:
  using Key = std::pair<MonoTime, std::uint64_t>;

  std::mutex mu_;
  std::condition_variable changed_;  // a timer was added, stopped or finished running
  // The runner is woken only when a new callback is due before the time it already sleeps until:
  // a command's 65 s deadline is added and stopped per command, and waking the runner for each
  // would cost a system call.
  std::condition_variable runner_cv_;
  MonoTime runner_target_ = MonoTime::min();
  std::map<Key, std::function<void()>> timers_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;
  std::thread::id running_thread_;
};

}  // namespace base
