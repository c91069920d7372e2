// SessionHandler against a recording PhoneLink and the test clock: waiters finish exactly once,
// acknowledgements are batched, retried and bounded.
#include "quolink/phone/session_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/test_clock.h"
#include "quolink/events/errors.h"
#include "quoproto/client.pb.h"

namespace quolink {
namespace {

using namespace std::chrono_literals;

// Drives SessionHandler through an in-memory link and a clock that moves only when a test advances
// it. A request goes out through the handler, the link records its envelope, and the test answers
// by giving receiveResponse a message built for the recorded id. Sends that must block run on a
// second thread, so a test first waits for armed timers or a posted envelope before it moves the
// clock, answers or cancels. Acks take another path: they are queued by id, handed to the link as
// one batch and put back when that fails. The link's mutex and condition variable guard what those
// threads record.
class RecordingLink : public PhoneLink {
 public:
  base::Result<rpc::OutgoingRPCMessage> buildEnvelope(const PhoneRequestParams& params, const std::string& requestID,
                                                      const std::string& sessionID) override {
    if (failBuild) return base::Fail(base::Error::New("sealing failed"));
    rpc::OutgoingRPCMessage envelope;
    envelope.mutable_data()->set_requestid(requestID);
    envelope.mutable_auth()->set_requestid(requestID);
    // The action and session id travel only in this serialized inner record, so a test that checks
    // them has to parse messagedata back.
    rpc::OutgoingRPCData inner;
    inner.set_requestid(requestID);
    inner.set_action(params.Action);
    inner.set_sessionid(sessionID);
    envelope.mutable_data()->set_messagedata(inner.SerializeAsString());
    return envelope;
  }

  base::Status postMessage(const base::Context&, const rpc::OutgoingRPCMessage& envelope) override {
    // Runs before the lock is taken and before the envelope is stored, so the hook may call back
    // into the handler. It gets the id as an argument because PostedID cannot find this envelope
    // yet.
    if (onPost) onPost(envelope.data().requestid());
    std::lock_guard guard(mu);
    posted.push_back(envelope);
    cv.notify_all();
    // The envelope is already recorded at this point, so a failed post still counts in posted.
    if (postError) return base::Fail(*postError);
    return base::Ok();
  }

  base::Status postAcks(const std::vector<std::string>& ids) override {
    // Runs without mu held, while the handler is still inside its ack request. Ids queued from
    // here therefore arrive after the batch was taken.
    if (onAcks) onAcks();
    std::lock_guard guard(mu);
    ackBatches.push_back(ids);
    cv.notify_all();
    if (ackError) return base::Fail(*ackError);
    return base::Ok();
  }

  bool hasCookies() const override { return googleAccount; }

  // Waits (on the test thread, with a deadline of real time as a safety net) for n posted envelopes.
  bool WaitPosted(std::size_t n) {
    std::unique_lock lock(mu);
    // The predicate looks at the stored envelopes, so a post made before this call counts too and
    // no wake-up can be missed.
    return cv.wait_for(lock, 20s, [&] { return posted.size() >= n; });
  }
  bool WaitAckBatches(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return ackBatches.size() >= n; });
  }
  std::string PostedID(std::size_t i) {
    std::lock_guard guard(mu);
    return posted.at(i).data().requestid();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<rpc::OutgoingRPCMessage> posted;
  std::vector<std::vector<std::string>> ackBatches;
  bool failBuild = false;
  bool googleAccount = false;
  std::optional<base::Error> postError;
  std::optional<base::Error> ackError;
  std::function<void(const std::string&)> onPost;
  std::function<void()> onAcks;
};

class CountingNudge : public PingNudge {
 public:
  bool pingShortCircuit() override {
    ++pings;
    return true;
  }
  std::atomic<int> pings{0};
};

// The request id goes into the data's sessionid, the field by which the handler finds the waiter.
// The wire's responseid is a separate value, prefixed so that a test can tell the two apart. The
// decrypted fields are filled by hand, so no keys are needed.
IncomingRPCMessage AnswerTo(const std::string& requestID, rpc::ActionType action = rpc::SEND_MESSAGE) {
  IncomingRPCMessage msg;
  msg.Wire.set_responseid("resp-" + requestID);
  msg.Wire.set_bugleroute(rpc::DataEvent);
  rpc::RPCMessageData data;
  data.set_sessionid(requestID);
  data.set_action(action);
  data.set_encrypteddata("sealed");
  msg.Message = data;
  msg.DecryptedData = "payload";
  msg.DecryptedMessage = std::make_shared<client::SendMessageResponse>();
  return msg;
}

class SessionHandlerTest : public ::testing::Test {
 protected:
  base::TestClock clock;
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  RecordingLink link;
  CountingNudge nudge;
  // Declared after link, nudge, clock and logs because members are built in this order and the
  // constructor takes all four. Destruction runs in reverse, so the handler goes first.
  SessionHandler handler{link, nudge, clock, base::Logger(logs, base::Level::Trace, clock)};
  base::Context background = base::Context::Background(clock);

