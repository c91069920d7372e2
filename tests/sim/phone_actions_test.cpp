// Every request the client sends to the phone is answered with the record incoming handling expects,
// the phone's store changes as asked, and requests that differ from the client's rules are found.
#include <gtest/gtest.h>

#include "eventually.h"
#include "phone_fixture.h"
#include "quoproto/client.pb.h"

namespace quolink::testing {
namespace {

// Drives the client against a simulated phone and judges each exchange from both ends. Requests go
// out through Ask or directly through the session handler. The tests then look at the typed record
// in the answer, the events the client received, and what the simulator kept: its findings, its
// request log, its session data and its store. Tests of correct traffic end with an empty findings
// list, while tests of broken traffic want exactly one finding with a known text. Steps within a
// test share the same store and session, so their order matters.
class PhoneActionsTest : public PhoneTest {};

// One row of the table test. Rows differ in request and answer type, so both are hidden behind
// functions with a common signature.
struct ActionCase {
  std::string name;
  // Used twice: it is the action sent, and the action the answer must carry.
  rpc::ActionType action;
  // Builds the request when the row runs. A null result means the request goes out without a
  // record.
  std::function<std::unique_ptr<google::protobuf::Message>()> payload;
  // Adjusts the send parameters for rows that need more than the defaults; left empty elsewhere.
  std::function<void(PhoneRequestParams&)> tweak;
  // Checks the answer; returns an empty text when it is right.
  std::function<std::string(const IncomingRPCMessage&)> check;
};

template <class R>
std::function<std::string(const IncomingRPCMessage&)> Expect(std::function<std::string(const R&)> more) {
  return [more](const IncomingRPCMessage& msg) -> std::string {
    const R* rec = RecordOf<R>(msg);
    if (rec == nullptr) return "answer is no " + std::string(R().GetTypeName());
    return more(*rec);
  };
}

TEST_F(PhoneActionsTest, EachActionIsAnsweredWithItsRecordAndNoFindings) {
  Activate();
  ASSERT_TRUE(testsupport::Eventually([&] { return !PhoneSession(browserSourceID_)["active_session_id"].is_null(); }));

  std::vector<ActionCase> cases;
  cases.push_back({"list conversations (first call of a client)", rpc::LIST_CONVERSATIONS,
                   [] {
                     auto req = std::make_unique<client::ListConversationsRequest>();
                     req->set_count(2);
                     req->set_folder(client::ListConversationsRequest::INBOX);
                     return req;
                   },
                   [](PhoneRequestParams& p) { p.MessageType = rpc::BUGLE_ANNOTATION; },
                   Expect<client::ListConversationsResponse>([](const auto& r) -> std::string {
                     if (r.conversations_size() != 2) return "expected a page of 2";
                     if (r.conversations(0).conversationid() != "conv-alice") return "newest conversation not first";
                     if (!r.has_cursor()) return "more remain but no cursor";
                     return {};
                   })});
  cases.push_back({"list messages",
                   rpc::LIST_MESSAGES,
                   [] {
                     auto req = std::make_unique<client::ListMessagesRequest>();
                     req->set_conversationid("conv-alice");
                     req->set_count(10);
                     return req;
                   },
                   {},
                   Expect<client::ListMessagesResponse>([](const auto& r) -> std::string {
                     if (r.messages_size() != 3) return "expected the 3 messages";
                     if (r.messages(0).messageid() != "msg-a3") return "newest message not first";
                     if (r.messages(0).replymessage().messageid() != "msg-a2") return "reply lost";
                     if (r.messages(0).messageinfo(0).messagecontent().content() != "See you there") return "text lost";
                     return {};
                   })});
  cases.push_back({"send", rpc::SEND_MESSAGE,
                   [] {
                     auto req = std::make_unique<client::SendMessageRequest>();
                     req->set_conversationid("conv-bob");
                     req->set_tmpid("tmp-1");
                     req->mutable_messagepayload()->add_messageinfo()->mutable_messagecontent()->set_content("hi");
                     return req;
                   },
                   [](PhoneRequestParams& p) { p.PingIfSlow = true; },
                   Expect<client::SendMessageResponse>([](const auto& r) -> std::string {
                     return r.status() == client::SendMessageResponse::SUCCESS ? "" : "status not SUCCESS";
                   })});
  cases.push_back({"send to an unknown conversation",
                   rpc::SEND_MESSAGE,
                   [] {
                     auto req = std::make_unique<client::SendMessageRequest>();
                     req->set_conversationid("conv-nobody");
                     return req;
                   },
                   {},
                   Expect<client::SendMessageResponse>([](const auto& r) -> std::string {
                     return r.status() > client::SendMessageResponse::SUCCESS ? "" : "refusal expected";
                   })});
  cases.push_back({"get existing conversation",
                   rpc::GET_OR_CREATE_CONVERSATION,
                   [] {
                     auto req = std::make_unique<client::GetOrCreateConversationRequest>();
                     req->add_numbers()->set_number("+15550100002");
                     return req;
                   },
                   {},
                   Expect<client::GetOrCreateConversationResponse>([](const auto& r) -> std::string {
                     if (r.status() != client::GetOrCreateConversationResponse::SUCCESS) return "not SUCCESS";
                     return r.conversation().conversationid() == "conv-bob" ? "" : "not Bob's conversation";
                   })});
  cases.push_back({"new group asks for confirmation",
                   rpc::GET_OR_CREATE_CONVERSATION,
                   [] {
                     auto req = std::make_unique<client::GetOrCreateConversationRequest>();
                     req->add_numbers()->set_number("+15550177001");
                     req->add_numbers()->set_number("+15550177002");
                     req->set_rcsgroupname("Club");
                     return req;
                   },
                   {},
                   Expect<client::GetOrCreateConversationResponse>([](const auto& r) -> std::string {
                     if (r.status() != client::GetOrCreateConversationResponse::CREATE_RCS) return "not CREATE_RCS";
                     return r.has_conversation() ? "conversation made before confirmation" : "";
                   })});
  cases.push_back({"react",
                   rpc::SEND_REACTION,
                   [] {
                     auto req = std::make_unique<client::SendReactionRequest>();
                     req->set_messageid("msg-a1");
                     req->mutable_reactiondata()->set_unicode("👍");
                     req->set_action(client::SendReactionRequest::ADD);
                     return req;
                   },
                   {},
                   Expect<client::SendReactionResponse>(
                       [](const auto& r) -> std::string { return r.success() ? "" : "not success"; })});
  cases.push_back({"delete message",
                   rpc::DELETE_MESSAGE,
                   [] {
                     auto req = std::make_unique<client::DeleteMessageRequest>();
                     req->set_messageid("msg-t1");
                     return req;
                   },
                   {},
                   Expect<client::DeleteMessageResponse>(
                       [](const auto& r) -> std::string { return r.success() ? "" : "not success"; })});
  cases.push_back({"delete conversation",
                   rpc::UPDATE_CONVERSATION,
                   [] {
                     auto req = std::make_unique<client::UpdateConversationRequest>();
                     req->set_action(client::DELETE);
                     req->set_conversationid("conv-team");
                     req->mutable_deletedata()->set_conversationid("conv-team");
                     return req;
                   },
                   {},
                   Expect<client::UpdateConversationResponse>(
                       [](const auto& r) -> std::string { return r.success() ? "" : "not success"; })});
  cases.push_back({"mark read",
                   rpc::MESSAGE_READ,
                   [] {
                     auto req = std::make_unique<client::MessageReadRequest>();
                     req->set_conversationid("conv-alice");
                     req->set_messageid("msg-a3");
                     return req;
                   },
                   {},
                   [](const IncomingRPCMessage& msg) -> std::string {
                     return msg.Message && msg.Message->action() == rpc::MESSAGE_READ ? ""
                                                                                      : "not a MESSAGE_READ answer";
                   }});
  cases.push_back({"default SMS app",
                   rpc::IS_BUGLE_DEFAULT,
                   [] { return nullptr; },
                   {},
                   Expect<client::IsBugleDefaultResponse>(
                       [](const auto& r) -> std::string { return r.success() ? "" : "demo phone is the default"; })});
  cases.push_back({"ping",
                   rpc::NOTIFY_DITTO_ACTIVITY,
                   [] {
                     auto req = std::make_unique<client::NotifyDittoActivityRequest>();
                     req->set_success(true);
                     return req;
                   },
                   {},
                   Expect<client::NotifyDittoActivityResponse>([](const auto&) -> std::string { return {}; })});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = c.payload();
    auto answer = Ask(c.action, payload.get(), c.tweak);
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(answer->Message.has_value());
    EXPECT_EQ(answer->Message->action(), c.action);
    EXPECT_EQ(c.check(*answer), "");
  }
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());

