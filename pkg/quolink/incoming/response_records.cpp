// One table from action to answer record, and the id completion of conversations and messages.
#include "quolink/incoming/response_records.h"

#include <typeinfo>
#include <utility>

#include "quoproto/client.pb.h"
#include "quoproto/conversations.pb.h"
#include "quoproto/events.pb.h"
#include "quoproto/record_ids.h"

namespace quolink {

namespace {

// Pairs an action with the generated default instance of its answer type. Two actions may share a
// type, as the contact lists and the thumbnails do, but an action needs one row only, since the
// lookup stops at the first match.
struct ResponseRecord {
  rpc::ActionType action;
  // Not owned and never filled: it serves only as the source of New().
  const google::protobuf::Message* prototype;
};

// Fixed at start; the generated default instances live as long as the process.
const ResponseRecord kResponseRecords[] = {
    {rpc::LIST_CONVERSATIONS, &client::ListConversationsResponse::default_instance()},
    {rpc::LIST_MESSAGES, &client::ListMessagesResponse::default_instance()},
    {rpc::SEND_MESSAGE, &client::SendMessageResponse::default_instance()},
    {rpc::LIST_CONTACTS, &client::ListContactsResponse::default_instance()},
    {rpc::GET_OR_CREATE_CONVERSATION, &client::GetOrCreateConversationResponse::default_instance()},
    {rpc::UPDATE_CONVERSATION, &client::UpdateConversationResponse::default_instance()},
    {rpc::GET_UPDATES, &::events::UpdateEvents::default_instance()},
    {rpc::GET_CONVERSATION_TYPE, &client::GetConversationTypeResponse::default_instance()},
    {rpc::NOTIFY_DITTO_ACTIVITY, &client::NotifyDittoActivityResponse::default_instance()},
    {rpc::DELETE_MESSAGE, &client::DeleteMessageResponse::default_instance()},
    {rpc::LIST_TOP_CONTACTS, &client::ListTopContactsResponse::default_instance()},
    {rpc::GET_CONTACTS_THUMBNAIL, &client::GetThumbnailResponse::default_instance()},
    {rpc::IS_BUGLE_DEFAULT, &client::IsBugleDefaultResponse::default_instance()},
    {rpc::GET_FULL_SIZE_IMAGE, &client::GetFullSizeImageResponse::default_instance()},
    {rpc::GET_PARTICIPANTS_THUMBNAIL, &client::GetThumbnailResponse::default_instance()},
    {rpc::SEND_REACTION, &client::SendReactionResponse::default_instance()},
    {rpc::GET_CONVERSATION, &client::GetConversationResponse::default_instance()},
    {rpc::PRE_FETCH_CONTACTS, &client::ListContactsResponse::default_instance()},
    {rpc::FETCH_BLOCKED_CONTACTS, &client::ListContactsResponse::default_instance()},
};

// Only empty ids are filled, so an id the phone did send wins: "" with "42" in the side record
// becomes "42", while "7" stays "7". An absent side record reads as its default instance, so the
// id then just stays empty.
void fillConversation(conversations::Conversation& conv) {
  if (conv.conversationid().empty()) {
    conv.set_conversationid(conv.somekindofgroupid().conversationid());
  }
  if (conv.latestmessageid().empty()) {
    conv.set_latestmessageid(conv.latestmessageanotherid().messageid());
  }
}

void fillMessage(conversations::Message& msg) {
  if (msg.messageid().empty()) msg.set_messageid(quoproto::MessageIDOf(msg));
  if (msg.conversationid().empty()) msg.set_conversationid(quoproto::ConversationIDOf(msg));
}

// By the record's class: GetDescriptor() goes through protobuf's once-only initialisation checks on
// every call, which cost more than the id completion itself on each received update.
template <class Record>
Record* as(google::protobuf::Message& record) {
  // The match is on the exact class, which makes the unchecked cast valid; a subclass of Record
  // would give nullptr.
  return typeid(record) == typeid(Record) ? static_cast<Record*>(&record) : nullptr;
}

}  // namespace

std::unique_ptr<google::protobuf::Message> newResponseRecord(rpc::ActionType action) {
  for (const auto& entry : kResponseRecords) {
    // New() creates an empty object of the prototype's own class on the heap, so the caller owns
    // it and the shared default instance is untouched.
    if (entry.action == action) return std::unique_ptr<google::protobuf::Message>(entry.prototype->New());
  }
  return nullptr;
}

void fillMissingIDs(google::protobuf::Message& record) {
  // Pushed updates first: they are most of what arrives.
  if (auto* updates = as<::events::UpdateEvents>(record)) {
    // The has_ checks must come before the mutable_ calls: the events share a oneof, and asking
    // for a mutable member that is not set would clear the one that is.
    if (updates->has_conversationevent()) {
      for (auto& conv : *updates->mutable_conversationevent()->mutable_data()) fillConversation(conv);
    } else if (updates->has_messageevent()) {
      for (auto& msg : *updates->mutable_messageevent()->mutable_data()) fillMessage(msg);
    }
  } else if (auto* messages = as<client::ListMessagesResponse>(record)) {
    for (auto& msg : *messages->mutable_messages()) fillMessage(msg);
  } else if (auto* listing = as<client::ListConversationsResponse>(record)) {
    for (auto& conv : *listing->mutable_conversations()) fillConversation(conv);
  } else if (auto* got = as<client::GetConversationResponse>(record)) {
    // Without the check, mutable_conversation() would add an empty conversation to an answer that
    // carried none.
    if (got->has_conversation()) fillConversation(*got->mutable_conversation());
  } else if (auto* made = as<client::GetOrCreateConversationResponse>(record)) {
    if (made->has_conversation()) fillConversation(*made->mutable_conversation());
  }
}

}  // namespace quolink
