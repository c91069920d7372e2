#include "bridge/convert.h"

#include "base/utf8.h"

namespace bridge {

std::int64_t normMs(std::int64_t v) {
  constexpr std::int64_t kMicrosFrom = 10'000'000'000'000;  // above: microseconds
  constexpr std::int64_t kSecondsUpTo = 9'999'999'999;      // 1 to this: seconds
  if (v > kMicrosFrom) return v / 1000;
  if (v >= 1 && v <= kSecondsUpTo) return v * 1000;
  return v;
}

bool isLocalPlaceholderID(std::string_view id) { return base::TrimSpace(id).starts_with("local-"); }

std::string participantLabel(const conversations::Participant* p) {
  if (p == nullptr) return {};
  for (std::string_view candidate : {std::string_view(p->fullname()), std::string_view(p->firstname()),
                                     std::string_view(p->formattednumber())}) {
    auto trimmed = base::TrimSpace(candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (p->has_id()) return std::string(base::TrimSpace(p->id().number()));
  return {};
}

nlohmann::json convertConversation(const conversations::Conversation& c) {
  nlohmann::json addresses = nlohmann::json::array();
  for (const auto& p : c.participants()) {
    if (p.isme()) continue;
    std::string number = p.has_id() && !p.id().number().empty() ? p.id().number() : p.formattednumber();
    if (number.empty()) continue;
    addresses.push_back(std::move(number));
  }
  nlohmann::json thread = nlohmann::json::object();
  thread["threadId"] = c.conversationid();
  thread["name"] = c.name();
  thread["address"] = addresses.empty() ? std::string() : addresses.front().get<std::string>();
  thread["addresses"] = std::move(addresses);
  thread["isRcs"] = c.type() == conversations::ConversationType::RCS;
  thread["isGroup"] = c.isgroupchat();
  thread["unreadCount"] = c.unread() ? 1 : 0;
  thread["lastDateMs"] = normMs(c.lastmessagetimestamp());
  bool hasSnippet = c.has_latestmessage() && !c.latestmessage().displaycontent().empty();
  thread["snippet"] = hasSnippet ? c.latestmessage().displaycontent() : std::string("[Attachment]");
  return thread;
}

}  // namespace bridge