  // The store took the changes: the deleted conversation and message are gone, the reaction stayed.
  auto store = sim_->Get("/phone/store");
  std::string text = store.dump();
  EXPECT_EQ(text.find("conv-team"), std::string::npos);
  EXPECT_EQ(text.find("msg-t1"), std::string::npos);
  EXPECT_NE(text.find("👍"), std::string::npos);
}

TEST_F(PhoneActionsTest, GoogleAccountSessionIsAnsweredThroughTheAccountOrigin) {
  // The existing connection is dropped before the credentials change; the new session is then
  // connected and activated from the start.
  client_->Disconnect();
  Provision({{"kind", "google"}, {"cookies", {{"SAPISID", "sap"}, {"SID", "sid"}}}});
  ConnectAndWait();
  Activate();
  client::ListMessagesRequest req;
  req.set_conversationid("conv-bob");
  auto answer = Ask(rpc::LIST_MESSAGES, &req);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_NE(RecordOf<client::ListMessagesResponse>(*answer), nullptr);
  EXPECT_EQ(RecordOf<client::ListMessagesResponse>(*answer)->messages_size(), 1);
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
  std::size_t onAccount = 0;
  for (const auto& r : sim_->Requests()) {
    // Adds 1 only when both the path and the origin match; the condition is evaluated as a whole
    // before the addition.
    onAccount += r["path"] == std::string(kSendMessagePath) && r["origin"] == "account" ? 1 : 0;
  }
  // An exact count, so a repeated send fails the test just as one that used another origin does.
  EXPECT_EQ(onAccount, 2u);
}

