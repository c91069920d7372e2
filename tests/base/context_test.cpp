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
  auto [parent, cancel_parent] = base::WithCancel(root);
  auto [child, cancel_child] = base::WithCancel(parent);
  auto [sibling, cancel_sibling] = base::WithCancel(parent);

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
  auto [ctx, cancel] = base::WithTimeout(root, 65s);
  auto [child, cancel_child] = base::WithCancel(ctx);
  auto [later, cancel_later] = base::WithTimeout(ctx, 100s);
  EXPECT_EQ(ctx.Deadline(), clock.Monotonic() + 65s);
  EXPECT_EQ(later.Deadline(), ctx.Deadline()) << "a child never outlives its parent's deadline";

  clock.Advance(64s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(ctx.Err()->Is(base::ErrCanceled));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(base::ErrDeadlineExceeded)) << "children get the parent's reason";
  EXPECT_TRUE(later.Err()->Is(base::ErrDeadlineExceeded));
}

TEST(Context, CancelledTokensLeaveNoTimersOrRegistrationsBehind) {
  base::TestClock clock;
  auto root = base::Context::Background(clock);
  auto [parent, cancel_parent] = base::WithCancel(root);
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = base::WithTimeout(parent, 65s);
    cancel();
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  int calls = 0;
  auto reg = parent.OnDone([&] { ++calls; });
  cancel_parent();
  EXPECT_EQ(calls, 1);
}

TEST(Context, ExpiredDeadlineIsDoneAtOnce) {
  base::TestClock clock;
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(clock), clock.Monotonic() - 1s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(base::ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndNotAfterStop) {
  base::TestClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  int kept = 0;
  int stopped = 0;
  auto keep = ctx.OnDone([&] { ++kept; });
  auto stop = ctx.OnDone([&] { ++stopped; });
  EXPECT_TRUE(stop.Stop());
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(keep.Stop()) << "already ran";
  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a done token runs at once";
}

TEST(Context, WaitForReturnsOnConditionOrCancel) {
  base::TestClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  std::thread setter([&] {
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

  std::thread canceller([&] { cancel(); });
  {
    std::unique_lock lock(mu);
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
    auto [parent, cancel_parent] = base::WithCancel(root);
    std::vector<std::pair<base::Context, base::CancelFunc>> children;
    for (int i = 0; i < 8; ++i) children.push_back(base::WithTimeout(parent, 1s));
    std::atomic<int> fired{0};
    std::vector<base::DoneRegistration> regs;
    for (auto& [c, f] : children) regs.push_back(c.OnDone([&] { fired++; }));
    std::thread a([&] { cancel_parent(); });
    std::thread b([&] {
      for (auto& [c, f] : children) f();
    });
    std::thread c([&] { clock.Advance(1s); });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(fired.load(), 8);
    for (auto& [ctx, f] : children) EXPECT_TRUE(ctx.Done());
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
