// brindlex-rcs against the simulated phone: fetching, read marks, reactions and deletions, and the
// messages the phone reports live, replayed or deleted.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "eventually.h"
#include "rcs_fixture.h"

namespace bridgetest {
namespace {

using quolink::testing::SimProcess;

// Dana's chat holds an outgoing text, an incoming text with an image and reactions, a draft, a
// system entry and a reply; the group has two other members.
const Json kFixture = Json::parse(R"({
  "self": {"number": "+15550199999", "participant_id": "p-me"},
  "conversations": [
    {"id": "c-dana", "name": "Dana", "unread": true,
     "participants": [{"id": "p-dana", "name": "Dana Reyes", "number": "+15550199001"}],
     "messages": [
       {"id": "m-1", "from": "me", "text": "Running late", "timestamp": 1766000000000000},
       {"id": "m-2", "from": "p-dana", "text": "Look", "timestamp": 1766000030000000,
        "attachments": [{"media_id": "media-2", "key": "abc", "format": 3, "name": "cat.png", "size": 4096}],
        "reactions": [{"emoji": "❤️", "by": ["me", "p-dana"]}, {"emoji": "😂", "by": []}]},
       {"id": "m-3", "from": "me", "text": "unsent draft", "timestamp": 1766000040000000, "status": 3},
       {"id": "m-4", "from": "p-dana", "text": "tombstone", "timestamp": 1766000045000000, "status": 201},
       {"id": "m-5", "from": "p-dana", "text": "Coffee?", "timestamp": 1766000060000000, "reply_to": "m-1"}]},
    {"id": "c-group", "name": "Trip", "group": true, "type": "rcs",
     "participants": [{"id": "p-eli", "name": "Eli", "number": "+15550199002"},
                      {"id": "p-fay", "name": "Fay", "number": "+15550199003"}],
     "messages": [{"id": "g-1", "from": "p-eli", "text": "Saturday?", "timestamp": 1765000000000000}]}
  ]
})");

class RcsConversationsTest : public ::testing::Test {
 protected:
  // Loads the chats before a session exists, so the first listing a bridge gets already shows
  // them.
  void SetUp() override { sim_.Post("/phone/fixture", {{"fixture", kFixture}}); }
  void TearDown() override {
    const auto findings = sim_.Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }

  // A paired session the phone knows, handed in over IPC; returns once connected and listed.
  void Connect(Rcs& rcs) {
    provisioned_ = sim_.Post("/sessions", {{"kind", "qr"}});
    rcs.Send({{"cmd", "load_session"}, {"session", provisioned_["document"]}});
    auto seen = rcs.Until(Event("conversations"));
    ASSERT_GE(IndexOf(seen, State("connected", kConnected)), 0) << Json(seen).dump();
  }
  // Waits until the phone has been asked whether it is the default app, the last request the client
  // sends by itself after connecting; from then on only commands use the request path.
  void WaitForPostConnectRequests() {
    ASSERT_TRUE(testsupport::Eventually([&] {
      const auto actions = PhoneActions();
      return std::find(actions.begin(), actions.end(), "IS_BUGLE_DEFAULT") != actions.end();
    })) << "the client never asked IS_BUGLE_DEFAULT";
  }
  std::string SessionID() const { return provisioned_["browser_source_id"].get<std::string>(); }

  // The actions the phone received from this session, in order.
  std::vector<std::string> PhoneActions() {
    std::vector<std::string> actions;
    const Json session = sim_.Get("/phone/sessions/" + SessionID());
    // A request without an action is kept as an empty string, so list positions still match the
    // order of the requests.
    for (const auto& r : session["requests"]) actions.push_back(r.value("action", ""));
    return actions;
  }
  // A stored message as the phone holds it, or null.
  Json StoredMessage(const std::string& id) {
    // Fetches the store anew on each call, so the result shows the phone's state at that moment.
    // The store has its own key names: "messageID" here is "id" in the bridge's events.
    const Json store = sim_.Get("/phone/store");
    for (const auto& conv : store["conversations"]) {
      for (const auto& m : conv["messages"]) {
        if (m.value("messageID", "") == id) return m;
      }
    }
    // An id that was never there and a deleted message look the same, so a deletion check means
    // something only for an id the fixture or a push has put in.
    return nullptr;
  }
  // Same search one level up. The result includes the conversation's messages and flags such as
  // "unread".
  Json StoredConversation(const std::string& id) {
    const Json store = sim_.Get("/phone/store");
    for (const auto& conv : store["conversations"]) {
      if (conv.value("conversationID", "") == id) return conv;
    }
    return nullptr;
  }

