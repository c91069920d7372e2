// The clock facility: the test clock, sleeping, tickers and the real clock's timers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/test_clock.h"
#include "base/timing.h"
#include "eventually.h"

namespace {

using namespace std::chrono_literals;

// Timers are registered out of order (3, 1, 9, 2 s) so that the order of the results can come only
// from their due times. Each callback records the clock as it sees it while it runs, which must be
// its own due time and not the 5 s the clock ends at.
TEST(TestClock, AdvanceRunsDueCallbacksInOrderAtTheirOwnTime) {
  base::TestClock clock;
  auto start = clock.Monotonic();
  auto wall = clock.Now();
  std::vector<std::pair<int, base::Duration>> seen;
  auto t3 = clock.AfterFunc(3s, [&] { seen.emplace_back(3, clock.Monotonic() - start); });
  auto t1 = clock.AfterFunc(1s, [&] { seen.emplace_back(1, clock.Monotonic() - start); });
  auto t9 = clock.AfterFunc(9s, [&] { seen.emplace_back(9, clock.Monotonic() - start); });
  auto t2 = clock.AfterFunc(2s, [&] { seen.emplace_back(2, clock.Monotonic() - start); });
  // Stop returns true because the callback has not run yet. It also takes the 2 s entry out of the
  // pending list, which the next line shows sorted by due time.
  EXPECT_TRUE(t2.Stop());
  EXPECT_EQ(clock.PendingDelays(), (std::vector<base::Duration>{1s, 3s, 9s}));
  clock.Advance(5s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(1, base::Duration(1s)));
  EXPECT_EQ(seen[1], std::make_pair(3, base::Duration(3s)));
  EXPECT_EQ(clock.Monotonic() - start, 5s);
  EXPECT_EQ(clock.Now() - wall, 5s);
  EXPECT_FALSE(t1.Stop()) << "already ran";
  // Only the 9 s timer is left: 1 s and 3 s have run and 2 s was stopped. With the clock at 5 s
  // its remaining delay is 9 - 5 = 4 s.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(clock.PendingDelays(), std::vector<base::Duration>{4s}) << "due times count from the advanced time";
}

TEST(TestClock, SleepWakesOnlyWhenTimeIsAdvanced) {
  base::TestClock clock;
  auto ctx = base::Context::Background(clock);
  auto slept = std::async(std::launch::async, [&] { return base::Sleep(ctx, 30s); });
  // The sleep starts on another thread, so its timer must be registered before time moves. If the
  // clock advanced first, the sleep would count its 30 s from 29 s or later, and the get() below
  // would never return.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29s);
  EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TestClock, SleepEndsEarlyWithTheTokensError) {
  base::TestClock clock;
  auto root = base::Context::Background(clock);
  auto ctx_and_cancel = base::WithTimeout(root, 10s);
  // These names refer into the pair, so the pair must outlive the task that uses them. The future
  // is declared later and therefore destroyed first, and the destructor of a future from
  // std::async waits for its task.
  [[maybe_unused]] auto& ctx = ctx_and_cancel.first;
  [[maybe_unused]] auto& cancel = ctx_and_cancel.second;
  auto slept = std::async(std::launch::async, [&] { return base::Sleep(ctx, 60s); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the deadline and the sleep
  // This reaches the 10 s deadline but not the 60 s sleep, so the sleep can only end through its
  // token.
  clock.Advance(10s);
  auto st = slept.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));

  auto ctx2_and_cancel = base::WithCancel(root);

  [[maybe_unused]] auto& ctx2 = ctx2_and_cancel.first;

  [[maybe_unused]] auto& cancel2 = ctx2_and_cancel.second;
  auto slept2 = std::async(std::launch::async, [&] { return base::Sleep(ctx2, 60s); });
  // The deadline timer has fired and the first sleep is over, so the one timer waited for here
  // belongs to the second sleep. This token has no deadline of its own, and only cancel2 can end
  // it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel2();
  auto st2 = slept2.get();
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Is(base::ErrCanceled));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// A token that is already done makes Wait report, without blocking, whether a tick is kept.
TEST(TestClock, TickerTicksEachPeriodAndKeepsOneMissedTick) {
  base::TestClock clock;
  auto done_and_cancel = base::WithCancel(base::Context::Background(clock));
  [[maybe_unused]] auto& done = done_and_cancel.first;
  [[maybe_unused]] auto& cancel = done_and_cancel.second;
  cancel();
  base::Ticker ticker(clock, 5s);
  // Wait must prefer a kept tick to the token's error, or this probe would be false every time. A
  // true result also consumes the tick.
  auto tick_kept = [&] { return static_cast<bool>(ticker.Wait(done)); };

  EXPECT_FALSE(tick_kept());
  clock.Advance(4s);
  EXPECT_FALSE(tick_kept());
  clock.Advance(1s);
  EXPECT_TRUE(tick_kept());
  EXPECT_FALSE(tick_kept()) << "a tick is taken once";

  clock.Advance(16s);  // ticks at 10, 15 and 20 s while nobody waits
  EXPECT_TRUE(tick_kept());
  EXPECT_FALSE(tick_kept()) << "missed ticks are kept as one";
  // The clock goes from 21 s to 25 s. Had the period restarted when the late tick was taken at 21
  // s, the next tick would be due at 26 s and this would fail.
  clock.Advance(4s);
  EXPECT_TRUE(tick_kept()) << "the period stays anchored at 25 s";

  // The reset happens at 25 s, so the next tick is due at 35 s. The check at 30 s shows that the
  // old 5 s schedule is gone.
  ticker.Reset(10s);
  clock.Advance(5s);
  EXPECT_FALSE(tick_kept());
  clock.Advance(5s);
  EXPECT_TRUE(tick_kept());

  ticker.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  EXPECT_FALSE(tick_kept());
}

TEST(TestClock, TickerWakesAParkedWaiter) {
  base::TestClock clock;
  auto ctx = base::Context::Background(clock);
  base::Ticker ticker(clock, 5s);
  auto waited = std::async(std::launch::async, [&] { return ticker.Wait(ctx); });
  // No WaitForTimers is needed before this. If the clock moves before the waiter parks, the tick
  // is kept and Wait takes it on entry; otherwise the tick wakes the waiter.
  clock.Advance(5s);
  EXPECT_TRUE(waited.get());
}

// A waiter parked on the next tick follows a Reset to the new due time, and a Stop leaves it waiting
// for its token alone.
TEST(TestClock, TickerResetAndStopReachAParkedWaiter) {
  base::TestClock clock;
  auto ctx_and_cancel = base::WithCancel(base::Context::Background(clock));
  [[maybe_unused]] auto& ctx = ctx_and_cancel.first;
  [[maybe_unused]] auto& cancel = ctx_and_cancel.second;
  base::Ticker ticker(clock, 5s);
  auto waited = std::async(std::launch::async, [&] { return ticker.Wait(ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);
  ticker.Reset(10s);
  // The waiter leaves its old wait (due at 5 s) for the new one, 10 s from the reset.
  ASSERT_TRUE(testsupport::Eventually([&] { return clock.PendingDelays() == std::vector<base::Duration>{10s}; }));
  ASSERT_EQ(clock.PendingDelays(), std::vector<base::Duration>{10s});
  clock.Advance(9s);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(waited.get());

  auto stopped = std::async(std::launch::async, [&] { return ticker.Wait(ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  ticker.Stop();
  EXPECT_TRUE(testsupport::Eventually([&] { return clock.PendingTimers() == 0; })) << "a stopped ticker keeps no timer";
  clock.Advance(1h);
  cancel();
  auto st = stopped.get();
  ASSERT_FALSE(st) << "no tick after Stop, only the token ends the wait";
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
}

TEST(SystemClock, TickerAndSleepWaitOnTheRealClock) {
  auto ctx = base::Context::Background();
  base::Ticker ticker(base::SystemClock(), 5ms);
  const auto start = base::SystemClock().Monotonic();
  ASSERT_TRUE(ticker.Wait(ctx));
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_GE(base::SystemClock().Monotonic() - start, 10ms) << "two ticks of 5 ms";
  const auto slept = base::SystemClock().Monotonic();
  ASSERT_TRUE(base::Sleep(ctx, 5ms));
  // Real time is checked from below only: a busy machine may wake a thread late, but never before
  // its time is up.
  EXPECT_GE(base::SystemClock().Monotonic() - slept, 5ms);
}

TEST(SystemClock, AfterFuncFiresAndStopPrevents) {
  std::promise<void> fired;
  auto t = base::SystemClock().AfterFunc(1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  std::atomic<bool> ran{false};
  // An hour is far longer than the test runs, so the callback cannot fire before Stop, and a true
  // result means it was prevented.
  auto never = base::SystemClock().AfterFunc(1h, [&] { ran = true; });
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(ran);
}

TEST(SystemClock, DeadlineCancelsTokenAndWakesSleeper) {
  auto ctx_and_cancel = base::WithTimeout(base::Context::Background(), 20ms);
  [[maybe_unused]] auto& ctx = ctx_and_cancel.first;
  [[maybe_unused]] auto& cancel = ctx_and_cancel.second;
  // The sleep is much longer than the 20 ms deadline, so a prompt return with the deadline error
  // shows that the real clock's timer ended the token and woke the sleeper.
  auto st = base::Sleep(ctx, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
}

}  // namespace