  PhoneRequestParams Params(bool pingIfSlow = false) {
    PhoneRequestParams p;
    p.Action = rpc::SEND_MESSAGE;
    p.PingIfSlow = pingIfSlow;
    return p;
  }

  // Runs sendMessageWithParams on its own thread.
  std::future<base::Result<IncomingRPCMessage>> SendAsync(PhoneRequestParams p, base::Context ctx) {
    // A deferred task would start only at get(), and a test waiting for its timers would never see
    // them. The future's destructor waits for the task, which keeps the captured this valid.
    return std::async(std::launch::async,
                      [this, p = std::move(p), ctx = std::move(ctx)] { return handler.sendMessageWithParams(ctx, p); });
  }
};

TEST_F(SessionHandlerTest, AnswerArrivingBeforeTheHTTPResponseIsDelivered) {
  // The answer comes in while postMessage is still running, so the waiter has to be registered
  // before the post; registered later, it would miss the answer and this expectation would fail.
  link.onPost = [this](const std::string& id) { EXPECT_TRUE(handler.receiveResponse(AnswerTo(id))); };
  auto answer = handler.sendMessageWithParams(background, Params());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Wire.responseid(), "resp-" + link.PostedID(0));
  EXPECT_EQ(handler.waiterCount(), 0U);
}

TEST_F(SessionHandlerTest, AnsweredJustBeforeTheTimeOut) {
  auto result = SendAsync(Params(), background);
  // The clock may move only once the timeout is armed. Advanced earlier, the 59 s would pass
  // before the 60 s limit started to count.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(59s);
  ASSERT_TRUE(handler.receiveResponse(AnswerTo(link.PostedID(0))));
  auto answer = result.get();
  ASSERT_TRUE(answer) << answer.error().message();
}

TEST_F(SessionHandlerTest, NoAnswerInSixtySeconds) {
  auto result = SendAsync(Params(), background);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The limit is inclusive: at exactly 60 s the wait is over, while the 59 s of the test above
  // still leave room for an answer.
  clock.Advance(60s);
  auto answer = result.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "phone did not respond to request in 1m0s");
  EXPECT_TRUE(answer.error().Is(events::ErrPhoneNoResponse()));
  EXPECT_EQ(handler.waiterCount(), 0U);
  // A late answer now finds no waiter.
  EXPECT_FALSE(handler.receiveResponse(AnswerTo(link.PostedID(0))));
}

TEST_F(SessionHandlerTest, SlowAnswerNudgesThePingerOnce) {
  for (bool pingIfSlow : {false, true}) {
    nudge.pings = 0;
    auto result = SendAsync(Params(pingIfSlow), background);
    // With the nudge there are two timers, the 60 s timeout and the 5 s nudge. Both must be armed
    // before the clock moves, or 4 s + 1 s would not land on the nudge.
    ASSERT_TRUE(clock.WaitForTimers(pingIfSlow ? 2 : 1));
    clock.Advance(4s);
    EXPECT_EQ(nudge.pings, 0);
    clock.Advance(1s);  // timer callbacks run inside Advance, on this thread
    EXPECT_EQ(nudge.pings, pingIfSlow ? 1 : 0);
    // Now 55 s in, still inside the timeout. A nudge repeating every 5 s would have counted 11 by
    // now instead of 1.
    clock.Advance(50s);
    EXPECT_EQ(nudge.pings, pingIfSlow ? 1 : 0);
    // The link keeps the envelopes of both rounds, so the last one belongs to this round: index 0
    // first, then 1.
    ASSERT_TRUE(handler.receiveResponse(AnswerTo(link.PostedID(link.posted.size() - 1))));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(clock.PendingTimers(), 0U) << "timers left behind";
  }
}

