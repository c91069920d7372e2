// The C library allocator's settings for this long-lived process, whose short-lived tasks each run
// on a thread of their own (pings, stream opens, requests, one set per client).
#pragma once

#include <mutex>

#include "base/clock.h"

namespace bridge {

// Where the allocator gives new threads arenas of their own, caps them at one. Call first in
// main(), before any thread starts. Elsewhere nothing changes.
void CapAllocatorArenas();

// Hands the allocator's whole free pages back to the system. False where the allocator offers no
// such call (nothing was done, and calling again is no use).
bool ReturnFreePages();

// Calls ReturnFreePages every `interval` on `clock` until destroyed; stops after the first call
// where that call does nothing.
class FreePagesReturner {
 public:
  FreePagesReturner(base::Clock& clock, base::Duration interval);
  ~FreePagesReturner();
  FreePagesReturner(const FreePagesReturner&) = delete;
  FreePagesReturner& operator=(const FreePagesReturner&) = delete;

 private:
  void arm();

  base::Clock& clock_;
  const base::Duration interval_;
  std::mutex mu_;     // guards timer_ and stopped_: the timer's callback arms the next one
  base::Timer timer_;
  bool stopped_ = false;
};

}  // namespace bridge
