// The simulated phone's store: listing with paging, sending, reactions, deletions and conversation changes.
#include "phone_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "codec.h"

namespace sim {
namespace {

// Keeps conversations and their messages in memory and answers list, send, react, delete and
// update calls on them. Operations take mu_ and then use the Locked helpers, which expect it to be
// held and do not take it themselves. Lookups are linear scans that return pointers into the
// vectors, good only until those vectors change, so results leave as copies. Adding a message
// appends it and refreshes the conversation's summary fields; removing one refreshes them from the
// message now at the back. Both listings sort newest first and page with a cursor that names the
// last item returned.
constexpr std::int64_t kDefaultConversationPage = 25;
constexpr std::int64_t kDefaultMessagePage = 20;

// Takes the first part that has text content and ignores later ones; a message without such a part
// gives an empty string.
std::string TextOf(const conversations::Message& msg) {
  for (const auto& info : msg.messageinfo()) {
    if (info.has_messagecontent()) return info.messagecontent().content();
  }
  return {};
}

// The default branch serves any folder value not named above it, and treats an unknown status as
// active so that such a conversation is still listed. A status outside the six tested here, such
// as DELETED, belongs to no folder.
bool InFolder(const conversations::Conversation& conv, client::ListConversationsRequest::Folder folder) {
  switch (folder) {
    case client::ListConversationsRequest::ARCHIVE:
      return conv.status() == conversations::ARCHIVED || conv.status() == conversations::KEEP_ARCHIVED;
    case client::ListConversationsRequest::SPAM_BLOCKED:
      return conv.status() == conversations::SPAM_FOLDER || conv.status() == conversations::BLOCKED_FOLDER;
    default:
      return conv.status() == conversations::ACTIVE || conv.status() == conversations::UNKNOWN_CONVERSATION_STATUS;
  }
}

// Newest first; ties broken by id so that paging never skips or repeats an item.
bool NewerFirst(std::int64_t ta, const std::string& ia, std::int64_t tb, const std::string& ib) {
  // Ids compare as text, so at equal times "msg-9" comes before "msg-10". Two equal items give
  // false both ways, which std::sort requires of its comparison.
  return ta != tb ? ta > tb : ia > ib;
}

// True when an item at (t, id) comes after the cursor position in newest-first order.
bool AfterCursor(const client::Cursor& cursor, std::int64_t t, const std::string& id) {
  // The cursor's own item gives false, so the next page begins just after it. Only time and id are
  // compared, so paging goes on even if that item has since been deleted.
  return NewerFirst(cursor.lastitemtimestamp(), cursor.lastitemid(), t, id);
}

}  // namespace

PhoneStore::PhoneStore() { LoadDemo(); }

std::int64_t PhoneStore::NowMicrosLocked() {
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Adding one to the last value keeps the results rising when the system clock stalls or steps
  // back: with clock_ at 1000, a reading of 1000 gives 1001, and a following reading of 900 gives
  // 1002.
  clock_ = std::max(clock_ + 1, static_cast<std::int64_t>(now));
  return clock_;
}

// One counter serves all prefixes, so numbers within one kind can have gaps: "conv-7" may be
// followed by "p-8" and "msg-9".
std::string PhoneStore::NextIDLocked(const char* prefix) { return fmt::format("{}{}", prefix, nextID_++); }

// The pointer refers to an element of convs_, so it must not be used after a conversation is added
// or erased, nor after the lock is released.
PhoneStore::Conv* PhoneStore::FindLocked(const std::string& conversationID) {
  for (auto& conv : convs_) {
    if (conv.record.conversationid() == conversationID) return &conv;
  }
  return nullptr;
}

// Searches every conversation and returns the first match. The owner is written only on success,
// so callers may read it only after checking the returned pointer.
conversations::Message* PhoneStore::FindMessageLocked(const std::string& messageID, Conv** owner) {
  for (auto& conv : convs_) {
    for (auto& msg : conv.messages) {
      if (msg.messageid() == messageID) {
        if (owner != nullptr) *owner = &conv;
        return &msg;
      }
    }
  }
  return nullptr;
}

// Copies the given message into the summary fields that listings show and sort by. It also sets
// the unread flag from the sender: the phone owner's own message clears it, anyone else's sets it.
void PhoneStore::TouchLocked(Conv& conv, const conversations::Message& latest) {
  auto& rec = conv.record;
  rec.set_latestmessageid(latest.messageid());
  rec.set_lastmessagetimestamp(latest.timestamp());
  auto* lm = rec.mutable_latestmessage();
  lm->set_displaycontent(TextOf(latest));
  bool fromMe = latest.participantid() == selfParticipantID_;
  lm->set_fromme(fromMe ? 1 : 0);
  lm->set_displayname(fromMe ? "" : latest.senderparticipant().fullname());
  lm->mutable_latestmessagestatus()->set_status(latest.messagestatus().status());
  rec.set_unread(!fromMe);
}

void PhoneStore::RetouchAfterDeletionLocked(Conv& conv) {
  if (conv.messages.empty()) return;
  // Removing a message changes the latest one, not whether the conversation was read.
  const bool unread = conv.record.unread();
  TouchLocked(conv, conv.messages.back());
  // TouchLocked has just set the flag by sender. Without this line, deleting one's own last reply
  // in a read conversation would mark it unread, because the other person's message becomes the
  // latest.
  conv.record.set_unread(unread);
}

std::string PhoneStore::SelfNumber() {
  std::lock_guard lock(mu_);
  return selfNumber_;
}

bool PhoneStore::IsDefaultSMSApp() {
  std::lock_guard lock(mu_);
  return defaultSMSApp_;
}

void PhoneStore::SetDefaultSMSApp(bool on) {
  std::lock_guard lock(mu_);
  defaultSMSApp_ = on;
}

nlohmann::json PhoneStore::ToJSON() {
  std::lock_guard lock(mu_);
  nlohmann::json convs = nlohmann::json::array();
  for (const auto& conv : convs_) {
    // The sim:: qualifier is needed: inside this method the plain name would find the member
    // ToJSON, which takes no record.
    nlohmann::json entry = nlohmann::json::parse(sim::ToJSON(conv.record), nullptr, false);
    nlohmann::json messages = nlohmann::json::array();
    // With exceptions switched off in parse, text that is not valid JSON yields a discarded value
    // instead of throwing.
    for (const auto& msg : conv.messages) messages.push_back(nlohmann::json::parse(sim::ToJSON(msg), nullptr, false));
    entry["messages"] = messages;
    convs.push_back(entry);
  }
  return {{"self_number", selfNumber_}, {"default_sms_app", defaultSMSApp_}, {"conversations", convs}};
}

client::ListConversationsResponse PhoneStore::ListConversations(const client::ListConversationsRequest& req) {
  std::lock_guard lock(mu_);
  // Sorting pointers avoids copying whole records. They stay valid because the lock is held and
  // convs_ does not change during the call.
  std::vector<const conversations::Conversation*> picked;
  for (const auto& conv : convs_) {
    if (InFolder(conv.record, req.folder())) picked.push_back(&conv.record);
  }
  std::sort(picked.begin(), picked.end(), [](auto* a, auto* b) {
    return NewerFirst(a->lastmessagetimestamp(), a->conversationid(), b->lastmessagetimestamp(), b->conversationid());
  });
  // A count of zero or below selects the default page size.
  std::int64_t count = req.count() > 0 ? req.count() : kDefaultConversationPage;
  client::ListConversationsResponse out;
  bool more = false;
  for (auto* conv : picked) {
    if (req.has_cursor() && !AfterCursor(req.cursor(), conv->lastmessagetimestamp(), conv->conversationid())) continue;
    // The flag is set only when a further item turns up after a full page. With 26 matches and a
    // count of 25, the 26th sets it and the cursor names the 25th; the next call returns the last
    // item without a cursor. Exactly 25 matches give no cursor at all.
    if (out.conversations_size() == count) {
      more = true;
      break;
    }
    *out.add_conversations() = *conv;
  }
  if (more) {
    // At least one item is present here, because the flag is set only once the page holds count
    // items and count is at least 1.
    const auto& last = out.conversations(out.conversations_size() - 1);
    out.mutable_cursor()->set_lastitemid(last.conversationid());
    out.mutable_cursor()->set_lastitemtimestamp(last.lastmessagetimestamp());
  }
  return out;
}

client::ListMessagesResponse PhoneStore::ListMessages(const client::ListMessagesRequest& req) {
  std::lock_guard lock(mu_);
  client::ListMessagesResponse out;
  Conv* conv = FindLocked(req.conversationid());
  // An unknown conversation gives an empty response, with neither total nor cursor, and not an
  // error.
  if (conv == nullptr) return out;
  std::vector<const conversations::Message*> ordered;
  for (const auto& msg : conv->messages) ordered.push_back(&msg);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) {
    return NewerFirst(a->timestamp(), a->messageid(), b->timestamp(), b->messageid());
  });
  std::int64_t count = req.count() > 0 ? req.count() : kDefaultMessagePage;
  bool more = false;
  for (auto* msg : ordered) {
    if (req.has_cursor() && !AfterCursor(req.cursor(), msg->timestamp(), msg->messageid())) continue;
    if (out.messages_size() == count) {
      more = true;
      break;
    }
    *out.add_messages() = *msg;
  }
  // Counts the whole conversation, whatever the page or cursor: 45 messages read by the default
  // size come as 20, 20 and 5, each time with a total of 45.
  out.set_totalmessages(static_cast<std::int64_t>(conv->messages.size()));
  if (more) {
    const auto& last = out.messages(out.messages_size() - 1);
    out.mutable_cursor()->set_lastitemid(last.messageid());
    out.mutable_cursor()->set_lastitemtimestamp(last.timestamp());
  }
  return out;
}

