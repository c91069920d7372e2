// brindlex over pipes against the real bridge and the simulated phone: every command's output, JSON
// and exit status, and the failures a person meets (no session, no bridge, a silent phone).
#include <csignal>

#include "cli_fixture.h"

namespace clitest {
namespace {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ScratchDir("home");
    env_ = CliEnv(sim_, home_);
  }
  void TearDown() override {
    const auto findings = sim_.Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }

  quolink::testing::SimProcess sim_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

// A session the simulator provisioned, in the default place (under $XDG_DATA_HOME).
class PairedCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    session_ = ProvisionSession(sim_, home_ + "/data/brindlex");
  }
  CliRun Cli(const std::vector<std::string>& args, const std::string& input = {}) { return RunCli(env_, args, input); }
  Json CliJson(const std::vector<std::string>& args, const std::string& input = {}) {
    auto args2 = args;
    args2.push_back("--json");
    CliRun r = Cli(args2, input);
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = r.OutLines();
    EXPECT_EQ(lines.size(), 1u) << r.out;  // one document
    return lines.empty() ? Json() : Json::parse(lines[0]);
  }

  Provisioned session_;
};

TEST_F(PairedCliTest, StatusSaysConnectedInTextAndJson) {
  CliRun text = Cli({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("connected (3 conversations)"), std::string::npos) << text.out;
  EXPECT_EQ(text.err, "");

  // Global options go before the command as well as after it.
  CliRun json = Cli({"--json", "status"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = Json::parse(json.out);
  EXPECT_EQ(doc["state"], "connected");
  EXPECT_EQ(doc["conversations"], 3);
  EXPECT_EQ(doc["sessionFile"], session_.sessionFile);
}

TEST_F(PairedCliTest, ConversationsListsTheInbox) {
  CliRun text = Cli({"conversations"});
  ASSERT_EQ(text.status, 0) << text.err;
  auto lines = text.OutLines();
  ASSERT_EQ(lines.size(), 3u) << text.out;
  EXPECT_NE(text.out.find("conv-alice  Alice  "), std::string::npos) << text.out;
  // Not a terminal: no colour codes, ISO times.
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_NE(text.out.find("T"), std::string::npos);

  auto doc = CliJson({"conversations", "--limit", "2"});
  ASSERT_TRUE(doc["conversations"].is_array());
  EXPECT_EQ(doc["conversations"].size(), 2u);
  EXPECT_TRUE(doc["conversations"][0].contains("threadId"));
}

TEST_F(PairedCliTest, MessagesShowsTheThreadOldestFirst) {
  CliRun text = Cli({"messages", "conv-alice"});
  ASSERT_EQ(text.status, 0) << text.err;
  auto lines = text.OutLines();
  ASSERT_EQ(lines.size(), 3u) << text.out;
  EXPECT_NE(lines[0].find("msg-a1 Alice: Are we still on for lunch?"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("msg-a2 me: Yes, 12:30 at the usual place."), std::string::npos) << lines[1];

  auto doc = CliJson({"messages", "conv-alice"});
  EXPECT_EQ(doc["threadId"], "conv-alice");
  ASSERT_EQ(doc["messages"].size(), 3u);
  EXPECT_EQ(doc["messages"][0]["id"], "msg-a1");
}

TEST_F(PairedCliTest, SendTextReachesThePhone) {
  auto doc = CliJson({"send", "--thread", "conv-alice", "hello from the command line"});
  EXPECT_EQ(doc["threadId"], "conv-alice");
  ASSERT_EQ(doc["sent"].size(), 1u);
  EXPECT_FALSE(doc["sent"][0].value("tmpId", "").empty());

  // "-" reads the text from standard input.
  CliRun piped = Cli({"send", "--thread", "conv-alice", "-"}, "typed into a pipe\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "sent 1 message to conv-alice\n");

  auto texts = StoredTexts(sim_, "conv-alice");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "hello from the command line"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "typed into a pipe"), texts.end());
}

TEST_F(PairedCliTest, SendToNumbersStartsConversations) {
  auto one = CliJson({"send", "--to", "+15550109999", "a new conversation"});
  const std::string thread = one.value("threadId", "");
  ASSERT_FALSE(thread.empty()) << one.dump();
  EXPECT_NE(thread, "conv-alice");
  auto texts = StoredTexts(sim_, thread);
  EXPECT_EQ(texts, std::vector<std::string>{"a new conversation"});

  auto group = CliJson({"send", "--to", "+15550109998", "--to", "+15550109997", "hello both"});
  const std::string groupThread = group.value("threadId", "");
  ASSERT_FALSE(groupThread.empty()) << group.dump();
  EXPECT_NE(groupThread, thread);
  EXPECT_EQ(StoredTexts(sim_, groupThread), std::vector<std::string>{"hello both"});
}

TEST_F(PairedCliTest, AnAttachmentSentComesBackByDownload) {
  const std::string dir = ScratchDir("files");
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(dir + "/picture.png", bytes, 0644);
  auto sent = CliJson({"send", "--thread", "conv-alice", "--attach", dir + "/picture.png", "a caption"});
  ASSERT_EQ(sent["sent"].size(), 1u) << sent.dump();

  auto messages = CliJson({"messages", "conv-alice"});
  std::string id;
  for (const auto& m : messages["messages"]) {
    if (!m["attachments"].empty()) id = m["id"];
    for (const auto& a : m["attachments"]) EXPECT_FALSE(a.contains("keyB64")) << "a media key was printed";
  }
  ASSERT_FALSE(id.empty()) << messages.dump();

  const std::string out = dir + "/downloaded.png";
  auto got = CliJson({"download", "--thread", "conv-alice", "--message", id, "-o", out});
  EXPECT_EQ(got["bytes"], bytes.size());
  EXPECT_EQ(ReadFile(out), bytes);
  EXPECT_EQ(ModeOf(out), 0600u);

  CliRun noSuchIndex = Cli({"download", "--thread", "conv-alice", "--message", id, "--index", "3", "-o", out});
  EXPECT_EQ(noSuchIndex.status, 1);
  EXPECT_EQ(noSuchIndex.err, "brindlex: message " + id + " has 1 attachment; no index 3\n");
}

TEST_F(PairedCliTest, ReactAndReadReachThePhone) {
  auto reacted = CliJson({"react", "msg-a1", "👍"});
  EXPECT_EQ(reacted["reacted"], true);
  auto store = sim_.Get("/phone/store").dump();
  EXPECT_NE(store.find("👍"), std::string::npos);

  auto read = CliJson({"read", "conv-alice", "msg-a3"});
  EXPECT_EQ(read["read"], true);
  auto seen = sim_.Get("/phone/sessions/" + session_.browserSourceId).dump();
  EXPECT_NE(seen.find("MESSAGE_READ"), std::string::npos) << seen;

  // The bridge's refusal of a placeholder is the command's failure.
  CliRun bad = Cli({"react", "local-1", "👍"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "brindlex: invalid messageId or emoji for react\n");
}

TEST_F(PairedCliTest, UnpairForgetsTheSession) {
  CliRun r = Cli({"unpair"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[unpaired] Unpaired Google Messages RCS\n");
  EXPECT_FALSE(std::filesystem::exists(session_.sessionFile));
  auto state = sim_.Get("/pair/state");
  EXPECT_EQ(state[session_.browserSourceId]["state"], "unpaired") << state.dump();

  CliRun after = Cli({"status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err,
            "brindlex: not paired: no session at " + session_.sessionFile + " (run `brindlex pair` first)\n");
}

TEST_F(PairedCliTest, ASilentPhoneEndsTheWaitWithOneLine) {
  sim_.Post("/phone/silent", {{"on", true}});
  CliRun r = Cli({"conversations", "--timeout", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "brindlex: no answer within 2 s while waiting for the conversations after connecting (is the phone online?)\n");
  EXPECT_EQ(r.out, "");
  sim_.Post("/phone/silent", {{"on", false}});
}

// watch --json: one JSON line per event, the media keys left out, until Ctrl-C ends it with status 0.
TEST_F(PairedCliTest, WatchPrintsJsonLinesUntilInterrupted) {
  auto p = StartCli(env_, {"watch", "--json"});
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return sim_.Get("/stream/open?session=" + session_.browserSourceId).value("open", 0) > 0; }));
  sim_.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "conv-bob"}, {"text", "for a script"}});
  sim_.Post("/phone/push", {{"kind", "typing"}, {"conversation_id", "conv-bob"}, {"number", "+15550100002"}});
  std::vector<Json> seen;
  bool message = false, typing = false;
  while (!(message && typing)) {
    auto line = p.ReadLine(20s);
    ASSERT_TRUE(line) << line.error().message() << "; seen " << Json(seen).dump();
    seen.push_back(Json::parse(*line));
    const Json& ev = seen.back();
    ASSERT_TRUE(ev.contains("event")) << *line;
    if (ev["event"] == "message" && ev["message"].value("body", "") == "for a script") {
      EXPECT_EQ(ev["threadId"], "conv-bob");
      EXPECT_EQ(ev["isOld"], false);
      message = true;
    }
    if (ev["event"] == "typing" && ev["threadId"] == "conv-bob") typing = true;
  }
  ::kill(p.pid(), SIGINT);
  EXPECT_EQ(p.Wait(20s).value_or(-1), 0);
  EXPECT_EQ(p.ReadAllErr(5s).value_or("?"), "");
}

TEST_F(CliTest, FailuresAreOneLineAndStatusOne) {
  const std::string session = home_ + "/nowhere/rcs_session.json";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {"no session",
       {},
       {"conversations", "--session", session},
       "brindlex: not paired: no session at " + session + " (run `brindlex pair` first)\n"},
      {"no session, json",
       {},
       {"status", "--json", "--session", session},
       "brindlex: not paired: no session at " + session + " (run `brindlex pair` first)\n"},
      {"bridge missing",
       {{"BRINDLEX_RCS", home_ + "/missing-rcs"}},
       {"pair", "--session", session},
       "brindlex: cannot run the bridge " + home_ + "/missing-rcs: No such file or directory\n"},
      {"attachment missing",
       {},
       {"send", "--thread", "t", "--attach", home_ + "/none", "--session", session},
       "brindlex: cannot read attachment " + home_ + "/none\n"},
  };
  for (const auto& c : cases) {
    auto env = env_;
    for (const auto& [k, v] : c.env) env[k] = v;
    CliRun r = RunCli(env, c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST_F(CliTest, UsageErrorsExitTwoWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--json", "conversatoins"},
      {"send", "--thread", "a", "--to", "+1555", "hi"},
      {"send", "hello"},
      {"send", "--thread", "a"},
      {"messages"},
      {"conversations", "--limit", "zero"},
      {"pair", "--cookies", "x"},
  };
  for (const auto& args : cases) {
    CliRun r = RunCli(env_, args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err.rfind("brindlex: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(RunCli(env_, {"--session", "x", "bogus"}).err.rfind("brindlex: unknown command bogus\n", 0), 0u);
}

TEST_F(CliTest, TheDefaultSessionFolderIsPrivate) {
  CliRun r = RunCli(env_, {"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ModeOf(home_ + "/data/brindlex"), 0700u);
}

// Pairing through a PNG: the code read back from the file is what the simulated phone scans.
TEST_F(CliTest, PairByQrPngThenConnected) {
  if (!HaveZbar()) GTEST_SKIP() << "zbarimg is not installed";
  const std::string png = ScratchDir("qr") + "/code.png";
  auto p = StartCli(env_, {"pair", "--qr-png", png});
  std::vector<std::string> drawn;
  for (;;) {
    auto line = p.ReadLine(20s);
    ASSERT_TRUE(line) << line.error().message();
    if (line->rfind("Scan this code with your phone: ", 0) == 0) {
      EXPECT_EQ(*line, "Scan this code with your phone: Open Google Messages → Device pairing → QR code scanner");
      break;
    }
    drawn.push_back(*line);
  }
  EXPECT_EQ(ModeOf(png), 0600u);
  auto fromPng = DecodeQrImage(png);
  ASSERT_TRUE(fromPng);
  auto fromText = DecodeHalfBlocks(drawn, ScratchDir("decode"));
  ASSERT_TRUE(fromText);
  EXPECT_EQ(*fromPng, *fromText);
  sim_.Post("/pair/scan", {{"qr", *fromPng}});
  auto rest = p.ReadAll(30s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "paired\n[connected] Google Messages RCS Connected\n");
  EXPECT_EQ(p.Wait(20s).value_or(-1), 0);
  const std::string session = home_ + "/data/brindlex/rcs_session.json";
  EXPECT_EQ(ModeOf(session), 0600u);

  CliRun again = RunCli(env_, {"pair"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "brindlex: already paired (the session is " + session + "); run `brindlex unpair` first\n");
}

// The Google account's cookies from a file, from standard input or from the sign-in window; the emoji
// shown is the one the phone shows.
TEST_F(CliTest, PairThroughTheGoogleAccount) {
  const Json cookies = {{"SAPISID", "sapisid-value"}, {"SID", "sid-value"}};
  const std::string file = ScratchDir("cookies") + "/cookies.json";
  WriteFile(file, cookies.dump());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"file", {"--cookies", file}, ""},
      {"standard input", {"--cookies", "-"}, cookies.dump() + "\n"},
      {"sign-in window", {}, ""},
  };
  for (const auto& c : cases) {
    sim_.Post("/gaia/account", {{"cookies", cookies}, {"devices", {{{"name", "phone"}}}}});
    auto env = env_;
    env["XDG_DATA_HOME"] = ScratchDir(std::string("data-") + std::to_string(&c - cases));
    env["BRINDLEX_GOOGLE_LOGIN"] = BRINDLEX_FAKE_GOOGLE_LOGIN;
    env["FAKE_LOGIN_COOKIES"] = cookies.dump();
    std::vector<std::string> args{"pair", "--google"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = RunCli(env, args, c.input);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    const std::string emoji = sim_.Get("/gaia/emoji").value("emoji", "?");
    EXPECT_EQ(r.out, emoji +
                         "\nTap this emoji on your phone to finish pairing\npaired\n"
                         "[connected] Google Messages RCS Connected\n")
        << c.name;
    EXPECT_EQ(r.out.find("sapisid-value"), std::string::npos);
    EXPECT_EQ(r.err.find("sapisid-value"), std::string::npos);
    EXPECT_EQ(ModeOf(env["XDG_DATA_HOME"] + "/brindlex/rcs_session.json"), 0600u) << c.name;
  }

  // Cookies that are not an object of strings are refused before the bridge starts; no value is quoted.
  WriteFile(file, R"({"SID":1234567})");
  CliRun bad = RunCli(env_, {"pair", "--google", "--cookies", file});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "brindlex: the cookie SID has no string value\n");
}

TEST_F(CliTest, CtrlCDuringPairingStoresNothing) {
  auto p = StartCli(env_, {"pair", "--json"});
  for (;;) {
    auto line = p.ReadErrLine(20s);  // under --json the code goes to standard error
    ASSERT_TRUE(line) << line.error().message();
    if (line->rfind("Scan this code", 0) == 0) break;
  }
  ::kill(p.pid(), SIGINT);
  EXPECT_EQ(p.Wait(20s).value_or(-1), 1);
  EXPECT_EQ(p.ReadAll(5s).value_or("?"), "");
  EXPECT_EQ(p.ReadAllErr(5s).value_or("?"), "brindlex: pairing cancelled; nothing was stored\n");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/data/brindlex/rcs_session.json"));
}

// The drawing decodes to exactly the text the bridge handed out: a stand-in bridge names the text.
TEST(CliQrText, TheDrawnCodeIsExactlyTheBridgesText) {
  if (!HaveZbar()) GTEST_SKIP() << "zbarimg is not installed";
  const std::string home = ScratchDir("home");
  const std::string qr =
      "https://support.example/messages/?p=Cg5wYWlyaW5nLWtleS0xMjMSIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gGiD_-"
      "abc%2Bdef";
  std::map<std::string, std::string> env{
      {"BRINDLEX_RCS", BRINDLEX_FAKE_RCS}, {"FAKE_RCS_QR", qr}, {"HOME", home}, {"XDG_DATA_HOME", home + "/data"}};
  auto p = StartCli(env, {"pair", "--no-color"});
  std::vector<std::string> drawn;
  for (;;) {
    auto line = p.ReadLine(20s);
    ASSERT_TRUE(line) << line.error().message();
    if (line->rfind("Scan this code", 0) == 0) break;
    drawn.push_back(*line);
  }
  EXPECT_EQ(DecodeHalfBlocks(drawn, ScratchDir("decode")).value_or("<none>"), qr);
  p.CloseStdin();
  ::kill(p.pid(), SIGINT);
  EXPECT_EQ(p.Wait(20s).value_or(-1), 1);
}

}  // namespace
}  // namespace clitest
