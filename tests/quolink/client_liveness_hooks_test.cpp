// The liveness hooks of the receive side reach the client's PhoneWatch.
#include "quolink/client_liveness_hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "base/test_clock.h"
#include "quolink/auth_data.h"
#include "quolink/client.h"

namespace quolink {
namespace {

using namespace std::chrono_literals;

// Stands in for the client behind PhoneWatch: both requests fail and events are dropped, so the
// tests can observe only the watch's own state.
class NoHost : public LivenessHost {
 public:
  base::Status setActiveSession(const base::Context&) override { return base::Fail(base::Error::New("unused")); }
  base::Status reconnect(const base::Context&) override { return base::Fail(base::Error::New("unused")); }
  void triggerEvent(const events::Event&) override {}
};

// Order matters: members are built top to bottom and destroyed in reverse, so clock, link, handler
// and host exist before the watch that takes them.
struct Wired {
  base::TestClock clock;
  Client client{NewAuthData(), std::nullopt, base::Logger::Nop(), HTTPSettings{}, clock};
  ClientPhoneLink link{client.webRequests(), client.Auth()};
  SessionHandler handler{link, clock, base::Logger::Nop()};
  NoHost host;
  PhoneWatch watch{handler, host, clock, base::Logger::Nop()};
  IncomingHooks hooks;
  Wired() { attachPhoneWatch(watch, link, hooks); }
};

TEST(LivenessHooksTest, AnswersAndDataEventsCountAsSignsOfLife) {
  Wired w;
  for (auto source : {"request response", "data event"}) {
    // A phone that never showed life would alert on its first miss, so life comes first.
    w.watch.phone().onLiveness();
    w.watch.phone().onTimeout(kAlertTimeoutCount);  // one missed ping: no alert, no catch-up due
    ASSERT_EQ(w.watch.phone().timeoutCount(), 1);
    if (std::string_view(source) == "request response") {
      // Answers enter through the link and data events through the hooks; both must reset the same
      // watch's count from 1 to 0.
      w.link.onPhoneActivity(source);
    } else {
      w.hooks.onPhoneActivity(source);
    }
    EXPECT_EQ(w.watch.phone().timeoutCount(), 0) << source;
  }
}

TEST(LivenessHooksTest, UpdateEventsPushTheDataCheck) {
  Wired w;
  w.hooks.bumpNextDataReceiveCheck();
  // Probes both sides of the boundary: at 10499 s the check is not due, at 10500 s it is.
  w.clock.Advance(2h + 55min - 1s);
  EXPECT_FALSE(w.watch.shouldDoDataReceiveCheck());
  w.clock.Advance(1s);
  EXPECT_TRUE(w.watch.shouldDoDataReceiveCheck());
}

TEST(LivenessHooksTest, SlowAnswerNudgesAWaitingPinger) {
  Wired w;
  auto root = base::Context::Background(w.clock);
  ShortCircuitSignal::Wake wake{};
  std::thread waiter([&] { wake = w.watch.shortCircuit().wait(root, kPingInterval); });
  // The waiter must be parked on its timer before the nudge. The clock never advances, so the
  // interval cannot end the wait instead.
  ASSERT_TRUE(w.clock.WaitForTimers(1));
  w.link.pingShortCircuit();
  waiter.join();
  EXPECT_EQ(wake, ShortCircuitSignal::Wake::ShortCircuit);
}

}  // namespace
}  // namespace quolink
