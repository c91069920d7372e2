// Waiting for time to pass on a token's clock: Sleep and Ticker. Both end early when the token is done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace base {

// Waits d on the token's clock. Returns the token's error if it is done first (or already).
[[nodiscard]] Status Sleep(const Context& ctx, Duration d);

// Ticks every `period` on a clock. A tick that nobody waits for is kept, but only one: like a
// one-slot mailbox, a slow consumer sees one tick, not a burst. Nothing runs between waits: the
// ticker keeps the next due time and a waiter waits for it on the clock (Clock::WaitUntil), so a tick
// wakes the waiting thread alone.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick, or takes the kept one at once; the token's error if it is done first.
  // One waiter at a time.
  [[nodiscard]] Status Wait(const Context& ctx);
  // Restarts the period from now; a kept tick is dropped.
  void Reset(Duration period);
  // No ticks after this returns; a waiter then waits for its token.
  void Stop();

 private:
  // Takes a tick that is due and moves the next due time past now, on the period's grid; callers
  // hold mu_.
  bool TakeDueTick();

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;  // notified by Reset, Stop and the waiter's token
  Duration period_;
  MonoTime next_;
  std::uint64_t changes_ = 0;  // counts Reset and Stop, so a waiter re-reads next_ and stopped_
  bool stopped_ = false;
};

}  // namespace base