// With three messages and a count of 2, the first page gives msg-a3 and msg-a2 plus a cursor, the
// second gives msg-a1 and no cursor. Comparing the full ordered list shows gaps, repeats and wrong
// order alike.
TEST_F(PhoneActionsTest, MessagesPageWithCursorWithoutGapsOrRepeats) {
  std::vector<std::string> seen;
  std::optional<client::Cursor> cursor;
  // Two passes are enough; the limit keeps a phone that never stops handing out cursors from
  // hanging the test.
  for (int page = 0; page < 5; ++page) {
    client::ListMessagesRequest req;
    req.set_conversationid("conv-alice");
    req.set_count(2);
    // The first request has no cursor, which asks for the newest page.
    if (cursor) *req.mutable_cursor() = *cursor;
    auto answer = Ask(rpc::LIST_MESSAGES, &req);
    ASSERT_TRUE(answer) << answer.error().message();
    const auto* rec = RecordOf<client::ListMessagesResponse>(*answer);
    ASSERT_NE(rec, nullptr);
    for (const auto& m : rec->messages()) seen.push_back(m.messageid());
    if (!rec->has_cursor()) break;
    // Copied, because the record belongs to this pass's answer and is gone in the next one.
    cursor = rec->cursor();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"msg-a3", "msg-a2", "msg-a1"}));
}

