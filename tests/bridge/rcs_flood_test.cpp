// brindlex-rcs flooded with commands while the simulated phone holds its answers: the commands the
// queue cannot take are refused at once, every command it took is answered once the phone catches
// up, and the bridge goes on working.
#include <algorithm>
#include <string>
#include <thread>

#include "eventually.h"
#include "rcs_fixture.h"

namespace bridgetest {
namespace {

// The queue's capacity, as the app sees it: this many commands may wait behind the running one.
constexpr int kQueueRoom = 128;
constexpr const char* kBusy = "RCS bridge is busy — please retry";

class RcsFloodTest : public ConnectedRcsTest {
 protected:
  void SetUp() override {
    ConnectedRcsTest::SetUp();
    // The last request the client sends by itself after connecting: from then on only our commands
    // wait for the phone.
    ASSERT_TRUE(testsupport::Eventually([&] { return ActionCount("IS_BUGLE_DEFAULT") >= 1; }));
  }
  void TearDown() override {
    sim_.Post("/phone/hold", {{"on", false}});
    ConnectedRcsTest::TearDown();
  }

  std::size_t ActionCount(const std::string& action) {
    const Json session = sim_.Get("/phone/sessions/" + provisioned_["browser_source_id"].get<std::string>());
    std::size_t n = 0;
    for (const auto& r : session["requests"]) n += r.value("action", "") == action ? 1 : 0;
    return n;
  }
  std::size_t Held() { return sim_.Get("/phone/held")["held"].get<std::size_t>(); }
  // Texts of the conversation in the phone's store.
  std::vector<std::string> StoredTexts(const std::string& conversation) {
    std::vector<std::string> out;
    const Json store = sim_.Get("/phone/store");
    for (const auto& c : store["conversations"]) {
      if (c.value("conversationID", "") != conversation) continue;
      for (const auto& m : c["messages"]) {
        for (const auto& info : m.value("messageInfo", Json::array())) {
          if (info.contains("messageContent")) out.push_back(info["messageContent"].value("content", ""));
        }
      }
    }
    return out;
  }
};

// prefix and i as one text.
std::string Numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

Json SendText(int i) {
  return {{"cmd", "send_text"},
          {"threadId", "conv-alice"},
          {"body", Numbered("flood ", i)},
          {"clientMsgId", Numbered("c", i)}};
}

TEST_F(RcsFloodTest, BusyRefusalsComeAtOnceAndEveryAcceptedCommandIsAnsweredAfterThePhoneCatchesUp) {
  sim_.Post("/phone/hold", {{"on", true}});
  // The first send reaches the phone and keeps the worker waiting for its answer.
  rcs_->Send(SendText(0));
  ASSERT_TRUE(testsupport::Eventually([&] { return ActionCount("SEND_MESSAGE") == 1; }));
  for (int i = 1; i <= kQueueRoom; ++i) rcs_->Send(SendText(i));

  // The overflow: commands of each kind that echo an id in their refusal.
  struct Refused {
    Json cmd;
    const char* key;  // the id the busy error must carry
  };
  std::vector<Refused> overflow;
  for (int i = 0; i < 12; ++i) {
    switch (i % 3) {
      case 0: overflow.push_back({SendText(1000 + i), "clientMsgId"}); break;
      case 1: {
        Json download = {{"cmd", "download_media"}, {"partId", Numbered("gm_x_", i)}, {"mediaId", "m"}};
        overflow.push_back({std::move(download), "partId"});
        break;
      }
      default: overflow.push_back({{{"cmd", "fetch_messages"}, {"threadId", Numbered("t-", i)}}, "threadId"}); break;
    }
  }
  for (const auto& o : overflow) rcs_->Send(o.cmd);

  std::vector<Json> busy;
  while (busy.size() < overflow.size()) {
    Json ev = rcs_->Next([](const Json& e) { return IsEvent(e, "error") || IsEvent(e, "sent"); });
    ASSERT_TRUE(IsEvent(ev, "error") && ev.value("message", "") == kBusy) << "before release: " << ev.dump();
    busy.push_back(ev);
  }
  // The refusals came while the phone still held the first answer.
  EXPECT_GE(Held(), 1u);
  EXPECT_EQ(ActionCount("SEND_MESSAGE"), 1u);
  for (std::size_t i = 0; i < overflow.size(); ++i) {
    SCOPED_TRACE(overflow[i].cmd.dump());
    EXPECT_EQ(busy[i].value("cmd", ""), overflow[i].cmd["cmd"]);
    EXPECT_EQ(busy[i].value(overflow[i].key, ""), overflow[i].cmd[overflow[i].key]);
  }

  sim_.Post("/phone/hold", {{"on", false}});
  // Every accepted command is answered, in the order it came, and nothing fails.
  std::vector<std::string> sent;
  while (sent.size() < kQueueRoom + 1) {
    Json ev = rcs_->Next(
        [](const Json& e) { return IsEvent(e, "sent") || IsEvent(e, "send_failed") || IsEvent(e, "error"); }, 60s);
    ASSERT_TRUE(IsEvent(ev, "sent")) << ev.dump();
    sent.push_back(ev.value("clientMsgId", ""));
  }
  for (int i = 0; i <= kQueueRoom; ++i) EXPECT_EQ(sent[i], Numbered("c", i));

  const auto texts = StoredTexts("conv-alice");
  for (int i = 0; i <= kQueueRoom; ++i) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), Numbered("flood ", i)), 1) << i;
  }
  for (int i = 1000; i < 1012; ++i) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), Numbered("flood ", i)), 0) << i;
  }

  // Later commands work as before.
  rcs_->Send({{"cmd", "list_conversations"}, {"count", 5}});
  EXPECT_FALSE(rcs_->Next(Event("conversations"))["threads"].empty());
  rcs_->Send(SendText(2000));
  EXPECT_EQ(rcs_->Next(Event("sent")).value("clientMsgId", ""), "c2000");
}

}  // namespace
}  // namespace bridgetest
