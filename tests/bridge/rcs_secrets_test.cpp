// What brindlex-rcs must never write to standard error, at any log level: keys, tokens, cookies,
// message bodies and decrypted payloads; and that the bridge and the simulator run without core dumps.
#include <sys/resource.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/base64.h"
#include "rcs_fixture.h"

namespace bridgetest {
namespace {

using quolink::testing::SimProcess;

// Text that has no business in a log line, in each place a secret can come from.
const std::string kCookieValue = "cookieMARKERf1e2d3c4";
const std::string kSentBody = "sentbodyMARKER7a6b5c";
const std::string kPhoneBody = "phonebodyMARKER0d9e8f";
const std::string kReaction = "reactionMARKER3c2b1a";
const std::string kAttachment = "attachmentMARKER5e4d3c";
const std::string kUnknownUpdate = "unknownupdateMARKER9b8a";
const std::string kUnknownFrame = "unknownframeMARKER4f3e";
const std::string kListenBody = "listenbodyMARKER2a1b0c";

std::string Str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The ways `secret` can show up in a log line: as it is, and in standard or URL-safe base64 at any of
// the three alignments it can take inside a longer encoded buffer (only the characters that depend on
// the secret alone are kept).
std::set<std::string> Forms(const std::string& secret) {
  std::set<std::string> out{secret};
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string padded = std::string(shift, '\0') + secret;
    const std::string encoded = base::Base64Encode(padded);
    const std::size_t begin = shift == 0 ? 0 : 4;
    const std::size_t end = padded.size() / 3 * 4;
    if (end <= begin + 8) continue;
    std::string inner = encoded.substr(begin, end - begin);
    out.insert(inner);
    for (char& c : inner) c = c == '+' ? '-' : c == '/' ? '_' : c;
    out.insert(inner);
  }
  return out;
}

// RLIMIT_CORE of a running process as /proc shows it: "Max core file size  <soft>  <hard>  bytes".
std::string CoreLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max core file size", 0) == 0) {
      std::istringstream fields(line.substr(std::string("Max core file size").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "<not found>";
}

TEST(RcsSecretsTest, AWholeSessionAtTraceLevelLogsNoSecret) {
  SimProcess sim;
  const Json provisioned = sim.Post("/sessions", {{"kind", "google"}, {"cookies", {{"SAPISID", kCookieValue}}}});
  const Json doc = Json::parse(provisioned["document"].get<std::string>());
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"cookie", kCookieValue},
      {"sent body", kSentBody},
      {"phone body", kPhoneBody},
      {"reaction", kReaction},
      {"attachment", kAttachment},
      {"unknown update", kUnknownUpdate},
      {"unknown frame", kUnknownFrame},
      {"listen error body", kListenBody},
      {"aes key", Str(base::Base64Decode(doc["request_crypto"]["aes_key"].get<std::string>()).value())},
      {"hmac key", Str(base::Base64Decode(doc["request_crypto"]["hmac_key"].get<std::string>()).value())},
      {"refresh key", Str(base::Base64URLDecode(doc["refresh_key"]["d"].get<std::string>()).value())},
      {"token", Str(base::Base64Decode(provisioned["token_b64"].get<std::string>()).value())},
  };

  Rcs rcs(sim, {"-session-ipc"}, {{"BRINDLEX_LOG_LEVEL", "trace"}});
  rcs.Send({{"cmd", "load_session"}, {"session", provisioned["document"]}});
  rcs.Until(Event("conversations"));

  rcs.Send({{"cmd", "send_text"}, {"threadId", "conv-alice"}, {"body", kSentBody}, {"clientMsgId", "t1"}});
  rcs.Next(Event("sent"));
  const std::string file = ScratchDir("files") + "/note.txt";
  std::ofstream(file, std::ios::binary) << kAttachment;
  rcs.Send({{"cmd", "send_attachment"}, {"threadId", "conv-alice"}, {"path", file}, {"clientMsgId", "a1"}});
  rcs.Next(Event("sent"));

  sim.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "conv-bob"}, {"text", kPhoneBody}});
  const Json incoming = rcs.Next([](const Json& ev) {
    return IsEvent(ev, "message") && ev["message"].value("body", "") == kPhoneBody;
  })["message"];
  EXPECT_FALSE(incoming.value("outgoing", true));
  sim.Post(
      "/phone/push",
      {{"kind", "reaction"}, {"message_id", incoming.value("id", "")}, {"emoji", kReaction}, {"participant_id", "me"}});
  rcs.Next([](const Json& ev) { return IsEvent(ev, "message") && ev.dump().find(kReaction) != std::string::npos; });

  // Neither of these has an event; a message pushed after them shows they were read.
  sim.Post("/phone/push", {{"kind", "unknown"}, {"text", kUnknownUpdate}});
  sim.Post("/stream/push", {{"frame", Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, kUnknownFrame})
                                          .dump()}});
  sim.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "conv-bob"}, {"text", "after"}});
  rcs.Next([](const Json& ev) { return IsEvent(ev, "message") && ev["message"].value("body", "") == "after"; });

  // The service refusing the next listen request, with a body that could hold anything.
  sim.Fault({{"path", "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/ReceiveMessages"},
             {"status", 401},
             {"body_b64", base::Base64Encode(kListenBody)},
             {"content_type", "text/plain"}});
  sim.Post("/stream/cut");
  rcs.Next(State("error", "RCS stream closed: http 401 while polling"));
  EXPECT_EQ(rcs.CloseAndWait(), 0);

  const std::string err = rcs.Stderr();
  // The paths that used to carry data were all taken, at trace level.
  for (const char* seen :
       {"\"level\":\"trace\"", "Got unknown event type", "Got unknown message", "Error making listen request",
        "HTTP request to Google Messages succeeded", "Received response"}) {
    EXPECT_NE(err.find(seen), std::string::npos) << "no \"" << seen << "\" on standard error";
  }
  for (const auto& [name, secret] : secrets) {
    for (const std::string& form : Forms(secret)) {
      EXPECT_EQ(err.find(form), std::string::npos) << "the " << name << " is on standard error as \"" << form << "\"";
    }
  }
}

TEST(RcsSecretsTest, TheBridgeAndTheSimulatorRunWithoutCoreDumps) {
  // Let children start with core dumps allowed, so the zero limits below are theirs.
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &own), 0);
  if (own.rlim_max == 0) GTEST_SKIP() << "this process already runs with a hard core limit of 0";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &own), 0);

  SimProcess sim;
  Rcs rcs(sim, {"-session-ipc"});
  rcs.Send({{"cmd", "list_conversations"}});
  rcs.Next(Event("error"));  // started and reading commands
  EXPECT_EQ(CoreLimit(rcs.Process().pid()), "0 0");
  EXPECT_EQ(CoreLimit(sim.Pid()), "0 0");
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

}  // namespace
}  // namespace bridgetest
