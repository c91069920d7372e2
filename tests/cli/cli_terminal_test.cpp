// brindlex in a real terminal (tmux): the QR code as a person sees it, `watch` showing what the phone
// pushes, and `chat` sending what is typed.
#include <sstream>

#include "cli_fixture.h"

namespace clitest {
namespace {

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
    home_ = ScratchDir("home");
    env_ = CliEnv(sim_, home_);
  }
  void TearDown() override {
    const auto findings = sim_.Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }
  std::string Command(const std::string& args) { return std::string("'") + BRINDLEX_PATH + "' " + args; }

  quolink::testing::SimProcess sim_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

TEST_F(TerminalTest, PairShowsACodeThePhoneCanScan) {
  if (!HaveZbar()) GTEST_SKIP() << "zbarimg is not installed";
  Terminal term(Command("pair"), env_);
  ASSERT_TRUE(term.WaitFor("Scan this code with your phone")) << term.Screen();
  auto text = DecodeHalfBlocks(Lines(term.Screen()), ScratchDir("decode"));
  ASSERT_TRUE(text) << term.Screen();
  sim_.Post("/pair/scan", {{"qr", *text}});
  ASSERT_TRUE(term.WaitFor("brindlex-exit=0", 30s)) << term.Screen();
  EXPECT_NE(term.Screen().find("[connected] Google Messages RCS Connected"), std::string::npos);
}

TEST_F(TerminalTest, WatchShowsPushedMessagesUntilCtrlC) {
  ProvisionSession(sim_, home_ + "/data/brindlex");
  Terminal term(Command("watch"), env_);
  ASSERT_TRUE(term.WaitFor("watching; Ctrl-C stops")) << term.Screen();
  // The listing after connecting is done once watch says so; a push now is a new message.
  sim_.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "conv-bob"}, {"text", "pushed while watching"}});
  ASSERT_TRUE(term.WaitFor("pushed while watching")) << term.Screen();
  EXPECT_NE(term.Screen().find("[conv-bob]"), std::string::npos) << term.Screen();
  sim_.Post("/phone/push", {{"kind", "typing"}, {"conversation_id", "conv-bob"}, {"number", "+15550100002"}});
  ASSERT_TRUE(term.WaitFor("[conv-bob] typing…")) << term.Screen();
  term.Keys({"C-c"});
  ASSERT_TRUE(term.WaitFor("brindlex-exit=0")) << term.Screen();
}

TEST_F(TerminalTest, ChatSendsTypedLinesAndShowsIncomingOnes) {
  ProvisionSession(sim_, home_ + "/data/brindlex");
  const std::string file = ScratchDir("files") + "/note.txt";
  WriteFile(file, "a small attached note\n", 0644);
  Terminal term(Command("chat conv-alice"), env_);
  ASSERT_TRUE(term.WaitFor("/quit ends")) << term.Screen();
  EXPECT_NE(term.Screen().find("Alice: Are we still on for lunch?"), std::string::npos) << term.Screen();

  term.Keys({"typed in the terminal", "Enter"});
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto texts = StoredTexts(sim_, "conv-alice");
    return std::find(texts.begin(), texts.end(), "typed in the terminal") != texts.end();
  })) << term.Screen();
  // The phone reports the stored message back; the chat shows it as ours.
  ASSERT_TRUE(term.WaitFor("me: typed in the terminal")) << term.Screen();

  sim_.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "conv-alice"}, {"text", "answer from the phone"}});
  ASSERT_TRUE(term.WaitFor("Alice: answer from the phone")) << term.Screen();

  term.Keys({"/attach " + file, "Enter"});
  ASSERT_TRUE(term.WaitFor("note.txt")) << term.Screen();

  term.Keys({"/quit", "Enter"});
  ASSERT_TRUE(term.WaitFor("brindlex-exit=0")) << term.Screen();
}

}  // namespace
}  // namespace clitest
