// JSON rules: the writer's byte-exact output and the decoder's forgiving keys with strict types.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/utf8.h"

namespace {

using nlohmann::json;

// The input exercises each escaping rule at once, and the result is compared as one exact string,
// so a stray space or a changed key order fails the test too.
TEST(JSONWrite, CompactSortedAndEscaped) {
  // A braced list whose elements are all pairs starting with a string becomes an object, any other
  // an array. So {true, false, nullptr} is an array, and the empty one has to be spelled
  // json::array().
  json v = {{"event", "error"},
            {"message", "a<b>&c\u2028\u2029\"\\\n\t\x01\x7f é"},
            {"nested", {{"z", 1}, {"a", {true, false, nullptr}}, {"\xc3\xa9", -5}, {"B", json::array()}}},
            {"count", 18446744073709551615ull}};
  auto out = base::MarshalJSON(v);
  ASSERT_TRUE(out);
  // Keys are in byte order at both levels: "B" before "a" before "z", and the two-byte key C3 A9
  // last. Raw and ordinary literals alternate because \x escapes are not processed inside
  // R"(...)"; those pieces hold the bytes that must go out unescaped.
  EXPECT_EQ(*out, R"({"count":18446744073709551615,"event":"error",)"
                  R"("message":"a\u003cb\u003e\u0026c\u2028\u2029\"\\\n\t\u0001)"
                  "\x7f \xc3\xa9"
                  R"(","nested":{"B":[],"a":[true,false,null],"z":1,")"
                  "\xc3\xa9"
                  R"(":-5}})");
}

TEST(JSONWrite, BadUTF8BecomesReplacementPerByte) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated three-byte sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-8 encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // valid four-byte sequence stays
  };
  for (const auto& c : cases) {
    std::string out;
    base::AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONWrite, NonFiniteNumbersFail) {
  EXPECT_FALSE(base::MarshalJSON(json{{"x", std::nan("")}}));
  // The infinity sits inside an array, so checking just the top-level values would not be enough.
  EXPECT_FALSE(base::MarshalJSON(json{{"x", {1, HUGE_VAL}}}));
}

// Has one member for each type the schema can bind here. Decoding fills it in place, so a member
// the text does not mention keeps the value it had.
struct Record {
  std::string cmd;
  std::int64_t count = 0;
  bool remove = false;
  std::vector<std::string> numbers;
  std::map<std::string, std::string> cookies;
  // Bound to the JSON name "keyB64", but as a plain string: the text arrives as it stands, without
  // base64 decoding.
  std::string key;
};

// Decodes into the caller's record without clearing it first. A test that passes the same record
// twice therefore still sees what the first call stored.
base::Status DecodeRecord(std::string_view text, Record& r) {
  // The lambda runs once, on the first call, and later calls share the finished schema.
  static const auto schema = [] {
    base::ObjectSchema<Record> s;
    s.Field("cmd", &Record::cmd).Field("count", &Record::count).Field("remove", &Record::remove);
    s.Field("numbers", &Record::numbers).Field("cookies", &Record::cookies).Field("keyB64", &Record::key);
    return s;
  }();
  return schema.Decode(text, r);
}

TEST(JSONDecode, KeysMatchWithoutCaseLaterWinsUnknownIgnored) {
  Record r;
  // Three spellings of "cmd" hit the same member in turn, so "a" and "b" are overwritten by "c".
  // The last key is written with an escape, so it matches only if keys are unescaped before their
  // case is folded.
  ASSERT_TRUE(DecodeRecord(
      R"({"CMD":"a","Count":3,"cmd":"b","extra":{"deep":[1,2]},"cMd":"c","REMOVE":true,"\u212aeyb64":"k"})", r));
  EXPECT_EQ(r.cmd, "c");
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(r.remove);
  EXPECT_EQ(r.key, "k") << "KELVIN SIGN folds onto k";
}

