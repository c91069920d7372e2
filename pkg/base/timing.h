// Waiting for time to pass on a token's clock: Sleep and Ticker. Both end early when the token is done.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace base {

// Waits d on the token's clock. Returns the token's error if it is done first (or already).
[[nodiscard]] Status Sleep(const Context& ctx, Duration d);

// Ticks every `period` on a clock. A tick that nobody waits for is kept, but only one: like a
// one-slot mailbox, a slow consumer sees one tick, not a burst.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; the token's error if it is done first.
  [[nodiscard]] Status Wait(const Context& ctx);
  // Restarts the period from now; a kept tick is dropped.
  void Reset(Duration period);
  // No ticks after this returns; a waiter then waits for its token.
  void Stop();

 private:
  void Arm();  // callers hold mu_
  void OnTick();

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  Duration period_;
  bool ticked_ = false;
  bool stopped_ = false;
  Timer timer_;
};

}  // namespace base
