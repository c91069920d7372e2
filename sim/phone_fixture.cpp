// Seeding the phone's store: the JSON fixture format and the built-in demo set.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "phone_store.h"

namespace sim {
namespace {

// The demo set: two one-to-one chats and a group, with a reply, so that an app has something to show.
constexpr std::string_view kDemo = R"({
  "self": {"number": "+15550100000", "participant_id": "p-self"},
  "conversations": [
    {"id": "conv-alice", "name": "Alice", "participants": [{"id": "p-alice", "name": "Alice", "number": "+15550100001"}],
     "messages": [
       {"id": "msg-a1", "from": "p-alice", "text": "Are we still on for lunch?", "timestamp": 1765000000000000},
       {"id": "msg-a2", "from": "me", "text": "Yes, 12:30 at the usual place.", "timestamp": 1765000060000000},
       {"id": "msg-a3", "from": "p-alice", "text": "See you there", "timestamp": 1765000120000000,
        "reply_to": "msg-a2"}]},
    {"id": "conv-bob", "name": "Bob", "participants": [{"id": "p-bob", "name": "Bob", "number": "+15550100002"}],
     "messages": [
       {"id": "msg-b1", "from": "p-bob", "text": "Package arrived.", "timestamp": 1764990000000000}]},
    {"id": "conv-team", "name": "Weekend hike", "group": true, "type": "rcs",
     "participants": [{"id": "p-alice", "name": "Alice", "number": "+15550100001"},
                      {"id": "p-carol", "name": "Carol", "number": "+15550100003"}],
     "messages": [
       {"id": "msg-t1", "from": "p-carol", "text": "Saturday 8am?", "timestamp": 1764980000000000},
       {"id": "msg-t2", "from": "p-alice", "text": "Works for me", "timestamp": 1764980100000000},
       {"id": "msg-t3", "from": "me", "text": "I'll bring snacks", "timestamp": 1764980200000000}]}
  ]
})";

// Any other text, a misspelt one included, counts as active.
conversations::ConversationStatus StatusFrom(const std::string& text) {
  if (text == "archived") return conversations::ARCHIVED;
  if (text == "spam") return conversations::SPAM_FOLDER;
  if (text == "blocked") return conversations::BLOCKED_FOLDER;
  return conversations::ACTIVE;
}

}  // namespace

// Builds a message record from its fixture form. The conversation must already list its
// participants, the phone's own included, because the sender is looked up there. Throws
// std::invalid_argument for an unknown sender or media format, and a JSON exception for a missing
// id or a wrong type.
conversations::Message MessageFromSpec(const nlohmann::json& m, const conversations::Conversation& conv,
                                       const std::string& selfID, std::int64_t defaultTimestamp) {
  conversations::Message msg;
  msg.set_messageid(m.at("id").get<std::string>());
  msg.set_conversationid(conv.conversationid());
  std::string from = m.value("from", std::string("me"));
  // "me" is shorthand for the phone's own participant id, and also the default when from is
  // missing.
  if (from == "me") from = selfID;
  const conversations::Participant* sender = nullptr;
  for (const auto& p : conv.participants()) {
    // There is no early exit, so if two participants share an id the later one is taken.
    if (p.id().participantid() == from) sender = &p;
  }
  if (sender == nullptr) {
    throw std::invalid_argument(fmt::format("message {} is from unknown participant {}", msg.messageid(), from));
  }
  msg.set_participantid(from);
  *msg.mutable_senderparticipant() = *sender;
  msg.set_timestamp(m.value("timestamp", defaultTimestamp));
  // The sender decides the default status: outgoing for the phone itself, incoming for others. An
  // explicit status in the fixture wins.
  int status = from == selfID ? conversations::OUTGOING_COMPLETE : conversations::INCOMING_COMPLETE;
  msg.mutable_messagestatus()->set_status(static_cast<conversations::MessageStatusType>(m.value("status", status)));
  // The text part is added even when it is empty, so it comes first and attachments follow as
  // further parts.
  msg.add_messageinfo()->mutable_messagecontent()->set_content(m.value("text", std::string()));
  for (const auto& a : m.value("attachments", nlohmann::json::array())) {
    auto* media = msg.add_messageinfo()->mutable_mediacontent();
    media->set_mediaid(a.value("media_id", std::string()));
    media->set_decryptionkey(a.value("key", std::string()));
    media->set_thumbnailmediaid(a.value("thumbnail_id", std::string()));
    media->set_thumbnaildecryptionkey(a.value("thumbnail_key", std::string()));
    media->set_mimetype(a.value("mime", std::string()));
    media->set_medianame(a.value("name", std::string()));
    media->set_size(a.value("size", std::int64_t{0}));
    int format = a.value("format", 0);
    // Checked before the cast below; a number outside the enum rejects the message.
    if (!conversations::MediaFormats_IsValid(format)) throw std::invalid_argument("unknown media format");
    media->set_format(static_cast<conversations::MediaFormats>(format));
  }
  for (const auto& r : m.value("reactions", nlohmann::json::array())) {
    auto* entry = msg.add_reactions();
    entry->mutable_data()->set_unicode(r.at("emoji").get<std::string>());
    for (const auto& by : r.value("by", nlohmann::json::array())) {
      const std::string id = by.get<std::string>();
      // "me" is replaced here as well, so reactions and senders name the phone by the same id.
      entry->add_participantids(id == "me" ? selfID : id);
    }
  }
  // Only the id is recorded. Whether the quoted message exists is not checked, so a reply may come
  // before it in the fixture.
  if (m.contains("reply_to")) {
    msg.mutable_replymessage()->set_messageid(m["reply_to"].get<std::string>());
    msg.mutable_replymessage()->set_conversationid(conv.conversationid());
  }
  return msg;
}

