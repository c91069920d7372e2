// The client's operations on the phone, end to end against the simulated phone: what reaches the
// phone (decrypted here with the session's own keys), what comes back, and the failure paths.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "eventually.h"
#include "phone_fixture.h"
#include "quolink/events/errors.h"

namespace quolink::testing {
namespace {

using google::protobuf::util::MessageDifferencer;

std::vector<int> MessageTypes(const std::vector<SentRequest>& sent) {
  std::vector<int> types;
  types.reserve(sent.size());
  for (const auto& s : sent) types.push_back(s.envelope.data().messagetypedata().messagetype());
  return types;
}

TEST_F(OperationsTest, ActivatesTheSessionThenListsWithTheAnnotationTypeOnlyOnce) {
  ConnectAndActivate();
  const auto updates = Sent(rpc::GET_UPDATES);
  ASSERT_EQ(updates.size(), 1u);
  const auto& activation = updates.front();
  EXPECT_EQ(activation.data.sessionid(), activation.data.requestid());
  EXPECT_EQ(activation.envelope.data().requestid(), activation.data.requestid());
  EXPECT_EQ(activation.envelope.ttl(), 0);
  EXPECT_TRUE(activation.data.encryptedprotodata().empty());
  EXPECT_EQ(client_->sessionHandler().sessionID(), activation.data.requestid());
  // Later requests travel under the new session id.
  EXPECT_EQ(Sent(rpc::IS_BUGLE_DEFAULT).back().data.sessionid(), activation.data.requestid());

  client::ListConversationsRequest request;
  request.set_count(20);
  request.set_folder(client::ListConversationsRequest::INBOX);
  auto first = client_->ListConversations(ctx_, request);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GE(first->conversations_size(), 2);
  auto second = client_->ListConversations(ctx_, request);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(
      MessageDifferencer::Equals(LastPayload<client::ListConversationsRequest>(rpc::LIST_CONVERSATIONS), request));

  // Reconnecting keeps the client's mark; a new client starts over.
  ASSERT_TRUE(client_->Reconnect(ctx_));
  // Answers reach only a stream that is open when the phone sends them.
  ASSERT_TRUE(testsupport::Eventually([&] { return Count<events::ListenRecovered>() == 2; }));
  ASSERT_TRUE(client_->ListConversations(ctx_, request));
  EXPECT_EQ(MessageTypes(Sent(rpc::LIST_CONVERSATIONS)), (std::vector<int>{16, 2, 2}));

  client_.reset();
  client_ = std::make_unique<Client>(auth_, std::nullopt, base::Logger::Nop(), HTTPSettings{}, clock_);
  ConnectAndActivate();
  ASSERT_TRUE(client_->ListConversations(ctx_, request));
  EXPECT_EQ(MessageTypes(Sent(rpc::LIST_CONVERSATIONS)), (std::vector<int>{16, 2, 2, 16}));
}

TEST_F(OperationsTest, ConcurrentFirstListingsCarryTheAnnotationTypeOnce) {
  ConnectAndActivate();
  client::ListConversationsRequest request;
  request.set_count(5);
  std::vector<std::future<bool>> calls;
  calls.reserve(4);
  for (int i = 0; i < 4; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return client_->ListConversations(ctx_, request).has_value(); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  auto types = MessageTypes(Sent(rpc::LIST_CONVERSATIONS));
  EXPECT_EQ(std::count(types.begin(), types.end(), 16), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), 2), 3);
}

TEST_F(OperationsTest, FetchMessagesSendsTheCursorOnlyWhenGiven) {
  ConnectAndActivate();
  auto newest = client_->FetchMessages(ctx_, "conv-alice", 10);
  ASSERT_TRUE(newest) << newest.error().message();
  EXPECT_EQ(newest->messages_size(), 3);
  auto sent = LastPayload<client::ListMessagesRequest>(rpc::LIST_MESSAGES);
  EXPECT_EQ(sent.conversationid(), "conv-alice");
  EXPECT_EQ(sent.count(), 10);
  EXPECT_FALSE(sent.has_cursor());

  client::Cursor cursor;
  cursor.set_lastitemid("msg-a3");
  cursor.set_lastitemtimestamp(1765000120000000);
  auto older = client_->FetchMessages(ctx_, "conv-alice", 10, cursor);
  ASSERT_TRUE(older) << older.error().message();
  sent = LastPayload<client::ListMessagesRequest>(rpc::LIST_MESSAGES);
  ASSERT_TRUE(sent.has_cursor());
  EXPECT_TRUE(MessageDifferencer::Equals(sent.cursor(), cursor));
}

client::SendMessageRequest TextRequest(const std::string& conv, const std::string& text, const std::string& tmpID) {
  client::SendMessageRequest req;
  req.set_conversationid(conv);
  req.set_tmpid(tmpID);
  auto* payload = req.mutable_messagepayload();
  payload->set_tmpid(tmpID);
  payload->set_tmpid2(tmpID);
  payload->set_conversationid(conv);
  payload->set_participantid("p-self");
  payload->add_messageinfo()->mutable_messagecontent()->set_content(text);
  payload->mutable_messagepayloadcontent()->mutable_messagecontent()->set_content(text);
  req.mutable_simpayload()->set_two(2);
  req.mutable_simpayload()->set_simnumber(1);
  return req;
}

TEST_F(OperationsTest, SendsTextAndRepliesThatThePhoneStores) {
  ConnectAndActivate();
  auto text = TextRequest("conv-alice", "on my way", "tmp-1");
  auto sent = client_->SendMessage(ctx_, text);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->status(), client::SendMessageResponse::SUCCESS);
  EXPECT_TRUE(MessageDifferencer::Equals(LastPayload<client::SendMessageRequest>(rpc::SEND_MESSAGE), text));

