// The answer record chosen for each action, and the completion of missing conversation/message ids.
#include "quolink/incoming/response_records.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quoproto/client.pb.h"
#include "quoproto/events.pb.h"

namespace quolink {
namespace {

TEST(ResponseRecordsTest, EveryActionGetsItsRecordOrNone) {
  // Several actions share a record type: three give ListContactsResponse and two give
  // GetThumbnailResponse. An action missing from this map is expected to have no record, so giving
  // one a record means adding it here too.
  const std::map<rpc::ActionType, std::string> want = {
      {rpc::LIST_CONVERSATIONS, "client.ListConversationsResponse"},
      {rpc::LIST_MESSAGES, "client.ListMessagesResponse"},
      {rpc::SEND_MESSAGE, "client.SendMessageResponse"},
      {rpc::LIST_CONTACTS, "client.ListContactsResponse"},
      {rpc::GET_OR_CREATE_CONVERSATION, "client.GetOrCreateConversationResponse"},
      {rpc::UPDATE_CONVERSATION, "client.UpdateConversationResponse"},
      {rpc::GET_UPDATES, "events.UpdateEvents"},
      {rpc::GET_CONVERSATION_TYPE, "client.GetConversationTypeResponse"},
      {rpc::NOTIFY_DITTO_ACTIVITY, "client.NotifyDittoActivityResponse"},
      {rpc::DELETE_MESSAGE, "client.DeleteMessageResponse"},
      {rpc::LIST_TOP_CONTACTS, "client.ListTopContactsResponse"},
      {rpc::GET_CONTACTS_THUMBNAIL, "client.GetThumbnailResponse"},
      {rpc::IS_BUGLE_DEFAULT, "client.IsBugleDefaultResponse"},
      {rpc::GET_FULL_SIZE_IMAGE, "client.GetFullSizeImageResponse"},
      {rpc::GET_PARTICIPANTS_THUMBNAIL, "client.GetThumbnailResponse"},
      {rpc::SEND_REACTION, "client.SendReactionResponse"},
      {rpc::GET_CONVERSATION, "client.GetConversationResponse"},
      {rpc::PRE_FETCH_CONTACTS, "client.ListContactsResponse"},
      {rpc::FETCH_BLOCKED_CONTACTS, "client.ListContactsResponse"},
  };
  // Walking the enum's descriptor covers each declared action, including ones added later, rather
  // than just those in the map.
  const auto* actions = rpc::ActionType_descriptor();
  for (int i = 0; i < actions->value_count(); ++i) {
    // value(i) goes by position in the declaration, while number() is the enum value itself. The
    // two need not agree, so the index must not be cast directly.
    const auto action = static_cast<rpc::ActionType>(actions->value(i)->number());
    auto record = newResponseRecord(action);
    auto it = want.find(action);
    if (it == want.end()) {
      EXPECT_TRUE(record == nullptr) << actions->value(i)->name();
      continue;
    }
    ASSERT_TRUE(record != nullptr) << actions->value(i)->name();
    EXPECT_EQ(record->GetDescriptor()->full_name(), it->second) << actions->value(i)->name();
    // A size of zero shows that the record comes back with no field set, ready to be parsed into.
    EXPECT_EQ(record->ByteSizeLong(), 0U) << actions->value(i)->name();
  }
}

// Changes the total in one record and reads it from the other. If lookups handed out a shared
// instance, the second would show 3 instead of 0, and one answer's data could leak into the next.
TEST(ResponseRecordsTest, EachLookupMakesItsOwnRecord) {
  auto first = newResponseRecord(rpc::LIST_MESSAGES);
  auto second = newResponseRecord(rpc::LIST_MESSAGES);
  ASSERT_TRUE(first != nullptr);
  ASSERT_TRUE(second != nullptr);
  static_cast<client::ListMessagesResponse&>(*first).set_totalmessages(3);
  EXPECT_EQ(static_cast<client::ListMessagesResponse&>(*second).totalmessages(), 0);
}

// Both texts are parsed into the record type that action selects, so their field names must belong
// to that type.
struct FillCase {
  const char* name;
  rpc::ActionType action;  // picks the record type
  const char* in;          // text form of the record
  const char* want;
};

TEST(ResponseRecordsTest, FillMissingIDs) {
  // In the first case messageID is copied from anotherMessageID, giving m1, and conversationID
  // from someKindOfGroupID, giving c1, while the side records stay in place. An id that is already
  // set wins: m and c are kept although the side records say x and y. Listings are completed entry
  // by entry, so c1 is filled in while its neighbour c2 stays as it was.
  const FillCase cases[] = {
      {"message id from anotherMessageID, conversation id from the group id", rpc::LIST_MESSAGES,
       R"(messages { anotherMessageID { messageID: "m1" } someKindOfGroupID { conversationID: "c1" } })",
       R"(messages { messageID: "m1" conversationID: "c1" anotherMessageID { messageID: "m1" }
                     someKindOfGroupID { conversationID: "c1" } })"},
      {"ids already set are kept", rpc::LIST_MESSAGES,
       R"(messages { messageID: "m" conversationID: "c" anotherMessageID { messageID: "x" }
                     someKindOfGroupID { conversationID: "y" } })",
       R"(messages { messageID: "m" conversationID: "c" anotherMessageID { messageID: "x" }
                     someKindOfGroupID { conversationID: "y" } })"},
      {"absent side records leave the ids empty", rpc::LIST_MESSAGES, R"(messages { } messages { messageID: "m2" })",
       R"(messages { } messages { messageID: "m2" })"},
      {"every conversation of a listing", rpc::LIST_CONVERSATIONS,
       R"(conversations { someKindOfGroupID { conversationID: "c1" } latestMessageAnotherID { messageID: "m1" } }
          conversations { conversationID: "c2" latestMessageID: "m2" })",
       R"(conversations { conversationID: "c1" latestMessageID: "m1" someKindOfGroupID { conversationID: "c1" }
                          latestMessageAnotherID { messageID: "m1" } }
          conversations { conversationID: "c2" latestMessageID: "m2" })"},
      {"the conversation of GetConversation", rpc::GET_CONVERSATION,
       R"(conversation { someKindOfGroupID { conversationID: "c3" } })",
       R"(conversation { conversationID: "c3" someKindOfGroupID { conversationID: "c3" } })"},
      {"the conversation of GetOrCreateConversation", rpc::GET_OR_CREATE_CONVERSATION,
       R"(conversation { someKindOfGroupID { conversationID: "c4" } } status: SUCCESS)",
       R"(conversation { conversationID: "c4" someKindOfGroupID { conversationID: "c4" } } status: SUCCESS)"},
      {"no conversation stays absent", rpc::GET_CONVERSATION, "", ""},
      {"pushed conversation event", rpc::GET_UPDATES,
       R"(conversationEvent { data { someKindOfGroupID { conversationID: "c5" } } })",
       R"(conversationEvent { data { conversationID: "c5" someKindOfGroupID { conversationID: "c5" } } })"},
      {"pushed message event", rpc::GET_UPDATES, R"(messageEvent { data { anotherMessageID { messageID: "m6" } } })",
       R"(messageEvent { data { messageID: "m6" anotherMessageID { messageID: "m6" } } })"},
  };
  for (const auto& c : cases) {
    auto record = newResponseRecord(c.action);
    // Made from the same action as the input, because MessageDifferencer compares messages of one
    // type.
    auto want = newResponseRecord(c.action);
    // Text parsing rejects unknown field names, so a misspelt field in a case stops the test here
    // instead of weakening the comparison.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.in, record.get())) << c.name;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, want.get())) << c.name;
    fillMissingIDs(*record);
    // The comparison works on parsed fields, so the order in which the texts list them does not
    // matter. Presence does count: in the case without a conversation, creating an empty one while
    // looking for ids would make the records differ.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*record, *want))
        << c.name << "\n got: " << record->ShortDebugString() << "\nwant: " << want->ShortDebugString();
  }
}

TEST(ResponseRecordsTest, OtherRecordsAreLeftAlone) {
  // SendMessageResponse has no ids to complete; a conversation inside a record of another type
  // (here a typing event) must not be touched either.
  ::events::UpdateEvents typing;
  // The empty braces make the event and its data present without any ids, so the call has a real
  // submessage to walk past.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"(typingEvent { data { } })", &typing));
  const std::string before = typing.SerializeAsString();
  fillMissingIDs(typing);
  // Any id filled in would lengthen the serialized form, so equal bytes show that nothing was
  // added.
  EXPECT_EQ(typing.SerializeAsString(), before);
}

}  // namespace
}  // namespace quolink