  SimProcess sim_;
  // The simulator's answer to creating a session: "document" goes to the bridge,
  // "browser_source_id" names the session in requests to the simulator.
  Json provisioned_;
};

// The closure owns its copy of the id, so the predicate may outlive the caller's string. The event
// type is tested first because a const Json must not be indexed by a key it lacks.
std::function<bool(const Json&)> MessageWithId(std::string id) {
  return [id = std::move(id)](const Json& ev) { return IsEvent(ev, "message") && ev["message"].value("id", "") == id; };
}

TEST_F(RcsConversationsTest, FetchMessagesConvertsSortsAndLeavesOutDraftsAndSystemEntries) {
  Rcs rcs(sim_, {"-session-ipc"});
  Connect(rcs);
  rcs.Send({{"cmd", "fetch_messages"}, {"threadId", "c-dana"}});
  auto got = rcs.Next(Event("thread_messages"));
  EXPECT_EQ(got["threadId"], "c-dana");
  const Json& messages = got["messages"];
  // Dana's chat holds five messages. The draft m-3 (status 3) and the system entry m-4 (status
  // 201) drop out, which leaves m-1, m-2 and m-5 in order of time.
  ASSERT_EQ(messages.size(), 3u) << messages.dump(1);

  // Comparing the whole object fixes the set of keys, so a message that is no reply has no
  // "replyToMessageId". Times go from microseconds to milliseconds: 1766000000000000 becomes
  // 1766000000000. The sender of an outgoing message is empty.
  EXPECT_EQ(messages[0], Json({{"id", "m-1"},
                               {"tmpId", ""},
                               {"sender", ""},
                               {"body", "Running late"},
                               {"dateMs", 1766000000000},
                               {"outgoing", true},
                               {"read", false},
                               {"status", "sent"},
                               {"reactions", Json::array()},
                               {"attachments", Json::array()}}));
  // In the fixture ❤️ comes from "me" and Dana, hence a count of 2. 😂 names nobody and is still
  // counted once, since the reaction itself exists.
  const Json& withImage = messages[1];
  EXPECT_EQ(withImage["id"], "m-2");
  EXPECT_EQ(withImage["sender"], "Dana Reyes");
  EXPECT_EQ(withImage["outgoing"], false);
  EXPECT_EQ(withImage["body"], "Look");
  // The part id is built from the message id and a position that starts at 1. The key "abc" is
  // passed on in base64 as "YWJj", and the type is reported as image/png although the fixture
  // gives just a format number.
  EXPECT_EQ(withImage["attachments"], Json::array({{{"partId", "gm_m-2_1"},
                                                    {"mediaId", "media-2"},
                                                    {"keyB64", "YWJj"},
                                                    {"mime", "image/png"},
                                                    {"name", "cat.png"},
                                                    {"sizeBytes", 4096}}}));
  // The listing cached the conversation, so the phone's own participant id counts as "me".
  EXPECT_EQ(withImage["reactions"], Json::array({{{"emoji", "❤️"}, {"count", 2}, {"reactedByMe", true}},
                                                 {{"emoji", "😂"}, {"count", 1}, {"reactedByMe", false}}}));
  // Last because it is the newest. The message it replies to is given by id alone, without its
  // text.
  EXPECT_EQ(messages[2]["id"], "m-5");
  EXPECT_EQ(messages[2]["replyToMessageId"], "m-1");

  // A count limits the page to the newest messages.
  rcs.Send({{"cmd", "fetch_messages"}, {"threadId", "c-dana"}, {"count", 2}});
  got = rcs.Next(Event("thread_messages"));
  // The count applies before drafts and system entries are left out, so a page can hold fewer
  // messages than asked for although older ones exist.
  ASSERT_EQ(got["messages"].size(), 1u) << "the newest two are m-5 and the system entry: " << got.dump();
  EXPECT_EQ(got["messages"][0]["id"], "m-5");
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConversationsTest, WithoutAClientEveryCommandButMarkReadAnswersNotConnected) {
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "mark_read"}, {"threadId", "c-dana"}, {"messageId", "m-5"}});
  // Every command gets the same full set of fields, so none can be refused for a missing id or
  // emoji. What they lack is a client.
  for (const char* cmd : {"list_conversations", "fetch_messages", "react", "delete_message", "delete_conversation"}) {
    rcs.Send({{"cmd", cmd}, {"threadId", "c-dana"}, {"messageId", "m-5"}, {"emoji", "👍"}});
  }
  // Goes through the same list again, so the answers must arrive in the order in which the
  // commands were sent.
  for (const char* cmd : {"list_conversations", "fetch_messages", "react", "delete_message", "delete_conversation"}) {
    auto seen = rcs.Until(Event("error"));
    // The error names the command and repeats its thread id, even for list_conversations. A
    // listing that fails at the phone reports no thread id, as a later test shows.
    EXPECT_EQ(seen.back(),
              Json({{"event", "error"}, {"message", "RCS is not connected"}, {"cmd", cmd}, {"threadId", "c-dana"}}));
  }
  EXPECT_EQ(rcs.CloseAndWait(), 0);
  // The commands run in order, so mark_read had its turn before the first error and said nothing.
  for (const auto& ev : rcs.All())
    EXPECT_FALSE(IsEvent(ev, "error") && ev.value("cmd", "") == "mark_read") << ev.dump();
}