  auto reply = TextRequest("conv-alice", "sure", "tmp-2");
  reply.mutable_reply()->set_messageid("msg-a1");
  sent = client_->SendMessage(ctx_, reply);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->status(), client::SendMessageResponse::SUCCESS);
  EXPECT_EQ(LastPayload<client::SendMessageRequest>(rpc::SEND_MESSAGE).reply().messageid(), "msg-a1");

  auto page = client_->FetchMessages(ctx_, "conv-alice", 20);
  ASSERT_TRUE(page) << page.error().message();
  std::vector<std::string> tmpIDs;
  for (const auto& m : page->messages()) {
    if (!m.tmpid().empty()) tmpIDs.push_back(m.tmpid());
  }
  std::sort(tmpIDs.begin(), tmpIDs.end());
  EXPECT_EQ(tmpIDs, (std::vector<std::string>{"tmp-1", "tmp-2"}));
}

TEST_F(OperationsTest, ReactsDeletesAMessageAndMarksRead) {
  ConnectAndActivate();
  client::SendReactionRequest reaction;
  reaction.set_messageid("msg-a2");
  reaction.mutable_reactiondata()->set_unicode("\xF0\x9F\x91\x8D");
  reaction.set_action(client::SendReactionRequest::ADD);
  auto reacted = client_->SendReaction(ctx_, reaction);
  ASSERT_TRUE(reacted) << reacted.error().message();
  EXPECT_TRUE(reacted->success());
  EXPECT_TRUE(MessageDifferencer::Equals(LastPayload<client::SendReactionRequest>(rpc::SEND_REACTION), reaction));

  auto deleted = client_->DeleteMessage(ctx_, "msg-b1");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(deleted->success());
  EXPECT_EQ(LastPayload<client::DeleteMessageRequest>(rpc::DELETE_MESSAGE).messageid(), "msg-b1");
  auto bob = client_->FetchMessages(ctx_, "conv-bob", 10);
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_EQ(bob->messages_size(), 0);

  auto read = client_->MarkRead(ctx_, "conv-alice", "msg-a3");
  ASSERT_TRUE(read) << read.error().message();
  auto mark = LastPayload<client::MessageReadRequest>(rpc::MESSAGE_READ);
  EXPECT_EQ(mark.conversationid(), "conv-alice");
  EXPECT_EQ(mark.messageid(), "msg-a3");
}

