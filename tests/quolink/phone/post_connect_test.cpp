// What follows the first open of a stream, against the simulated phone on the test clock: waiting
// for old events, session activation and its failure, the hourly default-app check.
#include <gtest/gtest.h>

#include "client_test_peer.h"
#include "eventually.h"
#include "phone_fixture.h"
#include "quolink/events/errors.h"
#include "quoproto/events.pb.h"

namespace quolink::testing {
namespace {

class PostConnectTest : public OperationsTest {};

// The stream announces two old events; whether the phone delivers them before activation or never,
// the host is warned that activation may fail, and activation still follows.
class SkipCountTest : public PostConnectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SkipCountTest, OldEventsStillPendingWarnTheHost) {
  const bool delivered = GetParam();
  ASSERT_TRUE(client_->Connect(ctx_));
  // This session's own stream: the previous test's client may still be counted as connected by the
  // simulator, which all tests of the suite share.
  const std::string stream = "/stream/open?session=" + browserSourceID_;
  ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Get(stream)["open"].get<int>() >= 1; }));
  sim_->Post("/stream/push", {{"frame", "[null,null,null,[2]]"}, {"session", browserSourceID_}});
  ASSERT_TRUE(testsupport::Eventually([&] { return client_->skipCount() == 2; }));
  if (delivered) {
    // Let the sequence see the count after its first 2 s and start waiting it out in 1 s steps
    // (its settle sleep gives way to the first step: the number of timers is back where it was).
    // Three timers once the sequence sleeps: the pinger, the stream's read watcher and the settle
    // sleep (nothing has been received that needs an ack, so the ack interval arms no tick).
    ASSERT_TRUE(clock_.WaitForTimers(3));
    const auto timers = clock_.PendingTimers();
    clock_.Advance(2s);
    ASSERT_TRUE(testsupport::Eventually([&] { return clock_.PendingTimers() == timers; }));
    ::events::UpdateEvents typing;
    typing.mutable_typingevent()->mutable_data()->set_conversationid("conv-alice");
    for (int i = 0; i < 2; ++i) PushAnswer(base::UUID::NewRandom().String(), rpc::GET_UPDATES, typing);
    ASSERT_TRUE(testsupport::Eventually([&] { return client_->skipCount() == 0; }));
  }
  ASSERT_TRUE(testsupport::Eventually([&] {
    if (!Sent(rpc::GET_UPDATES).empty()) return true;
    clock_.Advance(500ms);
    return false;
  }));
  EXPECT_EQ(Count<events::HackySetActiveMayFail>(), 1u);
  EXPECT_EQ(Count<events::PingFailed>(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delivered, SkipCountTest, ::testing::Bool());

TEST_F(PostConnectTest, AcknowledgesWhatCameBeforeActivatingWithoutWarning) {
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Get("/stream/open")["open"].get<int>() >= 1; }));
  ::events::UpdateEvents typing;
  typing.mutable_typingevent()->mutable_data()->set_conversationid("conv-alice");
  PushAnswer(base::UUID::NewRandom().String(), rpc::GET_UPDATES, typing);
  ASSERT_TRUE(testsupport::Eventually([&] { return !client_->sessionHandler().queuedAcks().empty(); }));
  const auto queued = client_->sessionHandler().queuedAcks();

  ASSERT_TRUE(testsupport::Eventually([&] {
    if (!Sent(rpc::GET_UPDATES).empty()) return true;
    clock_.Advance(500ms);
    return false;
  }));
  // The acknowledgement went out ahead of the activation (the 5 s ack interval had not ticked yet).
  std::optional<nlohmann::json> firstAck;
  for (const auto& r : sim_->Requests()) {
    if (r["path"] == std::string(kSendMessagePath)) break;
    if (r["path"] == std::string(kAckMessagesPath)) {
      firstAck = r;
      break;
    }
  }
  ASSERT_TRUE(firstAck.has_value()) << "no acknowledgement before the activation";
  EXPECT_NE(firstAck->dump().find(queued.back()), std::string::npos);
  EXPECT_EQ(Count<events::HackySetActiveMayFail>(), 0u);
  EXPECT_EQ(Count<events::PingFailed>(), 0u);
}

TEST_F(PostConnectTest, AFailedActivationIsReportedAsAPingFailure) {
  sim_->Fault(
      {{"path", std::string(kSendMessagePath)}, {"status", 400}, {"error", {{"type", 3}, {"message", "bad request"}}}});
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(testsupport::Eventually([&] {
    if (Count<events::PingFailed>() > 0) return true;
    clock_.Advance(500ms);
    return false;
  }));
  {
    std::lock_guard lock(eventsMu_);
    for (const auto& ev : events_) {
      const auto* failed = std::get_if<events::PingFailed>(&ev);
      if (failed == nullptr) continue;
      EXPECT_EQ(failed->ErrorCount, 0);
      EXPECT_TRUE(failed->Error.message().starts_with("failed to set active session: ")) << failed->Error.message();
      EXPECT_NE(failed->Error.As<events::RequestError>(), nullptr);
    }
  }
  // The sequence ended there (only the receive loop still runs): nothing further is asked of the
  // phone on this connect.
  ASSERT_TRUE(testsupport::Eventually([&] { return ClientTestPeer::runningLoopTasks(*client_) == 1; }));
  clock_.Advance(10s);
  EXPECT_TRUE(Sent(rpc::IS_BUGLE_DEFAULT).empty());
}

TEST_F(PostConnectTest, TheDefaultAppCheckRunsAtMostOnceAnHour) {
  ConnectAndActivate();
  ASSERT_EQ(Sent(rpc::IS_BUGLE_DEFAULT).size(), 1u);

  Activate([this] { return client_->Reconnect(ctx_); }, /*expectCheck=*/false);
  // Past every sleep of the sequence; it then ends, and only the new receive loop still runs.
  clock_.Advance(10s);
  ASSERT_TRUE(testsupport::Eventually([&] { return ClientTestPeer::runningLoopTasks(*client_) == 1; }));
  EXPECT_EQ(Sent(rpc::GET_UPDATES).size(), 2u);
  EXPECT_EQ(Sent(rpc::IS_BUGLE_DEFAULT).size(), 1u);

  clock_.Advance(1h);
  Activate([this] { return client_->Reconnect(ctx_); }, /*expectCheck=*/true);
  EXPECT_EQ(Sent(rpc::IS_BUGLE_DEFAULT).size(), 2u);
}

TEST_F(PostConnectTest, DisconnectEndsTheSequenceWithoutWaitingForTheClock) {
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Get("/stream/open")["open"].get<int>() >= 1; }));
  // The sequence sleeps on the test clock, which never moves here; Disconnect joins it all the same.
  client_->Disconnect();
  EXPECT_EQ(ClientTestPeer::heldLoopTasks(*client_), 0u);
  clock_.Advance(10s);
  EXPECT_TRUE(Sent(rpc::GET_UPDATES).empty());
  EXPECT_EQ(Count<events::PingFailed>(), 0u);
}

}  // namespace
}  // namespace quolink::testing