TEST_F(PhoneActionsTest, SentReplyIsStoredAndPushedAsMessageUpdate) {
  Activate();
  client::SendMessageRequest req;
  req.set_conversationid("conv-alice");
  req.set_tmpid("tmp-reply");
  req.mutable_messagepayload()->add_messageinfo()->mutable_messagecontent()->set_content("On my way");
  req.mutable_reply()->set_messageid("msg-a3");
  auto answer = Ask(rpc::SEND_MESSAGE, &req);
  ASSERT_TRUE(answer) << answer.error().message();

  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const auto& w : EventsOf<events::WrappedMessage>()) {
      if (w.Message.tmpid() == "tmp-reply") return true;
    }
    return false;
  })) << "the sent message never came back as an update";
  events::WrappedMessage pushed;
  for (const auto& w : EventsOf<events::WrappedMessage>()) {
    if (w.Message.tmpid() == "tmp-reply") pushed = w;
  }
  EXPECT_FALSE(pushed.IsOld);
  EXPECT_EQ(pushed.Message.conversationid(), "conv-alice");
  EXPECT_EQ(pushed.Message.replymessage().messageid(), "msg-a3");

  // The next page of the conversation starts with it.
  client::ListMessagesRequest list;
  list.set_conversationid("conv-alice");
  list.set_count(1);
  auto page = Ask(rpc::LIST_MESSAGES, &list);
  ASSERT_TRUE(page);
  const auto* rec = RecordOf<client::ListMessagesResponse>(*page);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->messages_size(), 1);
  EXPECT_EQ(rec->messages(0).messageid(), pushed.Message.messageid());
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

TEST_F(PhoneActionsTest, ActivationIsRememberedAndPushesSettings) {
  std::string first = Activate();
  ASSERT_TRUE(testsupport::Eventually([&] { return !EventsOf<settings::Settings>().empty(); }));
  EXPECT_EQ(PhoneSession(browserSourceID_)["active_session_id"], first);

  // A later request carries the active id; a second activation replaces it.
  EXPECT_TRUE(Ask(rpc::IS_BUGLE_DEFAULT, nullptr));
  std::string second = Activate();
  ASSERT_NE(first, second);
  ASSERT_TRUE(testsupport::Eventually([&] { return PhoneSession(browserSourceID_)["active_session_id"] == second; }));
  EXPECT_TRUE(Ask(rpc::IS_BUGLE_DEFAULT, nullptr));
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

// One row of broken traffic. Each row should break a single rule, since the test accepts exactly
// one finding.
struct WrongCase {
  std::string name;
  rpc::ActionType action;
  bool withPayload;
  std::function<void(PhoneRequestParams&)> tweak;
  std::string finding;  // a part of the problem text expected
};

TEST_F(PhoneActionsTest, RequestsThatBreakTheRulesAreFound) {
  // Makes a proper activation apart from its TTL: a fresh session id that is also the request id.
  // The default TTL is left on, and that is the one fault wanted.
  auto activation = [this](PhoneRequestParams& p) {
    // The reset must come before the id is read, or the request would carry the old one.
    client_->sessionHandler().ResetSessionID();
    p.RequestID = client_->sessionHandler().sessionID();
  };
  const std::vector<WrongCase> cases = {
      {"activation with the token's TTL", rpc::GET_UPDATES, false, activation, "present, expected none"},
      {"request without the token's TTL", rpc::IS_BUGLE_DEFAULT, false,
       [](PhoneRequestParams& p) { p.NoDefaultTTL = true; }, "TTL 0"},
      {"payload in the clear", rpc::LIST_MESSAGES, true, [](PhoneRequestParams& p) { p.Unencrypted = true; },
       "unencrypted"},
      {"annotation type on a message list", rpc::LIST_MESSAGES, true,
       [](PhoneRequestParams& p) { p.MessageType = rpc::BUGLE_ANNOTATION; }, "messageType 16"},
      {"payload on a bodiless request", rpc::IS_BUGLE_DEFAULT, true, {}, "carries a payload"},
      {"record missing", rpc::LIST_MESSAGES, false, {}, "request record missing"},
  };
  client::ListMessagesRequest list;
  list.set_conversationid("conv-bob");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the findings of the previous row, so the count of one below belongs to this row
    // alone.
    sim_->Post("/reset");
    PhoneRequestParams params;
    params.Action = c.action;
    params.Payload = c.withPayload ? &list : nullptr;
    // Rows without a tweak hold an empty function, and calling one would throw.
    if (c.tweak) c.tweak(params);
    // Does not wait for an answer, as a faulty request may get none. Reading the findings straight
    // after relies on the phone having noted the problem by the time the send returns.
    ASSERT_TRUE(client_->sessionHandler().sendMessageNoResponse(bg_, params));
    auto findings = sim_->Findings();
    ASSERT_EQ(findings.size(), 1u) << findings.dump();
    EXPECT_NE(findings[0]["problem"].get<std::string>().find(c.finding), std::string::npos) << findings.dump();
  }
}

