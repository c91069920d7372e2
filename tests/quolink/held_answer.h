// A request whose answer the simulator holds, and the check that its caller gives up at its deadline on
// the test clock rather than waiting for the service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/test_clock.h"
#include "eventually.h"
#include "sim_process.h"

namespace quolink::testing {

// Releases the held answers as it goes. Declared after the task that waits on one, it goes first, so a
// failing check never leaves that task waiting.
struct ReleaseHeldAnswers {
  SimProcess& sim;
  ~ReleaseHeldAnswers() { sim.Post("/release"); }
};

// True once the simulator holds `count` answers.
inline bool HoldsAnswers(SimProcess& sim, int count = 1) {
  return testsupport::Eventually([&] { return sim.Get("/held")["held"].get<int>() == count; });
}

// The task is still waiting a second before `limit` on the test clock and has ended just after it.
template <class T>
::testing::AssertionResult EndsAtItsDeadline(base::TestClock& clock, std::future<T>& task, base::Duration limit) {
  using namespace std::chrono_literals;
  clock.Advance(limit - 1s);
  if (task.wait_for(0s) != std::future_status::timeout) return ::testing::AssertionFailure() << "ended early";
  clock.Advance(1s);
  if (task.wait_for(10s) != std::future_status::ready) {
    return ::testing::AssertionFailure() << "still waiting after its deadline";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quolink::testing
