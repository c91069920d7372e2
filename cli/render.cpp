// Text and JSON forms of what the bridge reports.
#include "cli/render.h"

#include <fmt/format.h>

namespace cli {

namespace {

std::string Paint(const Style& style, std::string_view sgr, std::string_view text) {
  if (!style.color) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
}

// Control characters from the phone never reach the terminal as such: a message could otherwise move
// the cursor or retitle the window.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += " ⏎ ";
    } else if (u < 0x20 || u == 0x7f) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

bool Bool(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string FormatTime(long long ms, const Style& style, std::time_t nowSeconds) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm when{}, now{};
  localtime_r(&secs, &when);
  localtime_r(&nowSeconds, &now);
  char buf[64];
  if (!style.terminal) {
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &when);
  } else if (when.tm_year == now.tm_year && when.tm_yday == now.tm_yday) {
    std::strftime(buf, sizeof buf, "%H:%M", &when);
  } else {
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &when);
  }
  return buf;
}

std::string ThreadLine(const nlohmann::json& thread, const Style& style, std::time_t nowSeconds) {
  std::string name = Str(thread, "name");
  if (name.empty()) name = Str(thread, "address");
  std::string line =
      fmt::format("{}  {}  {}", Paint(style, "2", Str(thread, "threadId")), Paint(style, "1", Printable(name)),
                  Paint(style, "2", FormatTime(Int(thread, "lastDateMs"), style, nowSeconds)));
  if (Int(thread, "unreadCount") > 0) line += fmt::format(" {}", Paint(style, "33", "(unread)"));
  line += fmt::format("  {}", Printable(Str(thread, "snippet")));
  return line;
}

std::string MessageLine(const nlohmann::json& message, const Style& style, std::time_t nowSeconds) {
  const bool outgoing = Bool(message, "outgoing");
  std::string who = outgoing ? std::string("me") : Str(message, "sender");
  if (who.empty()) who.assign(1, '?');
  std::string text = Printable(Str(message, "body"));
  auto attachments = message.find("attachments");
  if (attachments != message.end() && attachments->is_array()) {
    int index = 0;
    for (const auto& a : *attachments) {
      text += fmt::format("{}[{} {} {}, {} bytes]", text.empty() ? "" : " ", index++, Str(a, "mime"),
                          Printable(Str(a, "name")), Int(a, "sizeBytes"));
    }
  }
  std::string line =
      fmt::format("{} {} {}: {}", Paint(style, "2", FormatTime(Int(message, "dateMs"), style, nowSeconds)),
                  Paint(style, "2", Str(message, "id")), Paint(style, outgoing ? "36" : "32", Printable(who)), text);
  auto reactions = message.find("reactions");
  if (reactions != message.end() && reactions->is_array() && !reactions->empty()) {
    std::string r;
    for (const auto& x : *reactions) r += fmt::format(" {}×{}", Printable(Str(x, "emoji")), Int(x, "count"));
    line += fmt::format("  {}", Paint(style, "35", r.substr(1)));
  }
  if (outgoing) line += fmt::format("  {}", Paint(style, "2", Str(message, "status")));
  return line;
}

std::string LiveLine(const nlohmann::json& event, const Style& style, std::time_t nowSeconds) {
  const std::string kind = Str(event, "event");
  const std::string thread = Str(event, "threadId");
  if (kind == "message") {
    if (Bool(event, "isOld")) return "";
    return fmt::format("{} {}", Paint(style, "2", fmt::format("[{}]", thread)),
                       MessageLine(event.value("message", nlohmann::json::object()), style, nowSeconds));
  }
  if (kind == "message_deleted") {
    return fmt::format("{} message {} deleted", Paint(style, "2", fmt::format("[{}]", thread)),
                       Str(event, "messageId"));
  }
  if (kind == "typing") {
    return fmt::format("{} {}", Paint(style, "2", fmt::format("[{}]", thread)),
                       Bool(event, "typing") ? "typing…" : "stopped typing");
  }
  if (kind == "state") {
    return Paint(style, "33", fmt::format("[{}] {}", Str(event, "state"), Printable(Str(event, "message"))));
  }
  if (kind == "conversation_updated") {
    const auto updated = event.value("thread", nlohmann::json::object());
    return fmt::format("{} conversation updated: {}", Paint(style, "2", fmt::format("[{}]", Str(updated, "threadId"))),
                       Printable(Str(updated, "name")));
  }
  return "";
}

nlohmann::json WithoutMediaKeys(nlohmann::json value) {
  if (value.is_object()) {
    value.erase("keyB64");
    for (auto& [key, member] : value.items()) member = WithoutMediaKeys(std::move(member));
  } else if (value.is_array()) {
    for (auto& member : value) member = WithoutMediaKeys(std::move(member));
  }
  return value;
}

}  // namespace cli
