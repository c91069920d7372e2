// Round trips of the messages the client actually sends and receives, with their exact pblite shapes.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/uuid.h"
#include "message_fixture.h"
#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quoproto/authentication.pb.h"
#include "quoproto/client.pb.h"
#include "quoproto/fixed_records.h"
#include "quoproto/rpc.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using json = nlohmann::json;

// Marshal, check the text, read it back into a fresh message of the same type and compare.
json RoundTrip(const Message& message) {
  auto text = pblite::Marshal(message);
  EXPECT_TRUE(text) << text.error().message();
  if (!text) return {};
  std::unique_ptr<Message> back(message.New());
  auto status = pblite::Unmarshal(*text, *back);
  EXPECT_TRUE(status) << status.error().message();
  EXPECT_TRUE(MessageDifferencer::Equals(message, *back))
      << "sent: " << message.ShortDebugString() << "\nread: " << back->ShortDebugString();
  auto slice = pblite::SerializeToSlice(message);
  EXPECT_TRUE(slice);
  if (slice) {
    EXPECT_EQ(slice->dump(), *text);
  }
  return json::parse(*text);
}

// The request ID is new on each call, so callers check the shape of this part and its fixed
// values, not its whole text.
authentication::AuthMessage FilledAuth(const std::string& network) {
  authentication::AuthMessage auth;
  auth.set_requestid(base::UUID::NewRandom().String());
  auth.set_network(network);
  // The 0xFF byte is not valid UTF-8. Written as plain text it would turn into U+FFFD and the
  // comparison in RoundTrip would fail.
  auth.set_tachyonauthtoken(std::string("\x01\x02token\xff", 8));
  *auth.mutable_configversion() = quolink::quoproto::MakeConfigVersion();
  return auth;
}

TEST(RoundTrip, ConfigVersion) {
  json slice = RoundTrip(quolink::quoproto::MakeConfigVersion());
  // Slot numbers are field numbers less one, so the year in field 3 appears at index 2, and unset
  // fields in between stay as null.
  EXPECT_EQ(slice.dump(), "[null,null,2026,9,2,null,4,null,6]");
}

TEST(RoundTrip, OutgoingRPCMessageForAGoogleAccountSession) {
  // Random identifiers change on every run, so the expected values below are computed from them
  // and not spelled out.
  const base::UUID dest = base::UUID::NewRandom();
  rpc::OutgoingRPCData data;
  data.set_requestid(base::UUID::NewRandom().String());
  data.set_action(rpc::LIST_MESSAGES);
  // At 300 bytes the length no longer fits a single varint byte in the binary form (127 is the
  // limit), so the nested data has a two-byte length prefix.
  data.set_encryptedprotodata(std::string(300, '\xab'));
  data.set_sessionid(base::UUID::NewRandom().String());

  rpc::OutgoingRPCMessage message;
  message.mutable_mobile()->set_userid(12345);
  message.mutable_mobile()->set_sourceid("mobile-source");
  message.mutable_mobile()->set_network("GDitto");
  auto* body = message.mutable_data();
  body->set_requestid(data.requestid());
  body->set_bugleroute(rpc::DataEvent);
  // The inner message is serialized to protobuf binary first and carried as opaque data; only the
  // outer message is laid out as pblite.
  body->set_messagedata(data.SerializeAsString());
  // Calling the mutable accessor is enough to make the empty marker present, which gives [] in
  // slot 22 below instead of null.
  body->mutable_messagetypedata()->mutable_emptyarr();
  body->mutable_messagetypedata()->set_messagetype(rpc::BUGLE_MESSAGE);
  auto* auth = message.mutable_auth();
  auth->set_requestid(data.requestid());
  auth->set_tachyonauthtoken("token");
  *auth->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
  // Larger than 32 bits can hold, so a narrowed value would fail the check on slot 4.
  message.set_ttl(86400000000);
  message.add_destregistrationids(dest.String());

  json slice = RoundTrip(message);
  // The size is asserted before any indexing because operator[] on a non-const json array grows it
  // with nulls when the index is past the end; the null checks below would then pass on an array
  // that is too short.
  ASSERT_EQ(slice.size(), 9u);
  for (int empty : {3, 5, 6, 7}) EXPECT_TRUE(slice[empty].is_null()) << empty;
  EXPECT_EQ(slice[0], json::parse("[12345,\"mobile-source\",\"GDitto\"]"));
  ASSERT_EQ(slice[1].size(), 23u);
  EXPECT_EQ(slice[1][0], data.requestid());
  // Enums are written as their number, here that of DataEvent.
  EXPECT_EQ(slice[1][1], 19);
  EXPECT_EQ(slice[1][11], base::Base64Encode(data.SerializeAsString()));
  EXPECT_EQ(slice[1][22], json::parse("[[],2]"));
  EXPECT_EQ(slice[2][6], json::parse("[null,null,2026,9,2,null,4,null,6]"));
  EXPECT_EQ(slice[4], 86400000000);
  // The service wants the base64 of the identifier's text, not the identifier itself.
  EXPECT_EQ(slice[8], json::array({base::Base64Encode(dest.String())}));
}