// Replaces all conversations, so messages received or sent since the last load are gone. The demo
// names no default_sms_app, which sets that back to true.
void PhoneStore::LoadDemo() {
  auto status = LoadFixture(nlohmann::json::parse(kDemo));
  (void)status;  // the demo is part of this program and loads
}

base::Status PhoneStore::LoadFixtureFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::New(fmt::format("cannot open fixture {}", path)));
  std::stringstream text;
  text << in.rdbuf();
  // Bad text gives a discarded value and no exception. An empty file is no JSON either and ends in
  // the same error.
  auto fixture = nlohmann::json::parse(text.str(), nullptr, false);
  if (fixture.is_discarded()) return base::Fail(base::Error::New(fmt::format("fixture {} is not JSON", path)));
  return LoadFixture(fixture);
}

// Parses the fixture into locals first and takes the lock only to swap them in. An error found
// while parsing thus returns with the current store as it was. The conversations given replace the
// old ones and are not merged with them; {} leaves none.
base::Status PhoneStore::LoadFixture(const nlohmann::json& fixture) {
  std::vector<Conv> convs;
  // Runs parallel to convs, one entry for each conversation. An empty entry means the fixture did
  // not say, which differs from an explicit false.
  std::vector<std::optional<bool>> unread;
  std::string selfNumber, selfID;
  try {
    if (!fixture.is_object()) return base::Fail(base::Error::New("fixture must be a JSON object"));
    auto self = fixture.value("self", nlohmann::json::object());
    selfNumber = self.value("number", std::string("+15550100000"));
    selfID = self.value("participant_id", std::string("p-self"));
    for (const auto& c : fixture.value("conversations", nlohmann::json::array())) {
      Conv conv;
      auto& rec = conv.record;
      rec.set_conversationid(c.at("id").get<std::string>());
      rec.set_name(c.value("name", std::string()));
      rec.set_isgroupchat(c.value("group", false));
      // Anything but "rcs" becomes SMS, as does a missing type.
      rec.set_type(c.value("type", std::string("sms")) == "rcs" ? conversations::RCS : conversations::SMS);
      rec.set_status(StatusFrom(c.value("status", std::string("active"))));
      rec.set_defaultoutgoingid(selfID);
      std::map<std::string, conversations::Participant> byID;
      for (const auto& p : c.value("participants", nlohmann::json::array())) {
        conversations::Participant part;
        part.mutable_id()->set_type(conversations::PHONE);
        part.mutable_id()->set_number(p.at("number").get<std::string>());
        part.mutable_id()->set_participantid(p.at("id").get<std::string>());
        // A participant without a name is shown by number.
        part.set_fullname(p.value("name", part.id().number()));
        // Takes the text before the first space: "Ann Lee" gives "Ann". With no space, find
        // returns npos and the whole name is kept.
        part.set_firstname(part.fullname().substr(0, part.fullname().find(' ')));
        part.set_formattednumber(part.id().number());
        part.set_isvisible(true);
        rec.add_otherparticipants(part.id().number());
        byID[part.id().participantid()] = part;
        *rec.add_participants() = part;
      }
      // The phone itself joins every conversation, after the others and without an entry in
      // otherParticipants. This must come before the messages are read, or those from "me" would
      // fail as sent by an unknown participant.
      auto* me = rec.add_participants();
      me->mutable_id()->set_type(conversations::PHONE);
      me->mutable_id()->set_number(selfNumber);
      me->mutable_id()->set_participantid(selfID);
      me->set_isme(true);
      // The same pair of values as on the SIM card in SettingsUpdate; keep the two in step.
      me->mutable_simpayload()->set_two(2);
      me->mutable_simpayload()->set_simnumber(1);
      byID[selfID] = *me;
      for (const auto& m : c.value("messages", nlohmann::json::array())) {
        // Messages without a timestamp get one from their place in the list, 1000000 apart: the
        // first gets 1764000000000000, the third 1764000002000000. Earlier messages with their own
        // timestamp count towards the place too.
        conv.messages.push_back(MessageFromSpec(
            m, rec, selfID,
            std::int64_t{1764000000000000} + 1000000 * static_cast<std::int64_t>(conv.messages.size())));
      }
      // A fixture may list messages in any order. Sorting puts the newest last, which the back()
      // call below relies on.
      std::sort(conv.messages.begin(), conv.messages.end(),
                [](const auto& a, const auto& b) { return a.timestamp() < b.timestamp(); });
      convs.push_back(std::move(conv));
      unread.push_back(c.contains("unread") ? std::optional<bool>(c["unread"].get<bool>()) : std::nullopt);
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(fmt::format("bad fixture: {}", e.what())));
  } catch (const std::invalid_argument& e) {
    // Carries the text thrown by MessageFromSpec, which already names the message and the
    // participant when the sender is unknown.
    return base::Fail(base::Error::New(e.what()));
  }
  // Taken after parsing, so other users of the store do not wait for it, and held to the end
  // because TouchLocked works on the shared conversations.
  std::lock_guard lock(mu_);
  selfNumber_ = selfNumber;
  selfParticipantID_ = selfID;
  defaultSMSApp_ = fixture.value("default_sms_app", true);
  convs_ = std::move(convs);
  for (std::size_t i = 0; i < convs_.size(); ++i) {
    // back() on an empty list is undefined, so a conversation without messages is skipped and
    // keeps its record as parsed.
    if (!convs_[i].messages.empty()) TouchLocked(convs_[i], convs_[i].messages.back());
    // Set after TouchLocked, so that the fixture's own value is the one that stays.
    if (unread[i]) convs_[i].record.set_unread(*unread[i]);
  }
  return {};
}

}  // namespace sim
