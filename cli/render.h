// What people read: conversations, messages and live events as lines of text, with colours and short
// times on a terminal and plain ISO times elsewhere; and the JSON that scripts read, with the media
// keys taken out.
#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

namespace cli {

struct Style {
  bool color = false;     // ANSI colours
  bool terminal = false;  // short times relative to today
};

// A time in milliseconds since 1970 in local time: "14:05" today or "2027-01-03 14:05" on a terminal,
// "2027-01-04T14:05:09+0100" elsewhere. `nowSeconds` decides what "today" is.
std::string FormatTime(long long ms, const Style& style, std::time_t nowSeconds);

std::string ThreadLine(const nlohmann::json& thread, const Style& style, std::time_t nowSeconds);
std::string MessageLine(const nlohmann::json& message, const Style& style, std::time_t nowSeconds);
// A line for a live event ("message", "typing", "state", ...), or "" for one not shown.
std::string LiveLine(const nlohmann::json& event, const Style& style, std::time_t nowSeconds);

// A copy of an event or message with every attachment's "keyB64" removed: the key decrypts the
// media, and `download` finds it again by message id.
nlohmann::json WithoutMediaKeys(nlohmann::json value);

}  // namespace cli
