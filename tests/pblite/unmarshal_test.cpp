// Reading pblite: positions, the sparse tail, accepted value forms, and the exact error texts.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "message_fixture.h"
#include "pblite/deserialize.h"

namespace {

using pblite_test::FromText;
using pblite_test::HoldsFields;
using pblite_test::NewMessage;

// One row of the table of successful reads: the JSON is read into a new message of the named type,
// and the result must equal the message built from the text format.
struct ReadCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // characters that GoogleTest allows there, such as letters and digits.
  const char* name;
  const char* type;
  // A C string, so the text ends at its first NUL byte and a row here can't contain one.
  const char* json;
  const char* want;  // protobuf text format of the result
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it, a failure would print the row as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The element at index i holds field number i + 1, and an object in last place is a tail keyed by
// field number. So "[\"abc\",1,{\"2\":5}]" first offers 1 for field 2, and the tail replaces it
// with 5. A null in the tail leaves the positional value in force. 64-bit integers come as numbers
// or decimal strings: a number passes through a double, which turns 9007199254740993 into
// 9007199254740992, while the string form stays exact.
const ReadCase kReadCases[] = {
    {"EmptyTypeFromAnyArray", "util.EmptyArr", "[1,\"x\",[],{\"1\":2}]", ""},
    {"NumberTimestamp", "client.Cursor", "[\"abc\",17]", "lastItemID: 'abc' lastItemTimestamp: 17"},
    {"DecimalStringTimestamp", "client.Cursor", "[\"abc\",\"17\"]", "lastItemID: 'abc' lastItemTimestamp: 17"},
    {"SignedDecimalStrings", "client.Cursor", "[null,\"-17\"]", "lastItemTimestamp: -17"},
    {"SparseTailOnly", "client.Cursor", "[null,{\"2\":5}]", "lastItemTimestamp: 5"},
    {"TailWinsOverPosition", "client.Cursor", "[\"abc\",1,{\"2\":5}]", "lastItemID: 'abc' lastItemTimestamp: 5"},
    {"NullInTailFallsBack", "client.Cursor", "[\"abc\",1,{\"2\":null}]", "lastItemID: 'abc' lastItemTimestamp: 1"},
    {"UnknownTailKeysIgnored", "client.Cursor", "[\"abc\",{\"02\":3,\"9\":4,\"x\":5}]", "lastItemID: 'abc'"},
    {"ShortArrayLeavesRestUnset", "client.Cursor", "[\"abc\"]", "lastItemID: 'abc'"},
    {"ExtraElementsIgnored", "client.Cursor", "[\"abc\",1,\"x\",[4]]", "lastItemID: 'abc' lastItemTimestamp: 1"},
    {"NumberBeyond2Pow53LosesPrecision", "client.Cursor", "[null,9007199254740993]",
     "lastItemTimestamp: 9007199254740992"},
    {"StringBeyond2Pow53IsExact", "client.Cursor", "[null,\"9007199254740993\"]",
     "lastItemTimestamp: 9007199254740993"},
    {"NumberTruncatesTowardZero", "client.Cursor", "[null,-17.9]", "lastItemTimestamp: -17"},
    {"NumberBeyondRangeHeldAtLimit", "client.Cursor", "[null,1e300]", "lastItemTimestamp: 9223372036854775807"},
    {"Uint64MaxString", "authentication.RPCGaiaData.UnknownContainer.Item2.Item1",
     "[null,null,null,null,null,null,\"18446744073709551615\"]", "unknownBigInt7: 18446744073709551615"},
    {"BoolFromNumbers", "rpc.RPCMessageData", "[null,null,null,null,null,1,0,null,true]", "bool1: true bool3: true"},
    {"OptionalZeroIsSet", "rpc.StartAckMessage", "[0]", "count: 0"},
    {"NullRepeatedLeavesEmpty", "conversations.ReactionEntry", "[null,null]", ""},
    {"RepeatedMessages", "client.AckMessageRequest", "[null,[],null,[[\"r1\"],[\"r2\",[null,\"x\"]]]]",
     "emptyArr {} acks { requestID: 'r1' } acks { requestID: 'r2' device { sourceID: 'x' } }"},
    {"EnumFromNumber", "rpc.OutgoingRPCMessage.Data.Type", "[[],2]", "emptyArr {} messageType: BUGLE_MESSAGE"},
    {"BytesFromBase64", "authentication.TokenData", "[\"AAH//g==\",5]",
     "tachyonAuthToken: '\\x00\\x01\\xff\\xfe' TTL: 5"},
    {"MarkedStringFromBase64", "authentication.SignInGaiaResponse", "[null,\"YWJj\"]", "maybeBrowserUUID: 'abc'"},
    {"MarkedMessageFromBase64", "authentication.RPCGaiaData.UnknownContainer.Item4",
     "[null,null,1,null,null,null,null,\"CAEaAgEC\"]",
     "unknownInt3: 1 item8 { unknownInt1: 1 unknownBytes: '\\x01\\x02' }"},
    {"EmptyArrayForSubMessageSetsIt", "client.ListMessagesRequest", "[null,null,null,null,[]]", "cursor {}"},
};

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, ReadsExpectedMessage) {
  const auto& c = GetParam();
  auto got = NewMessage(c.type);
  auto want = FromText(c.type, c.want);
  // Both pointers are dereferenced below, so a row whose type or expected text can't be built
  // stops here.
  ASSERT_TRUE(got && want);
  auto status = pblite::Unmarshal(c.json, *got);
  ASSERT_TRUE(status) << status.error().message();
  // Equals tells a set field from an unset one, which the rows expecting "count: 0" and "cursor
  // {}" depend on.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want))
      << "got: " << got->ShortDebugString() << "\nwant: " << want->ShortDebugString();
}

