// The one clock facility: wall time for timestamps, monotonic time for deadlines, and timers.
//
// Every delay, interval and time-out in the code base goes through a Clock, so tests can swap in
// base::TestClock (test_clock.h) and move time by hand. Sleeping and tickers live in timing.h,
// deadlines of cancellation tokens in context.h; both are built on AfterFunc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class TimerQueue;

// A pending callback of AfterFunc. Move-only; destroying it stops it.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // True when the callback had not run yet and now never will. When the callback is running on
  // another thread, Stop waits for it to return (so whatever it captured may be destroyed after
  // Stop); called from inside the callback itself it returns false at once.
  bool Stop();

 private:
  friend class TimerQueue;
  Timer(std::shared_ptr<TimerQueue> queue, std::uint64_t id, MonoTime due)
      : queue_(std::move(queue)), id_(id), due_(due) {}

  std::shared_ptr<TimerQueue> queue_;
  std::uint64_t id_ = 0;
  MonoTime due_{};
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time: for timestamps and anything shown to people or sent to the service.
  virtual WallTime Now() = 0;
  // Monotonic time: for deadlines and intervals.
  virtual MonoTime Monotonic() = 0;

  // Runs fn once, d from now (at once-ish when d <= 0), on the clock's own timer thread. Callbacks
  // of one clock run one at a time, so they must be short: wake a waiter or post work, never block.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Blocks the calling thread until `due` on this clock or until woken() holds, and returns
  // woken(). `lock` holds, on entry and on return, the mutex that guards what woken() reads; whoever
  // changes that notifies `cv`. The real clock waits on the calling thread alone, so a periodic wait
  // wakes one thread per period instead of two (the timer thread and the waiter); the test clock
  // parks the caller on a timer of its own, one of its pending timers, that Advance fires.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime due,
                         const std::function<bool()>& woken) = 0;
};

// The process's real clock. Its timer thread starts on first use and lives until exit.
Clock& SystemClock();

}  // namespace base