TEST_F(SessionHandlerTest, CancelledTokenReturnsItsErrorAndDropsTheWaiter) {
  auto [ctx, cancel] = base::WithCancel(background);
  auto result = SendAsync(Params(), ctx);
  // Only the post is awaited, not the timer, so the cancel may come before or after the handler
  // starts waiting; the result must be the same.
  ASSERT_TRUE(link.WaitPosted(1));
  cancel();
  auto answer = result.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(base::ErrCanceled));
  EXPECT_EQ(handler.waiterCount(), 0U);
}

TEST_F(SessionHandlerTest, DisconnectReleasesThreeWaitersAtOnce) {
  std::vector<std::future<base::Result<IncomingRPCMessage>>> results;
  results.reserve(3);
  for (int i = 0; i < 3; ++i) results.push_back(SendAsync(Params(), background));
  // Three timers show that all three sends are waiting. A send registering after the cancel would
  // be left on a clock that no longer moves.
  ASSERT_TRUE(clock.WaitForTimers(3));
  EXPECT_EQ(handler.waiterCount(), 3U);
  handler.cancelAllResponseWaiters();
  for (auto& r : results) {
    auto answer = r.get();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Is(events::ErrDisconnectedBeforeResponse()));
  }
  EXPECT_EQ(handler.waiterCount(), 0U);
}

TEST_F(SessionHandlerTest, FailuresBeforeWaitingLeaveNoWaiter) {
  link.postError = base::Error::New("http 500 while sending");
  // Called on the test thread with nobody to move the clock: if the handler went on to wait after
  // the failure, this call would not return.
  auto answer = handler.sendMessageWithParams(background, Params());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "http 500 while sending");
  EXPECT_EQ(handler.waiterCount(), 0U);

  link.postError.reset();
  link.failBuild = true;
  answer = handler.sendMessageWithParams(background, Params());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "sealing failed");
  EXPECT_EQ(link.posted.size(), 1U) << "nothing is sent when the envelope cannot be built";
  EXPECT_EQ(handler.waiterCount(), 0U);
}

TEST_F(SessionHandlerTest, RequestIDsAndSessionID) {
  PhoneRequestParams p = Params();
  p.RequestID = "fixed-id";
  ASSERT_TRUE(handler.sendMessageNoResponse(background, p));
  // An empty id makes the handler generate one; 36 is the length of a UUID in text form with its
  // hyphens.
  p.RequestID.clear();
  ASSERT_TRUE(handler.sendMessageNoResponse(background, p));
  ASSERT_TRUE(handler.sendMessageNoResponse(background, p));
  EXPECT_EQ(link.PostedID(0), "fixed-id");
  EXPECT_EQ(link.PostedID(1).size(), 36U);
  EXPECT_NE(link.PostedID(1), link.PostedID(2));

  EXPECT_EQ(handler.sessionID(), "");
  handler.ResetSessionID();
  const std::string session = handler.sessionID();
  EXPECT_EQ(session.size(), 36U);
  // The fourth envelope, and the first one built after the reset, so posted.back() must carry the
  // new session id.
  ASSERT_TRUE(handler.sendMessageNoResponse(background, p));
  rpc::OutgoingRPCData inner;
  ASSERT_TRUE(inner.ParseFromString(link.posted.back().data().messagedata()));
  EXPECT_EQ(inner.sessionid(), session);
  handler.ResetSessionID();
  EXPECT_NE(handler.sessionID(), session);
}

