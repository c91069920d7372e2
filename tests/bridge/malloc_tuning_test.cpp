// The timer that hands free pages back: due again after every period while its owner lives, and
// gone with its owner (a callback left behind would run on a destroyed object).
#include "bridge/malloc_tuning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/test_clock.h"

namespace {

using namespace std::chrono_literals;
using Delays = std::vector<base::Duration>;

TEST(FreePagesReturner, ComesBackEveryPeriodAndEndsWithItsOwner) {
  base::TestClock clock;
  // Where the allocator has no such call, the first call ends the chain.
  const Delays afterACall = bridge::ReturnFreePages() ? Delays{30s} : Delays{};
  {
    bridge::FreePagesReturner returner(clock, 30s);
    EXPECT_EQ(clock.PendingDelays(), Delays{30s});
    clock.Advance(10s);
    EXPECT_EQ(clock.PendingDelays(), Delays{20s});
    for (int period = 0; period < 3; ++period) {
      clock.Advance(period == 0 ? 20s : 30s);
      EXPECT_EQ(clock.PendingDelays(), afterACall) << "after period " << period + 1;
    }
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