TEST(JSONDecode, NullsAndNestedValues) {
  Record r;
  // Null means different things by place: for a member it changes nothing, but as an array element
  // or a map value it becomes an empty string. A repeated "cookies" object adds to the map instead
  // of replacing it, so A and B survive beside C.
  ASSERT_TRUE(DecodeRecord(
      R"({"cmd":"x","cmd":null,"count":null,"numbers":["1",null,"2"],"cookies":{"A":"1","B":null,"A":"2"},"cookies":{"C":"3"}})",
      r));
  EXPECT_EQ(r.cmd, "x") << "null leaves the field as it was";
  EXPECT_EQ(r.numbers, (std::vector<std::string>{"1", "", "2"}));
  EXPECT_EQ(r.cookies, (std::map<std::string, std::string>{{"A", "2"}, {"B", ""}, {"C", "3"}}));

  Record empty;
  ASSERT_TRUE(DecodeRecord("null", empty));
  EXPECT_EQ(empty.cmd, "");
}

TEST(JSONDecode, BadUTF8AndLoneSurrogatesBecomeReplacement) {
  Record r;
  // Three bad bytes, FF and the cut-off pair E2 82, give three replacement characters. The literal
  // is split before "b" to end the hex escape.
  ASSERT_TRUE(
      DecodeRecord("{\"cmd\":\"a\xff\xe2\x82"
                   "b\"}",
                   r));
  EXPECT_EQ(r.cmd,
            "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  // Each half of a surrogate pair standing alone becomes one replacement character, while the
  // adjacent pair D83D DE00 is joined into a single four-byte character.
  ASSERT_TRUE(DecodeRecord(R"({"cmd":"\ud800x\udc00\ud83d\ude00"})", r));
  EXPECT_EQ(r.cmd, "\xef\xbf\xbdx\xef\xbf\xbd\xf0\x9f\x98\x80");
}

TEST(JSONDecode, ErrorsForSyntaxTypesAndTrailingGarbage) {
  // Whole-valued numbers such as 1.0 and 1e2 are still refused for an integer member, and
  // 9223372036854775808 is one more than the largest int64. Quoted numbers and booleans are not
  // converted either.
  const char* bad[] = {
      R"([1,2])",
      R"({"cmd":"a")",
      R"({"cmd":"a"}{"cmd":"b"})",
      R"({"cmd":"a"} x)",
      R"("str")",
      R"(12)",
      R"({"cmd":1})",
      R"({"count":"1"})",
      R"({"count":1.0})",
      R"({"count":1e2})",
      R"({"count":9223372036854775808})",
      R"({"remove":"true"})",
      R"({"numbers":[1]})",
      R"({"numbers":"1"})",
      R"({"cookies":{"a":1}})",
      R"({"cookies":["a"]})",
      "{\"cmd\":\"a\x01\"}",
      "{\"cmd\xff\":1,}",
  };
  for (const char* text : bad) {
    Record r;
    auto st = DecodeRecord(text, r);
    EXPECT_FALSE(st) << text;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!st) {
      EXPECT_FALSE(st.error().message().empty());
    }
  }
  // The other side of the limits: the smallest int64 fits, and a space after the object does not
  // count as trailing garbage.
  Record r;
  EXPECT_TRUE(DecodeRecord(R"({"count":-9223372036854775808} )", r));
  EXPECT_EQ(r.count, INT64_MIN);
}

// Nesting is limited before anything is built: a line of many "[" (inside a known field or not)
// is an error, as deep as the limit is fine, and brackets inside strings do not count.
// A key matches a field's folded name as FoldKey says, whether or not it is compared byte by byte.
TEST(JSONDecode, KeyFoldsToAgreesWithFoldKey) {
  struct Case {
    std::string key, folded;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"cmd", "cmd", true},
      {"CmD", "cmd", true},
      {"cmd", "cm", false},
      {"cm", "cmd", false},
      {"cmx", "cmd", false},
      {"c_d", "c_d", true},
      {"[", "{", false},  // 'Z' + 1 is no letter
      {"\xE2\x84\xAA"
       "eyB64",
       "keyb64", true},  // KELVIN SIGN folds onto k
      {"\xC5\xBF"
       "ession",
       "session", true},  // LONG S onto s
      {"ses\xC5\xBF"
       "ion",
       "session", true},  // and after an ASCII prefix
      {"x\xC5\xBF"
       "ession",
       "session", false},
      {"cm\xC3\xA9", "cm\xC3\xA9", true},  // other non-ASCII letters stay as they are
      {"CM\xC3\x89", "cm\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::KeyFoldsTo(c.key, c.folded), c.want) << c.key << " / " << c.folded;
    EXPECT_EQ(base::FoldKey(c.key) == c.folded, c.want) << c.key << " / " << c.folded;
  }
}

