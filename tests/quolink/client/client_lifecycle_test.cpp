// The client's lifecycle against the simulated phone: Disconnect from the client's own tasks, with
// requests stuck on a connection that never answers, a host handler that throws, and the tasks of
// superseded loops.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "client_test_peer.h"
#include "eventually.h"
#include "phone_fixture.h"
#include "quolink/session/settings.h"

namespace quolink::testing {
namespace {

// A real-time bound for a call that must return by itself: when it does not, the test fails instead
// of hanging.
constexpr auto kPromptly = std::chrono::seconds(20);

class LifecycleTest : public OperationsTest {
 protected:
  // A handler that records every event and disconnects the client on the events the bridge
  // disconnects on, on the task that delivered them.
  void DisconnectOnFatal() {
    client_->SetEventHandler([this](const events::Event& ev) {
      {
        std::lock_guard lock(eventsMu_);
        events_.push_back(ev);
      }
      if (std::holds_alternative<events::ListenFatalError>(ev) || std::holds_alternative<events::GaiaLoggedOut>(ev)) {
        client_->Disconnect();
        ++disconnectsReturned_;
      }
    });
  }
  void ExpireIn(base::Duration d) {
    TachyonToken token = auth_->Token();
    token.TachyonExpiry = Timestamp::UTC(std::chrono::time_point_cast<base::WallTime::duration>(clock_.Now() + d));
    auth_->SetToken(token);
  }
  bool WaitForOpenStreams(int n) {
    return testsupport::Eventually([&] { return sim_->Get("/stream/open")["open"].get<int>() == n; });
  }
  // The logout signal of a Google-account session, as the phone puts it on the stream.
  void PushLogoutSignal() {
    rpc::RPCMessageData data;
    data.set_sessionid("logout");
    data.set_action(rpc::GET_UPDATES);
    data.set_unencrypteddata(std::string("\x72\x00", 2));
    PushFrame(rpc::DataEvent, data);
  }
  // Disconnect on the test's task must now return at once, joining what the handler left.
  void ExpectDisconnectReturns() {
    auto done = std::async(std::launch::async, [this] { client_->Disconnect(); });
    ASSERT_EQ(done.wait_for(kPromptly), std::future_status::ready);
    EXPECT_EQ(ClientTestPeer::heldLoopTasks(*client_), 0u);
  }

  void PushTyping() {
    auto answer = sim_->Post("/phone/push", {{"kind", "typing"}, {"conversation_id", "1"}, {"number", "+15550100"}});
    EXPECT_TRUE(answer.contains("response_ids")) << answer.dump();
  }

