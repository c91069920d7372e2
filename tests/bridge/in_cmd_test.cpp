// Decoding command lines: what each line becomes (the fields it sets, or the error's text).
#include "bridge/in_cmd.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

// The fields a command sets, in declaration order, as one JSON object (non-ASCII written as \u
// escapes, so that a repaired byte shows as \ufffd); "error: " and the message for a line that does
// not decode.
std::string Outcome(const std::string& line) {
  bridge::InCmd decoded;
  if (auto st = bridge::DecodeInCmd(line, decoded); !st) return "error: " + st.error().message();
  const bridge::InCmd fresh;
  nlohmann::ordered_json set = nlohmann::ordered_json::object();
  auto field = [&](const char* name, const auto& value, const auto& empty) {
    if (value != empty) set[name] = value;
  };
  field("cmd", decoded.Cmd, fresh.Cmd);
  field("count", decoded.Count, fresh.Count);
  field("threadId", decoded.ThreadID, fresh.ThreadID);
  field("messageId", decoded.MessageID, fresh.MessageID);
  field("replyToMessageId", decoded.ReplyToMessageID, fresh.ReplyToMessageID);
  field("clientMsgId", decoded.ClientMsgID, fresh.ClientMsgID);
  field("number", decoded.Number, fresh.Number);
  field("numbers", decoded.Numbers, fresh.Numbers);
  field("groupName", decoded.GroupName, fresh.GroupName);
  field("body", decoded.Body, fresh.Body);
  field("path", decoded.Path, fresh.Path);
  field("fileName", decoded.FileName, fresh.FileName);
  field("mime", decoded.Mime, fresh.Mime);
  field("caption", decoded.Caption, fresh.Caption);
  field("emoji", decoded.Emoji, fresh.Emoji);
  field("remove", decoded.Remove, fresh.Remove);
  field("partId", decoded.PartID, fresh.PartID);
  field("mediaId", decoded.MediaID, fresh.MediaID);
  field("keyB64", decoded.KeyB64, fresh.KeyB64);
  field("cookies", decoded.Cookies, fresh.Cookies);
  field("session", decoded.Session, fresh.Session);
  return set.dump(-1, ' ', true);
}

struct Case {
  std::string line;
  std::string want;
};

