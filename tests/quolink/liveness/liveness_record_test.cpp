// The liveness record, the data-receive deadline and the short-circuit signal on the test clock.
#include "quolink/liveness/liveness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/test_clock.h"

namespace quolink {
namespace {

using namespace std::chrono_literals;

TEST(PhoneLivenessTest, RecoveryIntervalDoublesUpTo64Minutes) {
  struct Case {
    int doublings;
    std::chrono::seconds interval;
  };
  // The interval is 60 s times two to the number of doublings, so the sixth gives 3840 s, which is
  // 64 minutes. The rows with 7 and 12 doublings show that it stays there.
  const std::vector<Case> cases = {{0, 60s},   {1, 120s},  {2, 240s},  {3, 480s},  {4, 960s},
                                   {5, 1920s}, {6, 3840s}, {7, 3840s}, {12, 3840s}};
  for (const auto& c : cases) {
    base::TestClock clock;
    PhoneLiveness phone(clock);
    ASSERT_EQ(phone.getRecoveryInterval(), 60s);
    for (int i = 0; i < c.doublings; ++i) phone.advanceRecoveryInterval();
    EXPECT_EQ(phone.getRecoveryInterval(), c.interval) << c.doublings << " doublings";
    // Only a sign of life starts the ladder again.
    phone.onTimeout(kAlertTimeoutCount);
    EXPECT_EQ(phone.getRecoveryInterval(), c.interval);
    phone.onLiveness();
    EXPECT_EQ(phone.getRecoveryInterval(), 60s);
  }
}

// onTimeout returns the running count of misses together with whether this miss raises the alert.
// A client that has seen no sign of life alerts on miss 1. After one, misses 1 to 3 stay quiet and
// miss 4 alerts. Further misses keep counting without a second alert.
TEST(PhoneLivenessTest, AlertComesOnceAtFirstMissOrFourthAfterLife) {
  struct Case {
    const char* name;
    bool shownLife;
    std::vector<bool> alerts;  // per consecutive missed ping
  };
  const std::vector<Case> cases = {
      {"fresh client", false, {true, false, false, false, false}},
      {"phone answered before", true, {false, false, false, true, false, false}},
  };
  for (const auto& c : cases) {
    base::TestClock clock;
    PhoneLiveness phone(clock);
    if (c.shownLife) phone.onLiveness();
    for (std::size_t i = 0; i < c.alerts.size(); ++i) {
      auto [count, alert] = phone.onTimeout(kAlertTimeoutCount);
      EXPECT_EQ(count, static_cast<int>(i) + 1) << c.name;
      EXPECT_EQ(alert, c.alerts[i]) << c.name << ", miss " << i + 1;
    }
  }
}

TEST(PhoneLivenessTest, SignOfLifeReportsWhatWasWrong) {
  struct Case {
    const char* name;
    int misses;
    int sendFails;
    bool shownLife;
    LivenessChange want;
  };
  // One miss or one failed send is a failure that needs no catch-up. A second miss asks for one,
  // and so does an alert that is already out, even after a single miss.
  const std::vector<Case> cases = {
      {"healthy", 0, 0, true, {false, false, false}},
      {"one miss", 1, 0, true, {false, true, false}},
      {"two misses", 2, 0, true, {false, true, true}},
      {"failed send only", 0, 1, true, {false, true, false}},
      {"alert out after one miss", 1, 0, false, {true, true, true}},
  };
  for (const auto& c : cases) {
    base::TestClock clock;
    PhoneLiveness phone(clock);
    // Without this call the first miss already raises the alert, which is all that separates the
    // last case from "one miss".
    if (c.shownLife) phone.onLiveness();
    for (int i = 0; i < c.misses; ++i) phone.onTimeout(kAlertTimeoutCount);
    for (int i = 0; i < c.sendFails; ++i) phone.onSendFailed();
    LivenessChange got = phone.onLiveness();
    EXPECT_EQ(got.wasNotResponding, c.want.wasNotResponding) << c.name;
    EXPECT_EQ(got.hadFailures, c.want.hadFailures) << c.name;
    EXPECT_EQ(got.needsCatchUp, c.want.needsCatchUp) << c.name;
    // The first onLiveness both reports and clears the failures, so its return value is the only
    // chance to act on them.
    LivenessChange again = phone.onLiveness();
    EXPECT_FALSE(again.hadFailures) << c.name;
    EXPECT_EQ(phone.timeoutCount(), 0) << c.name;
  }
}

TEST(PhoneLivenessTest, RecoveryReconnectsAreSpacedByTheInterval) {
  base::TestClock clock;
  PhoneLiveness phone(clock);
  EXPECT_TRUE(phone.canDoRecovery());  // never reconnected
  phone.getRecoveryInterval();
  phone.advanceRecoveryInterval();  // 120 s
  phone.startRecovery();
  // The wait runs from startRecovery, and the limit is inclusive: 119 s is too early, 120 s is
  // enough.
  clock.Advance(119s);
  EXPECT_FALSE(phone.canDoRecovery());
  clock.Advance(1s);
  EXPECT_TRUE(phone.canDoRecovery());
  // A sign of life resets the interval but not the time of the last reconnect.
  phone.startRecovery();
  phone.onLiveness();
  phone.getRecoveryInterval();
  // Refusal at 59 s shows that the reconnect time survived the sign of life; success at 60 s shows
  // that the interval is no longer 120 s.
  clock.Advance(59s);
  EXPECT_FALSE(phone.canDoRecovery());
  clock.Advance(1s);
  EXPECT_TRUE(phone.canDoRecovery());
}

TEST(PhoneLivenessTest, PingsAreAtLeast30SecondsApart) {
  base::TestClock clock;
  PhoneLiveness phone(clock);
  auto first = phone.tryStartPing(kMinPingSpacing);
  ASSERT_TRUE(first.start);
  clock.Advance(29s);
  // A refused attempt hands back the time of the earlier ping and does not restart the spacing, so
  // one more second, 30 s after the first ping, is enough.
  auto early = phone.tryStartPing(kMinPingSpacing);
  EXPECT_FALSE(early.start);
  EXPECT_EQ(early.lastPingWall, first.lastPingWall);
  clock.Advance(1s);
  EXPECT_TRUE(phone.tryStartPing(kMinPingSpacing).start);
}

TEST(DataReceiveDeadlineTest, FirstCheckAfter10MinutesThenEvery2h55) {
  base::TestClock clock;
  DataReceiveDeadline deadline(clock);
  deadline.bump(kFirstDataReceiveCheck);
  clock.Advance(10min - 1s);
  EXPECT_FALSE(deadline.shouldCheck(kDataReceiveCheckInterval));
  clock.Advance(1s);
  // A true answer also moves the deadline on by the given interval, so asking again at the same
  // instant gives false.
  EXPECT_TRUE(deadline.shouldCheck(kDataReceiveCheckInterval));
  EXPECT_FALSE(deadline.shouldCheck(kDataReceiveCheckInterval));
  // A new connect's 10 minutes do not pull the 2 h 55 min deadline earlier.
  deadline.bump(kFirstDataReceiveCheck);
  // The deadline stands at 10 min + 2 h 55 min = 3 h 5 min, while the bump asked only for 20 min.
  clock.Advance(2h + 55min - 1s);
  EXPECT_FALSE(deadline.shouldCheck(kDataReceiveCheckInterval));
  clock.Advance(1s);
  EXPECT_TRUE(deadline.shouldCheck(kDataReceiveCheckInterval));
}

TEST(DataReceiveDeadlineTest, UpdateEventsPushTheDeadline) {
  base::TestClock clock;
  DataReceiveDeadline deadline(clock);
  deadline.bump(kFirstDataReceiveCheck);
  clock.Advance(9min);
  // Bumped at minute 9, the deadline moves from minute 10 to minute 184, so the first check never
  // comes due.
  deadline.bump(kDataReceiveCheckInterval);  // an update event
  clock.Advance(2h + 55min - 1s);
  EXPECT_FALSE(deadline.shouldCheck(kDataReceiveCheckInterval));
  clock.Advance(1s);
  EXPECT_TRUE(deadline.shouldCheck(kDataReceiveCheckInterval));
}

TEST(ShortCircuitSignalTest, ASignalNobodyWaitsForIsLost) {
  base::TestClock clock;
  ShortCircuitSignal signal(clock);
  EXPECT_FALSE(signal.trySend());
  auto root = base::Context::Background(clock);
  ShortCircuitSignal::Wake wake{};
  std::thread waiter([&] { wake = signal.wait(root, 60s); });
  // Sending before the thread has parked could be refused like the signal above.
  ASSERT_TRUE(clock.WaitForTimers(1));  // the waiter is parked with its timer
  EXPECT_TRUE(signal.trySend());
  EXPECT_FALSE(signal.trySend());  // one waiter takes one signal
  waiter.join();
  EXPECT_EQ(wake, ShortCircuitSignal::Wake::ShortCircuit);
  // The clock never moved, so the 60 s timer cannot have fired: the woken waiter must have removed
  // it.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(PingIDTest, IdsAreDistinctAcrossThreads) {
  std::vector<std::uint64_t> a, b;
  std::thread t1([&] {
    for (int i = 0; i < 500; ++i) a.push_back(nextPingID());
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) b.push_back(nextPingID());
  });
  t1.join();
  t2.join();
  // Each thread fills its own vector, and they are merged only after both joins. The set drops
  // repeats, so a size of 1000 means that no id was handed out twice.
  std::set<std::uint64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_GE(*all.begin(), 1u);
}

}  // namespace
}  // namespace quolink
