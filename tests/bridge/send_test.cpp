// The send commands' pure pieces: temporary ids, request building, the phone's verdict, recipient
// lists and the group-creation exchange.
#include <gtest/gtest.h>

#include <regex>

#include "bridge/send.h"

namespace bridge {
namespace {

// Calls the send helpers directly on protobuf messages built in memory, so neither a phone nor a
// network takes part. The text-request test passes the result of SendParamsFor into
// buildSendTextRequest and so checks the two together. The group test stands callables in for the
// phone and inspects the requests they received. No state is shared between the tests, so they can
// run in any order.
TEST(MakeTmpID, ClientIdOrFreshRandom) {
  EXPECT_EQ(makeTmpID(" c1 "), " c1 ") << "used unchanged, untrimmed";
  const std::regex fresh("tmp_[0-9a-f]{12}");
  auto a = makeTmpID("");
  // Two spaces count as no id, although " c1 " above keeps its spaces: blank text is replaced,
  // other text is left as it is.
  auto b = makeTmpID("  ");
  EXPECT_TRUE(std::regex_match(a, fresh)) << a;
  EXPECT_TRUE(std::regex_match(b, fresh)) << b;
  EXPECT_NE(a, b);
}

TEST(BuildSendTextRequest, CarriesTheTmpIdTwiceAndTheConversationsParameters) {
  conversations::Conversation conv;
  conv.set_conversationid("t1");
  conv.set_type(conversations::ConversationType::RCS);
  auto* other = conv.add_participants();
  other->mutable_id()->set_participantid("p-other");
  // The participant marked as me is added second, so code that simply took the first participant
  // would yield "p-other" and fail below.
  auto* me = conv.add_participants();
  me->set_isme(true);
  me->mutable_id()->set_participantid("p-me");
  me->mutable_simpayload()->set_two(2);
  // SIM number 3 differs from the fallback of 1 checked further down, which shows that the value
  // came from this participant.
  me->mutable_simpayload()->set_simnumber(3);

  // The reply id " m9 " is expected back trimmed as "m9", while the body " hi " must keep its
  // spaces.
  auto [request, tmpId] = buildSendTextRequest("t1", " hi ", "c1", " m9 ", SendParamsFor(&conv));
  EXPECT_EQ(tmpId, "c1");
  EXPECT_EQ(request.conversationid(), "t1");
  EXPECT_EQ(request.tmpid(), "c1");
  EXPECT_EQ(request.messagepayload().tmpid(), "c1");
  EXPECT_EQ(request.messagepayload().tmpid2(), "c1");
  EXPECT_TRUE(request.forcercs());
  EXPECT_EQ(request.simpayload().simnumber(), 3);
  EXPECT_EQ(request.messagepayload().participantid(), "p-me");
  EXPECT_EQ(request.messagepayload().messagepayloadcontent().messagecontent().content(), " hi ") << "body unchanged";
  ASSERT_EQ(request.messagepayload().messageinfo_size(), 1);
  EXPECT_EQ(request.messagepayload().messageinfo(0).messagecontent().content(), " hi ");
  EXPECT_EQ(request.reply().messageid(), "m9");

  // Unknown conversation: SIM 2/1, no participant, no RCS; placeholder replies are dropped.
  auto [plain, plainId] = buildSendTextRequest("t2", "x", "", "local-5", SendParamsFor(nullptr));
  EXPECT_EQ(plain.simpayload().two(), 2);
  EXPECT_EQ(plain.simpayload().simnumber(), 1);
  EXPECT_EQ(plain.messagepayload().participantid(), "");
  EXPECT_FALSE(plain.forcercs());
  EXPECT_FALSE(plain.has_reply());
  // The client id was empty, so the id is random and can only be compared with the one returned
  // beside the request.
  EXPECT_EQ(plain.tmpid(), plainId);

  // A default outgoing id wins over the participant's own.
  conv.set_defaultoutgoingid("p-default");
  EXPECT_EQ(SendParamsFor(&conv).participantID, "p-default");
}

// An empty result means the send passed; otherwise the result holds the error text, which value_or
// unwraps.
TEST(SendResponseFailed, OnlyUnknownAndSuccessPass) {
  EXPECT_FALSE(sendResponseFailed(nullptr));
  client::SendMessageResponse r;
  EXPECT_FALSE(sendResponseFailed(&r));
  r.set_status(client::SendMessageResponse::SUCCESS);
  EXPECT_FALSE(sendResponseFailed(&r));
  r.set_status(client::SendMessageResponse::FAILURE_2);
  EXPECT_EQ(sendResponseFailed(&r).value_or(""), "phone rejected message (FAILURE_2)");
  // No enum name belongs to -3, so the message shows the bare number where a named status shows
  // its name.
  r.set_status(static_cast<client::SendMessageResponse::Status>(-3));
  EXPECT_EQ(sendResponseFailed(&r).value_or(""), "phone rejected message (-3)");
}

// In the first case the digits are 15550100001, 15550100001 and 5550100001; without the leading 1
// all three are 5550100001, so one entry stays, trimmed but in its first spelling. Entries without
// digits are compared ignoring case and outer spaces, and empty ones vanish.
TEST(DedupNumbers, DigitsDecide) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{" +1 (555) 010-0001 ", "15550100001", "555.010.0001"}, {"+1 (555) 010-0001"}},
      {{"5550100001", "+15550100002", ""}, {"5550100001", "+15550100002"}},
      {{"Alice", "alice ", "ALICE", "bob"}, {"Alice", "bob"}},
      {{"25550100001", "5550100001"}, {"25550100001", "5550100001"}},  // only a leading 1 is dropped
  };
  // Vector equality also checks the order: survivors stay in the order of their first appearance.
  for (const auto& c : cases) EXPECT_EQ(dedupNumbers(c.in), c.want);
}

