// Sleep and Ticker on the clock facility.
#include "base/timing.h"

#include <algorithm>

namespace base {

Status Sleep(const Context& ctx, Duration d) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (d <= Duration(0)) return Ok();
  Clock& clock = ctx.clock();
  const MonoTime due = clock.Monotonic() + d;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  DoneRegistration reg = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  const bool ended = clock.WaitUntil(lock, cv, due, [&] { return cancelled; });
  lock.unlock();
  reg.Stop();  // waits for a running callback, which uses mu and cv
  if (ended) return Fail(ctx.Err().value_or(ErrCanceled));
  return Ok();
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(std::max(period, Duration(1))), next_(clock.Monotonic() + period_) {}

Ticker::~Ticker() { Stop(); }

bool Ticker::TakeDueTick() {
  if (stopped_) return false;
  const MonoTime now = clock_.Monotonic();
  if (now < next_) return false;
  // Ticks missed meanwhile fold into this one; the next stays on the grid of the period.
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

Status Ticker::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (TakeDueTick()) return Ok();
  if (auto err = ctx.Err()) return Fail(*err);
  bool cancelled = false;  // guarded by mu_
  // Registered without our lock: the callback takes it, and runs at once if the token is done.
  lock.unlock();
  DoneRegistration reg = ctx.OnDone([this, &cancelled] {
    std::lock_guard guard(mu_);
    cancelled = true;
    cv_.notify_all();
  });
  lock.lock();
  Status result = Ok();
  for (;;) {
    if (TakeDueTick()) break;
    if (cancelled) {
      result = Fail(ctx.Err().value_or(ErrCanceled));
      break;
    }
    const std::uint64_t seen = changes_;
    auto woken = [&] { return cancelled || changes_ != seen; };
    if (stopped_) {
      cv_.wait(lock, woken);
    } else {
      clock_.WaitUntil(lock, cv_, next_, woken);
    }
  }
  // Stopping may wait for a running callback, which needs mu_.
  lock.unlock();
  reg.Stop();
  return result;
}

void Ticker::Reset(Duration period) {
  std::lock_guard lock(mu_);
  period_ = std::max(period, Duration(1));
  next_ = clock_.Monotonic() + period_;
  ++changes_;
  cv_.notify_all();
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  ++changes_;
  cv_.notify_all();
}

}  // namespace base