// Only the client's copy of the keys is changed, so the two sides no longer agree and the phone
// can't open the payload.
TEST_F(PhoneActionsTest, PayloadSealedWithOtherKeysIsFoundAndNotAnswered) {
  auto keys = auth_->RequestCrypto();
  ASSERT_TRUE(keys.has_value());
  auto wrong = *keys;
  base::Bytes flipped(keys->HMACKey.Span().begin(), keys->HMACKey.Span().end());
  // Flipping one bit always yields a different key, whatever the byte was: 0x00 becomes 0x01 and
  // 0xFF becomes 0xFE.
  flipped[0] ^= 0x01;
  wrong.HMACKey = std::move(flipped);
  auth_->SetRequestCrypto(wrong);
  client::ListMessagesRequest list;
  list.set_conversationid("conv-bob");
  PhoneRequestParams params;
  params.Action = rpc::LIST_MESSAGES;
  params.Payload = &list;
  // No answer is expected, so the timeout is what ends the wait.
  auto [ctx, cancel] = RealTimeout(300);
  auto answer = client_->sessionHandler().sendMessageWithParams(ctx, params);
  EXPECT_FALSE(answer);
  auto findings = sim_->Findings();
  ASSERT_EQ(findings.size(), 1u) << findings.dump();
  EXPECT_NE(findings[0]["problem"].get<std::string>().find("does not open with the session's keys"), std::string::npos);
}

TEST_F(PhoneActionsTest, FixtureReplacesTheStore) {
  sim_->Post("/phone/fixture", {{"path", std::string(BRINDLEX_SOURCE_DIR) + "/sim/fixtures/small.json"}});
  client::ListConversationsRequest req;
  req.set_folder(client::ListConversationsRequest::INBOX);
  auto inbox = Ask(rpc::LIST_CONVERSATIONS, &req);
  ASSERT_TRUE(inbox);
  const auto* rec = RecordOf<client::ListConversationsResponse>(*inbox);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->conversations_size(), 1);  // the archived one is in its own folder
  EXPECT_EQ(rec->conversations(0).conversationid(), "c-dana");
  EXPECT_TRUE(rec->conversations(0).unread());
  EXPECT_EQ(rec->conversations(0).latestmessage().displaycontent(), "Grab coffee?");

  // The request is reused with only the folder changed, so the differing results come from the
  // folder alone.
  req.set_folder(client::ListConversationsRequest::ARCHIVE);
  auto archive = Ask(rpc::LIST_CONVERSATIONS, &req);
  ASSERT_TRUE(archive);
  rec = RecordOf<client::ListConversationsResponse>(*archive);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->conversations_size(), 1);
  EXPECT_EQ(rec->conversations(0).conversationid(), "c-old");

  auto isDefault = Ask(rpc::IS_BUGLE_DEFAULT, nullptr);
  ASSERT_TRUE(isDefault);
  ASSERT_NE(RecordOf<client::IsBugleDefaultResponse>(*isDefault), nullptr);
  // The starting store answers success here, so the opposite result shows that the fixture
  // replaces this setting along with the conversations.
  EXPECT_FALSE(RecordOf<client::IsBugleDefaultResponse>(*isDefault)->success());

  // A fixture naming a sender the conversation does not have is refused and changes nothing.
  auto ghost = nlohmann::json::parse(R"({"fixture": {"conversations": [
      {"id": "x", "messages": [{"id": "m", "from": "p-ghost", "text": "boo"}]}]}})");
  // The conversation lists no participants, so p-ghost can't be matched to anyone. The refusal
  // reaches the test as an exception from Post, and c-dana must still be stored afterwards.
  EXPECT_THROW(sim_->Post("/phone/fixture", ghost), std::runtime_error);
  EXPECT_NE(sim_->Get("/phone/store").dump().find("c-dana"), std::string::npos);
}

}  // namespace
}  // namespace quolink::testing
