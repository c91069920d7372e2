// Pairing tasks and listing timers: only live timers are kept, and nothing starts or runs after
// shutdown.
#include "bridge/pairing_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/test_clock.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

TEST(PairingTasks, TimersThatRanAreNotKept) {
  base::TestClock clock;
  PairingTasks tasks(clock);
  int ran = 0;
  // One listing per pairing, each falling due before the next pairing.
  for (int pairing = 0; pairing < 20; ++pairing) {
    tasks.after(2500ms, [&] { ++ran; });
    clock.Advance(2500ms);
  }
  EXPECT_EQ(ran, 20);
  // The last one ran too, but is dropped only when the next is scheduled.
  EXPECT_EQ(tasks.timerCount(), 1U);
  tasks.after(4s, [&] { ++ran; });
  EXPECT_EQ(tasks.timerCount(), 1U);
}

TEST(PairingTasks, PendingTimersAreKeptAndStoppedAtShutdown) {
  base::TestClock clock;
  PairingTasks tasks(clock);
  int ran = 0;
  tasks.after(1s, [&] { ++ran; });
  tasks.after(5s, [&] { ++ran; });
  clock.Advance(1s);
  tasks.after(5s, [&] { ++ran; });
  EXPECT_EQ(tasks.timerCount(), 2U);  // the one that ran is gone, the two pending stay
  tasks.stopTimers();
  EXPECT_EQ(tasks.timerCount(), 0U);
  tasks.after(1s, [&] { ++ran; });  // refused: input has ended
  EXPECT_EQ(clock.PendingTimers(), 0U);
  clock.Advance(10s);
  EXPECT_EQ(ran, 1);
}

TEST(PairingTasks, ShutdownJoinsRunningTasksAndRefusesNewOnes) {
  base::TestClock clock;
  PairingTasks tasks(clock);
  std::promise<void> release;
  bool finished = false;
  ASSERT_TRUE(tasks.spawn([&, go = release.get_future().share()] {
    go.wait();
    finished = true;
  }));
  std::thread releaser([&] { release.set_value(); });
  tasks.shutdown();  // returns only once the task has
  releaser.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(tasks.spawn([] {}));
}

}  // namespace
}  // namespace bridge
