// Wire records of conversations into the thread objects of the line protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quolink/quoproto/conversations.pb.h"

namespace bridge {

// Timestamps arrive in microseconds, milliseconds or seconds; the protocol speaks milliseconds.
std::int64_t normMs(std::int64_t v);

// An id the parent made up for a conversation or message the phone does not know yet.
bool isLocalPlaceholderID(std::string_view id);

// The first non-empty of full name, first name, formatted number and number; "" for none.
std::string participantLabel(const conversations::Participant* p);

// The nine keys of a thread object.
nlohmann::json convertConversation(const conversations::Conversation& c);

}  // namespace bridge
