// The text forms of what the bridge reports, the media keys kept out of JSON, and the QR drawing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/qr_code.h"
#include "cli/render.h"

namespace cli {
namespace {

class UtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

constexpr long long kMs = 1765000060000;  // 2025-12-06T05:47:40Z
constexpr std::time_t kSameDay = 1765000060 + 3600;
constexpr std::time_t kNextDay = 1765000060 + 86400;

TEST_F(UtcTest, TimesAreShortOnATerminalAndIsoElsewhere) {
  struct Case {
    Style style;
    std::time_t now;
    const char* want;
  } cases[] = {
      {{false, false}, kSameDay, "2025-12-06T05:47:40+0000"},
      {{false, true}, kSameDay, "05:47"},
      {{false, true}, kNextDay, "2025-12-06 05:47"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(kMs, c.style, c.now), c.want);
}

TEST_F(UtcTest, MessageLinesNameTheSenderAndTheAttachments) {
  nlohmann::json in{{"id", "m1"},
                    {"sender", "Alice"},
                    {"body", "hi"},
                    {"dateMs", kMs},
                    {"outgoing", false},
                    {"status", "read"},
                    {"attachments", {{{"mime", "image/png"}, {"name", "a.png"}, {"sizeBytes", 12}}}},
                    {"reactions", {{{"emoji", "👍"}, {"count", 2}}}}};
  EXPECT_EQ(MessageLine(in, Style{false, true}, kSameDay), "05:47 m1 Alice: hi [0 image/png a.png, 12 bytes]  👍×2");
  nlohmann::json out{{"id", "m2"}, {"body", "yes"}, {"dateMs", kMs}, {"outgoing", true}, {"status", "delivered"}};
  EXPECT_EQ(MessageLine(out, Style{false, true}, kSameDay), "05:47 m2 me: yes  delivered");
}

TEST_F(UtcTest, TextFromThePhoneCannotDriveTheTerminal) {
  nlohmann::json m{{"id", "m1"}, {"sender", "Eve\x1b]0;title\x07"}, {"body", "a\x1b[2Jb\nc"}, {"dateMs", kMs}};
  const std::string line = MessageLine(m, Style{false, true}, kSameDay);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  EXPECT_EQ(line, "05:47 m1 Eve ]0;title : a [2Jb ⏎ c");
}

TEST(WithoutMediaKeys, TakesOutEveryKeyAndNothingElse) {
  nlohmann::json ev{{"event", "message"},
                    {"message", {{"id", "m1"}, {"attachments", {{{"keyB64", "c2VjcmV0"}, {"mediaId", "x"}}}}}}};
  auto clean = WithoutMediaKeys(ev);
  EXPECT_EQ(clean.dump(), R"({"event":"message","message":{"attachments":[{"mediaId":"x"}],"id":"m1"}})");
}

TEST(HalfBlocks, EachGlyphDrawsTheLightHalves) {
  // Columns: dark over light, light over dark, light over light, dark over dark.
  QrMatrix m;
  m.size = 4;
  m.dark = {true,  false, false, true,  //
            false, true,  false, true,  //
            true,  true,  true,  true,  //
            true,  true,  true,  true};
  auto lines = DrawHalfBlocks(m, false, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "▄▀█ ");
  EXPECT_EQ(lines[1], "    ");
  // The quiet zone is light all round; an odd last row leaves its lower half dark.
  QrMatrix one{1, {true}};
  auto framed = DrawHalfBlocks(one, false, 1);
  EXPECT_EQ(framed, (std::vector<std::string>{"█▀█", "▀▀▀"}));
  auto colored = DrawHalfBlocks(one, true, 1);
  EXPECT_EQ(colored[0], "\x1b[97;40m█▀█\x1b[0m");
}

}  // namespace
}  // namespace cli
