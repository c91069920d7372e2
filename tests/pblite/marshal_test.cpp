// Writing pblite: array length, presence, value forms per kind, marked fields and unsupported kinds.
#include <gtest/gtest.h>

#include <cmath>

#include <google/protobuf/wrappers.pb.h>

#include "message_fixture.h"
#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quoproto/client.pb.h"
#include "quoproto/rpc.pb.h"

namespace {

using pblite_test::FromText;

// Checks the exact text pblite::Marshal writes, mostly through a table that pairs a message in
// protobuf text format with the expected JSON array. Each row is built by FromText from its type
// name, marshalled, and compared twice: with the literal and with the array from SerializeToSlice.
// Separate tests cover what a row cannot express, namely a failing field kind, floating-point
// wrappers and the slots of a larger message.
struct MarshalCase {
  const char* name;
  const char* type;
  const char* text;  // protobuf text format
  const char* json;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of the struct's raw bytes.
void PrintTo(const MarshalCase& c, std::ostream* os) { *os << c.name; }

// Null marks an absent value, and what counts as absent depends on the field: an optional count of
// 0 is written as [0], while a plain timestamp of 0 becomes null. Marked fields travel as base64;
// in MarkedMessageIsBase64OfBinary the sub-message serializes to 08 01 1A 02 01 02, hence
// "CAEaAgEC". 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if
// integers pass through floating point. In the last row a lone lead byte gives one replacement
// character, an encoded surrogate three and an overlong pair two.
const MarshalCase kMarshalCases[] = {
    {"EmptyTypeIsEmptyArray", "util.EmptyArr", "", "[]"},
    {"OptionalZeroIsWritten", "rpc.StartAckMessage", "count: 0", "[0]"},
    {"OptionalUnsetIsNull", "rpc.StartAckMessage", "", "[null]"},
    {"StringThenInt64", "client.Cursor", "lastItemID: 'abc' lastItemTimestamp: 17", "[\"abc\",17]"},
    {"PlainZeroScalarIsNull", "client.Cursor", "lastItemID: 'abc' lastItemTimestamp: 0", "[\"abc\",null]"},
    {"Int64IsAlwaysANumber", "client.Cursor", "lastItemTimestamp: 9007199254740993", "[null,9007199254740993]"},
    {"NegativeInt64", "authentication.Device", "userID: -5 sourceID: 's'", "[-5,\"s\",null]"},
    {"NegativeInt32", "rpc.IncomingRPCMessage.GDittoSource", "deviceID: -1", "[null,-1]"},
    {"Uint64Max", "authentication.RPCGaiaData.UnknownContainer.Item2.Item1", "unknownBigInt7: 18446744073709551615",
     "[null,null,null,null,null,null,18446744073709551615]"},
    {"EmptySubMessageIsArrayOfNulls", "client.ListMessagesRequest", "cursor {}", "[null,null,null,null,[null,null]]"},
    {"EmptyMarkerThenEnum", "rpc.OutgoingRPCMessage.Data.Type", "emptyArr {} messageType: BUGLE_MESSAGE", "[[],2]"},
    {"BytesAsStandardBase64", "authentication.TokenData", "tachyonAuthToken: '\\x00\\x01\\xff\\xfe' TTL: 5",
     "[\"AAH//g==\",5]"},
    {"BoolTrue", "client.AttachmentInfo", "attachmentID: 'm' encrypted: true", "[\"m\",true]"},
    {"RepeatedStrings", "conversations.ReactionEntry", "participantIDs: 'a' participantIDs: 'b'",
     "[null,[\"a\",\"b\"]]"},
    {"RepeatedMessages", "client.AckMessageRequest",
     "emptyArr {} acks { requestID: 'r1' } acks { requestID: 'r2' device { sourceID: 'x' } }",
     "[null,[],null,[[\"r1\",null],[\"r2\",[null,\"x\",null]]]]"},
    {"OneofMemberAndOptionalEmptyString", "conversations.MessageInfo",
     "actionMessageID: '' messageContent { content: 'hi' }", "[\"\",[\"hi\"],null,null,null]"},
    {"MarkedStringIsBase64OfItsBytes", "authentication.SignInGaiaResponse", "maybeBrowserUUID: 'abc'",
     "[null,\"YWJj\",null,null]"},
    {"MarkedMessageIsBase64OfBinary", "authentication.RPCGaiaData.UnknownContainer.Item4",
     "unknownInt3: 1 item8 { unknownInt1: 1 unknownBytes: '\\x01\\x02' }",
     "[null,null,1,null,null,null,null,\"CAEaAgEC\"]"},
    {"UnsupportedKindUnsetIsNull", "client.ThumbnailData.MysteriousData", "",
     "[null,null,null,null,null,null,null,null,null,null,null,null,null]"},
    {"InvalidUtf8IsReplaced", "client.Cursor", "lastItemID: '\\xff'", "[\"\xEF\xBF\xBD\",null]"},
    {"DefaultBytesAndIntAreNull", "authentication.TokenData", "tachyonAuthToken: '' TTL: 0", "[null,null]"},
    {"DefaultStringAndBoolAreNull", "client.AttachmentInfo", "attachmentID: '' encrypted: false", "[null,null]"},
    {"DefaultEnumIsNull", "rpc.OutgoingRPCMessage.Data.Type", "messageType: 0", "[null,null]"},
    {"LongRunsOfNulls", "conversations.Conversation", "conversationID: 'c' participants {}",
     "[\"c\",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
     "[[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]],"
     "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]"},
    {"StringEscapes", "client.Cursor",
     "lastItemID: 'q\\\"b\\\\s/\\n\\r\\t\\b\\f\\x01\\x1f\\x7f<&>' lastItemTimestamp: -9223372036854775808",
     "[\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f<&>\",-9223372036854775808]"},
    {"MultiByteUtf8AndBrokenSequences", "client.Cursor",
     "lastItemID: 'caf\\303\\251 \\342\\200\\250 \\360\\237\\230\\200 \\303 \\355\\240\\200 \\300\\257'",
     "[\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
     "\xEF\xBF\xBD\xEF\xBF\xBD\",null]"},
};

class MarshalTable : public ::testing::TestWithParam<MarshalCase> {};

TEST_P(MarshalTable, WritesExpectedText) {
  const auto& c = GetParam();
  auto message = FromText(c.type, c.text);
  // FromText returns null only for an unknown type name. Bad text format is recorded as a failure
  // there, yet still yields a message, so the test carries on and fails at the end.
  ASSERT_TRUE(message);
  auto out = pblite::Marshal(*message);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, c.json);
  // Marshal writes text directly; it must match the array SerializeToSlice builds, dumped compactly.
  auto slice = pblite::SerializeToSlice(*message);
  ASSERT_TRUE(slice) << slice.error().message();
  EXPECT_EQ(slice->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), *out);
}