TEST_F(RcsConversationsTest, PlaceholdersAndMissingIdsNeverReachThePhone) {
  Rcs rcs(sim_, {"-session-ipc"});
  Connect(rcs);
  const auto before = PhoneActions();
  // A placeholder is an id that begins with "local-", also after leading white space: " local-m"
  // and "\tlocal-c" are caught. A missing key is treated like an empty value.
  const struct {
    Json cmd;
    std::string message;
  } cases[] = {
      {{{"cmd", "fetch_messages"}, {"threadId", "local-1"}}, "invalid threadId for fetch_messages"},
      {{{"cmd", "fetch_messages"}, {"threadId", ""}}, "invalid threadId for fetch_messages"},
      {{{"cmd", "react"}, {"messageId", " local-m"}, {"emoji", "👍"}}, "invalid messageId or emoji for react"},
      {{{"cmd", "react"}, {"messageId", "m-5"}, {"emoji", ""}}, "invalid messageId or emoji for react"},
      {{{"cmd", "react"}, {"emoji", "👍"}}, "invalid messageId or emoji for react"},
      {{{"cmd", "delete_message"}, {"messageId", "local-m"}, {"threadId", "c-dana"}},
       "invalid messageId for delete_message"},
      {{{"cmd", "delete_message"}, {"threadId", "c-dana"}}, "invalid messageId for delete_message"},
      {{{"cmd", "delete_conversation"}, {"threadId", "\tlocal-c"}}, "invalid threadId for delete_conversation"},
      {{{"cmd", "delete_conversation"}}, "invalid threadId for delete_conversation"},
  };
  // Read marks for placeholders are dropped silently; the errors after them prove they were handled.
  rcs.Send({{"cmd", "mark_read"}, {"threadId", "local-1"}, {"messageId", "m-5"}});
  rcs.Send({{"cmd", "mark_read"}, {"threadId", "c-dana"}, {"messageId", "local-2"}});
  rcs.Send({{"cmd", "mark_read"}, {"threadId", "c-dana"}});
  // Sends the whole table before reading an answer. The loop below then pairs answers with rows by
  // order alone.
  for (const auto& c : cases) rcs.Send(c.cmd);
  for (const auto& c : cases) {
    auto seen = rcs.Until(Event("error"));
    // States may arrive in between, since the connection reports them by itself. Anything else
    // would mean that a rejected command or a dropped read mark had an effect.
    for (const auto& ev : seen) EXPECT_TRUE(IsEvent(ev, "error") || IsEvent(ev, "state")) << ev.dump();
    EXPECT_EQ(seen.back().value("message", ""), c.message) << c.cmd.dump();
    EXPECT_EQ(seen.back().value("cmd", ""), c.cmd["cmd"]) << c.cmd.dump();
  }
  EXPECT_EQ(PhoneActions(), before);
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConversationsTest, ReactSendsTheHeartTypeAndRemoves) {
  Rcs rcs(sim_, {"-session-ipc"});
  Connect(rcs);
  // ❤ without the variation selector is the same heart for the phone.
  rcs.Send({{"cmd", "react"}, {"messageId", "m-5"}, {"emoji", "\u2764"}});
  // The phone reports the changed message; it carries the reaction as the bridge's own.
  auto changed = rcs.Until(MessageWithId("m-5"));
  // The list starts where the last wait ended, so an error reported ahead of the changed message
  // would be in it.
  for (const auto& ev : changed) EXPECT_FALSE(IsEvent(ev, "error")) << ev.dump();
  EXPECT_EQ(changed.back()["message"]["reactions"],
            Json::array({{{"emoji", "\u2764"}, {"count", 1}, {"reactedByMe", true}}}));
  // The event carries no reaction type, so the phone's store is asked which one was sent.
  Json stored = StoredMessage("m-5");
  ASSERT_EQ(stored["reactions"].size(), 1u) << stored.dump();
  EXPECT_EQ(stored["reactions"][0]["data"], Json({{"unicode", "\u2764"}, {"type", "RED_HEART"}}));

  // An emoji outside the table is sent as custom.
  rcs.Send({{"cmd", "react"}, {"messageId", "m-1"}, {"emoji", "🦔"}});
  rcs.Next(MessageWithId("m-1"));
  // The emoji itself is stored unchanged. The type is what differs from the heart above.
  EXPECT_EQ(StoredMessage("m-1")["reactions"][0]["data"], Json({{"unicode", "🦔"}, {"type", "CUSTOM"}}));

  rcs.Send({{"cmd", "react"}, {"messageId", "m-5"}, {"emoji", "\u2764"}, {"remove", true}});
  changed = rcs.Until(MessageWithId("m-5"));
  // After the removal the event still has the key, with an empty array, while the phone's store
  // leaves the field out altogether.
  EXPECT_EQ(changed.back()["message"]["reactions"], Json::array());
  EXPECT_FALSE(StoredMessage("m-5").contains("reactions"));
  EXPECT_EQ(rcs.CloseAndWait(), 0);
  for (const auto& ev : rcs.All()) EXPECT_FALSE(IsEvent(ev, "error")) << ev.dump();
}

