// Classification of a reaction emoji into the phone's EmojiType, and the ReactionData built from it.
#include "quoproto/emojitype.h"

#include <array>
#include <string>
#include <utility>

namespace quolink::quoproto {
namespace {

// UTF-8 spelled out in bytes so that the comparison cannot depend on the source file's encoding.
constexpr std::array<std::pair<std::string_view, conversations::EmojiType>, 12> kEmojiTypes{{
    {"\xF0\x9F\x91\x8D", conversations::LIKE},               // U+1F44D thumbs up
    {"\xF0\x9F\x98\x8D", conversations::LOVE},               // U+1F60D heart eyes
    {"\xF0\x9F\x98\x82", conversations::LAUGH},              // U+1F602 tears of joy
    {"\xF0\x9F\x98\xAE", conversations::SURPRISED},          // U+1F62E open mouth
    {"\xF0\x9F\x98\xA5", conversations::SAD},                // U+1F625 sad but relieved
    {"\xF0\x9F\x98\xA0", conversations::ANGRY},              // U+1F620 angry face
    {"\xF0\x9F\x91\x8E", conversations::DISLIKE},            // U+1F44E thumbs down
    {"\xF0\x9F\xA4\x94", conversations::QUESTIONING},        // U+1F914 thinking face
    {"\xF0\x9F\x98\xA2", conversations::CRYING_FACE},        // U+1F622 crying face
    {"\xF0\x9F\x98\xA1", conversations::POUTING_FACE},       // U+1F621 pouting face
    {"\xE2\x9D\xA4\xEF\xB8\x8F", conversations::RED_HEART},  // U+2764 U+FE0F
    {"\xE2\x9D\xA4", conversations::RED_HEART},              // U+2764 without the variation selector
}};

}  // namespace

conversations::EmojiType UnicodeToEmojiType(std::string_view unicode) {
  for (const auto& [text, type] : kEmojiTypes) {
    if (unicode == text) return type;
  }
  return conversations::CUSTOM;
}

conversations::ReactionData MakeReactionData(std::string_view unicode) {
  conversations::ReactionData data;
  data.set_unicode(std::string(unicode));
  data.set_type(UnicodeToEmojiType(unicode));
  return data;
}

}  // namespace quolink::quoproto