  std::atomic<int> disconnectsReturned_{0};
};

TEST_F(LifecycleTest, HandlerDisconnectsOnAFatalRefreshErrorOfTheLoop) {
  DisconnectOnFatal();
  ExpireIn(5min);
  // Connect's own refresh meets a transient error and leaves the refresh to the loop, which is refused.
  sim_->Fault({{"path", std::string(kRegisterRefreshPath)}, {"status", 429}});
  sim_->Fault({{"path", std::string(kRegisterRefreshPath)}, {"status", 401}});
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(testsupport::Eventually([&] { return disconnectsReturned_.load() == 1; }));
  EXPECT_EQ(Count<events::ListenFatalError>(), 1u);
  ExpectDisconnectReturns();
}

TEST_F(LifecycleTest, HandlerDisconnectsOnARefusedStream) {
  DisconnectOnFatal();
  sim_->Fault({{"path", std::string(kReceiveMessagesPath)}, {"status", 401}});
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(testsupport::Eventually([&] { return disconnectsReturned_.load() == 1; }));
  ExpectDisconnectReturns();
}

TEST_F(LifecycleTest, HandlerDisconnectsOnTheLogoutSignal) {
  ConnectAndActivate();
  DisconnectOnFatal();
  PushLogoutSignal();
  ASSERT_TRUE(testsupport::Eventually([&] { return disconnectsReturned_.load() == 1; }));
  EXPECT_EQ(Count<events::GaiaLoggedOut>(), 1u);
  // The handler's Disconnect ended the stream: no loop reopens it.
  EXPECT_TRUE(WaitForOpenStreams(0));
  ExpectDisconnectReturns();
}

TEST_F(LifecycleTest, HandlerDisconnectsWhenAReconnectOnTheClientsTaskFails) {
  // A reconnect made on one of the client's own tasks (as the pinger's recovery does) that finds the
  // session logged out reports ListenFatalError on that task.
  ConnectAndActivate();
  DisconnectOnFatal();
  std::atomic<bool> reconnected{false};
  client_->SetEventHandler([this, &reconnected](const events::Event& ev) {
    {
      std::lock_guard lock(eventsMu_);
      events_.push_back(ev);
    }
    if (std::holds_alternative<events::ListenFatalError>(ev)) {
      client_->Disconnect();
      ++disconnectsReturned_;
    } else if (std::holds_alternative<::events::TypingData>(ev) && !reconnected.exchange(true)) {
      auth_->SetToken(TachyonToken{});
      EXPECT_FALSE(client_->Reconnect(ctx_));
    }
  });
  PushTyping();
  ASSERT_TRUE(testsupport::Eventually([&] { return disconnectsReturned_.load() == 1; }));
  ExpectDisconnectReturns();
}

TEST_F(LifecycleTest, DisconnectEndsAnAckRequestTheServiceNeverAnswers) {
  ConnectAndActivate();
  // Something to acknowledge, then an ack request that the service accepts and never answers.
  client::DeleteMessageResponse record;
  PushAnswer("nobody-waits", rpc::DELETE_MESSAGE, record);
  ASSERT_TRUE(testsupport::Eventually([&] { return !ClientTestPeer::sessionHandler(*client_).queuedAcks().empty(); }));
  sim_->Fault({{"path", std::string(kAckMessagesPath)}, {"status", 200}, {"hold", true}});
  ASSERT_TRUE(testsupport::Eventually([&] {
    if (sim_->Get("/held")["held"].get<int>() == 1) return true;
    clock_.Advance(1s);  // the ack interval
    return false;
  }));
  auto done = std::async(std::launch::async, [this] { client_->Disconnect(); });
  const auto status = done.wait_for(kPromptly);
  sim_->Post("/release");
  ASSERT_EQ(status, std::future_status::ready) << "Disconnect waited for the service";
  done.get();
  // The ids the cancelled request carried stay queued for the next connection.
  EXPECT_FALSE(ClientTestPeer::sessionHandler(*client_).queuedAcks().empty());
}

TEST_F(LifecycleTest, AThrowingHandlerIsLoggedAndTheReaderGoesOn) {
  std::atomic<int> thrown{0};
  client_->SetEventHandler([&thrown](const events::Event&) {
    ++thrown;
    throw std::runtime_error("host failure");
  });
  ConnectAndActivate();
  ASSERT_GE(thrown.load(), 1);  // ListenRecovered, on the loop's task
  const int before = thrown.load();
  PushTyping();
  ASSERT_TRUE(testsupport::Eventually([&] { return thrown.load() > before; }));  // an update, on the reader's task
  // The reader still hands answers to their requests.
  auto answer = client_->IsBugleDefault(ctx_);
  ASSERT_TRUE(answer) << answer.error().message();
}

TEST_F(LifecycleTest, RecoveryReconnectAfterDisconnectStartsNothingUntilTheNextConnect) {
  ConnectAndActivate();
  ASSERT_TRUE(ClientTestPeer::sessionHandler(*client_).ackIntervalRunning());
  client_->Disconnect();
  // A pinger's recovery that got past its own stop check as Disconnect began (or that runs on up the
  // stack of a handler that disconnected) asks for its reconnect only now.
  EXPECT_FALSE(ClientTestPeer::reconnectFromTask(*client_, ctx_));
  EXPECT_EQ(ClientTestPeer::heldLoopTasks(*client_), 0u) << "a loop started after Disconnect";
  EXPECT_FALSE(ClientTestPeer::sessionHandler(*client_).ackIntervalRunning())
      << "the ack interval restarted after Disconnect";
  // The host connects again: the loop, the ack interval and the recovery's reconnects are back.
  Activate([this] { return client_->Connect(ctx_); }, /*expectCheck=*/false);
  EXPECT_TRUE(ClientTestPeer::sessionHandler(*client_).ackIntervalRunning());
  Activate([this] { return ClientTestPeer::reconnectFromTask(*client_, ctx_); }, /*expectCheck=*/false);
  EXPECT_TRUE(ClientTestPeer::sessionHandler(*client_).ackIntervalRunning());
}

TEST_F(LifecycleTest, TasksOfSupersededLoopsAreJoinedWhenTheNextLoopStarts) {
  ConnectAndActivate();
  for (int i = 0; i < 4; ++i) {
    Activate([this] { return client_->Reconnect(ctx_); }, /*expectCheck=*/false);
    // The superseded loop and the post-connect sequences have run to their end.
    ASSERT_TRUE(testsupport::Eventually([&] { return ClientTestPeer::runningLoopTasks(*client_) == 1; }));
  }
  Activate([this] { return client_->Reconnect(ctx_); }, /*expectCheck=*/false);
  // At most the new loop, its post-connect task and the loop it superseded.
  EXPECT_LE(ClientTestPeer::heldLoopTasks(*client_), 3u);
}

}  // namespace
}  // namespace quolink::testing
