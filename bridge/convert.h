// Wire records of conversations into the thread objects of the line protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quoproto/conversations.pb.h"

namespace bridge {

// Timestamps arrive in microseconds, milliseconds or seconds; the protocol speaks milliseconds.
std::int64_t normMs(std::int64_t v);

// An id the parent made up for a conversation or message the phone does not know yet.
bool isLocalPlaceholderID(std::string_view id);

// The first non-empty of full name, first name, formatted number and number; "" for none.
std::string participantLabel(const conversations::Participant* p);

// The nine keys of a thread object.
nlohmann::json convertConversation(const conversations::Conversation& c);

// The status numbers that mean the message is gone: outgoing deleted, incoming deleted, deleted.
bool isDeletedMessageStatus(int status);

// The line protocol's name for a status number below 200: "sending", "sent", "delivered", "read" or
// "failed"; numbers it does not know read as "sent".
std::string_view messageStatusName(int status);

// What the cached conversation of a message tells about it: who "me" is there, and the label of the
// sender of an incoming message.
struct SenderView {
  std::set<std::string> me;
  std::string label;
};

// The sender label starts from the message's own sender record; `cached` (the conversation last seen
// under the message's conversation id, or null) adds the "me" set and fills a missing label.
SenderView senderView(const conversations::Message& m, const conversations::Conversation* cached);

// The message object, or nothing for drafts, scheduled and deleted messages, system entries and
// messages with neither text nor attachment.
std::optional<nlohmann::json> convertMessage(const conversations::Message& m, const SenderView& view);

// True when convertMessage yields nothing for the message's status alone.
bool isSkippedMessageStatus(const conversations::Message& m);

}  // namespace bridge