TEST_F(SessionHandlerTest, WhatCountsAsAnAnswer) {
  // Each change edits a copy of the accepted baseline answer, and taken is the result expected
  // from receiveResponse.
  struct Case {
    const char* name;
    bool googleAccount;
    std::function<void(IncomingRPCMessage&)> change;
    bool taken;
  };
  const Case cases[] = {
      {"an encrypted answer", false, [](IncomingRPCMessage&) {}, true},
      {"not a data event", false, [](IncomingRPCMessage& m) { m.Message.reset(); }, false},
      {"nobody waits for the id", false, [](IncomingRPCMessage& m) { m.Message->set_sessionid("other"); }, false},
      {"unencrypted notice, QR session", false,
       [](IncomingRPCMessage& m) {
         m.Message->clear_encrypteddata();
         // The explicit length keeps the trailing zero byte, at which a plain C string would end.
         m.Message->set_unencrypteddata(std::string("\x72\x00", 2));
       },
       true},
      {"unencrypted notice, Google-account session", true,
       [](IncomingRPCMessage& m) {
         m.Message->clear_encrypteddata();
         m.Message->set_unencrypteddata(std::string("\x72\x00", 2));
       },
       false},
      {"unencrypted pairing answer, Google-account session", true,
       [](IncomingRPCMessage& m) {
         m.Message->clear_encrypteddata();
         m.Message->set_unencrypteddata("pairing");
         m.Message->set_action(rpc::CREATE_GAIA_PAIRING_CLIENT_INIT);
       },
       true},
      {"keep-alive answer", false, [](IncomingRPCMessage& m) { m.Message->set_action(rpc::NOTIFY_DITTO_ACTIVITY); },
       true},
  };
  for (const auto& c : cases) {
    link.googleAccount = c.googleAccount;
    auto queue = handler.waitResponse("req");
    auto msg = AnswerTo("req");
    c.change(msg);
    EXPECT_EQ(handler.receiveResponse(std::move(msg)), c.taken) << c.name;
    // A refused answer leaves its waiter registered, so each round removes its own before the next
    // one reuses the id.
    handler.cancelResponse("req", queue);
  }
}

TEST_F(SessionHandlerTest, CancelResponseLeavesALaterWaiterOfTheSameIDAlone) {
  auto first = handler.waitResponse("same");
  auto second = handler.waitResponse("same");
  // A waiter is identified by id and queue together; cancelling with the first queue must not
  // remove the second one's entry.
  handler.cancelResponse("same", first);
  EXPECT_EQ(handler.waiterCount(), 1U);
  ASSERT_TRUE(handler.receiveResponse(AnswerTo("same")));
  auto got = second->wait(background);
  ASSERT_TRUE(got);
}