TEST(DecodeInCmd, WhatEachLineBecomes) {
  const std::string deep = std::string(101, '[') + std::string(101, ']');
  const std::vector<Case> cases = {
      // What the app sends, letter case and duplicates.
      {R"({"cmd":"react","messageId":"m1","emoji":"x","remove":true})",
       R"({"cmd":"react","messageId":"m1","emoji":"x","remove":true})"},
      {R"({"CMD":"send_text","ThreadID":"t","body":"hi","clientMsgId":"c1","replyToMessageId":"r"})",
       R"({"cmd":"send_text","threadId":"t","replyToMessageId":"r","clientMsgId":"c1","body":"hi"})"},
      {R"({"cmd":"a","cmd":"b","Cmd":null})", R"({"cmd":"b"})"},
      {R"({"count":5,"count":-7})", R"({"count":-7})"},
      {R"({"count":9223372036854775807})", R"({"count":9223372036854775807})"},
      {R"({"cmd":"send_text","threadId":"t1","body":"a longer body than fits inline","count":3,"remove":true})",
       R"({"cmd":"send_text","count":3,"threadId":"t1","body":"a longer body than fits inline","remove":true})"},
      // Integer lengths and signs, words cut short, white space.
      {R"({"count":123456789012345678,"remove":false})", R"({"count":123456789012345678})"},
      {R"({"count":-123456789012345678})", R"({"count":-123456789012345678})"},
      {R"({"count":-0,"x":-12,"y":true,"z":null})", R"({})"},
      {" {\t\"cmd\" :\r\"spaced\" ,\n\"count\": 3 }\t", R"({"cmd":"spaced","count":3})"},
      {R"({"count":12x})",
       R"(error: parse error at line 1, column 12: syntax error while parsing object - invalid literal; expected '}')"},
      {R"({"remove":truex})",
       R"(error: parse error at line 1, column 15: syntax error while parsing object - invalid literal; expected '}')"},
      {R"({"remove":tru})",
       R"(error: parse error at line 1, column 14: syntax error while parsing value - invalid literal)"},
      {R"({"cmd":"a""b"})",
       R"(error: parse error at line 1, column 13: syntax error while parsing object - unexpected string literal; expected '}')"},
      {"{\"cmd\":\"tab\tinside\"}",
       R"(error: parse error at line 1, column 12: syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \u0009 or \t)"},
      {"{\"cmd\":\"del\x7f\"}", R"({"cmd":"del\u007f"})"},
      {R"({"":"empty key","cmd":""})", R"({})"},
      {R"({"cmd":"fetch_messages","threadId":"t","count":0,"unknown":1.5,"other":false,"x":null,"y":"s"})",
       R"({"cmd":"fetch_messages","threadId":"t"})"},
      // Keys that fold onto field names from outside ASCII (KELVIN SIGN, LONG S), and one that does not.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one key, split so each hex escape ends there.
      {"{\"\xE2\x84\xAA"
       "eyB64\":\"k\",\"\xC5\xBF"
       "ession\":\"s\",\"cm\xC3\xA9\":\"no\"}",
       R"({"keyB64":"k","session":"s"})"},
      {R"({"\u212AeyB64":"k2","c\u006Dd":"escaped key"})", R"({"cmd":"escaped key","keyB64":"k2"})"},
      // Strings: escapes, non-ASCII, surrogate pairs, lone surrogates, bad UTF-8, raw control bytes.
      {R"({"body":"q\"b\\s\/n\nt\tu\u0000\u00e9\ud83d\ude00"})",
       R"({"body":"q\"b\\s/n\nt\tu\u0000\u00e9\ud83d\ude00"})"},
      {"{\"body\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", R"({"body":"caf\u00e9 \ud83d\ude00"})"},
      {R"({"body":"\ud800","cmd":"x"})", R"({"cmd":"x","body":"\ufffd"})"},
      {R"({"body":"\udc00\ud800\u0041"})", R"({"body":"\ufffd\ufffdA"})"},
      {"{\"body\":\"a\xFF"
       "b\",\"cmd\":\"c\xC3\"}",
       R"({"cmd":"c\ufffd","body":"a\ufffdb"})"},
      {"{\"body\":\"\xED\xA0\x80\"}", R"({"body":"\ufffd\ufffd\ufffd"})"},
      {"{\"body\":\"\xC0\xAF\"}", R"({"body":"\ufffd\ufffd"})"},
      {"{\"body\":\"a\x01"
       "b\"}",
       R"(error: parse error at line 1, column 11: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \u0001)"},
      {"{\"cmd\xFF\":\"v\"}", R"({})"},
      // Values of the wrong type, and the nested fields.
      {R"({"count":1.0})", R"(error: cannot decode number 1.0 into field "count" of type int64)"},
      {R"({"count":1e2})", R"(error: cannot decode number 100.0 into field "count" of type int64)"},
      {R"({"count":"1"})", R"(error: cannot decode string into field "count" of type int64)"},
      {R"({"count":9223372036854775808})",
       R"(error: cannot decode number 9223372036854775808 into field "count" of type int64)"},
      {R"({"count":-9223372036854775809})",
       R"(error: cannot decode number -9.223372036854776e+18 into field "count" of type int64)"},
      {R"({"count":123456789012345678901234567890})",
       R"(error: cannot decode number 1.2345678901234568e+29 into field "count" of type int64)"},
      {R"({"remove":"true"})", R"(error: cannot decode string into field "remove" of type bool)"},
      {R"({"remove":1})", R"(error: cannot decode number 1 into field "remove" of type bool)"},
      {R"({"cmd":5})", R"(error: cannot decode number 5 into field "cmd" of type string)"},
      {R"({"cmd":true})", R"(error: cannot decode bool into field "cmd" of type string)"},
      {R"({"cmd":["a"]})", R"(error: cannot decode array into field "cmd" of type string)"},
      {R"({"cmd":{}})", R"(error: cannot decode object into field "cmd" of type string)"},
      {R"({"numbers":["+1",null,"+2"],"numbers":[]})", R"({})"},
      {R"({"numbers":["+1",3]})", R"(error: cannot decode number 3 into field "numbers" of type string)"},
      {R"({"numbers":"+1"})", R"(error: cannot decode string into field "numbers" of type list of strings)"},
      {R"({"cookies":{"a":"1","b":null},"COOKIES":{"c":"3"}})", R"({"cookies":{"a":"1","b":"","c":"3"}})"},
      {R"({"cookies":{"a":1}})", R"(error: cannot decode number 1 into field "cookies" of type string)"},
      {R"({"ignored":{"deep":[1,{"x":[]}]},"cmd":"after"})", R"({"cmd":"after"})"},
      {R"({"ignored":1e999,"cmd":"x"})", R"(error: number overflow)"},
      {R"({"count":1e999})", R"(error: number overflow)"},
      // Not an object, or not JSON.
      {"null", R"({})"},
      {" null ", R"({})"},
      {"{}", R"({})"},
      {"[]", R"(error: cannot decode array into an object)"},
      {"[1]", R"(error: cannot decode array into an object)"},
      {R"("cmd")", R"(error: cannot decode string into an object)"},
      {"1", R"(error: cannot decode number into an object)"},
      {"true", R"(error: cannot decode bool into an object)"},
      {"{",
       R"(error: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal)"},
      {"}",
       R"(error: parse error at line 1, column 1: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal)"},
      {R"({"cmd":})",
       R"(error: parse error at line 1, column 8: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal)"},
      {R"({"cmd":"a",})",
       R"(error: parse error at line 1, column 12: syntax error while parsing object key - unexpected '}'; expected string literal)"},
      {R"({"cmd":"a"} x)",
       R"(error: parse error at line 1, column 13: syntax error while parsing value - invalid literal)"},
      {R"({"cmd":"a"}})",
       R"(error: parse error at line 1, column 12: syntax error while parsing value - unexpected '}'; expected end of input)"},
      {R"({"cmd":"a"}{"cmd":"b"})",
       R"(error: parse error at line 1, column 12: syntax error while parsing value - unexpected '{'; expected end of input)"},
      {R"({'cmd':'a'})",
       R"(error: parse error at line 1, column 2: syntax error while parsing object key - invalid literal; expected string literal)"},
      {R"({"cmd":"a" /* c */})",
       R"(error: parse error at line 1, column 12: syntax error while parsing object - invalid literal; expected '}')"},
      {"\xEF\xBB\xBF{\"cmd\":\"bom\"}", R"({"cmd":"bom"})"},
      {R"({"cmd":"unterminated)",
       R"(error: parse error at line 1, column 21: syntax error while parsing value - invalid string: missing closing quote)"},
      {R"({"cmd":"a\x"})",
       R"(error: parse error at line 1, column 11: syntax error while parsing value - invalid string: forbidden character after backslash)"},
      {R"({"count":01})",
       R"(error: parse error at line 1, column 11: syntax error while parsing object - unexpected number literal; expected '}')"},
      {R"({"count":-})",
       R"(error: parse error at line 1, column 11: syntax error while parsing value - invalid number; expected digit after '-')"},
      {R"({"cmd":nul})",
       R"(error: parse error at line 1, column 11: syntax error while parsing value - invalid literal)"},
      {deep, R"(error: nested deeper than 100 levels at offset 100)"},
      {"{\"a\":" + deep + "}", R"(error: nested deeper than 100 levels at offset 104)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Outcome(c.line), c.want);
  }
}

}  // namespace
