// Decoding command lines: the quick path gives what the general decoder gives, for every line.
#include "bridge/in_cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

auto Fields(const bridge::InCmd& c) {
  return std::tie(c.Cmd, c.Count, c.ThreadID, c.MessageID, c.ReplyToMessageID, c.ClientMsgID, c.Number, c.Numbers,
                  c.GroupName, c.Body, c.Path, c.FileName, c.Mime, c.Caption, c.Emoji, c.Remove, c.PartID, c.MediaID,
                  c.KeyB64, c.Cookies, c.Session);
}

std::string Show(const base::Status& st) { return st ? "ok" : "error: " + st.error().message(); }

TEST(DecodeInCmd, SameResultAsTheGeneralDecoder) {
  const std::string deep = std::string(101, '[') + std::string(101, ']');
  const std::vector<std::string> lines = {
      // What the app sends, letter case and duplicates.
      R"({"cmd":"react","messageId":"m1","emoji":"x","remove":true})",
      R"({"CMD":"send_text","ThreadID":"t","body":"hi","clientMsgId":"c1","replyToMessageId":"r"})",
      R"({"cmd":"a","cmd":"b","Cmd":null})",
      R"({"count":5,"count":-7})",
      R"({"count":9223372036854775807})",
      // Around the hand-read plain lines: integer lengths and signs, words cut short, white space.
      R"({"count":123456789012345678,"remove":false})",
      R"({"count":-123456789012345678})",
      R"({"count":-0,"x":-12,"y":true,"z":null})",
      " {\t\"cmd\" :\r\"spaced\" ,\n\"count\": 3 }\t",
      R"({"count":12x})",
      R"({"remove":truex})",
      R"({"remove":tru})",
      R"({"cmd":"a""b"})",
      "{\"cmd\":\"tab\tinside\"}",
      "{\"cmd\":\"del\x7f\"}",
      R"({"":"empty key","cmd":""})",
      R"({"cmd":"fetch_messages","threadId":"t","count":0,"unknown":1.5,"other":false,"x":null,"y":"s"})",
      // Keys that fold onto field names from outside ASCII (KELVIN SIGN, LONG S), and one that does not.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one key, split so each hex escape ends there.
      "{\"\xE2\x84\xAA"
      "eyB64\":\"k\",\"\xC5\xBF"
      "ession\":\"s\",\"cm\xC3\xA9\":\"no\"}",
      R"({"\u212AeyB64":"k2","c\u006Dd":"escaped key"})",
      // Strings: escapes, non-ASCII, surrogate pairs, lone surrogates, bad UTF-8, raw control bytes.
      R"({"body":"q\"b\\s\/n\nt\tu\u0000\u00e9\ud83d\ude00"})",
      "{\"body\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
      R"({"body":"\ud800","cmd":"x"})",
      R"({"body":"\udc00\ud800\u0041"})",
      "{\"body\":\"a\xFF"
      "b\",\"cmd\":\"c\xC3\"}",
      "{\"body\":\"\xED\xA0\x80\"}",
      "{\"body\":\"\xC0\xAF\"}",
      "{\"body\":\"a\x01"
      "b\"}",
      "{\"cmd\xFF\":\"v\"}",
      // Values of the wrong type, and the nested fields.
      R"({"count":1.0})",
      R"({"count":1e2})",
      R"({"count":"1"})",
      R"({"count":9223372036854775808})",
      R"({"count":-9223372036854775809})",
      R"({"count":123456789012345678901234567890})",
      R"({"remove":"true"})",
      R"({"remove":1})",
      R"({"cmd":5})",
      R"({"cmd":true})",
      R"({"cmd":["a"]})",
      R"({"cmd":{}})",
      R"({"numbers":["+1",null,"+2"],"numbers":[]})",
      R"({"numbers":["+1",3]})",
      R"({"numbers":"+1"})",
      R"({"cookies":{"a":"1","b":null},"COOKIES":{"c":"3"}})",
      R"({"cookies":{"a":1}})",
      R"({"ignored":{"deep":[1,{"x":[]}]},"cmd":"after"})",
      R"({"ignored":1e999,"cmd":"x"})",
      R"({"count":1e999})",
      // Not an object, or not JSON.
      "null",
      " null ",
      "{}",
      "[]",
      "[1]",
      R"("cmd")",
      "1",
      "true",
      "{",
      "}",
      R"({"cmd":})",
      R"({"cmd":"a",})",
      R"({"cmd":"a"} x)",
      R"({"cmd":"a"}})",
      R"({"cmd":"a"}{"cmd":"b"})",
      R"({'cmd':'a'})",
      R"({"cmd":"a" /* c */})",
      "\xEF\xBB\xBF{\"cmd\":\"bom\"}",
      R"({"cmd":"unterminated)",
      R"({"cmd":"a\x"})",
      R"({"count":01})",
      R"({"count":-})",
      R"({"cmd":nul})",
      deep,
      "{\"a\":" + deep + "}",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    bridge::InCmd got, want;
    auto gotSt = bridge::DecodeInCmd(line, got);
    auto wantSt = bridge::DecodeInCmdGeneral(line, want);
    ASSERT_EQ(Show(gotSt), Show(wantSt));
    if (wantSt) {
      EXPECT_TRUE(Fields(got) == Fields(want));
    }
  }
}

TEST(DecodeInCmd, FillsTheFieldsOfACommonLine) {
  bridge::InCmd cmd;
  ASSERT_TRUE(bridge::DecodeInCmd(
      R"({"cmd":"send_text","threadId":"t1","body":"a longer body than fits inline","count":3,"remove":true})", cmd));
  EXPECT_EQ(cmd.Cmd, "send_text");
  EXPECT_EQ(cmd.ThreadID, "t1");
  EXPECT_EQ(cmd.Body, "a longer body than fits inline");
  EXPECT_EQ(cmd.Count, 3);
  EXPECT_TRUE(cmd.Remove);
}

}  // namespace
