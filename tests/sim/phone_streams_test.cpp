// Receive streams per session, frames cut into writes in different ways, and many requests at once.
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"

#include "client_test_peer.h"
#include "count_alternatives.h"
#include "eventually.h"
#include "phone_fixture.h"
#include "quoproto/client.pb.h"

namespace quolink::testing {
namespace {

class PhoneStreamsTest : public PhoneTest {
 protected:
  // The second client ends before the base teardown, while the simulator and the members its
  // handler uses are still there.
  void TearDown() override {
    if (other_) other_->Disconnect();
    other_.reset();
    PhoneTest::TearDown();
  }

  // A second paired browser with its own client.
  void ProvisionOther(base::Logger logger = base::Logger::Nop()) {
    auto answer = sim_->Post("/sessions", {{"kind", "qr"}});
    otherID_ = answer["browser_source_id"].get<std::string>();
    auto loaded = AuthData::UnmarshalJSON(answer["document"].get<std::string>());
    ASSERT_TRUE(loaded) << loaded.error().message();
    otherAuth_ = *loaded;
    other_ = std::make_unique<Client>(otherAuth_, std::nullopt, std::move(logger), HTTPSettings{}, clock_);
    other_->SetEventHandler([this](const events::Event& ev) {
      std::lock_guard lock(otherMu_);
      otherEvents_.push_back(ev);
    });
    ASSERT_TRUE(other_->Connect(bg_));
    ASSERT_TRUE(testsupport::Eventually([&] { return OpenStreams(otherID_) >= 1; }));
  }
  template <class E>
  std::size_t OtherCount() {
    std::lock_guard lock(otherMu_);
    return testsupport::CountAlternatives<E>(otherEvents_);
  }