TEST_F(SessionHandlerTest, AcksAreQueuedOnceAndSentInOrder) {
  handler.queueMessageAck("a");
  handler.queueMessageAck("b");
  // The repeated id is dropped and keeps its first place, giving {a, b} rather than {b, a}.
  handler.queueMessageAck("a");
  EXPECT_EQ(handler.queuedAcks(), (std::vector<std::string>{"a", "b"}));
  handler.sendAckRequest();
  ASSERT_EQ(link.ackBatches.size(), 1U);
  EXPECT_EQ(link.ackBatches[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(handler.queuedAcks().empty());
  handler.sendAckRequest();  // nothing queued: no request
  EXPECT_EQ(link.ackBatches.size(), 1U);
}

TEST_F(SessionHandlerTest, FailedAcksAreRequeuedUpToTheRetryBound) {
  struct Case {
    std::size_t taken;
    std::size_t meanwhile;
    std::size_t queuedAfter;
  };
  // Failed ids go back all or none, with 1024 as the limit: 1000 + 24 = 1024 still fits, 1000 + 30
  // = 1030 does not, so only the 30 new ones remain. The last case is a plain retry of one id.
  for (const Case c : {Case{1000, 24, 1024}, Case{1000, 30, 30}, Case{1, 0, 1}}) {
    SessionHandler h(link, nudge, clock, base::Logger::Nop());
    for (std::size_t i = 0; i < c.taken; ++i) h.queueMessageAck("old-" + std::to_string(i));
    link.ackError = base::Error::New("http 503 while acking");
    link.onAcks = [&] {
      for (std::size_t i = 0; i < c.meanwhile; ++i) h.queueMessageAck("new-" + std::to_string(i));
    };
    h.sendAckRequest();
    auto queued = h.queuedAcks();
    ASSERT_EQ(queued.size(), c.queuedAfter) << c.taken << "+" << c.meanwhile;
    // The retried ids come first, then those queued meanwhile.
    if (c.queuedAfter > c.meanwhile) {
      EXPECT_EQ(queued.front(), "old-0");
    }
    if (c.meanwhile > 0) {
      EXPECT_EQ(queued.back(), "new-" + std::to_string(c.meanwhile - 1));
    }
    // The hook refers to h and c, which end with this round, while the link lives on.
    link.onAcks = nullptr;
  }
}

// A client whose host stopped taking its events acknowledges nothing more: neither what was queued,
// nor what arrives later, nor a batch that failed while it stopped.
TEST_F(SessionHandlerTest, StoppedAcknowledgingSendsAndRequeuesNothing) {
  handler.queueMessageAck("queued");
  link.ackError = base::Error::New("http 503 while acking");
  link.onAcks = [&] { handler.stopAcknowledging(); };
  handler.queueMessageAck("in flight");
  handler.sendAckRequest();
  ASSERT_EQ(link.ackBatches.size(), 1U);
  EXPECT_TRUE(handler.queuedAcks().empty()) << "a failed batch is not re-queued once stopped";
  link.onAcks = nullptr;
  link.ackError.reset();
  handler.queueMessageAck("later");
  EXPECT_TRUE(handler.queuedAcks().empty());
  handler.sendAckRequest();
  EXPECT_EQ(link.ackBatches.size(), 1U);
}

TEST_F(SessionHandlerTest, AckIntervalSendsEveryFiveSecondsUntilStopped) {
  handler.startAckInterval();
  handler.startAckInterval();  // already running: no second task
  handler.queueMessageAck("x");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(4s);
  EXPECT_TRUE(link.ackBatches.empty());
  clock.Advance(1s);
  ASSERT_TRUE(link.WaitAckBatches(1));
  EXPECT_EQ(link.ackBatches[0], std::vector<std::string>{"x"});

  handler.queueMessageAck("y");
  // The interval task arms its next timer on its own thread after sending. Advancing before that
  // would start the 5 s late and no second batch would come.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  ASSERT_TRUE(link.WaitAckBatches(2));
  EXPECT_EQ(link.ackBatches[1], std::vector<std::string>{"y"});

  handler.stopAckInterval();
  // Stopping also takes the pending timer off the clock, so the 30 s below trigger no send.
  EXPECT_EQ(clock.PendingTimers(), 0U);
  handler.queueMessageAck("z");
  clock.Advance(30s);
  EXPECT_EQ(handler.queuedAcks(), std::vector<std::string>{"z"}) << "queued ids stay queued";
}

// Polls observable state, with a real-time limit that only a failing test reaches.
bool Eventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(SessionHandlerTest, AnIdleAckIntervalArmsNoTickAndAQueuedAckStillGoesWithinFiveSeconds) {
  handler.startAckInterval();
  ASSERT_TRUE(Eventually([&] { return handler.ackIntervalIdle(); }));
  EXPECT_EQ(clock.PendingTimers(), 0U) << "nothing queued, yet a tick is armed";
  clock.Advance(62s);
  EXPECT_TRUE(link.ackBatches.empty());
  EXPECT_EQ(clock.PendingTimers(), 0U);

  // Queued 2 s after a tick of the interval's grid: sent at the next one, 3 s later.
  handler.queueMessageAck("a");
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(clock.PendingDelays(), std::vector<base::Duration>{3s});
  clock.Advance(2s);
  EXPECT_TRUE(link.ackBatches.empty());
  clock.Advance(1s);
  ASSERT_TRUE(link.WaitAckBatches(1));
  EXPECT_EQ(link.ackBatches[0], std::vector<std::string>{"a"});
  ASSERT_TRUE(Eventually([&] { return handler.ackIntervalIdle(); }));
  EXPECT_EQ(clock.PendingTimers(), 0U) << "the interval went on ticking after its queue emptied";

  // A failed POST re-queues its ids, and the interval keeps ticking for them.
  link.ackError = base::Error::New("http 503 while acking");
  handler.queueMessageAck("b");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  ASSERT_TRUE(link.WaitAckBatches(2));
  link.ackError.reset();
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(clock.PendingDelays(), std::vector<base::Duration>{5s});
  clock.Advance(5s);
  ASSERT_TRUE(link.WaitAckBatches(3));
  EXPECT_EQ(link.ackBatches[2], std::vector<std::string>{"b"});
  handler.stopAckInterval();
}

}  // namespace
}  // namespace quolink