TEST_F(RcsConversationsTest, MarkReadAndDeletionsReachThePhone) {
  Rcs rcs(sim_, {"-session-ipc"});
  Connect(rcs);
  // Makes sure the chat starts out unread. Otherwise the later check on the flag would pass
  // without mark_read having done anything.
  ASSERT_EQ(StoredConversation("c-dana").value("unread", false), true);
  rcs.Send({{"cmd", "mark_read"}, {"threadId", "c-dana"}, {"messageId", "m-5"}});
  // mark_read has no answer of its own. As commands run in order, the report of this deletion also
  // tells that the read mark has been dealt with.
  rcs.Send({{"cmd", "delete_message"}, {"threadId", "c-dana"}, {"messageId", "m-1"}});
  auto seen = rcs.Until(Event("message_deleted"));
  EXPECT_EQ(seen.back(), Json({{"event", "message_deleted"}, {"threadId", "c-dana"}, {"messageId", "m-1"}}));
  for (const auto& ev : seen) EXPECT_FALSE(IsEvent(ev, "error")) << ev.dump();
  // The store leaves false fields out.
  const Json dana = StoredConversation("c-dana");
  ASSERT_TRUE(dana.is_object());
  EXPECT_FALSE(dana.value("unread", false)) << "mark_read ran before the deletion";
  EXPECT_TRUE(StoredMessage("m-1").is_null());
  // The neighbouring message is still there, so the deletion took the one message and not the
  // chat.
  EXPECT_FALSE(StoredMessage("m-5").is_null());

  // Without a thread id the event carries an empty one.
  rcs.Send({{"cmd", "delete_message"}, {"messageId", "m-2"}});
  EXPECT_EQ(rcs.Next(Event("message_deleted")),
            Json({{"event", "message_deleted"}, {"threadId", ""}, {"messageId", "m-2"}}));

  rcs.Send({{"cmd", "delete_conversation"}, {"threadId", "c-group"}, {"number", "+15550199002"}});
  // The number sent along with the command is not repeated in the event.
  EXPECT_EQ(rcs.Next(Event("conversation_deleted")),
            Json({{"event", "conversation_deleted"}, {"threadId", "c-group"}}));
  EXPECT_TRUE(StoredConversation("c-group").is_null());
  const auto actions = PhoneActions();
  // Deleting a conversation reaches the phone as UPDATE_CONVERSATION. The search ignores order and
  // other entries, because the client also sends requests of its own after connecting.
  for (const char* action : {"MESSAGE_READ", "DELETE_MESSAGE", "UPDATE_CONVERSATION"}) {
    EXPECT_NE(std::find(actions.begin(), actions.end(), action), actions.end()) << action;
  }
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConversationsTest, FailuresOfThePhoneAreReportedWithTheCommand) {
  Rcs rcs(sim_, {"-session-ipc"});
  Connect(rcs);
  const struct {
    Json cmd;
    std::string prefix;
  } cases[] = {
      {{{"cmd", "fetch_messages"}, {"threadId", "c-dana"}}, "fetch_messages: "},
      {{{"cmd", "react"}, {"messageId", "m-5"}, {"emoji", "👍"}}, "react failed: "},
      {{{"cmd", "delete_message"}, {"messageId", "m-5"}, {"threadId", "c-dana"}}, "delete_message failed: "},
      {{{"cmd", "delete_conversation"}, {"threadId", "c-dana"}}, "delete_conversation failed: "},
  };
  // A refusal the client does not retry.
  WaitForPostConnectRequests();
  for (const auto& c : cases) {
    // One refusal is used up by one request, so it is set again for each command. The wait above
    // keeps the client's own requests from taking it.
    sim_.Fault({{"path", std::string(quolink::kSendMessagePath)}, {"count", 1}, {"status", 403}});
    rcs.Send(c.cmd);
    auto seen = rcs.Until(Event("error"));
    const Json& error = seen.back();
    EXPECT_EQ(error.value("cmd", ""), c.cmd["cmd"]);
    EXPECT_TRUE(error.value("message", "").starts_with(c.prefix)) << error.dump();
    EXPECT_GT(error.value("message", "").size(), c.prefix.size()) << "the cause is named: " << error.dump();
    for (const auto& ev : seen) {
      // An error must not be accompanied by the event that reports success, or the parent would
      // remove a message the phone still has.
      EXPECT_FALSE(IsEvent(ev, "message_deleted") || IsEvent(ev, "conversation_deleted") ||
                   IsEvent(ev, "thread_messages"))
          << ev.dump();
    }
  }
  // A failed listing names list_conversations whichever command asked.
  sim_.Fault({{"path", std::string(quolink::kSendMessagePath)}, {"count", 1}, {"status", 403}});
  // Sends a thread id the command has no use for, to show that it does not end up in the error.
  rcs.Send({{"cmd", "list_conversations"}, {"threadId", "c-dana"}});
  auto error = rcs.Next(Event("error"));
  EXPECT_EQ(error.value("cmd", ""), "list_conversations");
  EXPECT_FALSE(error.contains("threadId")) << error.dump();
  EXPECT_TRUE(error.value("message", "").starts_with("list_conversations: ")) << error.dump();

  // A failed read mark is only logged; the command after it runs as usual and nothing was deleted.
  sim_.Fault({{"path", std::string(quolink::kSendMessagePath)}, {"count", 1}, {"status", 403}});
  rcs.Send({{"cmd", "mark_read"}, {"threadId", "c-dana"}, {"messageId", "m-5"}});
  // The read mark uses up the single refusal, so this fetch gets through. Had mark_read sent
  // nothing, the fetch would be refused and an error would appear.
  rcs.Send({{"cmd", "fetch_messages"}, {"threadId", "c-dana"}});
  auto seen = rcs.Until(Event("thread_messages"));
  EXPECT_EQ(IndexOf(seen, Event("error")), -1) << Json(seen).dump();
  // Again m-1, m-2 and m-5, which also shows that the refused deletions further up left the chat
  // as it was.
  EXPECT_EQ(seen.back()["messages"].size(), 3u);
  EXPECT_EQ(rcs.CloseAndWait(), 0);
  EXPECT_NE(rcs.Stderr().find("mark_read failed"), std::string::npos);
}

