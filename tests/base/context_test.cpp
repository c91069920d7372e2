// Cancellation tokens: cancel and deadline errors, spread to children, waiting alongside other events.
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/test_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelSpreadsToChildrenButNotToParents) {
  base::TestClock clock;
  auto root = base::Context::Background(clock);
  auto parent_and_cancel = base::WithCancel(root);
  [[maybe_unused]] auto& parent = parent_and_cancel.first;
  [[maybe_unused]] auto& cancel_parent = parent_and_cancel.second;
  auto child_and_cancel = base::WithCancel(parent);
  [[maybe_unused]] auto& child = child_and_cancel.first;
  [[maybe_unused]] auto& cancel_child = child_and_cancel.second;
  auto sibling_and_cancel = base::WithCancel(parent);
  [[maybe_unused]] auto& sibling = sibling_and_cancel.first;
  [[maybe_unused]] auto& cancel_sibling = sibling_and_cancel.second;

  // The child is cancelled first, while its parent is still live, to show that cancelling goes
  // neither up nor sideways. Cancelling the parent then reaches the sibling, whose own cancel
  // function has not been called yet.
  cancel_child();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(base::ErrCanceled));
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  ASSERT_TRUE(sibling.Err());
  EXPECT_TRUE(sibling.Err()->Is(base::ErrCanceled));
  EXPECT_FALSE(root.Done());
  cancel_sibling();  // harmless after the fact
}

TEST(Context, DeadlineRunsOnTheTokensClockAndReachesChildren) {
  base::TestClock clock;
  auto root = base::Context::Background(clock);
  auto ctx_and_cancel = base::WithTimeout(root, 65s);
  [[maybe_unused]] auto& ctx = ctx_and_cancel.first;
  [[maybe_unused]] auto& cancel = ctx_and_cancel.second;
  auto child_and_cancel = base::WithCancel(ctx);
  [[maybe_unused]] auto& child = child_and_cancel.first;
  [[maybe_unused]] auto& cancel_child = child_and_cancel.second;
  // This asks for 100 s under a parent that ends at 65 s, so its deadline becomes the earlier of
  // the two, 65 s.
  auto later_and_cancel = base::WithTimeout(ctx, 100s);
  [[maybe_unused]] auto& later = later_and_cancel.first;
  [[maybe_unused]] auto& cancel_later = later_and_cancel.second;
  EXPECT_EQ(ctx.Deadline(), clock.Monotonic() + 65s);
  EXPECT_EQ(later.Deadline(), ctx.Deadline()) << "a child never outlives its parent's deadline";

  clock.Advance(64s);
  EXPECT_FALSE(ctx.Done());
  // This brings the clock to exactly 65 s. A deadline counts as passed when the clock equals it,
  // not only once it is beyond it.
  clock.Advance(1s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(base::ErrDeadlineExceeded));
  // The two reasons are distinct errors, so a caller can tell running out of time from being
  // cancelled.
  EXPECT_FALSE(ctx.Err()->Is(base::ErrCanceled));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(base::ErrDeadlineExceeded)) << "children get the parent's reason";
  EXPECT_TRUE(later.Err()->Is(base::ErrDeadlineExceeded));
}

TEST(Context, CancelledTokensLeaveNoTimersOrRegistrationsBehind) {
  base::TestClock clock;
  auto root = base::Context::Background(clock);
  auto parent_and_cancel = base::WithCancel(root);
  [[maybe_unused]] auto& parent = parent_and_cancel.first;
  [[maybe_unused]] auto& cancel_parent = parent_and_cancel.second;
  for (int i = 0; i < 100; ++i) {
    auto ctx_and_cancel = base::WithTimeout(parent, 65s);
    [[maybe_unused]] auto& ctx = ctx_and_cancel.first;
    [[maybe_unused]] auto& cancel = ctx_and_cancel.second;
    cancel();
  }
  // The clock has not moved and the parent is still live, so the 100 deadline timers are gone
  // because their tokens were cancelled, not because they expired.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  int calls = 0;
  // The parent must still work after 100 children have come and gone: its own callback runs once
  // on cancel.
  auto reg = parent.OnDone([&] { ++calls; });
  cancel_parent();
  EXPECT_EQ(calls, 1);
}