std::optional<conversations::Message> PhoneStore::Send(const client::SendMessageRequest& req) {
  std::lock_guard lock(mu_);
  Conv* conv = FindLocked(req.conversationid());
  if (conv == nullptr) return std::nullopt;
  // The temporary id is what makes a retried send safe: a send whose answer was lost comes again with
  // the same one, and the phone keeps the message it already stored instead of storing a second.
  const std::string& tmpID = !req.tmpid().empty() ? req.tmpid() : req.messagepayload().tmpid();
  if (!tmpID.empty()) {
    for (const auto& stored : conv->messages) {
      if (stored.tmpid() == tmpID) return stored;
    }
  }
  conversations::Message msg;
  msg.set_messageid(NextIDLocked("msg-"));
  msg.set_conversationid(conv->record.conversationid());
  msg.set_participantid(selfParticipantID_);
  msg.set_timestamp(NowMicrosLocked());
  msg.set_tmpid(tmpID);
  msg.mutable_messagestatus()->set_status(conversations::OUTGOING_COMPLETE);
  for (const auto& info : req.messagepayload().messageinfo()) *msg.add_messageinfo() = info;
  if (msg.messageinfo_size() == 0 && req.messagepayload().has_messagepayloadcontent()) {
    *msg.add_messageinfo()->mutable_messagecontent() = req.messagepayload().messagepayloadcontent().messagecontent();
  }
  if (req.has_reply() && !req.reply().messageid().empty()) {
    msg.mutable_replymessage()->set_messageid(req.reply().messageid());
    msg.mutable_replymessage()->set_conversationid(conv->record.conversationid());
  }
  for (const auto& p : conv->record.participants()) {
    if (p.isme()) *msg.mutable_senderparticipant() = p;
  }
  conv->messages.push_back(msg);
  TouchLocked(*conv, msg);
  return msg;
}

