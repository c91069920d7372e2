// The receive loop against the simulator's receive stream, with back-off timed on the test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "client_fixture.h"
#include "client_test_peer.h"
#include "eventually.h"
#include "quolink/events/errors.h"
#include "quolink/phone/session_handler.h"

namespace quolink::testing {
namespace {

using namespace std::chrono_literals;

class LongPollTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    sim_->Post("/stream/heartbeat", {{"interval_ms", 0}});
    Provision();
    // These tests time the loop's own waits on the test clock; the post-connect sequence would add
    // its sleeps to the timers they count.
    ClientTestPeer::setAfterFirstOpen(*client_, nullptr);
  }
  void TearDown() override {
    if (client_) client_->Disconnect();
    ClientTest::TearDown();
  }

  // Waits (in real time, for the loop's task) until `n` events of type E arrived.
  template <class E>
  bool WaitForEvents(std::size_t n) {
    return testsupport::Eventually([&] { return Count<E>() >= n; });
  }
  // This session's streams as the simulator counts them: a previous test's client of the shared
  // simulator may still be counted as connected.
  bool WaitForOpenStreams(std::size_t n) {
    return testsupport::Eventually(
        [&] { return sim_->Get("/stream/open?session=" + browserSourceID_)["open"].get<std::size_t>() == n; });
  }
  // Waits until the client's loop tasks (receive loops) that still run number `n`.
  bool WaitForRunningLoops(std::size_t n) {
    return testsupport::Eventually([&] { return ClientTestPeer::runningLoopTasks(*client_) == n; });
  }
  bool TimerDueIn(base::Duration d) {
    const auto delays = clock_.PendingDelays();
    return std::find(delays.begin(), delays.end(), d) != delays.end();
  }
  // Other timers (the ack ticker, the phone watch's after an open) come and go: a count of pending timers
  // can be reached before the back-off sleep is armed, so look for the sleep itself.
  bool WaitForBackOff(base::Duration d) {
    return testsupport::Eventually([&] { return TimerDueIn(d); });
  }
  std::size_t ReceiveRequests() {
    std::size_t n = 0;
    for (const auto& r : sim_->Requests()) n += r["path"] == std::string(kReceiveMessagesPath) ? 1 : 0;
    return n;
  }
  void FailNextReceives(int status, int count) {
    sim_->Fault({{"path", std::string(kReceiveMessagesPath)}, {"status", status}, {"count", count}});
  }
  // Checks that the loop sleeps for `wait` (the ack ticker never runs more than 5 s ahead), advances
  // the clock by all but the last second and checks that the sleep is still pending, then by the
  // last second and waits for the recovery that follows.
  void ExpectBackOff(std::chrono::seconds wait, std::size_t recoveredBefore) {
    ASSERT_TRUE(WaitForBackOff(wait)) << "no back-off of " << wait.count() << " s";
    const std::size_t requests = ReceiveRequests();
    clock_.Advance(wait - 1s);
    EXPECT_TRUE(TimerDueIn(1s)) << "retried before " << wait.count() << " s";
    EXPECT_EQ(ReceiveRequests(), requests) << "retried before " << wait.count() << " s";
    clock_.Advance(1s);
    ASSERT_TRUE(WaitForEvents<events::ListenRecovered>(recoveredBefore + 1)) << "no retry after " << wait.count();
  }

  base::Context ctx_ = base::Context::Background(clock_);
};

TEST_F(LongPollTest, OpensReadsPushedFramesAndReopensAfterCut) {
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(WaitForEvents<events::ListenRecovered>(1));
  ASSERT_TRUE(WaitForOpenStreams(1));

  // A startup ack with a count, then a heartbeat: the ack reaches the client's skip count.
  sim_->Post("/stream/push", {{"frame", "[null,null,null,[4]]"}});
  sim_->Post("/stream/push", {{"frame", "[null,null,[]]"}});
  EXPECT_TRUE(testsupport::Eventually([&] { return ClientTestPeer::skipCount(*client_) == 4; }));
  EXPECT_EQ(ClientTestPeer::skipCount(*client_), 4);

  // A cut stream is reopened at once, without an event.
  const auto requests = ReceiveRequests();
  sim_->Post("/stream/cut");
  EXPECT_TRUE(testsupport::Eventually([&] { return ReceiveRequests() != requests; }));
  EXPECT_EQ(ReceiveRequests(), requests + 1);
  ASSERT_TRUE(WaitForOpenStreams(1));
  EXPECT_EQ(Count<events::ListenTemporaryError>(), 0u);
  EXPECT_EQ(Count<events::ListenRecovered>(), 1u);

  // A stream that ends with its marker is reopened too, and the new stream still delivers frames.
  sim_->Post("/stream/end");
  EXPECT_TRUE(testsupport::Eventually([&] { return ReceiveRequests() != requests + 1; }));
  ASSERT_TRUE(WaitForOpenStreams(1));
  sim_->Post("/stream/push", {{"frame", "[null,null,null,[]]"}});
  EXPECT_TRUE(testsupport::Eventually([&] { return ClientTestPeer::skipCount(*client_) == 0; }));
  EXPECT_EQ(ClientTestPeer::skipCount(*client_), 0);
}