// With no IDs added, the repeated field in slot 8 is null rather than [], and RoundTrip also
// proves that this null reads back as an empty list. The unset mobile device in slot 0 is null
// too.
TEST(RoundTrip, OutgoingRPCMessageForAQRSessionHasNullDestinations) {
  rpc::OutgoingRPCMessage message;
  message.mutable_data()->set_requestid("r");
  *message.mutable_auth()->mutable_configversion() = quolink::quoproto::MakeConfigVersion();
  json slice = RoundTrip(message);
  EXPECT_TRUE(slice[8].is_null());
  EXPECT_TRUE(slice[0].is_null());
}

TEST(RoundTrip, ReceiveMessagesRequest) {
  client::ReceiveMessagesRequest request;
  *request.mutable_auth() = FilledAuth("GDitto");
  // Touching both levels makes them present without setting a value. The outer message has two
  // slots with the first unset, and the inner one has no fields, hence [null,[]] in slot 3.
  request.mutable_unknown()->mutable_unknown();
  json slice = RoundTrip(request);
  ASSERT_EQ(slice.size(), 4u);
  EXPECT_EQ(slice[0].size(), 7u);
  EXPECT_EQ(slice[0][2], "GDitto");
  EXPECT_TRUE(slice[1].is_null());
  EXPECT_TRUE(slice[2].is_null());
  EXPECT_EQ(slice[3], json::parse("[null,[]]"));
}

TEST(RoundTrip, RegisterRefreshRequestWithoutPushKeys) {
  authentication::RegisterRefreshRequest request;
  *request.mutable_messageauth() = FilledAuth("");
  request.mutable_currbrowserdevice()->set_userid(1);
  request.mutable_currbrowserdevice()->set_sourceid("browser");
  request.set_unixtimestamp(1760000000123000);
  request.set_signature(std::string("\x30\x45\x02\x21", 4) + std::string(67, '\x11'));
  request.mutable_parameters()->mutable_emptyarr();
  request.set_messagetype(2);
  json slice = RoundTrip(request);
  ASSERT_EQ(slice.size(), 16u);
  ASSERT_EQ(slice[12].size(), 23u);
  // Only the empty marker at index 8 is set. The other 22 slots must be null, including 22, which
  // holds the push registration in the next test.
  for (std::size_t i = 0; i < 23; ++i) {
    if (i == 8) {
      EXPECT_EQ(slice[12][i], json::array());
    } else {
      EXPECT_TRUE(slice[12][i].is_null()) << i;
    }
  }
  EXPECT_EQ(slice[15], 2);
}