std::optional<conversations::Message> PhoneStore::Receive(const std::string& conversationID,
                                                          const std::string& participantID, const std::string& text) {
  std::lock_guard lock(mu_);
  Conv* conv = FindLocked(conversationID);
  if (conv == nullptr) return std::nullopt;
  const conversations::Participant* sender = nullptr;
  for (const auto& p : conv->record.participants()) {
    // An empty participantID selects the first participant who is not the phone's owner. The
    // owner's own id never matches, so it ends in nullopt like an unknown one.
    if (!p.isme() && (participantID.empty() || p.id().participantid() == participantID)) {
      sender = &p;
      break;
    }
  }
  if (sender == nullptr) return std::nullopt;
  conversations::Message msg;
  msg.set_messageid(NextIDLocked("msg-"));
  msg.set_conversationid(conversationID);
  msg.set_participantid(sender->id().participantid());
  msg.set_timestamp(NowMicrosLocked());
  msg.mutable_messagestatus()->set_status(conversations::INCOMING_COMPLETE);
  msg.add_messageinfo()->mutable_messagecontent()->set_content(text);
  *msg.mutable_senderparticipant() = *sender;
  conv->messages.push_back(msg);
  // The sender is someone else, so this also marks the conversation unread.
  TouchLocked(*conv, msg);
  return msg;
}

