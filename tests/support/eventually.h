// Eventually: a wait for state that another task or process changes, with a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace testsupport {

// Long enough that only a failing test reaches it, even under a sanitizer on a loaded machine.
inline constexpr std::chrono::seconds kEventuallyLimit{20};

// Checks `done` until it holds or `limit` has passed (real time: what it waits for runs on other
// tasks or in another process, not on a test clock); true when it held. The pause between checks
// starts short, so a quick change is seen at once, and grows to a few milliseconds, so a slow one
// does not keep a core busy.
template <class Done>
[[nodiscard]] bool Eventually(Done&& done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  return true;
}

}  // namespace testsupport