TEST_F(RcsConversationsTest, LiveMessagesFromThePhone) {
  Rcs rcs(sim_, {"-session-ipc"});
  Connect(rcs);
  sim_.Post("/phone/push",
            {{"kind", "message"}, {"conversation_id", "c-group"}, {"participant_id", "p-fay"}, {"text", "I'm in"}});
  auto live = rcs.Next(Event("message"));
  EXPECT_EQ(live["threadId"], "c-group");
  EXPECT_EQ(live["isOld"], false);
  // The push names the participant id p-fay, and the bridge turns it into the name from the
  // conversation.
  EXPECT_EQ(live["message"]["sender"], "Fay");
  EXPECT_EQ(live["message"]["body"], "I'm in");
  EXPECT_EQ(live["message"]["status"], "sent");

  // One update with a draft, a scheduled message and a system entry before a real one: only the
  // last is reported.
  sim_.Post("/phone/push",
            {{"kind", "messages"},
             {"conversation_id", "c-group"},
             {"messages",
              {{{"id", "x-draft"}, {"from", "me"}, {"text", "draft"}, {"status", 3}},
               {{"id", "x-later"}, {"from", "me"}, {"text", "later"}, {"status", 16}},
               {{"id", "x-system"}, {"from", "p-eli"}, {"text", "left"}, {"status", 205}},
               {{"id", "x-photo"},
                {"from", "p-eli"},
                {"attachments", {{{"thumbnail_id", "thumb-9"}, {"thumbnail_key", "k"}, {"mime", "image/jpeg"}}}}},
               {{"id", "x-sending"}, {"from", "me"}, {"text", "on its way"}, {"status", 5}}}}});
  // x-sending is the last of the five, so once it arrives the bridge has already dealt with the
  // four before it.
  auto seen = rcs.Until(MessageWithId("x-sending"));
  std::vector<std::string> ids;
  for (const auto& ev : seen) {
    if (IsEvent(ev, "message")) ids.push_back(ev["message"].value("id", ""));
  }
  // Statuses 3, 16 and 205 are left out. Status 5 is reported, and shows up as "sending" below.
  EXPECT_EQ(ids, (std::vector<std::string>{"x-photo", "x-sending"})) << Json(seen).dump();
  const Json photo = seen[static_cast<std::size_t>(IndexOf(seen, MessageWithId("x-photo")))]["message"];
  // The photo was pushed without text. The body is then empty, not absent.
  EXPECT_EQ(photo["body"], "");
  // With just a thumbnail to go by, its id and key fill the media fields: "k" becomes "aw==" in
  // base64. The missing name and size turn into "" and 0.
  EXPECT_EQ(photo["attachments"], Json::array({{{"partId", "gm_x-photo_1"},
                                                {"mediaId", "thumb-9"},
                                                {"keyB64", "aw=="},
                                                {"mime", "image/jpeg"},
                                                {"name", ""},
                                                {"sizeBytes", 0}}}));
  EXPECT_EQ(seen.back()["message"]["status"], "sending");
  EXPECT_EQ(seen.back()["message"]["outgoing"], true);

  // A reaction by someone else changes the message; deletion on the phone is reported as such.
  sim_.Post("/phone/push", {{"kind", "reaction"}, {"message_id", "g-1"}, {"participant_id", "p-fay"}, {"emoji", "👍"}});
  auto reacted = rcs.Next(MessageWithId("g-1"));
  // The reaction comes from Fay, so it counts once and is not marked as the bridge's own.
  EXPECT_EQ(reacted["message"]["reactions"], Json::array({{{"emoji", "👍"}, {"count", 1}, {"reactedByMe", false}}}));
  for (const char* id : {"g-1", "x-sending"}) {  // incoming and outgoing deletions
    sim_.Post("/phone/push", {{"kind", "deletion"}, {"message_id", id}});
    seen = rcs.Until(Event("message_deleted"));
    EXPECT_EQ(seen.back(), Json({{"event", "message_deleted"}, {"threadId", "c-group"}, {"messageId", id}}));
    // A deletion must not arrive as a changed message as well, although the reaction just before
    // did come that way.
    EXPECT_EQ(IndexOf(seen, Event("message")), -1) << Json(seen).dump();
  }
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

TEST_F(RcsConversationsTest, MessagesWaitingFromBeforeTheConnectionAreOld) {
  // Has to be set before the bridge opens its stream, as it decides what the phone sends at the
  // start.
  sim_.Post("/phone/startup", {{"ack", true}, {"replay", true}});
  // Does the first half of Connect by hand, because the push has to fall between creating the
  // session and loading it. Filling provisioned_ lets SessionID name the session in that push.
  provisioned_ = sim_.Post("/sessions", {{"kind", "qr"}});
  // Stored and pushed while the bridge is away; it waits for the session's next stream.
  sim_.Post(
      "/phone/push",
      {{"kind", "message"}, {"conversation_id", "c-dana"}, {"text", "while you were out"}, {"session", SessionID()}});
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "load_session"}, {"session", provisioned_["document"]}});
  // This wait and the one for the listing fix the order: the replayed message comes before the
  // listing.
  auto old = rcs.Next(Event("message"));
  EXPECT_EQ(old["isOld"], true) << old.dump();
  EXPECT_EQ(old["threadId"], "c-dana");
  EXPECT_EQ(old["message"]["body"], "while you were out");
  // The sender's name is filled in although this event comes ahead of the listing.
  EXPECT_EQ(old["message"]["sender"], "Dana Reyes");
  rcs.Until(Event("conversations"));

  sim_.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "c-dana"}, {"text", "now"}});
  auto live = rcs.Next(Event("message"));
  // Same chat and same kind of push as before. The difference is that the bridge was connected
  // when it was sent.
  EXPECT_EQ(live["isOld"], false);
  EXPECT_EQ(live["message"]["body"], "now");
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

