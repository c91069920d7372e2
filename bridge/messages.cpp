// Messages from the phone: converted with what convMeta knows of their conversation, and reported.
//
// Runs on the worker (fetching) and on the client's tasks (incoming messages); both take mu only for
// the cache lookup.
#include "bridge/bridge.h"
#include "bridge/convert.h"
#include "quoproto/record_ids.h"

namespace bridge {

std::optional<OutEvent> Bridge::convertMessage(const conversations::Message& m) {
  if (isSkippedMessageStatus(m)) return std::nullopt;
  SenderView view;
  {
    std::lock_guard lock(mu);
    auto it = convMeta.find(m.conversationid());
    view = senderView(m, it == convMeta.end() ? nullptr : &it->second);
  }
  return bridge::convertMessage(m, view);
}

void Bridge::handleIncomingMessage(const conversations::Message* m, bool isOld) {
  if (m == nullptr) return;
  const std::string& threadId = quolink::quoproto::ConversationIDOf(*m);
  const std::string& messageId = quolink::quoproto::MessageIDOf(*m);
  if (m->has_messagestatus() && isDeletedMessageStatus(static_cast<int>(m->messagestatus().status()))) {
    if (!messageId.empty()) emit({{"event", "message_deleted"}, {"threadId", threadId}, {"messageId", messageId}});
    return;
  }
  auto converted = convertMessage(*m);
  if (!converted) return;  // drafts, scheduled messages, system entries and empty messages
  emit({{"event", "message"}, {"threadId", threadId}, {"message", std::move(*converted)}, {"isOld", isOld}});
}

}  // namespace bridge