// Nesting is limited before anything is built: a line of many "[" (inside a known field or not)
// is an error, as deep as the limit is fine, and brackets inside strings do not count.
TEST(JSONDecode, NestingDeeperThanTheLimitIsRefused) {
  // For example, nested(3) is "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Record r;
  // The enclosing object is a level of its own, so one array fewer than the limit reaches it
  // exactly.
  EXPECT_TRUE(DecodeRecord(R"({"extra":)" + nested(base::kMaxJSONDepth - 1) + "}", r));
  // The last text never closes its brackets, yet it must fail with the depth message and not a
  // syntax error: the depth check has to come first.
  for (const std::string& text :
       {R"({"extra":)" + nested(base::kMaxJSONDepth) + "}", R"({"numbers":)" + nested(100000) + "}",
        R"({"cmd":"a","x":)" + std::string(100000, '[')}) {
    auto st = DecodeRecord(text, r);
    ASSERT_FALSE(st) << text.substr(0, 40);
    EXPECT_NE(st.error().message().find("nested deeper than 100 levels"), std::string::npos) << st.error().message();
  }
  EXPECT_FALSE(base::ParseJSON(nested(base::kMaxJSONDepth + 1)));
  // Without an object around them, the arrays may use the full depth.
  EXPECT_TRUE(base::ParseJSON(nested(base::kMaxJSONDepth)));
  // The escaped quote must not end the string for the depth check, or the brace behind it would be
  // taken for structure.
  ASSERT_TRUE(DecodeRecord(R"({"cmd":")" + std::string(500, '[') + R"(\"{"})", r));
  EXPECT_EQ(r.cmd, std::string(500, '[') + "\"{");
}

// A malformed line may hold a message body, keys or cookies: its error says where and what went wrong
// and never repeats the input.
TEST(JSONDecode, ParseErrorsNeverQuoteTheInput) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Columns count from 1: in {"body":SECRET} the S is the ninth character. The fourth text
  // imitates the parser's own wording inside a string, so cutting the input out of a message by
  // searching for such a phrase would be caught.
  const std::vector<Case> cases = {
      {R"({"body":"SECRET)",
       "parse error at line 1, column 16: syntax error while parsing value - invalid "
       "string: missing closing quote"},
      {R"({"body":SECRET})",
       "parse error at line 1, column 9: syntax error while parsing value - invalid "
       "literal"},
      {R"({"body":"x" SECRET})",
       "parse error at line 1, column 13: syntax error while parsing object - "
       "invalid literal; expected '}'"},
      {R"({"cookies":{"SID":"SECRET"} "x'; expected '}'"})",
       "parse error at line 1, column 46: syntax error while parsing object - unexpected string literal; "
       "expected '}'"},
      {"{\"body\":\"SECRET\x01\"}",
       "parse error at line 1, column 16: syntax error while parsing value - "
       "invalid string: control character U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"count":1e999999SECRET})", "number overflow"},
      {R"({"count":1e999})", "number overflow"},
  };
  for (const auto& c : cases) {
    Record r;
    auto st = DecodeRecord(c.text, r);
    ASSERT_FALSE(st) << c.text;
    // The whole message is compared, so any addition to it fails, even one that does not contain
    // the marker word.
    EXPECT_EQ(st.error().message(), c.want) << c.text;
    EXPECT_EQ(st.error().message().find("SECRET"), std::string::npos) << c.text;
  }
}

TEST(Text, TrimSpaceIsUnicodeAware) {
  // The tail is a no-break space and an ideographic space, both multi-byte in UTF-8. The space
  // between x and y stays because only the ends are trimmed.
  EXPECT_EQ(base::TrimSpace(" \t\r\n x y \xc2\xa0\xe3\x80\x80"), "x y");
  EXPECT_EQ(base::TrimSpace("\xe2\x80\xa8"), "");
  EXPECT_EQ(base::TrimSpace("\xff "), "\xff") << "bad bytes are not white space";
  EXPECT_EQ(base::TrimSpace("local-1"), "local-1");
}

}  // namespace