TEST(RoundTrip, RegisterRefreshRequestWithPushKeys) {
  auto request = pblite_test::FromText("authentication.RegisterRefreshRequest",
                                       "parameters { emptyArr {} moreParameters { three: 3 pushReg { type: "
                                       "'messages_web' url: 'https://push.invalid/x' p256dh: 'BPk' auth: 'a_b' } } }");
  json slice = RoundTrip(*request);
  // The array runs up to the highest field number however few fields are set, so pushReg at index
  // 101 needs 102 slots.
  ASSERT_EQ(slice[12][22].size(), 102u);
  EXPECT_EQ(slice[12][22][101], json::parse("[\"messages_web\",\"https://push.invalid/x\",\"BPk\",\"a_b\"]"));
}

TEST(RoundTrip, SignInGaiaMessagesWithMarkedFields) {
  // The doubled backslashes pass through the C++ literal unchanged, and the text format parser
  // turns each \x30 into one byte.
  auto request = pblite_test::FromText(
      "authentication.SignInGaiaRequest",
      "authMessage { requestID: 'r' network: 'GDitto' configVersion { Year: 2026 } } "
      "inner { deviceID { unknownInt1: 3 deviceID: 'messages-web-00000000000000000000000000000000' } "
      "someData { someData: '\\x30\\x59\\x30\\x13' } } network: 'GDitto'");
  json slice = RoundTrip(*request);
  ASSERT_EQ(slice[1].size(), 36u);
  EXPECT_TRUE(slice[1][35].is_string()) << "a marked sub-message travels as base64 text";

  // The first value is the largest uint64, which is lost if it passes through a double or a signed
  // type. maybeBrowserUUID is a marked string, so it is base64 on the wire and must be decoded
  // again on reading.
  auto response = pblite_test::FromText(
      "authentication.SignInGaiaResponse",
      "header { unknownInt2: 18446744073709551615 unknownTimestamp: 1760000000000000 } "
      "maybeBrowserUUID: '0f3e2a6c-5a8b-4c1d-9e2f-0123456789ab' "
      "deviceData { deviceWrapper { device { userID: 7 sourceID: 'ABC' network: 'GDitto' } } "
      "unknownItems2 { destOrSourceUUID: 'aa' unknownInt4: 1 languageCode: 'en' unknownBigInt7: 99 } "
      "unknownItems3 { destOrSourceUUID: 'aa' unknownTimestampMicroseconds: 5 item8 { unknownTimestamp: 42 } } } "
      "tokenData { tachyonAuthToken: 'tok' TTL: 86400000000 }");
  // The returned array is not needed: the comparison inside RoundTrip is the whole check.
  RoundTrip(*response);
}

TEST(RoundTrip, ListConversationsResponse) {
  // Covers nested and repeated messages, enums given by name and a four-byte UTF-8 character in
  // one message.
  auto response = pblite_test::FromText(
      "client.ListConversationsResponse",
      "conversations { conversationID: '1' name: 'Ann' latestMessage { displayContent: 'hi \\xF0\\x9F\\x91\\x8D' "
      "fromMe: 1 latestMessageStatus { status: INCOMING_COMPLETE } } lastMessageTimestamp: 1760000000000000 "
      "unread: true defaultOutgoingID: '5' status: ACTIVE participants { ID { type: PHONE number: '+15550001' "
      "participantID: '2' } fullName: 'Ann' isMe: false } participants { ID { participantID: '5' } isMe: true "
      "simPayload { two: 2 SIMNumber: 1 } } otherParticipants: '2' type: RCS simCard { RCSChats { enabled: true } "
      "SIMData { carrierName: 'c' } } } cursor { lastItemID: '1' lastItemTimestamp: 3 } cursorBytes: ''");
  json slice = RoundTrip(*response);
  // Compare the DefaultBytesAndIntAreNull row in the marshal tests, where a plain bytes field set
  // to empty becomes null.
  EXPECT_EQ(slice[2], "") << "an optional bytes field set to empty is present";
}

}  // namespace
