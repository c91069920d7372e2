// A clock that only moves when a test moves it.
#include "base/test_clock.h"

#include "base/timer_queue.h"

namespace base {

TestClock::TestClock() : TestClock(WallTime(std::chrono::seconds(1704164645))) {}

TestClock::TestClock(WallTime start)
    : queue_(std::make_shared<TimerQueue>()),
      wall_start_(start),
      // Far from zero, so code that subtracts durations from "now" never underflows.
      mono_start_(MonoTime(std::chrono::hours(24 * 365))) {}

TestClock::~TestClock() = default;

WallTime TestClock::Now() {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

MonoTime TestClock::Monotonic() {
  std::lock_guard lock(mu_);
  return mono_start_ + elapsed_;
}

Timer TestClock::AfterFunc(Duration d, std::function<void()> fn) {
  return queue_->Add(Monotonic() + std::max(d, Duration(0)), std::move(fn));
}

bool TestClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime due,
                          const std::function<bool()>& woken) {
  bool fired = false;  // guarded by the caller's mutex
  std::mutex* mu = lock.mutex();
  // Armed at `due` itself, not at a delay from a "now" read earlier: an Advance in between must not
  // move the wake-up later. The callback runs on the advancing thread, never inside Add.
  Timer timer = queue_->Add(due, [mu, &cv, &fired] {
    std::lock_guard guard(*mu);
    fired = true;
    cv.notify_all();
  });
  // Time may already be at or past `due` (an Advance ran before the timer was armed): no wait then.
  while (!woken() && !fired && Monotonic() < due) cv.wait(lock);
  const bool result = woken();
  lock.unlock();
  timer.Stop();  // waits for a running callback, which takes the caller's mutex
  lock.lock();
  return result;
}

void TestClock::Advance(Duration d) {
  MonoTime target = Monotonic() + d;
  auto set_time = [this](MonoTime due) {
    std::lock_guard lock(mu_);
    if (due > mono_start_ + elapsed_) elapsed_ = due - mono_start_;
  };
  while (queue_->RunOneDue(target, set_time)) {
  }
  set_time(target);
}

bool TestClock::WaitForTimers(std::size_t n, std::chrono::milliseconds limit) {
  return queue_->WaitPending([n](std::size_t pending) { return pending >= n; }, limit);
}

std::size_t TestClock::PendingTimers() { return queue_->Pending(); }

std::vector<Duration> TestClock::PendingDelays() {
  const MonoTime now = Monotonic();
  std::vector<Duration> out;
  for (MonoTime due : queue_->DueTimes()) out.push_back(due - now);
  return out;
}

}  // namespace base