// The row name becomes the test's suffix, as in Pblite/MarshalTable.WritesExpectedText/BoolTrue,
// so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Pblite, MarshalTable, ::testing::ValuesIn(kMarshalCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Marshal, UnsupportedKindFailsWhenPresent) {
  client::ThumbnailData thumbnail;
  // Setting the value makes the fixed64 field present, which turns the null of the
  // UnsupportedKindUnsetIsNull row into an error naming the kind and the full field path.
  thumbnail.mutable_mysteriousdata()->set_maybeahash(7);
  auto out = pblite::Marshal(thumbnail);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "unsupported field type fixed64 in client.ThumbnailData.MysteriousData.maybeAHash");
}

// The wire schema has no floating-point fields; the codec still handles them for any message.
TEST(Marshal, FloatingPointKinds) {
  google::protobuf::DoubleValue d;
  d.set_value(0.5);
  EXPECT_EQ(*pblite::Marshal(d), "[0.5]");
  google::protobuf::FloatValue f;
  f.set_value(0.1f);
  EXPECT_EQ(*pblite::Marshal(f), "[0.10000000149011612]") << "the single-precision value, widened";
  google::protobuf::FloatValue back;
  // The double nearest 0.1 is narrowed on reading and must land on the same float as the literal
  // 0.1f.
  ASSERT_TRUE(pblite::Unmarshal("[0.1]", back));
  EXPECT_EQ(back.value(), 0.1f);
  // 1e300 is far above the largest float, about 3.4e38; it reads as infinity and is not an error.
  ASSERT_TRUE(pblite::Unmarshal("[1e300]", back));
  EXPECT_TRUE(std::isinf(back.value()));
  // A number in quotes is refused, not converted. The message counts array slots from zero, so
  // field number 1 is reported as index 0.
  auto status = pblite::Unmarshal("[\"0.5\"]", d);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "expected float64 at index 0 for field google.protobuf.DoubleValue.value, got string");
}

// Works on the array rather than the text, so that single slots can be checked by index.
TEST(Marshal, OutgoingMessageShape) {
  rpc::OutgoingRPCMessage message;
  message.mutable_data()->set_requestid("req");
  message.set_ttl(0);
  auto slice = pblite::SerializeToSlice(message);
  ASSERT_TRUE(slice) << slice.error().message();
  // Unset fields at the end keep their slots: the last one, index 8, is null here and still counts
  // towards the nine.
  ASSERT_EQ(slice->size(), 9u);
  EXPECT_EQ((*slice)[1].size(), 23u) << "OutgoingRPCMessage.Data keeps all 23 slots";
  EXPECT_EQ((*slice)[1][0], "req");
  EXPECT_TRUE((*slice)[4].is_null()) << "TTL 0 is absent";
  EXPECT_TRUE((*slice)[8].is_null()) << "no destination IDs is null, not []";
}

}  // namespace
