// What the simulator remembers stays within its limits: the oldest records go and are counted, while
// updates the client has not acknowledged are kept and replayed to a stream that opens later.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "eventually.h"
#include "phone_fixture.h"

namespace quolink::testing {
namespace {

using Json = nlohmann::json;

class LimitsTest : public PhoneTest {
 protected:
  void TearDown() override {
    sim_->Post("/limits", {{"record", 10000}, {"replay", 1000}});
    sim_->Post("/phone/startup", {{"ack", false}, {"replay", false}});
    PhoneTest::TearDown();
  }

  // A control GET read with its headers (the dropped counts travel in one).
  httplib::Result RawGet(const std::string& path) {
    httplib::Client http(sim_->Control());
    return http.Get(path, httplib::Headers{{"X-Sim-Token", sim_->ControlToken()}});
  }

  std::vector<std::string> TextsReceived() {
    std::vector<std::string> out;
    for (const auto& w : EventsOf<events::WrappedMessage>())
      out.push_back(w.Message.messageinfo(0).messagecontent().content());
    return out;
  }
};

TEST_F(LimitsTest, TheRequestRecordKeepsTheNewestAndCountsTheDropped) {
  sim_->Post("/limits", {{"record", 3}});
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Ask(rpc::IS_BUGLE_DEFAULT, nullptr));

  auto res = RawGet("/requests");
  ASSERT_TRUE(res);
  auto record = Json::parse(res->body);
  ASSERT_EQ(record.size(), 3u);
  // The requests are numbered from 0 since the reset in SetUp (the receive stream's own request among
  // them): the three kept are the last three, and every one before them was dropped.
  const auto first = record[0]["index"].get<std::size_t>();
  EXPECT_GE(first, 4u);
  EXPECT_EQ(record[1]["index"], first + 1);
  EXPECT_EQ(record[2]["index"], first + 2);
  EXPECT_EQ(res->get_header_value("X-Sim-Dropped"), std::to_string(first));
  for (const auto& r : record) EXPECT_EQ(r["path"], std::string(kSendMessagePath));

  // The phone's own record of the session's requests and the limits report follow the same bound.
  EXPECT_EQ(PhoneSession(browserSourceID_)["requests"].size(), 3u);
  auto limits = sim_->Get("/limits");
  EXPECT_EQ(limits["record"], 3);
  EXPECT_EQ(limits["dropped"]["requests"], first);

  // A reset forgets the dropped count with the record.
  sim_->Post("/reset");
  auto after = RawGet("/requests");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->get_header_value("X-Sim-Dropped"), "0");
  EXPECT_EQ(Json::parse(after->body), Json::array());
}

TEST_F(LimitsTest, AcknowledgementsAreBoundedToo) {
  sim_->Post("/limits", {{"record", 2}});
  std::vector<std::string> ids;
  ids.reserve(4);
  for (int i = 0; i < 4; ++i) {
    ids.push_back(sim_->Post("/phone/push",
                             {{"kind", "alert"}, {"session", browserSourceID_}, {"alert_type", 2}})["response_ids"][0]);
  }
  ASSERT_TRUE(AckedTimes(ids.back(), 1));
  ASSERT_TRUE(testsupport::Eventually([&] { return PhoneSession(browserSourceID_)["unacked"].empty(); }));
  auto res = RawGet("/phone/acks");
  ASSERT_TRUE(res);
  auto acks = Json::parse(res->body);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1]["id"], ids.back());
  // At least the two oldest of the four pushes' acks were dropped (the client may ack answers too).
  const std::string dropped = res->get_header_value("X-Sim-Dropped");
  EXPECT_GE(std::stoul(dropped.empty() ? "0" : dropped), 2u);
  EXPECT_EQ(dropped, sim_->Get("/limits")["dropped"]["acks"].dump());
}

TEST_F(LimitsTest, UnacknowledgedUpdatesOutliveTheReplayRingAndAreReplayedOnReconnect) {
  sim_->Post("/phone/startup", {{"ack", true}, {"replay", true}});
  client_->Disconnect();
  ASSERT_TRUE(testsupport::Eventually([&] { return OpenStreams(browserSourceID_) == 0; }));
  const auto droppedBefore = sim_->Post("/limits", {{"replay", 2}})["dropped"]["stream_frames"].get<int>();

  // Five updates while no stream is open and nothing acknowledges them.
  std::vector<std::string> texts, ids;
  for (int i = 1; i <= 5; ++i) {
    texts.push_back("while away " + std::to_string(i));
    ids.push_back(sim_->Post("/phone/push", {{"kind", "message"},
                                             {"session", browserSourceID_},
                                             {"conversation_id", "conv-bob"},
                                             {"text", texts.back()}})["response_ids"][0]);
  }
  auto session = PhoneSession(browserSourceID_);
  // Replay on request reaches back only as far as the ring; the unacknowledged list keeps everything.
  EXPECT_EQ(session["sent"], (Json{ids[3], ids[4]}));
  EXPECT_EQ(session["unacked"], Json(ids));
  EXPECT_EQ(sim_->Post("/phone/replay", {{"session", browserSourceID_}, {"response_id", ids[4]}})["response_id"],
            ids[4]);
  auto [status, text] = sim_->RawControl(
      "POST", "/phone/replay",
      [&] {
        HTTPHeaders h;
        h.Set("X-Sim-Token", sim_->ControlToken());
        return h;
      }(),
      Json{{"session", browserSourceID_}, {"response_id", ids[0]}}.dump());
  EXPECT_EQ(status, 404) << text;
  // The stream keeps two of the six undelivered frames (five updates and one replay) for a stream that
  // opens later; the four oldest are dropped and counted.
  auto limits = sim_->Get("/limits");
  EXPECT_EQ(limits["dropped"]["stream_frames"].get<int>() - droppedBefore, 4);
  EXPECT_EQ(limits["stream_frames"], 2);

  // On reconnecting, the startup ack replays every unacknowledged update in order (the two frames the
  // stream kept follow and are recognised by the client as repeats).
  ConnectAndWait();
  ASSERT_TRUE(testsupport::Eventually([&] { return TextsReceived().size() >= 5; }))
      << ::testing::PrintToString(TextsReceived());
  EXPECT_EQ(TextsReceived(), texts);
}

TEST_F(LimitsTest, DeliveredFramesAreNotKept) {
  const auto before = sim_->Get("/limits")["stream_frames"].get<std::size_t>();
  for (int i = 0; i < 20; ++i) {
    sim_->Post("/phone/push", {{"kind", "alert"}, {"session", browserSourceID_}, {"alert_type", 2}});
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return EventsOf<::events::UserAlertEvent>().size() == 20; }));
  // Every frame reached the open stream, so none stays behind, however many were pushed.
  EXPECT_TRUE(
      testsupport::Eventually([&] { return sim_->Get("/limits")["stream_frames"].get<std::size_t>() <= before; }));
}

TEST_F(LimitsTest, LimitsBelowOneAreRefused) {
  for (const Json& body : {Json{{"record", 0}}, Json{{"replay", -3}}, Json{{"record", "ten"}}, Json{{"replay", 2.5}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_THROW(sim_->Post("/limits", body), std::runtime_error);
  }
  EXPECT_EQ(sim_->Get("/limits")["record"], 10000);
}

}  // namespace
}  // namespace quolink::testing
