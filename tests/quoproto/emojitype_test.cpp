// Reaction emoji classification (byte-exact, no normalisation) and the ReactionData built from it.
#include "quoproto/emojitype.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using conversations::EmojiType;

TEST(UnicodeToEmojiType, ByteExactTable) {
  // Code points given as UTF-8 bytes so the table does not depend on how this file is decoded.
  const std::pair<std::string, EmojiType> cases[] = {
      {"\xF0\x9F\x91\x8D", conversations::LIKE},
      {"\xF0\x9F\x98\x8D", conversations::LOVE},
      {"\xF0\x9F\x98\x82", conversations::LAUGH},
      {"\xF0\x9F\x98\xAE", conversations::SURPRISED},
      {"\xF0\x9F\x98\xA5", conversations::SAD},
      {"\xF0\x9F\x98\xA0", conversations::ANGRY},
      {"\xF0\x9F\x91\x8E", conversations::DISLIKE},
      {"\xF0\x9F\xA4\x94", conversations::QUESTIONING},
      {"\xF0\x9F\x98\xA2", conversations::CRYING_FACE},
      {"\xF0\x9F\x98\xA1", conversations::POUTING_FACE},
      {"\xE2\x9D\xA4\xEF\xB8\x8F", conversations::RED_HEART},
      {"\xE2\x9D\xA4", conversations::RED_HEART},
      // A skin-tone modifier, an extra character or a missing byte makes a different text.
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", conversations::CUSTOM},
      {"\xF0\x9F\x91\x8D ", conversations::CUSTOM},
      {" \xF0\x9F\x91\x8D", conversations::CUSTOM},
      {"\xE2\x9D\xA4\xEF\xB8\x8F\xEF\xB8\x8F", conversations::CUSTOM},
      {"\xEF\xB8\x8F", conversations::CUSTOM},
      {"\xF0\x9F\x91", conversations::CUSTOM},
      {"\xF0\x9F\x8E\x89", conversations::CUSTOM},
      {"like", conversations::CUSTOM},
      {"", conversations::CUSTOM},
  };
  for (const auto& [text, type] : cases) {
    EXPECT_EQ(quolink::quoproto::UnicodeToEmojiType(text), type) << testing::PrintToString(text);
  }
}

TEST(MakeReactionData, KeepsTheTextAsGiven) {
  for (const std::string text : {"\xE2\x9D\xA4", "\xE2\x9D\xA4\xEF\xB8\x8F"}) {
    const auto data = quolink::quoproto::MakeReactionData(text);
    EXPECT_EQ(data.unicode(), text);
    EXPECT_EQ(data.type(), conversations::RED_HEART);
    EXPECT_FALSE(data.has_customemoji());
  }
  const auto custom = quolink::quoproto::MakeReactionData("\xF0\x9F\x8E\x89");
  EXPECT_EQ(custom.type(), conversations::CUSTOM);
  EXPECT_EQ(custom.unicode(), "\xF0\x9F\x8E\x89");
}

}  // namespace
