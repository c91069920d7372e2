// The large sample fixture loads into the real simulator and reads back through the client as written:
// folders, order, a whole group thread with its attachment, replies and reactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "phone_fixture.h"

namespace quolink::testing {
namespace {

using Json = nlohmann::json;

// Loads one large JSON fixture into the simulator and keeps a parsed copy in sample_, then checks
// that what the client reads back matches that copy. Folder collects conversation ids page by page
// through the client, while Expected works out the same list from the JSON alone. The thread test
// pages through one group and compares it message by message. Paging follows the cursor of each
// answer until one comes without it.
const std::string kSample = std::string(BRINDLEX_SOURCE_DIR) + "/sim/fixtures/sample-large.json";

class SampleFixtureTest : public PhoneTest {
 protected:
  // The base setup resets the phone and connects the client, so the fixture has to be loaded after
  // it or the reset would drop it.
  void SetUp() override {
    PhoneTest::SetUp();
    std::ifstream in(kSample);
    ASSERT_TRUE(in) << kSample;
    sample_ = Json::parse(in);
    sim_->Post("/phone/fixture", {{"path", kSample}});
  }

  // Every conversation of a folder, page by page.
  std::vector<std::string> Folder(client::ListConversationsRequest::Folder folder) {
    std::vector<std::string> ids;
    std::optional<client::Cursor> cursor;
    // The page limit keeps a cursor that never ends from looping forever; 20 pages of 15 leave
    // room for 300 conversations.
    for (int page = 0; page < 20; ++page) {
      client::ListConversationsRequest req;
      req.set_folder(folder);
      req.set_count(15);
      // The first request carries no cursor and so starts at the top of the folder.
      if (cursor) *req.mutable_cursor() = *cursor;
      auto answer = Ask(rpc::LIST_CONVERSATIONS, &req);
      // A helper that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and
      // the loop left by hand.
      EXPECT_TRUE(answer) << answer.error().message();
      if (!answer) break;
      const auto* rec = RecordOf<client::ListConversationsResponse>(*answer);
      EXPECT_NE(rec, nullptr);
      if (rec == nullptr) break;
      for (const auto& c : rec->conversations()) ids.push_back(c.conversationid());
      if (!rec->has_cursor()) break;
      // Copied out, because the record belongs to answer, which is gone before the next round.
      cursor = rec->cursor();
    }
    return ids;
  }

  // The fixture's conversations with this status, newest last message first.
  std::vector<std::string> Expected(const std::vector<std::string>& statuses) {
    std::vector<std::pair<std::int64_t, std::string>> byTime;
    for (const auto& c : sample_["conversations"]) {
      // A conversation without a status counts as active, so it is expected in the inbox.
      if (std::find(statuses.begin(), statuses.end(), c.value("status", "active")) == statuses.end()) continue;
      // Starting at 0 lets a conversation without messages sort behind those with positive
      // timestamps.
      std::int64_t latest = 0;
      for (const auto& m : c["messages"]) latest = std::max(latest, m["timestamp"].get<std::int64_t>());
      byTime.emplace_back(latest, c["id"]);
    }
    // Descending by last message: latest times of 100, 300 and 200 come out as 300, 200, 100.
    std::sort(byTime.begin(), byTime.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    out.reserve(byTime.size());
    for (const auto& [t, id] : byTime) out.push_back(id);
    return out;
  }

  Json sample_;
};

TEST_F(SampleFixtureTest, FoldersListEveryConversationNewestFirst) {
  EXPECT_EQ(Folder(client::ListConversationsRequest::INBOX), Expected({"active"}));
  EXPECT_EQ(Folder(client::ListConversationsRequest::ARCHIVE), Expected({"archived"}));
  auto spam = Folder(client::ListConversationsRequest::SPAM_BLOCKED);
  auto expectedSpam = Expected({"spam", "blocked"});
  // Spam and blocked share one folder, and here only membership is compared. Both lists are
  // sorted, and since duplicates stay in, an id listed twice still fails.
  std::sort(spam.begin(), spam.end());
  std::sort(expectedSpam.begin(), expectedSpam.end());
  EXPECT_EQ(spam, expectedSpam);
  EXPECT_EQ(sim_->Findings(), Json::array());
}

TEST_F(SampleFixtureTest, AGroupThreadReadsBackWithAttachmentsRepliesAndReactions) {
  // The group conversation holding an attachment.
  const Json* group = nullptr;
  for (const auto& c : sample_["conversations"]) {
    if (!c.value("group", false)) continue;
    for (const auto& m : c["messages"]) {
      // The pointer goes into sample_, which is not changed during the test. If several groups
      // qualify, the last one is used.
      if (m.contains("attachments")) group = &c;
    }
  }
  ASSERT_NE(group, nullptr) << "the sample lost its group with an attachment";

  std::vector<conversations::Message> thread;
  std::optional<client::Cursor> cursor;
  for (int page = 0; page < 20; ++page) {
    client::ListMessagesRequest req;
    req.set_conversationid((*group)["id"].get<std::string>());
    req.set_count(10);
    if (cursor) *req.mutable_cursor() = *cursor;
    auto answer = Ask(rpc::LIST_MESSAGES, &req);
    ASSERT_TRUE(answer) << answer.error().message();
    const auto* rec = RecordOf<client::ListMessagesResponse>(*answer);
    ASSERT_NE(rec, nullptr);
    // The messages are copied into thread because each page's answer ends with its round.
    thread.insert(thread.end(), rec->messages().begin(), rec->messages().end());
    if (!rec->has_cursor()) break;
    cursor = rec->cursor();
  }

  // Newest first, every message once, each as the fixture wrote it.
  std::vector<Json> written((*group)["messages"].begin(), (*group)["messages"].end());
  // Sorting the fixture newest first gives it the order the phone answers in, so the two lists can
  // be compared by index.
  std::sort(written.begin(), written.end(),
            [](const Json& a, const Json& b) { return a["timestamp"] > b["timestamp"]; });
  // Fatal because the loop indexes thread by the fixture's size. Equal sizes together with
  // matching ids at each place also rule out lost and repeated messages.
  ASSERT_EQ(thread.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto& want = written[i];
    const auto& got = thread[i];
    SCOPED_TRACE(want["id"].get<std::string>());
    EXPECT_EQ(got.messageid(), want["id"]);
    EXPECT_EQ(got.messageinfo(0).messagecontent().content(), want["text"]);
    EXPECT_EQ(static_cast<int>(got.messagestatus().status()), want["status"].get<int>());
    // An unset protobuf string reads as empty, so a message that replies to nothing matches the
    // empty default on the fixture's side.
    EXPECT_EQ(got.replymessage().messageid(), want.value("reply_to", ""));
    EXPECT_EQ(got.reactions_size(), static_cast<int>(want.value("reactions", Json::array()).size()));
    if (want.contains("attachments")) {
      // Entry 0 holds the text and entry 1 the attachment; the size must be certain before entry 1
      // is read.
      ASSERT_EQ(got.messageinfo_size(), 2);
      const auto& media = got.messageinfo(1).mediacontent();
      EXPECT_EQ(media.mediaid(), want["attachments"][0]["media_id"]);
      EXPECT_EQ(media.mimetype(), want["attachments"][0]["mime"]);
      EXPECT_EQ(media.size(), want["attachments"][0]["size"].get<std::int64_t>());
    }
  }
}

}  // namespace
}  // namespace quolink::testing