base::Result<conversations::Message> PhoneStore::Insert(const std::string& conversationID, const nlohmann::json& spec) {
  std::lock_guard lock(mu_);
  Conv* conv = FindLocked(conversationID);
  if (conv == nullptr) return base::Fail(base::Error::New("no such conversation"));
  // The caller's spec is const, so defaults are filled into a copy.
  nlohmann::json withID = spec;
  if (!withID.contains("id")) withID["id"] = NextIDLocked("msg-");
  // The default sender is the first participant other than the owner. If there is none, "from"
  // stays absent and MessageFromSpec gets the spec that way.
  if (!withID.contains("from")) {
    for (const auto& p : conv->record.participants()) {
      if (!p.isme()) {
        withID["from"] = p.id().participantid();
        break;
      }
    }
  }
  conversations::Message msg;
  // Conversion runs before the conversation is touched, so a spec rejected here adds no message,
  // though an id and a clock step may already be used up.
  try {
    const std::int64_t now = NowMicrosLocked();
    msg = MessageFromSpec(withID, conv->record, selfParticipantID_, now);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(fmt::format("bad message: {}", e.what())));
  } catch (const std::invalid_argument& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  conv->messages.push_back(msg);
  TouchLocked(*conv, msg);
  return msg;
}

std::optional<conversations::Message> PhoneStore::AddReaction(const std::string& messageID,
                                                              const std::string& participantID,
                                                              const std::string& emoji) {
  std::lock_guard lock(mu_);
  conversations::Message* msg = FindMessageLocked(messageID, nullptr);
  if (msg == nullptr) return std::nullopt;
  // The word "me" stands for the owner's participant id; any other value is stored as given,
  // without a check against the conversation.
  const std::string& who = participantID == "me" ? selfParticipantID_ : participantID;
  for (auto& entry : *msg->mutable_reactions()) {
    if (entry.data().unicode() != emoji) continue;
    // Entries are grouped by emoji, each with its list of participants. Adding the same reaction
    // twice changes nothing but still returns the message.
    if (std::find(entry.participantids().begin(), entry.participantids().end(), who) == entry.participantids().end()) {
      entry.add_participantids(who);
    }
    return *msg;
  }
  auto* entry = msg->add_reactions();
  entry->mutable_data()->set_unicode(emoji);
  entry->add_participantids(who);
  return *msg;
}

std::optional<conversations::Message> PhoneStore::RemoveAsDeleted(const std::string& messageID) {
  std::lock_guard lock(mu_);
  Conv* owner = nullptr;
  conversations::Message* msg = FindMessageLocked(messageID, &owner);
  if (msg == nullptr) return std::nullopt;
  // The copy must be made before the erase, since msg points into the vector that is about to
  // shift.
  conversations::Message gone = *msg;
  gone.mutable_messagestatus()->set_status(
      gone.participantid() == selfParticipantID_ ? conversations::OUTGOING_DELETED : conversations::INCOMING_DELETED);
  // Vector storage is contiguous, so subtracting data() turns the pointer into an index: the third
  // message gives 2.
  owner->messages.erase(owner->messages.begin() + (msg - owner->messages.data()));
  RetouchAfterDeletionLocked(*owner);
  return gone;
}

