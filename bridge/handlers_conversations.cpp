// Handlers of the conversation commands: listing, fetching, read marks, reactions, deletions.
//
// Every one of them needs a ready client and reports through emitError (mark_read stays silent).
// Ids the parent made up for things the phone does not know yet ("local-…") never reach the phone.
#include <algorithm>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "bridge/convert.h"
#include "quoproto/emojitype.h"

namespace bridge {

namespace {
// Used when the command has no count, or one below 1.
constexpr std::int64_t kFetchMessagesCount = 100;

// Guards each id that is about to be sent to the phone: a missing field decodes to an empty
// string, and a placeholder names something only the parent knows.
bool unusableID(const std::string& id) { return id.empty() || isLocalPlaceholderID(id); }
}  // namespace

void Bridge::handleListConversations(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) {
    emitError(kNotConnected, cmd);
    return;
  }
  syncConversations(ctx, *c, cmd.Count < 1 ? kConnectListingCount : cmd.Count);
}

void Bridge::handleFetchMessages(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) {
    emitError(kNotConnected, cmd);
    return;
  }
  if (unusableID(cmd.ThreadID)) {
    emitError("invalid threadId for fetch_messages", cmd);
    return;
  }
  auto response = c->FetchMessages(ctx, cmd.ThreadID, cmd.Count < 1 ? kFetchMessagesCount : cmd.Count);
  if (!response) {
    emitError(fmt::format("fetch_messages: {}", response.error().message()), cmd);
    return;
  }
  std::vector<OutEvent> messages;
  for (const auto& m : response->messages()) {
    if (auto converted = convertMessage(m)) messages.push_back(std::move(*converted));
  }
  std::stable_sort(messages.begin(), messages.end(), [](const OutEvent& a, const OutEvent& b) {
    return a["dateMs"].get<std::int64_t>() < b["dateMs"].get<std::int64_t>();
  });
  emit({{"event", "thread_messages"}, {"threadId", cmd.ThreadID}, {"messages", std::move(messages)}});
}

void Bridge::handleMarkRead(CommandContext& ctx, const InCmd& cmd) {
  // Read marks never produce an event, not even for a missing client or a bad id.
  auto c = slot_.ready();
  if (!c || unusableID(cmd.ThreadID) || unusableID(cmd.MessageID)) return;
  if (auto st = c->MarkRead(ctx, cmd.ThreadID, cmd.MessageID); !st) {
    logger_.Warn().Err(st.error()).Str("threadId", cmd.ThreadID).Msg("mark_read failed");
  }
}

void Bridge::handleReact(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) {
    emitError(kNotConnected, cmd);
    return;
  }
  if (unusableID(cmd.MessageID) || cmd.Emoji.empty()) {
    emitError("invalid messageId or emoji for react", cmd);
    return;
  }
  client::SendReactionRequest request;
  request.set_messageid(cmd.MessageID);
  *request.mutable_reactiondata() = quolink::quoproto::MakeReactionData(cmd.Emoji);
  request.set_action(cmd.Remove ? client::SendReactionRequest::REMOVE : client::SendReactionRequest::ADD);
  if (auto response = c->SendReaction(ctx, request); !response) {
    emitError(fmt::format("react failed: {}", response.error().message()), cmd);
  }
}

void Bridge::handleDeleteMessage(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) {
    emitError(kNotConnected, cmd);
    return;
  }
  if (unusableID(cmd.MessageID)) {
    emitError("invalid messageId for delete_message", cmd);
    return;
  }
  if (auto response = c->DeleteMessage(ctx, cmd.MessageID); !response) {
    emitError(fmt::format("delete_message failed: {}", response.error().message()), cmd);
    return;
  }
  emit({{"event", "message_deleted"}, {"threadId", cmd.ThreadID}, {"messageId", cmd.MessageID}});
}

void Bridge::handleDeleteConversation(CommandContext& ctx, const InCmd& cmd) {
  auto c = slot_.ready();
  if (!c) {
    emitError(kNotConnected, cmd);
    return;
  }
  if (unusableID(cmd.ThreadID)) {
    emitError("invalid threadId for delete_conversation", cmd);
    return;
  }
  if (auto st = c->DeleteConversation(ctx, cmd.ThreadID, cmd.Number); !st) {
    emitError(fmt::format("delete_conversation failed: {}", st.error().message()), cmd);
    return;
  }
  conversations_.erase(cmd.ThreadID);
  emit({{"event", "conversation_deleted"}, {"threadId", cmd.ThreadID}});
}

}  // namespace bridge