  std::string otherID_;
  std::shared_ptr<AuthData> otherAuth_;
  // Members are destroyed in reverse order, so the list and mutex below would go before this
  // client, whose handler uses them. TearDown therefore resets it explicitly.
  std::unique_ptr<Client> other_;
  std::mutex otherMu_;
  std::vector<events::Event> otherEvents_;
};

TEST_F(PhoneStreamsTest, FramesOfOneSessionReachOnlyItsStreams) {
  ProvisionOther();
  std::string mine = sim_->Post("/phone/push", {{"kind", "message"},
                                                {"session", browserSourceID_},
                                                {"conversation_id", "conv-bob"},
                                                {"text", "mine"}})["response_ids"][0];
  // A marker for the other session, pushed after: once it arrived, the first push had its chance.
  std::string marker =
      sim_->Post("/phone/push", {{"kind", "alert"}, {"session", otherID_}, {"alert_type", 2}})["response_ids"][0];
  ASSERT_TRUE(testsupport::Eventually([&] { return OtherCount<::events::UserAlertEvent>() == 1; }));
  ASSERT_TRUE(testsupport::Eventually([&] { return EventsOf<events::WrappedMessage>().size() == 1; }));
  EXPECT_EQ(OtherCount<events::WrappedMessage>(), 0u);
  EXPECT_TRUE(EventsOf<::events::UserAlertEvent>().empty());
  // A frame that leaked to the other stream would not open with its keys, but it would be acked there.
  ASSERT_TRUE(testsupport::Eventually([&] {
    ClientTestPeer::sessionHandler(*other_).sendAckRequest();
    return sim_->Get("/phone/acks").dump().find(marker) != std::string::npos;
  }));
  for (const auto& ack : sim_->Get("/phone/acks")) {
    EXPECT_FALSE(ack["session"] == otherID_ && ack["id"] == mine) << "the other browser received my frame";
  }

  // An answer goes back only to the browser that asked; each session's keys seal its own frames.
  PhoneRequestParams params;
  params.Action = rpc::IS_BUGLE_DEFAULT;
  auto [ctx, cancel] = RealTimeout(10000);
  auto answer = ClientTestPeer::sessionHandler(*other_).sendMessageWithParams(ctx, params);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(PhoneSession(browserSourceID_)["sent"].size(), 1u);

  // Without a session, a push goes to every session.
  sim_->Post("/phone/push", {{"kind", "alert"}, {"alert_type", 1}});
  ASSERT_TRUE(testsupport::Eventually([&] { return OtherCount<::events::UserAlertEvent>() == 2; }));
  ASSERT_TRUE(testsupport::Eventually([&] { return EventsOf<::events::UserAlertEvent>().size() == 1; }));
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

TEST_F(PhoneStreamsTest, AnswersAndUpdatesSurviveEveryWayOfCuttingFrames) {
  int pushed = 0;  // each round adds one message to the conversation
  for (std::string mode : {"whole", "split", "coalesce"}) {
    SCOPED_TRACE(mode);
    sim_->Post("/stream/chunking", {{"mode", mode}});
    client::ListMessagesRequest req;
    req.set_conversationid("conv-team");
    auto answer = Ask(rpc::LIST_MESSAGES, &req);
    ASSERT_TRUE(answer) << answer.error().message();
    const auto* rec = RecordOf<client::ListMessagesResponse>(*answer);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->messages_size(), 3 + pushed);
    std::string text = "cut " + mode;
    ++pushed;
    sim_->Post("/phone/push",
               {{"kind", "message"}, {"session", browserSourceID_}, {"conversation_id", "conv-team"}, {"text", text}});
    ASSERT_TRUE(testsupport::Eventually([&] {
      for (const auto& w : EventsOf<events::WrappedMessage>()) {
        if (w.Message.messageinfo(0).messagecontent().content() == text) return true;
      }
      return false;
    }));
  }
}

TEST_F(PhoneStreamsTest, SplitFramesReachTheClientInPieces) {
  auto log = std::make_shared<base::MemoryLogWriter>();
  ProvisionOther(base::Logger(log, base::Level::Trace));
  sim_->Post("/stream/chunking", {{"mode", "split"}});
  sim_->Post("/phone/push", {{"kind", "alert"}, {"session", otherID_}, {"alert_type", 9}});
  ASSERT_TRUE(testsupport::Eventually([&] { return OtherCount<::events::UserAlertEvent>() == 1; }));
  std::size_t partial = 0;
  for (const auto& line : log->Lines()) partial += line.find("Invalid JSON, reading next chunk") != std::string::npos;
  // Three writes with pauses between them; a slow reader may still get two of them in one read.
  EXPECT_GE(partial, 1u);
  EXPECT_LE(partial, 2u);
}

TEST_F(PhoneStreamsTest, CutOfOneSessionLeavesTheOtherStreaming) {
  ProvisionOther();
  auto receives = [&](const std::string& token) {
    std::size_t n = 0;
    for (const auto& r : sim_->Requests()) {
      if (r["path"] == std::string(kReceiveMessagesPath) && r["decoded"]["auth"]["tachyonAuthToken"] == token) {
        ++n;
      }
    }
    return n;
  };
  std::string mine = base::Base64Encode(auth_->Token().TachyonAuthToken.Span());
  std::string theirs = base::Base64Encode(otherAuth_->Token().TachyonAuthToken.Span());
  std::size_t mineBefore = receives(mine), theirsBefore = receives(theirs);
  sim_->Post("/stream/cut", {{"session", browserSourceID_}});
  ASSERT_TRUE(testsupport::Eventually([&] { return receives(mine) > mineBefore; }))
      << "the cut stream was not reopened";
  EXPECT_EQ(receives(theirs), theirsBefore);
}

TEST_F(PhoneStreamsTest, ManyRequestsAtOnceEachGetTheirOwnAnswer) {
  constexpr int kThreads = 6;
  // Each thread writes only its own slot and the vector does not change size, so no lock is
  // needed. The slots are read after the joins.
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      client::ListMessagesRequest req;
      // Even threads ask for a conversation with three messages, odd ones for a conversation with
      // one, so an answer handed to the wrong kind of request shows as a wrong size.
      req.set_conversationid(i % 2 == 0 ? "conv-alice" : "conv-bob");
      auto answer = Ask(rpc::LIST_MESSAGES, &req);
      if (!answer) {
        problems[i] = answer.error().message();
        return;
      }
      const auto* rec = RecordOf<client::ListMessagesResponse>(*answer);
      if (rec == nullptr || rec->messages_size() != (i % 2 == 0 ? 3 : 1)) problems[i] = "wrong answer";
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(problems[i], "") << i;
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

}  // namespace
}  // namespace quolink::testing