TEST(CreateGroupConversation, AsksAgainWhenThePhoneWantsAnRCSGroup) {
  std::vector<client::GetOrCreateConversationRequest> asked;
  GetOrCreateFn phone =
      [&](const base::Context&,
          const client::GetOrCreateConversationRequest& req) -> base::Result<client::GetOrCreateConversationResponse> {
    asked.push_back(req);
    client::GetOrCreateConversationResponse resp;
    // The answer depends on the flag and not on the number of calls, so asking again without the
    // flag would only bring CREATE_RCS again.
    if (!req.creatercsgroup()) {
      resp.set_status(client::GetOrCreateConversationResponse::CREATE_RCS);
      return resp;
    }
    resp.set_status(client::GetOrCreateConversationResponse::SUCCESS);
    resp.mutable_conversation()->set_conversationid("g1");
    return resp;
  };
  std::vector<conversations::ContactNumber> numbers(2);
  auto conv = createGroupConversation(base::Context::Background(), phone, numbers, "  ");
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_EQ(conv->conversationid(), "g1");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].has_rcsgroupname()) << "a blank name is not sent";
  // Only the presence check tells this request from the first, because the getter returns an empty
  // string for an unset name too.
  EXPECT_TRUE(asked[1].has_rcsgroupname());
  EXPECT_EQ(asked[1].rcsgroupname(), "");
  EXPECT_TRUE(asked[1].creatercsgroup());
  EXPECT_EQ(asked[1].numbers_size(), 2);

  GetOrCreateFn empty =
      [](const base::Context&,
         const client::GetOrCreateConversationRequest&) -> base::Result<client::GetOrCreateConversationResponse> {
    client::GetOrCreateConversationResponse resp;
    resp.set_status(client::GetOrCreateConversationResponse::SUCCESS);
    // A blank id counts as no id, so the call must fail even though the status is SUCCESS.
    resp.mutable_conversation()->set_conversationid("  ");
    return resp;
  };
  auto failed = createGroupConversation(base::Context::Background(), empty, numbers, "Hike");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no conversation ID in response (status: SUCCESS)");
}

}  // namespace
}  // namespace bridge
