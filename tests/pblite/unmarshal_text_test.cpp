// Reading pblite from JSON text as it can really be written: escapes, white space, number forms,
// repeated and nested tails, deep nesting, malformed text, and the scanner held against the library.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_decode.h"
#include "message_fixture.h"
#include "pblite/deserialize.h"
#include "pblite/json_tape.h"
#include "tape_compare.h"

namespace {

using pblite_test::FromText;
using pblite_test::HoldsFields;
using pblite_test::NewMessage;

// One row of a text that must read successfully, checked in the same way as a ReadCase.
struct TextCase {
  const char* name;
  const char* type;
  // A std::string and not a C string, so that a row can hold a NUL byte or a text built at run
  // time.
  std::string json;
  const char* want;  // protobuf text format of the result
};

// Prints the name alone, which also keeps the text of the deeply nested row, over 200000
// characters, out of the test output.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Wraps inner in depth arrays: Nested(2, "1") gives "[[1]]". The depth must not be negative, since
// the cast would turn it into a huge length.
std::string Nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

const TextCase kTextCases[] = {
    {"Escapes", "client.Cursor", R"(["q\"b\\s\/n\nt\tu\u00e9\ud83d\ude00z\u0000",1])",
     R"(lastItemID: "q\"b\\s/n\nt\tu\303\251\360\237\230\200z\000" lastItemTimestamp: 1)"},
    {"RawUtf8", "client.Cursor", "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]",
     R"(lastItemID: "\303\251\342\202\254\360\237\230\200")"},
    {"WhiteSpaceEverywhere", "client.Cursor", " \t\n[ \"abc\" ,\r\n 17 , { \"2\" : 18 } ] \n",
     "lastItemID: 'abc' lastItemTimestamp: 18"},
    {"EscapedTailKey", "client.Cursor", R"([null,{"\u0032":5}])", "lastItemTimestamp: 5"},
    {"RepeatedTailKeyLastWins", "client.Cursor", R"(["abc",1,{"2":5,"2":7}])",
     "lastItemID: 'abc' lastItemTimestamp: 7"},
    {"RepeatedTailKeyLastNullFallsBack", "client.Cursor", R"(["abc",1,{"2":5,"2":null}])",
     "lastItemID: 'abc' lastItemTimestamp: 1"},
    // The tail replaces the positional value before it is converted, so a bad one there is no error.
    {"BadPositionalValueReplacedByTail", "client.Cursor", R"([null,"x",{"2":5}])", "lastItemTimestamp: 5"},
    {"OversizedAndNegativeTailKeysIgnored", "client.Cursor",
     R"(["abc",{"99999999999999999999":1,"-2":2,"4294967298":3," 2":4}])", "lastItemID: 'abc'"},
    {"OnlyTheLastObjectIsTheTail", "client.Cursor", R"([{"2":5},{"1":"abc"}])", "lastItemID: 'abc'"},
    {"TailsAndPositionsInsideNestedLevels", "client.AckMessageRequest",
     R"([["rq",null,{"1":"over","3":"net"}],[],null,[["r1"],[null,{"1":"r2"}],[null,[7]]]])",
     "authData { requestID: 'over' network: 'net' } emptyArr {} acks { requestID: 'r1' } acks { requestID: 'r2' }"
     " acks { device { userID: 7 } }"},
    {"EscapedSlashesInBase64", "authentication.TokenData", R"(["AAH\/\/g==",5])",
     R"(tachyonAuthToken: "\000\001\377\376" TTL: 5)"},
    {"ExponentAndFractionForms", "client.Cursor", "[null,1E2]", "lastItemTimestamp: 100"},
    {"BeyondUint64IsReadAsDouble", "client.Cursor", "[null,18446744073709551616]",
     "lastItemTimestamp: 9223372036854775807"},
    {"BelowInt64IsReadAsDouble", "client.Cursor", "[null,-9223372036854775809]",
     "lastItemTimestamp: -9223372036854775808"},
    {"Int64MinIsExact", "client.Cursor", "[null,-9223372036854775808]", "lastItemTimestamp: -9223372036854775808"},
    {"UnderflowingNumberIsZero", "client.Cursor", "[\"abc\",1e-400]", "lastItemID: 'abc'"},
    // The library takes a NUL byte outside a string as the end of the text.
    {"NulEndsTheText", "client.Cursor", std::string("[\"abc\"]\0junk", 11), "lastItemID: 'abc'"},
    {"ByteOrderMarkSkipped", "client.Cursor", "\xef\xbb\xbf[\"abc\"]", "lastItemID: 'abc'"},
    {"DeepNestingInAnIgnoredPosition", "client.Cursor", "[\"abc\",1," + Nested(100000, "1") + "]",
     "lastItemID: 'abc' lastItemTimestamp: 1"},
};

class TextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextTable, ReadsExpectedMessage) {
  const auto& c = GetParam();
  auto got = NewMessage(c.type);
  auto want = FromText(c.type, c.want);
  ASSERT_TRUE(got && want);
  // The text is passed with its full length, so the bytes after an embedded NUL are part of the
  // input.
  auto status = pblite::Unmarshal(c.json, *got);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want))
      << "got: " << got->ShortDebugString() << "\nwant: " << want->ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(Pblite, TextTable, ::testing::ValuesIn(kTextCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// One row of a malformed text. It names no error, because the expected text is taken from the
// library when the test runs.
struct BadText {
  const char* name;
  std::string json;
};

void PrintTo(const BadText& c, std::ostream* os) { *os << c.name; }

// Each row must be a text that the library rejects, or its test fails before pblite is called.
// Some rows are the counterpart of a text that reads well: 1e400 is an error while 1e-400 reads as
// zero, and a NUL byte is an error inside a string while outside one it ends the text. A row with
// a NUL gives its length explicitly, since the constructor would otherwise stop at that byte.
const BadText kBadTexts[] = {
    {"Empty", ""},
    {"OnlySpace", " \n"},
    {"Unclosed", "[\"abc\",1"},
    {"ExtraClose", "[\"abc\"]]"},
    {"TrailingText", "[\"abc\"] x"},
    {"TwoValues", "[] []"},
    {"TrailingComma", "[\"abc\",]"},
    {"LeadingComma", "[,\"abc\"]"},
    {"MissingComma", "[\"abc\" 1]"},
    {"MismatchedClose", "[\"abc\"}"},
    {"ObjectKeyNotString", "[{2:5}]"},
    {"ObjectMissingColon", "[{\"2\" 5}]"},
    {"ObjectTrailingComma", "[{\"2\":5,}]"},
    {"LeadingZero", "[01]"},
    {"LeadingPlus", "[+1]"},
    {"BareMinus", "[-]"},
    {"EmptyFraction", "[1.]"},
    {"EmptyExponent", "[1e]"},
    {"BareFraction", "[.5]"},
    {"NumberOverflow", "[1e400]"},
    {"NegativeOverflow", "[-1e400]"},
    {"NotANumber", "[NaN]"},
    {"MisspeltLiteral", "[nul]"},
    {"CapitalLiteral", "[True]"},
    {"UnknownEscape", "[\"\\x41\"]"},
    {"ShortUnicodeEscape", "[\"\\u00e\"]"},
    {"LoneHighSurrogate", "[\"\\ud800\"]"},
    {"HighSurrogateThenLetter", "[\"\\ud800a\"]"},
    {"HighSurrogateThenHigh", "[\"\\ud800\\ud800\"]"},
    {"LoneLowSurrogate", "[\"\\udc00\"]"},
    {"RawControlCharacter", "[\"a\x01z\"]"},
    {"RawNewline", "[\"a\nz\"]"},
    {"RawNul", std::string("[\"a\0z\"]", 7)},
    {"OverlongUtf8", "[\"\xc0\x80\"]"},
    {"Utf8Surrogate", "[\"\xed\xa0\x80\"]"},
    {"Utf8BeyondUnicode", "[\"\xf4\x90\x80\x80\"]"},
    {"TruncatedUtf8", "[\"\xe2\x82\"]"},
    {"StrayContinuationByte", "[\"\x80\"]"},
    {"Utf8OutsideString", "[\xc3\xa9]"},
    {"UnterminatedString", "[\"abc"},
    {"BackslashAtEnd", "[\"abc\\"},
    // Text is checked as a whole before any field is read: the bad value at index 1 is not reported.
    {"SyntaxErrorAfterBadValue", "[null,\"x\",]"},
    {"SyntaxErrorInIgnoredPosition", "[\"abc\",1,[1,2,]]"},
};

class BadTextTable : public ::testing::TestWithParam<BadText> {};

// The cause is the library's own parse error with the quote of the input cut (a frame may carry
// anything), word for word, whatever path the text took.
TEST_P(BadTextTable, FailsWithTheLibrarysParseError) {
  const auto& c = GetParam();
  std::string libraryError;
  try {
    const auto parsed = nlohmann::json::parse(c.json);
    // ADD_FAILURE records the failure but lets the test run on; the check for an empty
    // libraryError below is what ends it.
    ADD_FAILURE() << "the library reads this text as " << parsed.dump();
  } catch (const nlohmann::json::exception& e) {
    libraryError = base::JSONParseErrorText(e);
  }
  ASSERT_FALSE(libraryError.empty()) << "the library accepts this text";
  // The type hardly matters here, because the syntax of the whole text is checked before a field
  // is read.
  auto message = NewMessage("client.Cursor");
  auto status = pblite::Unmarshal(c.json, *message);
  ASSERT_FALSE(status) << "read as " << message->ShortDebugString();
  EXPECT_EQ(status.error().message(), "failed to parse JSON: " + libraryError);
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_EQ(status.error().cause()->message(), libraryError);
  // The library introduces its quote of the input with "last read", so the absence of these words
  // shows that no input leaks into the message.
  EXPECT_EQ(status.error().message().find("last read"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pblite, BadTextTable, ::testing::ValuesIn(kBadTexts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every text above, good or bad, through the hand-written scanner and the library directly. The
// scanner must also take the ordinary texts itself, or the comparison would hold vacuously.
TEST(JsonScanner, AgreesWithTheLibrary) {
  std::vector<std::string> texts;
  for (const auto& c : kTextCases) texts.push_back(c.json);
  for (const auto& c : kBadTexts) texts.push_back(c.json);
  for (const auto& text : texts) {
    EXPECT_EQ(pblite_test::ScannerDisagreement(text), "") << text.substr(0, 200);
  }
  for (const char* ordinary : {R"(["abc",-17.5e-3,true,false,null,[],{},{"1":[0]}])", R"(["\u00e9\ud83d\ude00\/"])",
                               "[\"\xf0\x9f\x98\x80\"]", "[18446744073709551615,-0,0.1,1E+2]",
                               // Doubles whose last bit depends on correct rounding, one beyond 64 bits and
                               // one longer than the scanner's small buffer.
                               "[2.2250738585072014e-308,1.7976931348623157e308,0.30000000000000004]",
                               "[123456789012345678901234567890,-9223372036854775809]",
                               "[3.14159265358979323846264338327950288419716939937510582097494459230781640628]"}) {
    pblite::JsonTape tape;
    EXPECT_TRUE(pblite::scanFast(ordinary, tape)) << ordinary;
    EXPECT_EQ(pblite_test::ScannerDisagreement(ordinary), "") << ordinary;
  }
}

// A self-referencing schema: ListValue -> Value -> ListValue ... adds two message levels per pair.
std::string NestedListValue(int pairs) {
  std::string text = "[]";
  // From the outside in, the three brackets are the ListValue, the list of its field values, and
  // one Value. The five nulls skip to index 5, which is field 6, list_value, where the previous
  // text goes. One pair gives "[[[null,null,null,null,null,[]]]]".
  for (int i = 0; i < pairs; ++i) text = "[[[null,null,null,null,null," + text + "]]]";
  return text;
}

TEST(Unmarshal, MessageNestingIsLimited) {
  google::protobuf::ListValue shallow;
  // Fifty pairs put the innermost ListValue 100 levels below the top one, exactly at the limit.
  ASSERT_TRUE(pblite::Unmarshal(NestedListValue(50), shallow));
  int depth = 0;
  // Steps down one pair at a time and stops at the innermost list, which is empty. A count of 50
  // shows that no level was lost on the way.
  for (const auto* level = &shallow; level->values_size() == 1; level = &level->values(0).list_value()) ++depth;
  EXPECT_EQ(depth, 50);

  google::protobuf::ListValue deep;
  // The 51st pair begins with a Value at level 101, so the error names ListValue.values, the field
  // that would hold it.
  auto status = pblite::Unmarshal(NestedListValue(51), deep);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "message nested deeper than 100 levels at field google.protobuf.ListValue.values");
}

// The inner array is not flattened into the list. The index is that of the element ["b"] within
// participantIDs.
TEST(Unmarshal, NestedArrayInAScalarListIsAMismatch) {
  auto message = NewMessage("conversations.ReactionEntry");
  auto status = pblite::Unmarshal(R"([null,["a",["b"]]])", *message);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "expected string at index 1 for field conversations.ReactionEntry.participantIDs, got array");
}

// The reader keeps its working memory per thread; a huge read followed by small ones must not leave
// anything of the first behind.
TEST(Unmarshal, ReadsAfterALargeReadAreUnaffected) {
  std::string large = "[\"abc\",1,[";
  for (int i = 0; i < 200000; ++i) large += "[\"x\"],";
  large += "null]]";
  auto first = NewMessage("client.Cursor");
  ASSERT_TRUE(pblite::Unmarshal(large, *first));
  EXPECT_TRUE(HoldsFields(*first, "lastItemID: 'abc' lastItemTimestamp: 1"));
  auto second = NewMessage("client.Cursor");
  ASSERT_TRUE(pblite::Unmarshal("[null,2]", *second));
  EXPECT_TRUE(HoldsFields(*second, "lastItemTimestamp: 2"));
  auto third = NewMessage("client.Cursor");
  ASSERT_FALSE(pblite::Unmarshal("[null,", *third));
  ASSERT_TRUE(pblite::Unmarshal("[\"z\"]", *third));
  EXPECT_TRUE(HoldsFields(*third, "lastItemID: 'z'"));
}

}  // namespace
