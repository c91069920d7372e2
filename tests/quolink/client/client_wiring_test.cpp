// The receive side and the phone watch wired as the client wires them: answers and data events
// reach the watch through incoming handling, and a slow answer nudges a waiting pinger through the
// signal that the session handler and the watch share.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "base/test_clock.h"
#include "quolink/incoming/incoming_handler.h"
#include "quolink/liveness/phone_watch.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/auth_data.h"

#include "incoming_messages.h"
#include "phone/recording_phone_link.h"

namespace quolink {
namespace {

using namespace std::chrono_literals;

class NoHost : public LivenessHost {
 public:
  base::Status setActiveSession(const base::Context&) override { return base::Fail(base::Error::New("unused")); }
  base::Status reconnect(const base::Context&) override { return base::Fail(base::Error::New("unused")); }
  void triggerEvent(const events::Event&) override {}
};

// The rest of the client, which these tests do not look at.
class Elsewhere : public EventSink, public PairingEvents, public GaiaPairingEvents, public BrowserPresence {
 public:
  void triggerEvent(const events::Event&) const override {}
  void handlePairingEvent(const IncomingRPCMessage&) override {}
  void handleGaiaPairingEvent(const IncomingRPCMessage&) override {}
  void ackBrowserPresence() override {}
};

struct Wired {
  base::TestClock clock;
  std::shared_ptr<AuthData> auth = NewAuthData();
  testing::RecordingPhoneLink link;
  ShortCircuitSignal shortCircuit{clock};
  SessionHandler handler{link, auth, shortCircuit, clock, base::Logger::Nop()};
  NoHost host;
  PhoneWatch watch{handler, shortCircuit, host, clock, base::Logger::Nop()};
  Elsewhere elsewhere;
  std::atomic<std::int32_t> skip{0};
  IncomingHandler incoming{handler, *auth,     elsewhere,           elsewhere, elsewhere,
                           watch,   elsewhere, base::Logger::Nop(), skip};

  // An update event without content: enough to count as data from the phone.
  static rpc::IncomingRPCMessage Update(const std::string& responseID) {
    rpc::RPCMessageData data;
    data.set_action(rpc::GET_UPDATES);
    return testing::DataMessage(responseID, data);
  }
  // Makes the watch count one missed ping, so that a sign of life shows as the count going back to 0.
  void MissOnePing() {
    watch.phone().onLiveness();
    watch.phone().onTimeout(kAlertTimeoutCount);  // one missed ping: no alert, no catch-up due
    ASSERT_EQ(watch.phone().timeoutCount(), 1);
  }
};

TEST(ClientWiringTest, AnswersAndDataEventsCountAsSignsOfLife) {
  Wired w;
  w.MissOnePing();
  auto queue = w.handler.waitResponse("req-1");
  rpc::RPCMessageData answer;
  answer.set_sessionid("req-1");
  answer.set_action(rpc::LIST_CONVERSATIONS);
  w.incoming.HandleRPCMsg(testing::DataMessage("resp-1", answer));
  ASSERT_TRUE(queue->wait(base::Context::Background(w.clock)));
  EXPECT_EQ(w.watch.phone().timeoutCount(), 0) << "an answer to a request";

  w.MissOnePing();
  auto ping = w.handler.waitResponse("ping-1");
  answer.set_sessionid("ping-1");
  answer.set_action(rpc::NOTIFY_DITTO_ACTIVITY);
  w.incoming.HandleRPCMsg(testing::DataMessage("resp-2", answer));
  ASSERT_TRUE(ping->wait(base::Context::Background(w.clock)));
  EXPECT_EQ(w.watch.phone().timeoutCount(), 1) << "the pinger judges its own answers";

  w.incoming.HandleRPCMsg(Wired::Update("resp-3"));
  EXPECT_EQ(w.watch.phone().timeoutCount(), 0) << "a data event";
}

TEST(ClientWiringTest, UpdateEventsPushTheDataCheck) {
  Wired w;
  w.incoming.HandleRPCMsg(Wired::Update("resp-1"));
  w.clock.Advance(2h + 55min - 1s);
  EXPECT_FALSE(w.watch.shouldDoDataReceiveCheck());
  w.clock.Advance(1s);
  EXPECT_TRUE(w.watch.shouldDoDataReceiveCheck());
}

TEST(ClientWiringTest, SlowAnswerNudgesAWaitingPinger) {
  Wired w;
  auto root = base::Context::Background(w.clock);
  ShortCircuitSignal::Wake wake{};
  std::thread pinger([&] { wake = w.watch.shortCircuit().wait(root, kPingInterval); });
  ASSERT_TRUE(w.clock.WaitForTimers(1));

  auto [ctx, cancel] = base::WithCancel(root);
  PhoneRequestParams params;
  params.Action = rpc::SEND_MESSAGE;
  params.PingIfSlow = true;
  auto request =
      std::async(std::launch::async, [&, ctx = ctx] { return w.handler.sendMessageWithParams(ctx, params); });
  ASSERT_TRUE(w.clock.WaitForTimers(3));  // the pinger's wait, the answer's time-out, the nudge
  w.clock.Advance(kSlowAnswerPingAfter);
  pinger.join();
  EXPECT_EQ(wake, ShortCircuitSignal::Wake::ShortCircuit);
  cancel();
  EXPECT_FALSE(request.get());
}

}  // namespace
}  // namespace quolink
