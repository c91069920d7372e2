// The real clock: one timer thread per process, sleeping until the earliest pending callback.
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/timer_queue.h"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() override { return std::chrono::steady_clock::now(); }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    std::call_once(started_, [this] { std::thread([this] { Run(); }).detach(); });
    return queue_->Add(Monotonic() + d, std::move(fn));
  }

  // MonoTime is the steady clock's, so the wait itself keeps the time: no timer thread involved.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime due,
                 const std::function<bool()>& woken) override {
    return cv.wait_until(lock, due, woken);
  }

 private:
  // The clock is never destroyed, so its thread runs until process exit and nothing joins it.
  void Run() {
    auto now = [this] { return Monotonic(); };
    for (;;) {
      while (queue_->RunOneDue(Monotonic())) {
      }
      queue_->RunnerWait(now);
    }
  }

  std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>();
  std::once_flag started_;
};

}  // namespace

Clock& SystemClock() {
  static Clock* clock = new RealClock();  // never destroyed: its timer thread may still run at exit
  return *clock;
}

}  // namespace base