TEST_F(LongPollTest, BackOffGrowsAndRestartsAfterAnOpen) {
  // Before the first open: 15 s, then 20 s.
  FailNextReceives(503, 2);
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(WaitForEvents<events::ListenTemporaryError>(1));
  ASSERT_TRUE(WaitForBackOff(15s));
  clock_.Advance(15s);
  ASSERT_TRUE(WaitForEvents<events::ListenTemporaryError>(2));
  ExpectBackOff(20s, 0);
  ASSERT_TRUE(WaitForOpenStreams(1));

  // After an open: 10 s, then 15 s, with a temporary error per failed attempt.
  FailNextReceives(500, 2);
  sim_->Post("/stream/cut");
  ASSERT_TRUE(WaitForEvents<events::ListenTemporaryError>(3));
  ASSERT_TRUE(WaitForBackOff(10s));
  clock_.Advance(10s);
  ASSERT_TRUE(WaitForEvents<events::ListenTemporaryError>(4));
  ExpectBackOff(15s, 1);
  EXPECT_EQ(Count<events::ListenTemporaryError>(), 4u);
  EXPECT_EQ(Count<events::ListenFatalError>(), 0u);

  std::lock_guard lock(eventsMu_);
  const auto* temp = std::get_if<events::ListenTemporaryError>(&events_.front());
  ASSERT_NE(temp, nullptr);
  const auto* http = temp->Error.As<events::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Action, "polling");
  EXPECT_EQ(http->Resp.StatusCode, 503);
}

class LongPollFatalTest : public LongPollTest, public ::testing::WithParamInterface<int> {};

TEST_P(LongPollFatalTest, RefusedCredentialsEndTheLoop) {
  FailNextReceives(GetParam(), 1);
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(WaitForEvents<events::ListenFatalError>(1));
  {
    std::lock_guard lock(eventsMu_);
    ASSERT_EQ(events_.size(), 1u);
    const auto& fatal = std::get<events::ListenFatalError>(events_.front());
    EXPECT_EQ(fatal.Error.message(), "http " + std::to_string(GetParam()) + " while polling");
  }
  // The loop is gone, leaving no sleep behind: time passing brings no further attempt.
  ASSERT_TRUE(WaitForRunningLoops(0));
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "nothing queued to acknowledge, so not even an ack tick";
  clock_.Advance(60s);
  EXPECT_EQ(ReceiveRequests(), 1u);
  EXPECT_EQ(Count<events::ListenRecovered>(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, LongPollFatalTest, ::testing::Values(401, 403));

TEST_F(LongPollTest, DisconnectEndsStreamWaitersAndBackOff) {
  ASSERT_TRUE(client_->Connect(ctx_));
  // Open from the client's side too (see ReconnectSupersedesTheRunningLoop).
  ASSERT_TRUE(WaitForEvents<events::ListenRecovered>(1));
  ASSERT_TRUE(WaitForOpenStreams(1));
  auto waiter = ClientTestPeer::sessionHandler(*client_).waitResponse("req-1");
  client_->Disconnect();  // returns only once the loop's task ended
  EXPECT_TRUE(WaitForOpenStreams(0));
  auto answer = waiter->wait(ctx_);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(events::ErrDisconnectedBeforeResponse()));

  // A loop in a back-off wait does not hold Disconnect up for the wait (the clock never moves here).
  FailNextReceives(503, 1);
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(WaitForEvents<events::ListenTemporaryError>(1));
  ASSERT_TRUE(WaitForBackOff(15s));
  client_->Disconnect();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(ClientTestPeer::heldLoopTasks(*client_), 0u) << "nothing is left to retry";
  const auto requests = ReceiveRequests();
  clock_.Advance(60s);
  EXPECT_EQ(ReceiveRequests(), requests);
}

// A loop cut while it waits for the stream to open was stopped on purpose: the host hears nothing.
TEST_F(LongPollTest, DisconnectWhileOpeningReportsNoError) {
  sim_->Fault({{"path", std::string(kReceiveMessagesPath)}, {"status", 200}, {"hold", true}});
  ASSERT_TRUE(client_->Connect(ctx_));
  ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Get("/held")["held"].get<int>() == 1; }));
  client_->Disconnect();
  sim_->Post("/release");
  EXPECT_EQ(EventCount(), 0u);
  EXPECT_EQ(ReceiveRequests(), 1u);
}

TEST_F(LongPollTest, ReconnectSupersedesTheRunningLoop) {
  ASSERT_TRUE(client_->Connect(ctx_));
  // The client's own view that the stream is open: the simulator counts a stream as open before its
  // headers reach the client, and a loop superseded before it saw them ends without a recovery.
  ASSERT_TRUE(WaitForEvents<events::ListenRecovered>(1));
  ASSERT_TRUE(WaitForOpenStreams(1));
  const auto before = ClientTestPeer::listenID(*client_);
  ASSERT_TRUE(client_->Reconnect(ctx_));
  ASSERT_TRUE(WaitForEvents<events::ListenRecovered>(2));
  ASSERT_TRUE(WaitForOpenStreams(1));  // the old stream was closed, only the new one is open
  EXPECT_GT(ClientTestPeer::listenID(*client_), before + 1);
}

}  // namespace
}  // namespace quolink::testing
