// A clock that only moves when a test moves it, so tests never sleep for real and never race.
//
//   base::TestClock clock;
//   std::thread t([&] { base::Sleep(ctx, 5s); });   // ctx built on clock (context.h)
//   ASSERT_TRUE(clock.WaitForTimers(1));             // t is parked on its sleep
//   clock.Advance(5s);                               // t wakes up, at exactly +5 s
//
// Pending timers are everything waiting on the clock: AfterFunc callbacks, sleeps, tickers and the
// deadlines of cancellation tokens each count as one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace base {

class TimerQueue;

class TestClock final : public Clock {
 public:
  // Starts at a fixed wall time (2024-01-02T03:04:05Z) so log lines and timestamps are reproducible.
  TestClock();
  explicit TestClock(WallTime start);
  ~TestClock() override;

  WallTime Now() override;
  MonoTime Monotonic() override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime due,
                 const std::function<bool()>& woken) override;

  // Moves time forward by d, running every callback that falls due on the way, in due order, each
  // with the clock set to its own due time. Callbacks run on the calling thread.
  void Advance(Duration d);

  // Blocks until at least n timers are pending; false if that did not happen within `limit` of real
  // time (a safety net for a failing test, never a way to wait for time to pass).
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::size_t PendingTimers();

  // How far ahead of now each pending timer is due, earliest first. A test that must show that
  // something has not happened yet looks for its timer here instead of sleeping to see nothing.
  std::vector<Duration> PendingDelays();

 private:
  std::shared_ptr<TimerQueue> queue_;
  std::mutex mu_;
  Duration elapsed_{0};
  WallTime wall_start_;
  MonoTime mono_start_;
};

}  // namespace base