client::GetOrCreateConversationResponse PhoneStore::GetOrCreate(const client::GetOrCreateConversationRequest& req) {
  std::lock_guard lock(mu_);
  client::GetOrCreateConversationResponse out;
  // Sets make the match independent of order and repeats: numbers 200, 100, 200 equal a
  // conversation with 100 and 200.
  std::set<std::string> wanted;
  for (const auto& n : req.numbers()) wanted.insert(n.number());
  if (wanted.empty()) return out;  // status UNKNOWN without a conversation: nothing to create
  for (const auto& conv : convs_) {
    std::set<std::string> have;
    for (const auto& p : conv.record.participants()) {
      if (!p.isme()) have.insert(p.id().number());
    }
    // The other participants must match exactly, so a group that merely contains the wanted
    // numbers is not reused. An archived or blocked conversation does match and is returned with
    // its status unchanged.
    if (have == wanted && conv.record.status() != conversations::DELETED) {
      out.set_status(client::GetOrCreateConversationResponse::SUCCESS);
      *out.mutable_conversation() = conv.record;
      return out;
    }
  }
  // A new group asks for confirmation first, as the phone's app does.
  if (wanted.size() > 1 && !req.creatercsgroup()) {
    // Nothing is stored at this point; the client has to repeat the request with the group flag
    // set to get the conversation created.
    out.set_status(client::GetOrCreateConversationResponse::CREATE_RCS);
    return out;
  }
  Conv conv;
  auto& rec = conv.record;
  rec.set_conversationid(NextIDLocked("conv-"));
  rec.set_isgroupchat(wanted.size() > 1);
  rec.set_type(wanted.size() > 1 ? conversations::RCS : conversations::SMS);
  rec.set_status(conversations::ACTIVE);
  rec.set_defaultoutgoingid(selfParticipantID_);
  std::string joined;
  // A std::set iterates in ascending text order, which fixes the order of participants, their new
  // ids and the joined name: 200 and 100 become "100, 200".
  for (const auto& number : wanted) {
    auto* p = rec.add_participants();
    p->mutable_id()->set_type(conversations::PHONE);
    p->mutable_id()->set_number(number);
    p->mutable_id()->set_participantid(NextIDLocked("p-"));
    p->set_fullname(number);
    p->set_formattednumber(number);
    p->set_isvisible(true);
    rec.add_otherparticipants(number);
    joined += joined.empty() ? number : ", " + number;
  }
  auto* me = rec.add_participants();
  me->mutable_id()->set_type(conversations::PHONE);
  me->mutable_id()->set_number(selfNumber_);
  // The owner keeps the store-wide id instead of a new one, because Send, React and TouchLocked
  // recognise the owner's messages and reactions by it.
  me->mutable_id()->set_participantid(selfParticipantID_);
  me->set_isme(true);
  me->mutable_simpayload()->set_two(2);
  me->mutable_simpayload()->set_simnumber(1);
  rec.set_name(req.has_rcsgroupname() && !req.rcsgroupname().empty() ? req.rcsgroupname() : joined);
  // There is no message to take a time from yet, so the creation time places the new conversation
  // at the top of the listing.
  rec.set_lastmessagetimestamp(NowMicrosLocked());
  // This stores a copy, and rec still refers to the local conv, so reading it below stays valid
  // even if the vector reallocates.
  convs_.push_back(conv);
  out.set_status(client::GetOrCreateConversationResponse::SUCCESS);
  *out.mutable_conversation() = rec;
  return out;
}