// Makes one test per row, such as Pblite/ReadTable.ReadsExpectedMessage/NumberTimestamp, so a
// single row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Pblite, ReadTable, ::testing::ValuesIn(kReadCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// One row of the table of failing reads.
struct ErrorCase {
  const char* name;
  const char* type;
  const char* json;
  // The complete message when wrapsCause is false, otherwise the part before the cause.
  const char* error;
  bool wrapsCause;  // the text is followed by ": <cause>" and the cause is attached
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The index in an error is zero based, so it is one less than the field number even when the value
// came from the tail: key "36" is reported as index 35. For an element of a repeated field it is
// the place within that list: the null in "[null,null,null,[[\"r1\"],null]]" is reported at index
// 1, although acks itself is at index 3. An error inside a sub-message passes up unchanged and
// names the inner field. Base64 must use the standard alphabet with padding.
const ErrorCase kErrorCases[] = {
    {"TopLevelObject", "client.Cursor", "{\"1\":\"abc\"}", "expected array in JSON, got object", false},
    {"TopLevelString", "client.Cursor", "\"abc\"", "expected array in JSON, got string", false},
    {"Int32StringOutOfRange", "rpc.StartAckMessage", "[\"2147483648\"]",
     "failed to parse int32 at index 0 for field rpc.StartAckMessage.count", true},
    {"Int64StringNotDecimal", "client.Cursor", "[null,\"0x11\"]",
     "failed to parse int64 at index 1 for field client.Cursor.lastItemTimestamp", true},
    {"Uint64StringNegative", "authentication.RPCGaiaData.UnknownContainer.Item2.Item1",
     "[null,null,null,null,null,null,\"-1\"]",
     "failed to parse uint64 at index 6 for field "
     "authentication.RPCGaiaData.UnknownContainer.Item2.Item1.unknownBigInt7",
     true},
    {"Int64FromBool", "client.Cursor", "[null,true]",
     "expected float64 at index 1 for field client.Cursor.lastItemTimestamp, got boolean", false},
    {"EnumFromString", "rpc.IncomingRPCMessage", "[null,\"19\"]",
     "expected float64 at index 1 for field rpc.IncomingRPCMessage.bugleRoute, got string", false},
    {"BoolFromString", "rpc.RPCMessageData", "[null,null,null,null,null,\"true\"]",
     "expected bool or float at index 5 for field rpc.RPCMessageData.bool1, got string", false},
    {"StringFromNumber", "client.Cursor", "[1]",
     "expected string at index 0 for field client.Cursor.lastItemID, got number", false},
    {"NullInsideRepeated", "conversations.ReactionEntry", "[null,[\"a\",null]]",
     "expected string at index 1 for field conversations.ReactionEntry.participantIDs, got null", false},
    {"RepeatedNotArray", "conversations.ReactionEntry", "[null,\"a\"]",
     "expected untyped array at index 1 for repeated field conversations.ReactionEntry.participantIDs, got string",
     false},
    {"NullInsideRepeatedMessages", "client.AckMessageRequest", "[null,null,null,[[\"r1\"],null]]",
     "expected untyped array at index 1 for field client.AckMessageRequest.acks, got null", false},
    {"SubMessageNotArray", "client.ListMessagesRequest", "[null,null,null,null,\"x\"]",
     "expected untyped array at index 4 for field client.ListMessagesRequest.cursor, got string", false},
    {"NestedErrorUnchanged", "client.ListMessagesRequest", "[null,null,null,null,[null,\"x\"]]",
     "failed to parse int64 at index 1 for field client.Cursor.lastItemTimestamp", true},
    {"BytesNotString", "authentication.TokenData", "[5]",
     "expected string at index 0 for field authentication.TokenData.tachyonAuthToken, got number", false},
    {"BytesUnpaddedBase64", "authentication.TokenData", "[\"AAH\"]",
     "failed to decode base64 at index 0 for field authentication.TokenData.tachyonAuthToken", true},
    {"BytesUrlSafeBase64", "authentication.TokenData", "[\"-_-_\"]",
     "failed to decode base64 at index 0 for field authentication.TokenData.tachyonAuthToken", true},
    {"MarkedStringInvalidBase64", "authentication.SignInGaiaResponse", "[null,\"abc\"]",
     "failed to decode base64 at index 1 for field authentication.SignInGaiaResponse.maybeBrowserUUID", true},
    {"MarkedRepeatedStringElement", "rpc.OutgoingRPCMessage",
     "[null,null,null,null,null,null,null,null,[\"YQ==\",\"!\"]]",
     "failed to decode base64 at index 1 for field rpc.OutgoingRPCMessage.destRegistrationIDs", true},
    {"MarkedMessageNotString", "authentication.SignInGaiaRequest.Inner", "[{\"36\":[]}]",
     "expected string at index 35 for field authentication.SignInGaiaRequest.Inner.someData, got array", false},
    {"MarkedMessageBadBinary", "authentication.SignInGaiaRequest.Inner", "[{\"36\":\"/w==\"}]",
     "failed to unmarshal binary protobuf at index 35 for field authentication.SignInGaiaRequest.Inner.someData", true},
    {"UnsupportedKind", "client.ThumbnailData.MysteriousData", "[{\"13\":5}]",
     "unsupported field type fixed64 in client.ThumbnailData.MysteriousData.maybeAHash", false},
    {"InvalidJson", "client.Cursor", "[\"abc\",", "failed to parse JSON", true},
};

class ErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTable, FailsWithExactText) {
  const auto& c = GetParam();
  auto message = NewMessage(c.type);
  ASSERT_TRUE(message);
  auto status = pblite::Unmarshal(c.json, *message);
  // error() is used from here on, so a read that succeeds must end the test. The message shows
  // what was read instead.
  ASSERT_FALSE(status) << "read as " << message->ShortDebugString();
  const std::string& text = status.error().message();
  if (c.wrapsCause) {
    // The cause is dereferenced next, so a missing one has to stop the test first.
    ASSERT_NE(status.error().cause(), nullptr) << text;
    // The expected text is built from the attached cause, so this holds the two together without
    // fixing the wording of the cause.
    EXPECT_EQ(text, std::string(c.error) + ": " + status.error().cause()->message());
    // An empty cause would still satisfy the comparison above, with a text that ends in ": ".
    EXPECT_FALSE(status.error().cause()->message().empty());
  } else {
    // Equality also shows that nothing was appended to the text.
    EXPECT_EQ(text, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Pblite, ErrorTable, ::testing::ValuesIn(kErrorCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The error table accepts any wording of the cause, so the complete text is fixed here for one
// case. 2147483648 is one more than the largest int32.
TEST(Unmarshal, ParseCauseNamesTheOffendingText) {
  auto message = NewMessage("rpc.StartAckMessage");
  auto status = pblite::Unmarshal("[\"2147483648\"]", *message);
  ASSERT_FALSE(status);
  EXPECT_EQ(
      status.error().message(),
      "failed to parse int32 at index 0 for field rpc.StartAckMessage.count: parsing \"2147483648\": value out of "
      "range");
}

TEST(Unmarshal, FieldsReadBeforeAnErrorStay) {
  auto message = NewMessage("client.Cursor");
  ASSERT_FALSE(pblite::Unmarshal("[\"abc\",\"x\"]", *message));
  EXPECT_TRUE(HoldsFields(*message, "lastItemID: 'abc'"));
}

TEST(Unmarshal, ClearsTheTargetFirst) {
  auto message = FromText("conversations.ReactionEntry", "data { unicode: 'x' } participantIDs: 'old'");
  ASSERT_TRUE(pblite::Unmarshal("[null,[\"new\"]]", *message));
  EXPECT_TRUE(HoldsFields(*message, "participantIDs: 'new'"));
}

}  // namespace
