// The ids a wire record may carry in either of two fields: the usual one, or the other the phone
// fills instead.
#pragma once

#include <string>

#include "quoproto/conversations.pb.h"

namespace quolink::quoproto {

// messageID, or anotherMessageID's when messageID is empty.
const std::string& MessageIDOf(const conversations::Message& m);

// conversationID, or someKindOfGroupID's when conversationID is empty.
const std::string& ConversationIDOf(const conversations::Message& m);

}  // namespace quolink::quoproto
