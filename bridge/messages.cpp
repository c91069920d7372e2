// Messages from the phone: converted with what the conversation cache knows of their conversation,
// and reported.
//
// Runs on the worker (fetching) and on the client's tasks (incoming messages).
#include "bridge/bridge.h"
#include "bridge/convert.h"
#include "quoproto/record_ids.h"

namespace bridge {

std::optional<OutEvent> Bridge::convertMessage(const conversations::Message& m) {
  if (isSkippedMessageStatus(m)) return std::nullopt;
  SenderView view = conversations_.with(m.conversationid(),
                                        [&](const conversations::Conversation* conv) { return senderView(m, conv); });
  return bridge::convertMessage(m, view);
}

void Bridge::handleIncomingMessage(const quolink::Client* c, const conversations::Message& m, bool isOld) {
  const std::string& threadId = quolink::quoproto::ConversationIDOf(m);
  const std::string& messageId = quolink::quoproto::MessageIDOf(m);
  OutEvent event;
  if (m.has_messagestatus() && isDeletedMessageStatus(static_cast<int>(m.messagestatus().status()))) {
    if (messageId.empty()) return;
    event = {{"event", "message_deleted"}, {"threadId", threadId}, {"messageId", messageId}};
  } else {
    auto converted = convertMessage(m);
    if (!converted) return;  // drafts, scheduled messages, system entries and empty messages
    event = {{"event", "message"}, {"threadId", threadId}, {"message", std::move(*converted)}, {"isOld", isOld}};
  }
  // The check and the line are one step: a client retired after the check can never put a message
  // after "unpaired" or after its successor's lines.
  slot_.reportIfCurrent(c, [&] { emit(event); });
}

}  // namespace bridge
