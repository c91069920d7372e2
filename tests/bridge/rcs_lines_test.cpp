// brindlex-rcs over pipes: each input line and the exact event lines it produces, start-up, flags,
// end of input and over-long lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "subprocess.h"

namespace {

using testsupport::Subprocess;
using testsupport::SubprocessOptions;

// Tests compare this with the output byte for byte, so key order and spacing count as much as the
// text. It has no line end: a ReadLine result is compared with it as it stands, while the flag
// test adds "\n" before comparing a whole output.
constexpr const char* kUnpaired =
    R"({"event":"state","message":"Scan QR code to enable Google Messages RCS","state":"unpaired"})";
// A command whose one event marks the end of what the line before it produced.
constexpr const char* kMarker = R"({"cmd":"react","partId":"marker"})";
// The answer to kMarker while no session is connected. A case ends at the first line equal to this
// one, so no case may itself send a react with partId "marker" and no other echoed field: its own
// answer would be taken for the end and the rest would spill into the next case.
constexpr const char* kMarkerEvent =
    R"({"cmd":"react","event":"error","message":"RCS is not connected","partId":"marker"})";
// Stands for an "error" event with only "event" and "message", the message starting "invalid json: ".
constexpr const char* kInvalidJSON = "<invalid json>";

// Sets no service addresses in the environment, unlike the fixture that runs against the
// simulator, so tests here should send only lines the bridge can answer by itself. A failed start
// throws, which fails the test before anything uses the process.
Subprocess StartRcs(std::vector<std::string> args) {
  SubprocessOptions options;
  options.args = std::move(args);
  options.env["HOME"] = std::string(BRINDLEX_TEST_OUTPUT_DIR) + "/home";  // never the real one
  auto p = Subprocess::Start(BRINDLEX_RCS_PATH, std::move(options));
  if (!p) throw std::runtime_error(p.error().message());
  // *p is an lvalue inside a local result, so without std::move the return would ask for a copy of
  // the process handle.
  return std::move(*p);
}

// The ASSERT inside leaves only this helper, not the test that called it, so callers go on with
// their next line after a failure.
void ExpectInvalidJSON(const std::string& line) {
  // With false as the third argument the parser does not throw on bad text but returns a discarded
  // value, which the is_object check then reports together with the line.
  auto ev = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(ev.is_object()) << line;
  // Exactly two keys means that nothing from the input, such as cmd or partId, was echoed beside
  // the message.
  EXPECT_EQ(ev.size(), 2u) << line;
  EXPECT_EQ(ev.value("event", ""), "error") << line;
  // rfind with position 0 can match only at the very start, so it gives 0 for the right prefix and
  // npos otherwise. The parser's own wording after the prefix is left open.
  EXPECT_EQ(ev.value("message", "").rfind("invalid json: ", 0), 0u) << line;
}

// One input line and the output it must cause, in order. An empty events list means the bridge
// must stay silent, and an entry equal to kInvalidJSON is checked by shape instead of by exact
// text.
struct LineCase {
  std::string name;
  std::string input;  // written with "\n" after it
  std::vector<std::string> events;
};

// One bridge process runs through the whole table, so state carries over from case to case. The
// cases named "before any session" must therefore stay ahead of any case that would load one.
TEST(RcsLines, EachLineGetsExactlyItsEvents) {
  const std::vector<LineCase> cases = {
      {"blank", "", {}},
      {"white space", " \t \r", {}},
      {"unicode white space", "\xc2\xa0\xe3\x80\x80", {}},
      {"null", " null ", {}},
      {"empty object", "{}", {}},
      {"unknown command", R"({"cmd":"bogus","threadId":"t"})", {}},
      {"command in other case", R"({"cmd":"React"})", {}},
      {"command with leading blank", R"({"cmd":" react"})", {}},
      {"key in upper case",
       R"({"CMD":"list_conversations","Count":5})",
       {R"({"cmd":"list_conversations","event":"error","message":"RCS is not connected"})"}},
      {"later duplicate wins",
       R"({"cmd":"bogus","cmd":"react","unknown":[1,{"a":null}]})",
       {R"({"cmd":"react","event":"error","message":"RCS is not connected"})"}},
      {"array", "[1,2]", {kInvalidJSON}},
      {"truncated object", R"({"cmd":"react")", {kInvalidJSON}},
      {"two objects", R"({"cmd":"react"}{"cmd":"react"})", {kInvalidJSON}},
      {"trailing garbage", R"({"cmd":"react"} x)", {kInvalidJSON}},
      {"string count", R"({"cmd":"list_conversations","count":"5"})", {kInvalidJSON}},
      {"fractional count", R"({"cmd":"list_conversations","count":1.5})", {kInvalidJSON}},
      {"number in numbers", R"({"cmd":"create_group","numbers":["1",2]})", {kInvalidJSON}},
      {"number in cookies", R"({"cmd":"start_gaia_pairing","cookies":{"SID":1}})", {kInvalidJSON}},
      {"string for bool", R"({"cmd":"react","remove":"true"})", {kInvalidJSON}},
      {"echoes and escapes",
       R"({"cmd":"react","threadId":"t<1>&","clientMsgId":"c","partId":"p","messageId":"m"})",
       {R"({"clientMsgId":"c","cmd":"react","event":"error","message":"RCS is not connected","partId":"p","threadId":"t\u003c1\u003e\u0026"})"}},
      {"bad utf-8 and line separator",
       "{\"cmd\":\"react\",\"threadId\":\"a\xff\xe2\x80\xa8\"}",
       // decoding already turned the bad byte into U+FFFD, which is then written as it is
       {"{\"cmd\":\"react\",\"event\":\"error\",\"message\":\"RCS is not "
        "connected\",\"threadId\":\"a\xef\xbf\xbd\\u2028\"}"}},
      {"nulls leave fields empty",
       R"({"cmd":"react","threadId":null,"clientMsgId":null})",
       {R"({"cmd":"react","event":"error","message":"RCS is not connected"})"}},
      {"fetch_messages",
       R"({"cmd":"fetch_messages","threadId":"t","count":0})",
       {R"({"cmd":"fetch_messages","event":"error","message":"RCS is not connected","threadId":"t"})"}},
      {"delete_message",
       R"({"cmd":"delete_message","messageId":"m","threadId":"t"})",
       {R"({"cmd":"delete_message","event":"error","message":"RCS is not connected","threadId":"t"})"}},
      {"delete_conversation",
       R"({"cmd":"delete_conversation","threadId":"t","number":"+1"})",
       {R"({"cmd":"delete_conversation","event":"error","message":"RCS is not connected","threadId":"t"})"}},
      {"mark_read is silent", R"({"cmd":"mark_read","threadId":"t","messageId":"m"})", {}},
      {"send_text",
       R"({"cmd":"send_text","threadId":"t","clientMsgId":"c","body":"hi"})",
       {R"({"clientMsgId":"c","event":"send_failed","message":"RCS is not connected","threadId":"t"})"}},
      {"send_text placeholder, checks come after readiness",
       R"({"cmd":"send_text","threadId":"local-1","body":""})",
       {R"({"event":"send_failed","message":"RCS is not connected","threadId":"local-1"})"}},
      {"send_attachment",
       R"({"cmd":"send_attachment","clientMsgId":"c"})",
       {R"({"clientMsgId":"c","event":"send_failed","message":"RCS is not connected"})"}},
      {"send_image",
       R"({"cmd":"send_image","threadId":"t"})",
       {R"({"event":"send_failed","message":"RCS is not connected","threadId":"t"})"}},
      {"send_new_text",
       R"({"cmd":"send_new_text","number":"+1","body":"x"})",
       {R"({"event":"send_failed","message":"RCS is not connected"})"}},
      {"send_new_attachment",
       R"({"cmd":"send_new_attachment","threadId":"t","clientMsgId":"c"})",
       {R"({"clientMsgId":"c","event":"send_failed","message":"RCS is not connected","threadId":"t"})"}},
      {"send_new_image",
       R"({"cmd":"send_new_image","clientMsgId":"c"})",
       {R"({"clientMsgId":"c","event":"send_failed","message":"RCS is not connected"})"}},
      {"create_group",
       R"({"cmd":"create_group","numbers":["1","2"],"clientMsgId":"g"})",
       {R"({"clientMsgId":"g","event":"send_failed","message":"RCS is not connected"})"}},
      {"download_media",
       R"({"cmd":"download_media","partId":"p1","mediaId":"m"})",
       {R"({"event":"media_error","message":"RCS is not connected","partId":"p1"})"}},
      {"download_media without part",
       R"({"cmd":"download_media"})",
       {R"({"event":"media_error","message":"RCS is not connected"})"}},
      // Connection commands that need no service (the others are run against the simulator).
      {"start_gaia_pairing without cookies",
       R"({"cmd":"start_gaia_pairing","cookies":{}})",
       {R"({"event":"state","message":"No Google session cookies received","state":"error"})"}},
      {"take_over before any session",
       R"({"cmd":"take_over"})",
       {R"({"event":"state","message":"No saved RCS session — pair with Google or QR code","state":"unpaired"})"}},
      {"_auto_connect before any session",
       R"({"cmd":"_auto_connect"})",
       {R"({"event":"state","message":"Scan QR code to enable Google Messages RCS","state":"unpaired"})"}},
      {"unpair without a client",
       R"({"cmd":"unpair"})",
       {R"({"event":"session_updated","session":""})",
        R"x({"event":"state","message":"Cleared local RCS session (unpair on Pixel if it still appears linked)","state":"unpaired"})x"}},
      {"load_session of blanks",
       R"({"cmd":"load_session","session":" \t "})",
       {R"({"event":"session_updated","session":""})",
        R"({"event":"state","message":"Sign in with Google or scan QR code to enable Google Messages RCS","state":"unpaired"})"}},
      {"load_session of ten bytes",
       R"({"cmd":"load_session","session":"0123456789"})",
       {R"({"event":"state","message":"Saved RCS session unreadable: session data empty","state":"error"})"}},
  };

  // IPC mode prints nothing on start-up. In file mode the unpaired state would come first and be
  // counted as output of the first case.
  Subprocess rcs = StartRcs({"-session-ipc"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Silence cannot be read from a pipe without waiting for a timeout, so the marker follows each
    // input. Whatever arrives before its answer belongs to the case: for "unpair without a client"
    // that is two lines, and for "blank" none.
    ASSERT_TRUE(rcs.Write(c.input + "\n" + kMarker + "\n"));
    std::vector<std::string> got;
    for (;;) {
      auto line = rcs.ReadLine();
      // Leaves the test when the bridge dies or stays quiet, since otherwise this loop would have
      // no end.
      ASSERT_TRUE(line) << line.error().message();
      if (*line == kMarkerEvent) break;
      got.push_back(*line);
    }
    // Has to be an ASSERT: the loop below runs over got and indexes c.events with the same i, so a
    // surplus event would read past its end.
    ASSERT_EQ(got.size(), c.events.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.events[i] == kInvalidJSON) {
        ExpectInvalidJSON(got[i]);
      } else {
        EXPECT_EQ(got[i], c.events[i]);
      }
    }
  }
  rcs.CloseStdin();
  // Nothing may follow the last marker answer. The fallback text differs from "", so a failed read
  // cannot pass for empty output; the -1 below does the same for the exit status.
  EXPECT_EQ(rcs.ReadAll().value_or("<read failed>"), "");
  EXPECT_EQ(rcs.Wait().value_or(-1), 0);
  EXPECT_EQ(rcs.ReadAllErr().value_or("<read failed>"), "") << "nothing is logged at warn or above";
}

TEST(RcsStartup, FileModeReportsUnpairedFirstAndIPCModeSaysNothing) {
  {
    // The state is read before any command is written and before stdin closes, so the bridge must
    // report it unasked. The empty rest then shows that it came just once.
    Subprocess rcs = StartRcs({"-session", std::string(BRINDLEX_TEST_OUTPUT_DIR) + "/none.json"});
    EXPECT_EQ(rcs.ReadLine().value_or("<none>"), kUnpaired);
    rcs.CloseStdin();
    EXPECT_EQ(rcs.ReadAll().value_or("<read failed>"), "");
    EXPECT_EQ(rcs.Wait().value_or(-1), 0);
  }
  {
    Subprocess rcs = StartRcs({"--session-ipc"});
    // If start-up had printed anything, that line would be read here in place of the marker's
    // answer.
    ASSERT_TRUE(rcs.Write(std::string(kMarker) + "\n"));
    EXPECT_EQ(rcs.ReadLine().value_or("<none>"), kMarkerEvent) << "no output before the first command";
  }
}

// Input is written and closed without reading a single answer, so commands may still be queued
// when end of input is seen. The 101 commands stay below the 128 that the flood test expects the
// queue to hold, so none is refused as busy even if the worker has not started.
TEST(RcsShutdown, EndOfInputDrainsTheQueueAndExitsZero) {
  Subprocess rcs = StartRcs({"-session-ipc"});
  std::string input;
  std::string want;
  for (int i = 0; i < 100; ++i) {
    // Ends in "\r\n" to show that a carriage return before the line end does not make the JSON
    // invalid.
    input += R"({"cmd":"send_text","clientMsgId":"c)" + std::to_string(i) + "\"}\r\n";
    want += R"({"clientMsgId":"c)" + std::to_string(i) +
            R"(","event":"send_failed","message":"RCS is not connected"})"
            "\n";
  }
  input += R"({"cmd":"download_media","partId":"last"})";  // a last line without "\n" still counts
  want += R"({"event":"media_error","message":"RCS is not connected","partId":"last"})"
          "\n";
  ASSERT_TRUE(rcs.Write(input));
  rcs.CloseStdin();
  // Comparing the whole output at once catches a missing, repeated or reordered answer as well as
  // a wrong one.
  EXPECT_EQ(rcs.ReadAll().value_or("<read failed>"), want);
  EXPECT_EQ(rcs.Wait().value_or(-1), 0);
}

