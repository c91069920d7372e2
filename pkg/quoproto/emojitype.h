// Classification of a reaction emoji into the phone's EmojiType, and the ReactionData built from it.
#pragma once

#include <string_view>

#include "quoproto/conversations.pb.h"

namespace quolink::quoproto {

// Compares the whole text byte for byte with the known emoji; anything else, including a known emoji
// with a skin-tone modifier, is CUSTOM. REACTION_TYPE_UNSPECIFIED and EMOTIFY are never returned.
conversations::EmojiType UnicodeToEmojiType(std::string_view unicode);

// A ReactionData carrying the text unchanged and its type; customEmoji stays unset.
conversations::ReactionData MakeReactionData(std::string_view unicode);

}  // namespace quolink::quoproto
