// HandleRPCMsg end to end below the stream: real keys, a real SessionHandler over a recording link.
#include "quolink/incoming/incoming_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/test_clock.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/auth_data.h"

#include "incoming_messages.h"
#include "phone/recording_phone_link.h"

namespace quolink {
namespace {

using testing::DataMessage;
using testing::RouteMessage;

// Gives SessionHandler the PingNudge its constructor needs, with a constant answer and no state.
class NoNudge : public PingNudge {
 public:
  bool pingShortCircuit() override { return false; }
};

// The fixture stands in for the parts the handler hands on to, and records what reaches them.
class IncomingHandlerTest : public ::testing::Test,
                            public EventSink,
                            public PairingEvents,
                            public GaiaPairingEvents,
                            public PhoneActivity,
                            public BrowserPresence {
 protected:
  // The handler is built in the constructor body, when the session, keys and skip counter it is
  // given have all been initialized.
  IncomingHandlerTest() { handler = MakeHandler(base::Logger(logs, base::Level::Trace, clock)); }

  // The fixture is passed five times, once for each interface it implements, so whatever the
  // handler hands on ends up in the recording members below. The threaded test calls this again to
  // swap the logger.
  std::unique_ptr<IncomingHandler> MakeHandler(base::Logger logger) {
    return std::make_unique<IncomingHandler>(session, *auth, *this, *this, *this, *this, *this, std::move(logger),
                                             skip);
  }

  // With onEvent set, nothing is stored in emitted unless the hook does so itself.
  void triggerEvent(const events::Event& e) const override {
    if (onEvent) {
      onEvent(e);
    } else {
      emitted.push_back(e);
    }
  }
  void handlePairingEvent(const IncomingRPCMessage&) override { ++pairEvents; }
  void handleGaiaPairingEvent(const IncomingRPCMessage&) override { ++gaiaPairEvents; }
  void onPhoneActivity(std::string_view s) override { activity.emplace_back(s); }
  void bumpDataReceiveCheck() override { ++dataChecks; }
  void ackBrowserPresence() override { ++presenceAcks; }

  rpc::IncomingRPCMessage Update(const std::string& responseID, const ::events::UpdateEvents& ev) {
    const std::string plain = ev.SerializeAsString();
    auto sealed = keys.Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    rpc::RPCMessageData data;
    data.set_sessionid("pushed");
    data.set_action(rpc::GET_UPDATES);
    data.set_encrypteddata(std::string(sealed->begin(), sealed->end()));
    return DataMessage(responseID, data);
  }
  static ::events::UpdateEvents Messages(const std::vector<std::pair<std::string, std::string>>& idsAndText) {
    ::events::UpdateEvents ev;
    for (const auto& [id, text] : idsAndText) {
      auto* m = ev.mutable_messageevent()->add_data();
      m->set_messageid(id);
      m->set_conversationid(text);
    }
    return ev;
  }
  std::vector<std::string> EmittedMessageIDs() {
    std::vector<std::string> ids;
    for (const auto& e : emitted) {
      if (auto* w = std::get_if<events::WrappedMessage>(&e))
        ids.push_back(w->Message.messageid() + (w->IsOld ? "(old)" : ""));
      if (auto* c = std::get_if<conversations::Conversation>(&e)) ids.push_back("conv:" + c->conversationid());
    }
    return ids;
  }
  bool Logged(std::string_view message) {
    for (const auto& l : logs->Lines()) {
      if (l.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos) return true;
    }
    return false;
  }

  base::TestClock clock;
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  std::shared_ptr<AuthData> auth = NewAuthData();
  crypto::AESCTRHelper keys = *auth->RequestCrypto();
  testing::RecordingPhoneLink link;
  NoNudge nudge;
  SessionHandler session{link, auth, nudge, clock, base::Logger::Nop()};
  std::atomic<std::int32_t> skip{0};
  mutable std::vector<events::Event> emitted;
  std::function<void(const events::Event&)> onEvent;  // replaces the recording when set
  std::vector<std::string> activity;
  int presenceAcks = 0;
  int dataChecks = 0;
  int pairEvents = 0;
  int gaiaPairEvents = 0;
  std::unique_ptr<IncomingHandler> handler;
};

TEST_F(IncomingHandlerTest, DuplicatesAreDroppedByIdAndContent) {
  handler->HandleRPCMsg(Update("r1", Messages({{"A", "1"}, {"B", "1"}})));
  handler->HandleRPCMsg(Update("r2", Messages({{"A", "1"}, {"B", "1"}})));  // the same event again
  EXPECT_TRUE(Logged("Ignoring duplicate update"));
  handler->HandleRPCMsg(Update("r3", Messages({{"A", "1"}, {"C", "1"}})));  // A again, in other content
  // A appears twice because duplicates are judged by the whole update: r3 shares A with r1 but
  // carries C instead of B, so it passes in full.
  EXPECT_EQ(EmittedMessageIDs(), (std::vector<std::string>{"A", "B", "A", "C"}));
  // The dropped duplicate r2 is acknowledged as well.
  EXPECT_EQ(session.queuedAcks(), (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST_F(IncomingHandlerTest, EveryMessageOfAnUpdateCarriesItselfAndTheWholePayload) {
  const auto update = Messages({{"m1", "c1"}, {"m2", "c2"}, {"m3", "c3"}});
  handler->HandleRPCMsg(Update("r1", update));
  ASSERT_EQ(emitted.size(), 3U);
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    SCOPED_TRACE(i);
    const auto* w = std::get_if<events::WrappedMessage>(&emitted[i]);
    ASSERT_NE(w, nullptr);
    // Serialized bytes are compared because protobuf messages have no equality operator. Message
    // is the single entry at this index, while Data is the same full update for each event.
    EXPECT_EQ(w->Message.SerializeAsString(), update.messageevent().data(static_cast<int>(i)).SerializeAsString());
    EXPECT_EQ(w->Data, update.SerializeAsString());
  }
}

// Each update uses up one skip: r1 takes the count from 2 to 1 and its conversation is not
// emitted, r2 takes it to 0 and its message is emitted marked old. From r3 on, events are new.
TEST_F(IncomingHandlerTest, SkipCountMarksReplaysOld) {
  skip = 2;
  ::events::UpdateEvents conv;
  conv.mutable_conversationevent()->add_data()->set_conversationid("c1");
  handler->HandleRPCMsg(Update("r1", conv));
  handler->HandleRPCMsg(Update("r2", Messages({{"m1", "x"}})));
  handler->HandleRPCMsg(Update("r3", Messages({{"m2", "x"}})));
  // A new id makes r4 differ from r1, so it is not a repeat, and the expected list can tell the
  // two conversations apart.
  conv.mutable_conversationevent()->mutable_data(0)->set_conversationid("c2");
  handler->HandleRPCMsg(Update("r4", conv));
  EXPECT_EQ(EmittedMessageIDs(), (std::vector<std::string>{"m1(old)", "m2", "conv:c2"}));
  EXPECT_EQ(skip.load(), 0);
  EXPECT_EQ(activity.size(), 2U) << "old events are not phone activity";
}

TEST_F(IncomingHandlerTest, AnswersGoToTheirWaiterNotTheHost) {
  auto queue = session.waitResponse("req-9");
  rpc::RPCMessageData data;
  data.set_sessionid("req-9");
  data.set_action(rpc::SEND_MESSAGE);
  handler->HandleRPCMsg(DataMessage("r1", data));
  auto answer = queue->wait(base::Context::Background(clock));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Wire.responseid(), "r1");
  // The same answer again finds no waiter: logged as unexpected, no event.
  handler->HandleRPCMsg(DataMessage("r2", data));
  EXPECT_TRUE(Logged("Got unexpected response"));
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(session.queuedAcks(), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(IncomingHandlerTest, WhatCountsAsASignOfLife) {
  // An answer to a request shows the phone is there, but the answer to a ping is the pinger's own
  // business; new updates count and push the data check, replays count for nothing.
  struct Case {
    const char* name;
    std::function<void()> deliver;
    std::vector<std::string> activity;
    int dataChecks;
  };
  auto answer = [this](const std::string& id, rpc::ActionType action) {
    auto queue = session.waitResponse(id);
    rpc::RPCMessageData data;
    data.set_sessionid(id);
    data.set_action(action);
    handler->HandleRPCMsg(DataMessage("resp-" + id, data));
    EXPECT_TRUE(queue->wait(base::Context::Background(clock))) << id;
  };
  const Case cases[] = {
      {"answer to a request", [&] { answer("req-1", rpc::LIST_CONVERSATIONS); }, {"request response"}, 0},
      {"answer to a ping", [&] { answer("ping-1", rpc::NOTIFY_DITTO_ACTIVITY); }, {}, 0},
      {"new update",
       [&] {
         handler->HandleRPCMsg(Update("u1", Messages({{"m1", "x"}})));
       },
       {"data event"},
       1},
      {"replayed update",
       [&] {
         skip = 1;
         handler->HandleRPCMsg(Update("u2", Messages({{"m2", "x"}})));
       },
       {},
       0},
  };
  for (const auto& c : cases) {
    activity.clear();
    dataChecks = 0;
    c.deliver();
    EXPECT_EQ(activity, c.activity) << c.name;
    EXPECT_EQ(dataChecks, c.dataChecks) << c.name;
  }
}

TEST_F(IncomingHandlerTest, PairEventsGoToTheirPairing) {
  const rpc::RPCMessageData data;  // an empty pair event
  handler->HandleRPCMsg(RouteMessage("p1", rpc::PairEvent, data));
  for (const char* id : {"g1", "g2"}) handler->HandleRPCMsg(RouteMessage(id, rpc::GaiaEvent, data));
  EXPECT_EQ(pairEvents, 1);
  EXPECT_EQ(gaiaPairEvents, 2);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(session.queuedAcks(), (std::vector<std::string>{"p1", "g1", "g2"}));
}

TEST_F(IncomingHandlerTest, GoogleAccountLogoutFlushesAcks) {
  session.queueMessageAck("earlier");
  rpc::RPCMessageData data;
  data.set_sessionid("x");
  data.set_action(rpc::GET_UPDATES);
  data.set_unencrypteddata(std::string("\x72\x00", 2));
  handler->HandleRPCMsg(DataMessage("r1", data));
  ASSERT_EQ(link.acks.size(), 1U);
  EXPECT_EQ(link.acks[0], (std::vector<std::string>{"earlier", "r1"}));
  ASSERT_EQ(emitted.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<events::GaiaLoggedOut>(emitted[0]));
}

TEST_F(IncomingHandlerTest, UndecryptableMessageIsLoggedAndStillAcked) {
  rpc::RPCMessageData data;
  data.set_action(rpc::GET_UPDATES);
  data.set_encrypteddata(std::string(64, 'x'));
  handler->HandleRPCMsg(DataMessage("bad", data));
  EXPECT_TRUE(Logged("Failed to decode incoming RPC message"));
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(session.queuedAcks(), std::vector<std::string>{"bad"});
}

TEST_F(IncomingHandlerTest, OtherUpdateKinds) {
  ::events::UpdateEvents typing;
  typing.mutable_typingevent()->mutable_data()->set_conversationid("c");
  ::events::UpdateEvents presence;
  presence.mutable_browserpresencecheckevent();
  ::events::UpdateEvents settingsEv;
  settingsEv.mutable_settingsevent();
  ::events::UpdateEvents account;
  account.mutable_accountchange()->set_account("a@b");
  handler->HandleRPCMsg(Update("r1", typing));
  handler->HandleRPCMsg(Update("r2", presence));
  handler->HandleRPCMsg(Update("r3", settingsEv));
  handler->HandleRPCMsg(Update("r4", account));
  handler->HandleRPCMsg(Update("r5", ::events::UpdateEvents()));
  // Five updates give three events: the presence check is answered through ackBrowserPresence, and
  // the update with no event set is only logged.
  ASSERT_EQ(emitted.size(), 3U);
  EXPECT_TRUE(std::holds_alternative<::events::TypingData>(emitted[0]));
  EXPECT_TRUE(std::holds_alternative<settings::Settings>(emitted[1]));
  ASSERT_TRUE(std::holds_alternative<events::AccountChange>(emitted[2]));
  // This account change came as a regular update event, in contrast to one taken from the second
  // encrypted field, which is marked fake.
  EXPECT_FALSE(std::get<events::AccountChange>(emitted[2]).IsFake);
  EXPECT_EQ(presenceAcks, 1);
  EXPECT_TRUE(Logged("Got unknown event type"));
}

TEST_F(IncomingHandlerTest, TwoReadersAtOnceAreServedOneAtATimeAndLoseNothing) {
  // After a reconnect the superseded reader may still hand on what it had buffered (here the answer
  // to a waiting request) while the new reader delivers updates; the host hears from one at a time.
  std::atomic<int> inHost{0};
  std::atomic<bool> overlapped{false};
  onEvent = [&](const events::Event& e) {
    if (inHost.fetch_add(1) != 0) overlapped = true;
    emitted.push_back(e);
    std::this_thread::yield();
    inHost.fetch_sub(1);
  };
  handler = MakeHandler(base::Logger::Nop());

  auto queue = session.waitResponse("req-old");
  rpc::RPCMessageData answer;
  answer.set_sessionid("req-old");
  answer.set_action(rpc::SEND_MESSAGE);
  constexpr int kUpdates = 200;
  // Each reader's update ids and message ids carry its own prefix.
  auto deliver = [&](const std::string& prefix) {
    for (int i = 0; i < kUpdates; ++i) {
      std::string id = prefix;
      id += std::to_string(i);
      handler->HandleRPCMsg(Update(id, Messages({{id, "1"}})));
    }
  };
  std::thread oldReader([&] {
    deliver("old-");
    handler->HandleRPCMsg(DataMessage("old-answer", answer));
  });
  std::thread newReader([&] { deliver("new-"); });
  oldReader.join();
  newReader.join();

  auto got = queue->wait(base::Context::Background(clock));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Wire.responseid(), "old-answer");
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(emitted.size(), 2u * kUpdates);
  EXPECT_EQ(session.queuedAcks().size(), 2u * kUpdates + 1);
}

}  // namespace
}  // namespace quolink