// A stream cut inside a frame loses that frame on the way; the service delivers what was not
// acknowledged again when the next stream opens, so the message still reaches the app.
TEST_F(RcsConversationsTest, AMessageCutOffWithItsStreamArrivesOnTheNextOne) {
  provisioned_ = sim_.Post("/sessions", {{"kind", "qr"}});
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "load_session"}, {"session", provisioned_["document"]}});
  rcs.Until(Event("conversations"));
  // Forty bytes into the next frame: inside its envelope, well before the end.
  sim_.Post("/stream/cut", {{"at_byte", 40}});
  sim_.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "c-dana"}, {"text", "cut short é✓"}});
  auto got = rcs.Next(Event("message"));
  EXPECT_EQ(got["message"]["body"], "cut short é✓") << got.dump();
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

// An update the service replays long after it was shown, behind a dozen newer ones, is still known
// and dropped: the message reaches the app live once.
TEST_F(RcsConversationsTest, AMessageReplayedBehindNewerOnesIsNotShownAgain) {
  provisioned_ = sim_.Post("/sessions", {{"kind", "qr"}});
  Rcs rcs(sim_, {"-session-ipc"});
  rcs.Send({{"cmd", "load_session"}, {"session", provisioned_["document"]}});
  rcs.Until(Event("conversations"));
  auto push = [&](const std::string& text) {
    return sim_.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "c-dana"}, {"text", text}});
  };
  const std::string first = push("first")["response_ids"][0];
  EXPECT_EQ(rcs.Next(Event("message"))["message"]["body"], "first");
  for (int i = 0; i < 12; ++i) {
    const std::string text = "newer " + std::to_string(i);
    push(text);
    EXPECT_EQ(rcs.Next(Event("message"))["message"]["body"], text);
  }
  sim_.Post("/phone/replay", {{"session", SessionID()}, {"response_id", first}});
  // Pushed after the replay, so it comes after it on the stream: the next message the app sees.
  push("after the replay");
  auto next = rcs.Next(Event("message"));
  EXPECT_EQ(next["message"]["body"], "after the replay") << next.dump();
  EXPECT_EQ(rcs.CloseAndWait(), 0);
}