TEST(Context, ExpiredDeadlineIsDoneAtOnce) {
  base::TestClock clock;
  // The deadline lies a second in the past. The token must be done as soon as it is made, as no
  // Advance follows that could fire a timer.
  auto ctx_and_cancel = base::WithDeadline(base::Context::Background(clock), clock.Monotonic() - 1s);
  [[maybe_unused]] auto& ctx = ctx_and_cancel.first;
  [[maybe_unused]] auto& cancel = ctx_and_cancel.second;
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(base::ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndNotAfterStop) {
  base::TestClock clock;
  auto ctx_and_cancel = base::WithCancel(base::Context::Background(clock));
  [[maybe_unused]] auto& ctx = ctx_and_cancel.first;
  [[maybe_unused]] auto& cancel = ctx_and_cancel.second;
  int kept = 0;
  int stopped = 0;
  auto keep = ctx.OnDone([&] { ++kept; });
  auto stop = ctx.OnDone([&] { ++stopped; });
  // Stopping before the cancel returns true and keeps the callback from running. For a callback
  // that has already run, Stop returns false, as checked below.
  EXPECT_TRUE(stop.Stop());
  cancel();
  // A second cancel does nothing; the count of 1 shows that callbacks are not run again.
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(keep.Stop()) << "already ran";
  int late = 0;
  // The callback runs inside OnDone itself, since the count is read straight afterwards with
  // nothing to wait for.
  auto after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a done token runs at once";
}

TEST(Context, WaitForReturnsOnConditionOrCancel) {
  base::TestClock clock;
  auto ctx_and_cancel = base::WithCancel(base::Context::Background(clock));
  [[maybe_unused]] auto& ctx = ctx_and_cancel.first;
  [[maybe_unused]] auto& cancel = ctx_and_cancel.second;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  std::thread setter([&] {
    // The flag is written under the mutex that the waiter holds while testing its condition, so
    // the wakeup cannot fall between the test and the wait. If this thread runs first, the waiter
    // finds the flag set and needs no wakeup.
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(base::WaitFor(ctx, lock, cv, [&] { return ready; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  setter.join();

  // This thread touches neither the mutex nor the condition variable. WaitFor has to notice the
  // cancel through the token, even when blocked on cv.
  std::thread canceller([&] { cancel(); });
  {
    std::unique_lock lock(mu);
    // The condition is never true, so only the cancel can end this wait.
    auto st = base::WaitFor(ctx, lock, cv, [] { return false; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  }
  canceller.join();
}

// Many tokens cancelled from both ends at once: parent cancel racing child cancel and deadlines.
TEST(Context, ConcurrentCancelFromParentChildAndClock) {
  base::TestClock clock;
  auto root = base::Context::Background(clock);
  for (int round = 0; round < 200; ++round) {
    auto parent_and_cancel = base::WithCancel(root);
    [[maybe_unused]] auto& parent = parent_and_cancel.first;
    [[maybe_unused]] auto& cancel_parent = parent_and_cancel.second;
    std::vector<std::pair<base::Context, base::CancelFunc>> children;
    children.reserve(8);
    // Each deadline counts from the clock's present time. Every round advances the clock by 1 s,
    // so the new children always fall due in their own round.
    for (int i = 0; i < 8; ++i) children.push_back(base::WithTimeout(parent, 1s));
    // The callbacks may run on any of the three threads below, hence the atomic counter.
    std::atomic<int> fired{0};
    std::vector<base::DoneRegistration> regs;
    regs.reserve(children.size());
    // Callbacks are registered before the threads start. Each child then has three causes racing
    // to end it, yet its callback must run exactly once, which gives 8 per round and not up to 24.
    for (auto& [c, f] : children) regs.push_back(c.OnDone([&] { fired++; }));
    std::thread a([&] { cancel_parent(); });
    std::thread b([&] {
      for (auto& [c, f] : children) f();
    });
    std::thread c([&] { clock.Advance(1s); });
    // All three threads must be joined before the count is read and before the children and
    // registrations they use are destroyed at the end of the round.
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(fired.load(), 8);
    for (auto& [ctx, f] : children) EXPECT_TRUE(ctx.Done());
  }
  // Whichever cause won each race, none of the 1600 deadline timers from the 200 rounds may be
  // left.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