// Malformed lines may carry a message body, session keys or cookies; the "invalid json" answer and the
// logs say what went wrong without repeating any of it.
TEST(RcsLines, InvalidJSONNeverEchoesTheLine) {
  const std::string marker = "M4RK3R-9c1e";
  // Each line breaks in a different way with the marker inside: a string that never closes, a
  // stray x after the value, a bare word where a value belongs, and a raw control byte within a
  // string. An error text quoting the input near the fault would thus show the marker.
  const std::vector<std::string> lines = {
      R"({"cmd":"send_text","threadId":"1","body":")" + marker,
      R"({"cmd":"load_session","sessionJson":")" + marker + R"(" x})",
      R"({"cmd":"start_gaia_pairing","cookies":{"SID":)" + marker + "}}",
      R"({"cmd":"send_text","body":")" + marker + "\x01\"}",
  };
  Subprocess rcs = StartRcs({"-session-ipc"});
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  ASSERT_TRUE(rcs.Write(input));
  rcs.CloseStdin();
  auto out = rcs.ReadAll();
  ASSERT_TRUE(out) << out.error().message();
  auto err = rcs.ReadAllErr();
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(rcs.Wait().value_or(-1), 0);
  std::size_t events = 0;
  for (std::size_t start = 0; start < out->size();) {
    auto end = out->find('\n', start);
    // Every answer must end in "\n". Stopping here also keeps the loop finite, because npos + 1
    // wraps to 0 and would start the scan again.
    ASSERT_NE(end, std::string::npos) << *out;
    ExpectInvalidJSON(out->substr(start, end - start));
    ++events;
    start = end + 1;
  }
  // One answer per bad line: the unclosed string in the first must not swallow the lines after it.
  EXPECT_EQ(events, lines.size());
  EXPECT_EQ(out->find(marker), std::string::npos) << *out;
  EXPECT_EQ(err->find(marker), std::string::npos) << *err;
}

