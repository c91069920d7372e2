// The pure conversions of the bridge: time rule, status names, thread and message objects.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/convert.h"

namespace bridge {
namespace {

using conversations::Message;
using conversations::MessageStatusType;

// Base message for most tests here: its text "hello" takes index 0 of the messageinfo list, so
// media added afterwards starts at index 1 unless a test clears the list first. The cast lets the
// tables pass plain status numbers.
Message WithStatus(int status) {
  Message m;
  m.set_messageid("m-1");
  m.set_conversationid("c-1");
  m.mutable_messagestatus()->set_status(static_cast<MessageStatusType>(status));
  m.add_messageinfo()->mutable_messagecontent()->set_content("hello");
  return m;
}

// The returned pointer belongs to `m` and must not outlive it. The position of the new entry
// matters, because convertMessage writes that index into the attachment's partId.
conversations::MediaContent* AddMedia(Message& m) { return m.add_messageinfo()->mutable_mediacontent(); }

// Values up to zero pass through unchanged, 1 to 9'999'999'999 count as seconds and are multiplied
// by 1000, values up to and including 10'000'000'000'000 are already milliseconds, and larger ones
// are microseconds divided by 1000 with the remainder dropped. Each limit is tested on both sides:
// 10'000'000'000'000 stays as it is, while one more gives 10'000'000'000.
TEST(NormMs, BoundariesBetweenSecondsMillisecondsAndMicroseconds) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t in, want;
  } cases[] = {
      {0, 0},
      {-5, -5},
      {kMin, kMin},
      {1, 1000},
      {9'999'999'999, 9'999'999'999'000},
      {10'000'000'000, 10'000'000'000},
      {1'766'000'000'000, 1'766'000'000'000},
      {10'000'000'000'000, 10'000'000'000'000},
      {10'000'000'000'001, 10'000'000'000},
      {1'766'000'000'123'456, 1'766'000'000'123},
      {kMax, kMax / 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(normMs(c.in), c.want) << c.in;
}

TEST(MessageStatus, EveryNumberMapsToItsNameOrIsLeftOut) {
  // -1: no message object at all.
  const std::map<int, std::string> want = {
      {0, "sent"},    {1, "sent"},    {2, "delivered"}, {3, ""},        {4, "sending"},  {5, "sending"},
      {6, "sending"}, {7, "sending"}, {8, "failed"},    {9, "failed"},  {10, "sending"}, {11, "read"},
      {12, "failed"}, {13, "failed"}, {14, "sent"},     {15, "sent"},   {16, ""},        {17, "failed"},
      {18, "failed"}, {19, "failed"}, {20, "sending"},  {21, "failed"}, {22, "failed"},  {23, ""},
      {24, "failed"}, {25, "sent"},   {26, "failed"},   {27, "failed"}, {28, "sent"},    {100, "sent"},
      {109, "sent"},  {116, "sent"},  {117, ""},        {118, "sent"},  {199, "sent"},   {200, ""},
      {278, ""},      {300, ""},      {1000, ""},
  };
  for (const auto& [status, name] : want) {
    auto got = convertMessage(WithStatus(status), {});
    // An empty name in the table marks a status for which convertMessage returns no object, so
    // there are no fields to compare.
    if (name.empty()) {
      EXPECT_FALSE(got) << status;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // on an empty one.
    ASSERT_TRUE(got) << status;
    EXPECT_EQ((*got)["status"], name) << status;
    EXPECT_EQ((*got)["read"], name == "read") << status;
    // Direction comes from the number alone, not from the name: 1 and 100 are both "sent", yet
    // only 1 lies in the outgoing range 1 to 99. Status 0 counts as incoming.
    EXPECT_EQ((*got)["outgoing"], status >= 1 && status <= 99) << status;
  }
}

// Being deleted is narrower than yielding no object: 3, 16 and 200 convert to nothing in the table
// above but are not deleted. The direct neighbours of 23, 117 and 300 guard against the check
// growing into a range.
TEST(MessageStatus, DeletedStatusesAreRecognised) {
  for (int s : {23, 117, 300}) EXPECT_TRUE(isDeletedMessageStatus(s)) << s;
  for (int s : {0, 3, 16, 22, 24, 116, 118, 200, 299, 301}) EXPECT_FALSE(isDeletedMessageStatus(s)) << s;
}

TEST(ConvertMessage, AMessageWithoutStatusRecordIsIncomingAndSent) {
  Message m = WithStatus(0);
  // Removes the whole record, which is a different input from a record holding 0; both must come
  // out the same way.
  m.clear_messagestatus();
  auto got = convertMessage(m, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], "sent");
  EXPECT_EQ((*got)["outgoing"], false);
}

// Texts are joined with a newline in entry order, and neither the image between them nor the empty
// entries add a blank line to the body.
TEST(ConvertMessage, TwoTextsAndAnImageBetweenThem) {
  Message m = WithStatus(100);
  m.mutable_messageinfo(0)->mutable_messagecontent()->set_content("first");
  auto* media = AddMedia(m);
  media->set_mediaid("media-1");
  // Four raw bytes, to show the key is encoded as binary: 01 02 03 becomes "AQID" and the lone ff
  // becomes "/w==", which fixes the standard base64 alphabet with padding.
  media->set_decryptionkey(std::string("\x01\x02\x03\xff", 4));
  media->set_mimetype("  image/png ");
  media->set_medianame("photo.png");
  media->set_size(2048);
  m.add_messageinfo()->mutable_messagecontent()->set_content("second");
  m.add_messageinfo();                                             // empty entry: skipped
  m.add_messageinfo()->mutable_messagecontent()->set_content("");  // empty text: skipped
  // A microsecond value, so dateMs below also shows that the message time goes through the normMs
  // rule.
  m.set_timestamp(1'766'000'000'123'456);
  m.set_tmpid("tmp-9");

  auto got = convertMessage(m, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["body"], "first\nsecond");
  EXPECT_EQ((*got)["dateMs"], 1'766'000'000'123);
  EXPECT_EQ((*got)["tmpId"], "tmp-9");
  EXPECT_EQ((*got)["id"], "m-1");
  ASSERT_EQ((*got)["attachments"].size(), 1u);
  // Compares the whole object, so an extra or missing key fails too. The partId ends in 1 because
  // the image is the second messageinfo entry, even though it is the first attachment.
  EXPECT_EQ((*got)["attachments"][0], (nlohmann::json{{"partId", "gm_m-1_1"},
                                                      {"mediaId", "media-1"},
                                                      {"keyB64", "AQID/w=="},
                                                      {"mime", "image/png"},
                                                      {"name", "photo.png"},
                                                      {"sizeBytes", 2048}}));
  EXPECT_FALSE(got->contains("replyToMessageId"));
}

TEST(ConvertMessage, AttachmentFallbacks) {
  const struct {
    const char* what;
    std::function<void(conversations::MediaContent&)> fill;
    bool present;
    std::string mediaId, keyB64, mime;
  } cases[] = {
      {"thumbnail only",
       [](auto& c) {
         // The key has to belong to the id that is used: without a media id, the thumbnail's id
         // and key are taken together, and the main key must not appear. "key" in base64 is
         // "a2V5".
         c.set_thumbnailmediaid("thumb-1");
         c.set_thumbnaildecryptionkey("key");
         c.set_decryptionkey("main-key-unused");
         c.set_mimetype("image/jpeg");
       },
       true, "thumb-1", "a2V5", "image/jpeg"},
      {"format table when no MIME type",
       [](auto& c) {
         c.set_mediaid("m");
         c.set_format(conversations::IMAGE_PNG);
       },
       true, "m", "", "image/png"},
      {"octet stream when the format has no entry",
       [](auto& c) {
         c.set_mediaid("m");
         c.set_format(conversations::UNSPECIFIED_TYPE);
         // Blank after trimming counts as no MIME type, so the format is consulted next, and only
         // then the octet-stream default.
         c.set_mimetype("   ");
       },
       true, "m", "", "application/octet-stream"},
      {"a name alone is enough", [](auto& c) { c.set_medianame("file.bin"); }, true, "", "",
       "application/octet-stream"},
      {"neither id nor name", [](auto& c) { c.set_thumbnaildecryptionkey("k"); }, false, "", "", ""},
  };
  for (const auto& c : cases) {
    Message m = WithStatus(100);
    // Drops "hello", so the media sits at index 0 and the body is empty. The last case depends on
    // this, since a remaining text would be enough to produce a message.
    m.clear_messageinfo();
    c.fill(*AddMedia(m));
    auto got = convertMessage(m, {});
    if (!c.present) {
      EXPECT_FALSE(got) << c.what << ": no text and no attachment";
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    ASSERT_EQ((*got)["attachments"].size(), 1u) << c.what;
    const auto& a = (*got)["attachments"][0];
    EXPECT_EQ(a["partId"], "gm_m-1_0") << c.what;
    EXPECT_EQ(a["mediaId"], c.mediaId) << c.what;
    EXPECT_EQ(a["keyB64"], c.keyB64) << c.what;
    EXPECT_EQ(a["mime"], c.mime) << c.what;
    EXPECT_EQ((*got)["body"], "") << c.what;
  }
}

TEST(ConvertMessage, IdFallsBackAndPartIdsKeepTheOwnIdEvenWhenEmpty) {
  Message m = WithStatus(100);
  m.clear_messageid();
  m.mutable_anothermessageid()->set_messageid("other-7");
  AddMedia(m)->set_mediaid("media");
  auto got = convertMessage(m, {});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["id"], "other-7");
  // The fallback id is used for "id" only. The part id is built from the message's own, here
  // empty, id, which leaves two underscores in a row; index 1 follows from "hello" at 0.
  EXPECT_EQ((*got)["attachments"][0]["partId"], "gm__1");
}

// Status 100 converts normally, so the missing result is due to the content alone. Text nested
// inside a location entry does not count as message text.
TEST(ConvertMessage, LocationOnlyAndEmptyMessagesYieldNothing) {
  Message m = WithStatus(100);
  m.clear_messageinfo();
  EXPECT_FALSE(convertMessage(m, {}));
  m.add_messageinfo()->mutable_locationcontent()->mutable_messagecontent()->set_content("somewhere");
  EXPECT_FALSE(convertMessage(m, {}));
}

TEST(ConvertMessage, ReactionsCountAndMine) {
  Message m = WithStatus(100);
  // With `withData` false the emoji argument is ignored and the reaction has only participant ids.
  auto addReaction = [&](const std::string& emoji, const std::vector<std::string>& ids, bool withData = true) {
    auto* r = m.add_reactions();
    if (withData) r->mutable_data()->set_unicode(emoji);
    for (const auto& id : ids) r->add_participantids(id);
  };
  // A reaction that lists no participants still counts as 1; otherwise the count is the number of
  // ids.
  addReaction("👍", {});
  addReaction("❤️", {"p-other", "p-me"});
  addReaction("", {"p-me"});          // no text: skipped
  addReaction("x", {"p-me"}, false);  // no data: skipped
  addReaction("😂", {"p-other", "p-x", "p-y"});
  SenderView view;
  view.me = {"p-me"};
  auto got = convertMessage(m, view);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["reactions"], (nlohmann::json::array({
                                     {{"emoji", "👍"}, {"count", 1}, {"reactedByMe", false}},
                                     {{"emoji", "❤️"}, {"count", 2}, {"reactedByMe", true}},
                                     {{"emoji", "😂"}, {"count", 3}, {"reactedByMe", false}},
                                 })));
}

TEST(ConvertMessage, ReplyIdIsTrimmedAndLeftOutWhenBlank) {
  const struct {
    bool has;
    std::string id;
    std::optional<std::string> want;
  } cases[] = {
      {false, "", std::nullopt}, {true, "", std::nullopt}, {true, " \t ", std::nullopt}, {true, " m-0\n", "m-0"}};
  for (const auto& c : cases) {
    Message m = WithStatus(100);
    // Set only on request, so that a reply record with an empty id is tested separately from no
    // record at all.
    if (c.has) m.mutable_replymessage()->set_messageid(c.id);
    auto got = convertMessage(m, {});
    ASSERT_TRUE(got);
    if (c.want) {
      EXPECT_EQ((*got)["replyToMessageId"], *c.want);
    } else {
      EXPECT_FALSE(got->contains("replyToMessageId")) << "'" << c.id << "'";
    }
  }
}

// Fixture for the SenderView tests. The "me" set is drawn from two places, the default outgoing id
// and the participants flagged as me. "p-dana" appears twice, the blank entry first, so a lookup
// that stops at the first matching id finds no label; the second entry has no name and is labelled
// by its number.
conversations::Conversation CachedConversation() {
  conversations::Conversation conv;
  conv.set_conversationid("c-1");
  conv.set_defaultoutgoingid("p-default");
  auto add = [&](const std::string& id, const std::string& name, const std::string& number, bool me) {
    auto* p = conv.add_participants();
    p->mutable_id()->set_participantid(id);
    p->mutable_id()->set_number(number);
    p->set_fullname(name);
    p->set_isme(me);
  };
  add("p-me", "", "+15550100000", true);
  add("", "Nobody", "", true);     // a "me" without participant id adds nothing
  add("p-dana", "  ", "", false);  // same id, but no label: a later match tries
  add("p-dana", "", "+15550199001", false);
  add("p-eli", "Eli", "", false);
  return conv;
}

TEST(SenderView, LabelsAndMeComeFromTheCachedConversation) {
  const auto conv = CachedConversation();
  const struct {
    const char* what;
    int status;
    std::string participantId, ownLabel;
    bool cached;
    std::string wantLabel;
  } cases[] = {
      {"incoming, label from the second match", 100, "p-dana", "", true, "+15550199001"},
      {"incoming, first match", 100, "p-eli", "", true, "Eli"},
      {"incoming, the message's own sender wins", 100, "p-eli", " Eli Own ", true, "Eli Own"},
      {"incoming, unknown participant", 100, "p-zed", "", true, ""},
      {"incoming, conversation not cached", 100, "p-eli", "", false, ""},
      {"outgoing never has a sender", 1, "p-eli", "Someone", true, ""},
  };
  for (const auto& c : cases) {
    Message m = WithStatus(c.status);
    m.set_participantid(c.participantId);
    if (!c.ownLabel.empty()) m.mutable_senderparticipant()->set_fullname(c.ownLabel);
    auto view = senderView(m, c.cached ? &conv : nullptr);
    auto got = convertMessage(m, view);
    ASSERT_TRUE(got) << c.what;
    // An unknown sender is an empty string, not a missing key: a missing key would read as null
    // here and fail the comparison.
    EXPECT_EQ((*got)["sender"], c.wantLabel) << c.what;
    // The set depends only on the conversation, so it is the same for outgoing messages and
    // unknown participants, and empty when nothing is cached.
    const std::set<std::string> wantMe =
        c.cached ? std::set<std::string>{"p-default", "p-me"} : std::set<std::string>{};
    EXPECT_EQ(view.me, wantMe) << c.what;
  }
}

TEST(SenderView, ReactedByMeThroughTheDefaultOutgoingId) {
  const auto conv = CachedConversation();
  Message m = WithStatus(100);
  m.add_reactions()->mutable_data()->set_unicode("👍");
  m.mutable_reactions(0)->add_participantids("p-default");
  auto got = convertMessage(m, senderView(m, &conv));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["reactions"][0]["reactedByMe"], true);
  // Same message without the cached conversation: the "me" set is empty, so no reaction can be
  // recognised as one's own.
  EXPECT_EQ(convertMessage(m, senderView(m, nullptr)).value()["reactions"][0]["reactedByMe"], false);
}

// Addresses keep participant order, skip the user's own entry and anyone without a number, and
// prefer the plain number to the formatted one. The first address also becomes "address".
TEST(ConvertConversation, AddressesSnippetAndFlags) {
  conversations::Conversation conv;
  conv.set_conversationid("c-9");
  conv.set_name("Group");
  conv.set_type(conversations::RCS);
  conv.set_isgroupchat(true);
  conv.set_unread(true);
  conv.set_lastmessagetimestamp(1'766'000'000);
  auto* me = conv.add_participants();
  me->set_isme(true);
  me->mutable_id()->set_number("+1000");
  auto* nobody = conv.add_participants();
  nobody->set_fullname("No Number");
  nobody->mutable_id()->set_participantid("p-n");
  auto* formatted = conv.add_participants();
  formatted->set_formattednumber("(555) 010-2000");
  // Shows that the formatted number steps in when the number is empty, even though the id record
  // exists.
  formatted->mutable_id();  // present, without number
  auto* numbered = conv.add_participants();
  numbered->mutable_id()->set_number("+15550103000");
  numbered->set_formattednumber("ignored");

  auto thread = convertConversation(conv);
  EXPECT_EQ(thread, (nlohmann::json{{"threadId", "c-9"},
                                    {"name", "Group"},
                                    {"address", "(555) 010-2000"},
                                    {"addresses", {"(555) 010-2000", "+15550103000"}},
                                    {"isRcs", true},
                                    {"isGroup", true},
                                    {"unreadCount", 1},
                                    {"lastDateMs", 1'766'000'000'000},
                                    {"snippet", "[Attachment]"}}));

  conversations::Conversation lonely;
  *lonely.add_participants() = *nobody;
  // A latest message with empty display text gives the same placeholder as the absent one above.
  lonely.mutable_latestmessage()->set_displaycontent("");
  auto empty = convertConversation(lonely);
  EXPECT_EQ(empty["address"], "");
  // Must be an empty array, not null or a missing key.
  EXPECT_EQ(empty["addresses"], nlohmann::json::array());
  EXPECT_EQ(empty["snippet"], "[Attachment]");
  EXPECT_EQ(empty["unreadCount"], 0);
  EXPECT_EQ(empty["isRcs"], false);

  lonely.mutable_latestmessage()->set_displaycontent("hi there");
  EXPECT_EQ(convertConversation(lonely)["snippet"], "hi there");
}

// The prefix is case-sensitive and counts only at the start, and nothing needs to follow it:
// "\tlocal-" matches, "msg-local-1" does not.
TEST(Placeholders, OnlyTheLocalPrefixAfterTrimming) {
  for (const char* id : {"local-1", "  local-abc", "\tlocal-"}) EXPECT_TRUE(isLocalPlaceholderID(id)) << id;
  for (const char* id : {"", "loc", "msg-local-1", "Local-1", "c-1"}) EXPECT_FALSE(isLocalPlaceholderID(id)) << id;
}

}  // namespace
}  // namespace bridge