TEST_F(OperationsTest, DeletesAConversationWithAndWithoutAPhoneNumber) {
  ConnectAndActivate();
  struct Case {
    std::string conversation;
    std::string phone;
  };
  for (const Case& c : {Case{"conv-bob", ""}, Case{"conv-alice", "+15550100001"}}) {
    SCOPED_TRACE(c.conversation);
    auto st = client_->DeleteConversation(ctx_, c.conversation, c.phone);
    ASSERT_TRUE(st) << st.error().message();
    auto sent = LastPayload<client::UpdateConversationRequest>(rpc::UPDATE_CONVERSATION);
    EXPECT_EQ(sent.action(), client::DELETE);
    EXPECT_EQ(sent.conversationid(), c.conversation);
    ASSERT_TRUE(sent.has_deletedata());
    EXPECT_EQ(sent.deletedata().conversationid(), c.conversation);
    EXPECT_EQ(sent.deletedata().has_phone(), !c.phone.empty());
    EXPECT_EQ(sent.deletedata().phone(), c.phone);
    EXPECT_FALSE(sent.has_action5());
  }
  client::ListConversationsRequest list;
  list.set_count(20);
  list.set_folder(client::ListConversationsRequest::INBOX);
  auto left = client_->ListConversations(ctx_, list);
  ASSERT_TRUE(left) << left.error().message();
  for (const auto& conv : left->conversations()) {
    EXPECT_NE(conv.conversationid(), "conv-bob");
    EXPECT_NE(conv.conversationid(), "conv-alice");
  }
}

TEST_F(OperationsTest, GetOrCreateFindsAnExistingChatAndStartsANewOne) {
  ConnectAndActivate();
  client::GetOrCreateConversationRequest existing;
  existing.add_numbers()->set_number("+15550100001");
  auto found = client_->GetOrCreateConversation(ctx_, existing);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->conversation().conversationid(), "conv-alice");
  EXPECT_TRUE(MessageDifferencer::Equals(
      LastPayload<client::GetOrCreateConversationRequest>(rpc::GET_OR_CREATE_CONVERSATION), existing));

  client::GetOrCreateConversationRequest fresh;
  fresh.add_numbers()->set_number("+15550100777");
  auto created = client_->GetOrCreateConversation(ctx_, fresh);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(created->conversation().conversationid().empty());
  EXPECT_NE(created->conversation().conversationid(), "conv-alice");
}

TEST_F(OperationsTest, IsBugleDefaultReportsThePhonesSetting) {
  ConnectAndActivate();
  for (bool on : {false, true}) {
    sim_->Post("/phone/default-sms", {{"on", on}});
    auto answer = client_->IsBugleDefault(ctx_);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->success(), on);
  }
  EXPECT_TRUE(Sent(rpc::IS_BUGLE_DEFAULT).back().payload.empty());
}

TEST_F(OperationsTest, AnAnswerOfAnotherRecordTypeIsAnError) {
  ConnectAndActivate();
  sim_->Post("/phone/silent", {{"on", true}});
  const auto known = Sent(rpc::IS_BUGLE_DEFAULT).size();
  auto call = std::async(std::launch::async, [&] { return client_->IsBugleDefault(ctx_); });
  const std::string id = WaitForRequest(rpc::IS_BUGLE_DEFAULT, known);
  ASSERT_TRUE(testsupport::Eventually([&] { return client_->sessionHandler().waiterCount() == 1; }));
  client::ListConversationsResponse wrong;
  wrong.add_conversations()->set_conversationid("conv-x");
  PushAnswer(id, rpc::LIST_CONVERSATIONS, wrong);
  auto answer = call.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message().starts_with("unexpected response type client.ListConversationsResponse for "))
      << answer.error().message();
  EXPECT_TRUE(answer.error().message().ends_with(", expected client.IsBugleDefaultResponse"))
      << answer.error().message();
}