// The same replay after the bridge rebuilt its client for the session: the memory of what the app
// was shown goes with the session, not with the client that showed it.
TEST_F(RcsConversationsTest, AMessageReplayedAfterTheClientWasRebuiltIsNotShownAgain) {
  // Without the replay at stream open, the message (not yet acknowledged when the client goes) comes
  // again only by the late replay below, as a live update.
  sim_.Post("/phone/startup", {{"ack", true}, {"replay", false}});
  provisioned_ = sim_.Post("/sessions", {{"kind", "qr"}});
  const Json loadSession = {{"cmd", "load_session"}, {"session", provisioned_["document"]}};
  struct Road {
    const char* name;
    std::function<void(Rcs&)> rebuild;
  };
  const Road roads[] = {
      {"load_session again", [&](Rcs& rcs) { rcs.Send(loadSession); }},
      {"take_over whose activation is refused",
       [&](Rcs& rcs) {
         sim_.Fault({{"path", std::string(quolink::kSendMessagePath)}, {"count", 1}, {"status", 403}});
         rcs.Send({{"cmd", "take_over"}});
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    Rcs rcs(sim_, {"-session-ipc"});
    rcs.Send(loadSession);
    rcs.Until(Event("conversations"));
    const std::string text = std::string("before ") + road.name;
    const Json pushed = sim_.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "c-dana"}, {"text", text}});
    EXPECT_EQ(rcs.Next(Event("message"))["message"]["body"], text);

    road.rebuild(rcs);
    auto seen = rcs.Until(Event("conversations"));
    ASSERT_GE(IndexOf(seen, Event("session_updated")), 0) << "no new client: " << Json(seen).dump();
    sim_.Post("/phone/replay", {{"session", SessionID()}, {"response_id", pushed["response_ids"][0]}});
    sim_.Post("/phone/push", {{"kind", "message"}, {"conversation_id", "c-dana"}, {"text", "after the replay"}});
    auto next = rcs.Next(Event("message"));
    EXPECT_EQ(next["message"]["body"], "after the replay") << next.dump();
    EXPECT_EQ(rcs.CloseAndWait(), 0);
  }
}

}  // namespace
}  // namespace bridgetest