TEST(RcsReader, LongLinesUpTo8MiBWorkAndLongerOnesEndInput) {
  Subprocess rcs = StartRcs({"-session-ipc"});
  // total must be at least the length of head and tail, or the unsigned subtraction wraps to a
  // huge count. For "fits" head is 39 bytes and tail 2, so max - 1 = 8388607 leaves 8388566 bytes
  // of padding.
  auto line_of = [](std::size_t total, const char* tag) {
    // {"cmd":"react","partId":"<tag>","body":"xxx..."} padded to `total` bytes without the "\n"
    std::string head = std::string(R"({"cmd":"react","partId":")") + tag + R"(","body":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  const std::size_t max = 8 * 1024 * 1024;
  // Megabytes through a pipe under a sanitizer on a busy machine: allow more than the usual deadline.
  const auto slow = std::chrono::seconds(90);
  // The longest line that works: 8388607 bytes, or exactly 8 MiB with its "\n". One byte more is
  // already too long.
  ASSERT_TRUE(rcs.Write(line_of(max - 1, "fits") + "\n", slow));
  EXPECT_EQ(rcs.ReadLine(slow).value_or("<none>"),
            R"({"cmd":"react","event":"error","message":"RCS is not connected","partId":"fits"})");
  // The marker behind the long line must stay unanswered. A reader that merely skipped the long
  // line would answer it, and the output would not be empty.
  ASSERT_TRUE(rcs.Write(line_of(max, "too-long") + "\n" + kMarker + "\n", slow));
  rcs.CloseStdin();
  EXPECT_EQ(rcs.ReadAll(slow).value_or("<read failed>"), "") << "input ends at the over-long line, silently";
  EXPECT_EQ(rcs.Wait().value_or(-1), 0);
  EXPECT_EQ(rcs.ReadAllErr().value_or("<read failed>"), "");
}

// An empty stderr_has marks a normal run, which must log nothing and print only what file_mode
// asks for. A non-empty one marks help or a flag error, where file_mode is not looked at.
struct FlagCase {
  std::vector<std::string> args;
  int exit_code;
  std::string stderr_has;  // for -h and errors
  bool file_mode = false;  // for runs: whether the unpaired state comes first
};

TEST(RcsFlags, SyntaxHelpAndErrors) {
  const std::string path = std::string(BRINDLEX_TEST_OUTPUT_DIR) + "/s.json";
  // One or two dashes mean the same, three are an error. Parsing stops at the first argument that
  // is not a flag, so {"extra", "-session-ipc"} still runs in file mode, and "--" hides the bogus
  // flag after it. With both flags given, IPC mode wins over the session path.
  const std::vector<FlagCase> cases = {
      {{"-h"}, 0, "path to persisted quolink auth json"},
      {{"--help"}, 0, "pass session JSON over stdin/stdout"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-session-ipc=maybe"}, 2, "invalid boolean value \"maybe\" for -session-ipc"},
      {{"-session"}, 2, "flag needs an argument: -session"},
      {{"---session-ipc"}, 2, "bad flag syntax: ---session-ipc"},
      {{}, 0, "", true},
      {{"-session-ipc"}, 0, "", false},
      {{"--session-ipc=true", "-session", path}, 0, "", false},
      {{"-session-ipc=false", "--session=" + path}, 0, "", true},
      {{"-session-ipc", "0"}, 0, "", false},  // a boolean takes no next argument; "0" ends parsing
      {{"extra", "-session-ipc"}, 0, "", true},
      {{"-session-ipc", "--", "-bogus"}, 0, "", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Subprocess rcs = StartRcs(c.args);
    // With no input to wait for, a normal run ends by itself, so the reads below reach the end of
    // both streams.
    rcs.CloseStdin();
    std::string out = rcs.ReadAll().value_or("<read failed>");
    std::string err = rcs.ReadAllErr().value_or("<read failed>");
    EXPECT_EQ(rcs.Wait().value_or(-1), c.exit_code);
    if (!c.stderr_has.empty()) {
      EXPECT_EQ(out, "") << "help and flag errors write nothing on stdout";
      EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
      EXPECT_NE(err.find("-session-ipc"), std::string::npos) << "usage text follows";
    } else {
      EXPECT_EQ(out, c.file_mode ? std::string(kUnpaired) + "\n" : "");
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
