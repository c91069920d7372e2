// Sleep and Ticker on the clock facility.
#include "base/timing.h"

namespace base {

Status Sleep(const Context& ctx, Duration d) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (d <= Duration(0)) return Ok();
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  Timer timer = ctx.clock().AfterFunc(d, [&] {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  Status st = WaitFor(ctx, lock, cv, [&] { return fired; });
  lock.unlock();
  timer.Stop();  // waits for a running callback, which uses mu and cv
  return st;
}

Ticker::Ticker(Clock& clock, Duration period) : clock_(clock), period_(period) {
  std::lock_guard lock(mu_);
  Arm();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Arm() {
  // The old timer is replaced under mu_, so its callback (which takes mu_) cannot be running here
  // unless it is this very callback re-arming; Timer::Stop handles both.
  timer_ = clock_.AfterFunc(period_, [this] { OnTick(); });
}

void Ticker::OnTick() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  ticked_ = true;
  cv_.notify_all();
  Arm();
}

Status Ticker::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  Status st = WaitFor(ctx, lock, cv_, [this] { return ticked_; });
  if (st) ticked_ = false;
  return st;
}

void Ticker::Reset(Duration period) {
  Timer old;
  {
    std::lock_guard lock(mu_);
    period_ = period;
    ticked_ = false;
    old = std::move(timer_);
    if (!stopped_) Arm();
  }
  old.Stop();
}

void Ticker::Stop() {
  Timer old;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    old = std::move(timer_);
  }
  old.Stop();
}

}  // namespace base