TEST_F(OperationsTest, ASilentPhoneTimesOutAfterOneMinute) {
  ConnectAndActivate();
  sim_->Post("/phone/silent", {{"on", true}});
  auto minutes = [&] {
    const auto delays = clock_.PendingDelays();
    return std::count(delays.begin(), delays.end(), base::Duration(60s));
  };
  const auto known = Sent(rpc::LIST_MESSAGES).size();
  auto call = std::async(std::launch::async, [&] { return client_->FetchMessages(ctx_, "conv-alice", 5); });
  WaitForRequest(rpc::LIST_MESSAGES, known);
  // The answer's minute is armed, at the current time, once the send went through.
  if (!testsupport::Eventually([&] { return client_->sessionHandler().answerTimeoutsRunning() == 1; })) {
    client_->Disconnect();  // releases the call, which the clock alone never would
    FAIL() << "the answer's one-minute time-out never started";
  }
  EXPECT_GE(minutes(), 1);
  clock_.Advance(59s);
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "gave up before a minute";
  clock_.Advance(1s);
  auto answer = call.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(events::ErrPhoneNoResponse()));
  EXPECT_EQ(answer.error().message(), "phone did not respond to request in 1m0s");
}

TEST_F(OperationsTest, DisconnectReleasesEveryWaitingOperationAtOnce) {
  ConnectAndActivate();
  sim_->Post("/phone/silent", {{"on", true}});
  auto send = std::async(std::launch::async, [&] {
    auto r = client_->SendMessage(ctx_, TextRequest("conv-alice", "hello?", "tmp-9"));
    return r ? std::optional<base::Error>() : std::optional<base::Error>(r.error());
  });
  auto fetch = std::async(std::launch::async, [&] {
    auto r = client_->FetchMessages(ctx_, "conv-bob", 5);
    return r ? std::optional<base::Error>() : std::optional<base::Error>(r.error());
  });
  auto check = std::async(std::launch::async, [&] {
    auto r = client_->IsBugleDefault(ctx_);
    return r ? std::optional<base::Error>() : std::optional<base::Error>(r.error());
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return client_->sessionHandler().waiterCount() == 3; }));
  client_->Disconnect();  // the clock never moves: nothing but Disconnect can end the waits
  for (auto* f : {&send, &fetch, &check}) {
    auto err = f->get();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(events::ErrDisconnectedBeforeResponse())) << err->message();
  }
}

TEST_F(OperationsTest, AnAnswerThatBeatsTheHTTPResponseIsDelivered) {
  ConnectAndActivate();
  // The service holds its answer to the next request; the phone's answer comes on the stream first.
  rpc::OutgoingRPCResponse ok;
  ok.set_timestamp("1");
  auto body = pblite::Marshal(ok);
  ASSERT_TRUE(body);
  sim_->Fault({{"path", std::string(kSendMessagePath)},
               {"status", 200},
               {"body_b64", base::Base64Encode(*body)},
               {"content_type", std::string(kContentTypePBLite)},
               {"hold", true}});
  const auto known = Sent(rpc::DELETE_MESSAGE).size();
  auto call = std::async(std::launch::async, [&] { return client_->DeleteMessage(ctx_, "msg-a1"); });
  const std::string id = WaitForRequest(rpc::DELETE_MESSAGE, known);
  ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Get("/held")["held"].get<int>() == 1; }));
  client::DeleteMessageResponse answer;
  answer.set_success(true);
  PushAnswer(id, rpc::DELETE_MESSAGE, answer);
  // Handed to the waiter while the request itself is still unanswered.
  ASSERT_TRUE(testsupport::Eventually([&] { return client_->sessionHandler().waiterCount() == 0; }));
  EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
  sim_->Post("/release");
  auto result = call.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->success());
}

TEST_F(OperationsTest, APresenceCheckIsAcknowledged) {
  ConnectAndActivate();
  sim_->Post("/phone/push", {{"kind", "presence"}});
  ASSERT_TRUE(testsupport::Eventually([&] { return !Sent(rpc::ACK_BROWSER_PRESENCE).empty(); }));
  const auto ack = Sent(rpc::ACK_BROWSER_PRESENCE).front();
  EXPECT_TRUE(ack.payload.empty());
  EXPECT_EQ(ack.data.sessionid(), client_->sessionHandler().sessionID());
}

}  // namespace
}  // namespace quolink::testing
