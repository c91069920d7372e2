// The lock-order rule: ranks only increase on a thread, and a wrong order stops a checking build.
#include "bridge/ranked_mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace bridge {
namespace {

using R = LockRank;

TEST(HeldRanks, RanksOnlyIncrease) {
  struct Step {
    bool acquire;  // false: release
    R rank;
    bool allowed;  // acquires only
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"slot then output", {{true, R::kClientSlot, true}, {true, R::kOutput, true}}},
      {"output then slot", {{true, R::kOutput, true}, {true, R::kClientSlot, false}}},
      {"the same rank twice", {{true, R::kClientSlot, true}, {true, R::kClientSlot, false}}},
      {"three in order",
       {{true, R::kSessionSave, true},
        {true, R::kClientSlot, true},
        {true, R::kSessionDoc, true},
        {true, R::kOutput, true}}},
      // Letting the lower go first leaves the higher held: a rank between them is still refused.
      {"released out of order",
       {{true, R::kClientSlot, true},
        {true, R::kOutput, true},
        {false, R::kClientSlot, true},
        {true, R::kSessionDoc, false},
        {false, R::kOutput, true},
        {true, R::kSessionDoc, true}}},
      {"taken again after release",
       {{true, R::kOutput, true}, {false, R::kOutput, true}, {true, R::kClientSlot, true}}},
  };
  for (const auto& c : cases) {
    HeldRanks held;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (!step.acquire) {
        held.Release(step.rank);
        continue;
      }
      EXPECT_EQ(held.Acquire(step.rank), step.allowed) << c.name << ", step " << i;
    }
  }
}

TEST(HeldRanks, EachThreadHasItsOwn) {
  auto& mine = HeldRanks::ForThisThread();
  ASSERT_TRUE(mine.Acquire(R::kOutput));
  // Another thread holds nothing, so it may take a lower rank while this one holds a higher.
  bool allowed = false;
  std::thread other([&] { allowed = HeldRanks::ForThisThread().Acquire(R::kClientSlot); });
  other.join();
  EXPECT_TRUE(allowed);
  EXPECT_FALSE(mine.Acquire(R::kClientSlot));
  mine.Release(R::kOutput);
}

TEST(RankedMutexDeathTest, WrongOrderStopsACheckingBuild) {
  if (!kLockOrderChecked) GTEST_SKIP() << "release builds do not check the lock order";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex slot(R::kClientSlot);
  RankedMutex output(R::kOutput);
  EXPECT_DEATH(
      {
        std::lock_guard out(output);
        std::lock_guard inner(slot);
      },
      "lock order violation: taking rank 20 while holding rank 50");
  // The right order passes, and leaves nothing held behind.
  {
    std::lock_guard inner(slot);
    std::lock_guard out(output);
  }
  EXPECT_TRUE(HeldRanks::ForThisThread().Acquire(R::kSessionSave));
  HeldRanks::ForThisThread().Release(R::kSessionSave);
}

}  // namespace
}  // namespace bridge