std::optional<conversations::Conversation> PhoneStore::Update(const client::UpdateConversationRequest& req) {
  std::lock_guard lock(mu_);
  std::string id = req.conversationid();
  // The id may come in one of three places. The top-level field wins, then the delete data, then
  // the update data.
  if (id.empty() && req.has_deletedata()) id = req.deletedata().conversationid();
  if (id.empty() && req.has_updatedata()) id = req.updatedata().conversationid();
  Conv* conv = FindLocked(id);
  if (conv == nullptr) return std::nullopt;
  auto& rec = conv->record;
  switch (req.action()) {
    case client::DELETE: {
      // The record is copied before the erase so that the caller gets its last state marked
      // DELETED, while the store drops the conversation with its messages.
      conversations::Conversation gone = rec;
      gone.set_status(conversations::DELETED);
      convs_.erase(convs_.begin() + (conv - convs_.data()));
      return gone;
    }
    case client::BLOCK:
    case client::BLOCK_AND_REPORT: rec.set_status(conversations::BLOCKED_FOLDER); break;
    case client::UNBLOCK: rec.set_status(conversations::ACTIVE); break;
    case client::RENAME_GROUP: rec.set_name(req.renamedata().name()); break;
    // Other actions change nothing by themselves; a status or name sent along with them is still
    // applied below.
    default: break;
  }
  // This runs after the switch, so an explicit status overrides the action's own: UNBLOCK sent
  // with ARCHIVED ends up archived.
  if (req.has_updatedata() && req.updatedata().has_status()) rec.set_status(req.updatedata().status());
  if (req.has_renamedata()) rec.set_name(req.renamedata().name());
  return rec;
}

std::optional<conversations::Message> PhoneStore::React(const client::SendReactionRequest& req) {
  std::lock_guard lock(mu_);
  conversations::Message* msg = FindMessageLocked(req.messageid(), nullptr);
  if (msg == nullptr) return std::nullopt;
  // Takes the owner out of each entry the predicate accepts and drops entries left without
  // participants; other people's reactions remain.
  auto removeSelf = [&](auto pred) {
    auto* reactions = msg->mutable_reactions();
    // Walking backwards keeps the remaining indexes right, because deleting an entry shifts only
    // those after it, which were already visited.
    for (int i = reactions->size() - 1; i >= 0; --i) {
      auto* entry = reactions->Mutable(i);
      if (!pred(*entry)) continue;
      auto* ids = entry->mutable_participantids();
      ids->erase(std::remove(ids->begin(), ids->end(), selfParticipantID_), ids->end());
      if (ids->empty()) reactions->DeleteSubrange(i, 1);
    }
  };
  const std::string& emoji = req.reactiondata().unicode();
  auto sameEmoji = [&](const conversations::ReactionEntry& e) { return e.data().unicode() == emoji; };
  auto any = [](const conversations::ReactionEntry&) { return true; };
  switch (req.action()) {
    case client::SendReactionRequest::REMOVE: removeSelf(sameEmoji); return *msg;
    // SWITCH clears all of the owner's reactions first, while ADD clears only the same emoji, so
    // repeating an ADD does not count the owner twice.
    case client::SendReactionRequest::SWITCH: removeSelf(any); break;
    case client::SendReactionRequest::ADD: removeSelf(sameEmoji); break;
    // An unlisted action leaves the message untouched, and its result looks the same as that for
    // an unknown message id.
    default: return std::nullopt;
  }
  auto* entry = msg->add_reactions();
  *entry->mutable_data() = req.reactiondata();
  entry->add_participantids(selfParticipantID_);
  return *msg;
}

// Erases as RemoveAsDeleted does, but reports only whether the message was found.
bool PhoneStore::DeleteMessage(const std::string& messageID) {
  std::lock_guard lock(mu_);
  Conv* owner = nullptr;
  conversations::Message* msg = FindMessageLocked(messageID, &owner);
  if (msg == nullptr) return false;
  owner->messages.erase(owner->messages.begin() + (msg - owner->messages.data()));
  RetouchAfterDeletionLocked(*owner);
  return true;
}

// Returns true whenever the conversation exists, even if it was already read.
bool PhoneStore::MarkRead(const std::string& conversationID) {
  std::lock_guard lock(mu_);
  Conv* conv = FindLocked(conversationID);
  if (conv == nullptr) return false;
  conv->record.set_unread(false);
  return true;
}

std::optional<conversations::Conversation> PhoneStore::Conversation(const std::string& conversationID) {
  std::lock_guard lock(mu_);
  Conv* conv = FindLocked(conversationID);
  if (conv == nullptr) return std::nullopt;
  return conv->record;
}

std::optional<conversations::Message> PhoneStore::Message(const std::string& messageID) {
  std::lock_guard lock(mu_);
  conversations::Message* msg = FindMessageLocked(messageID, nullptr);
  if (msg == nullptr) return std::nullopt;
  return *msg;
}

}  // namespace sim
