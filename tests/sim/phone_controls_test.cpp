// The phone's controls as tests and app builders use them: silence, late answers, replays, logout,
// acknowledgements, restarts with replayed events, and refused requests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "eventually.h"
#include "phone_fixture.h"
#include "quoproto/client.pb.h"

namespace quolink::testing {
namespace {

// Steers the simulated phone through its control endpoints and checks how the connected client
// copes. A test first sets a behaviour with sim_->Post, then asks through Ask or pushes an update,
// and compares two sides: the events the client's handler stored in events_ and the requests, acks
// and unacked events the simulator recorded. Delivery runs on other threads, so arrival is polled
// with Eventually before exact values are checked. The listener tests at the end use no phone
// session and send raw control requests, so that they can see refusals as status codes.
class PhoneControlsTest : public PhoneTest {
 protected:
  // Naming the session keeps the push to one receiver, hence exactly one response id. That id is
  // the key under which the ack, replay and unacked checks find the event later. If the answer
  // holds no id, the test is marked failed and an empty string is returned, so ids[0] is not read
  // from an empty list.
  std::string PushMessage(const std::string& text) {
    auto ids = sim_->Post("/phone/push", {{"kind", "message"},
                                          {"session", browserSourceID_},
                                          {"conversation_id", "conv-bob"},
                                          {"text", text}})["response_ids"];
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? std::string() : ids[0].get<std::string>();
  }
  // Returns a count and not a yes or no, so that a second delivery of the same text shows up as 2.
  // The size check comes first because messageinfo(0) needs at least one entry; a message without
  // one adds 0.
  std::size_t MessagesWithText(const std::string& text) {
    std::size_t n = 0;
    for (const auto& w : EventsOf<events::WrappedMessage>()) {
      n += w.Message.messageinfo_size() > 0 && w.Message.messageinfo(0).messagecontent().content() == text ? 1 : 0;
    }
    return n;
  }
};

TEST_F(PhoneControlsTest, SilentPhoneAcceptsButNeverAnswers) {
  sim_->Post("/phone/silent", {{"on", true}});
  PhoneRequestParams params;
  params.Action = rpc::IS_BUGLE_DEFAULT;
  // The phone will not answer, so this 300 ms limit on the real clock is what ends the wait.
  auto [ctx, cancel] = RealTimeout(300);
  auto answer = client_->sessionHandler().sendMessageWithParams(ctx, params);
  ASSERT_FALSE(answer);
  // Telling the deadline apart from other errors matters: a send that failed outright would also
  // give no answer.
  EXPECT_TRUE(answer.error().Is(base::ErrDeadlineExceeded)) << answer.error().message();
  // The service took the request; only the phone kept quiet.
  EXPECT_EQ(PhoneSession(browserSourceID_)["requests"].size(), 1u);

  // An abandoned request must leave the client usable, so the same client asks again once the
  // phone talks.
  sim_->Post("/phone/silent", {{"on", false}});
  EXPECT_TRUE(Ask(rpc::IS_BUGLE_DEFAULT, nullptr));
}

TEST_F(PhoneControlsTest, LateAnswerComesNoSoonerThanTheDelay) {
  sim_->Post("/phone/delay", {{"ms", 400}});
  // A steady clock is not moved by changes to the system time. Only the lower bound is checked,
  // since the upper one depends on the load of the machine; Ask itself gives up after 10 s, well
  // beyond the 400 ms delay.
  auto start = std::chrono::steady_clock::now();
  auto answer = Ask(rpc::IS_BUGLE_DEFAULT, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_NE(RecordOf<client::IsBugleDefaultResponse>(*answer), nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(400));
}

TEST_F(PhoneControlsTest, HeldAnswersWaitUntilReleased) {
  sim_->Post("/phone/hold", {{"on", true}});
  auto first = std::async(std::launch::async, [&] { return Ask(rpc::IS_BUGLE_DEFAULT, nullptr); });
  ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Get("/phone/held")["held"] == 1; }));
  auto second = std::async(std::launch::async, [&] { return Ask(rpc::IS_BUGLE_DEFAULT, nullptr); });
  ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Get("/phone/held")["held"] == 2; }));
  // Updates pushed through the control still go out at once; only answers wait.
  PushMessage("not held");
  ASSERT_TRUE(testsupport::Eventually([&] { return MessagesWithText("not held") == 1; }));
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(sim_->Get("/phone/held")["held"], 2);

  sim_->Post("/phone/hold", {{"on", false}});
  for (auto* answer : {&first, &second}) {
    auto got = answer->get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_NE(RecordOf<client::IsBugleDefaultResponse>(*got), nullptr);
  }
  EXPECT_EQ(sim_->Get("/phone/held")["held"], 0);
  // Answers are no longer held.
  EXPECT_TRUE(Ask(rpc::IS_BUGLE_DEFAULT, nullptr));
}

TEST_F(PhoneControlsTest, ReplayedEventIsAckedAgainButNotDeliveredTwice) {
  std::string id = PushMessage("replay me");
  ASSERT_TRUE(testsupport::Eventually([&] { return MessagesWithText("replay me") == 1; }));
  ASSERT_TRUE(AckedTimes(id, 1));

  auto replayed = sim_->Post("/phone/replay", {{"session", browserSourceID_}, {"response_id", id}});
  EXPECT_EQ(replayed["response_id"], id);
  ASSERT_TRUE(AckedTimes(id, 2)) << "the client never received the replay";
  EXPECT_EQ(MessagesWithText("replay me"), 1u);
}

TEST_F(PhoneControlsTest, LogoutSignalReachesTheClient) {
  sim_->Post("/phone/logout", {{"session", browserSourceID_}});
  ASSERT_TRUE(testsupport::Eventually([&] { return !EventsOf<events::GaiaLoggedOut>().empty(); }));
}

TEST_F(PhoneControlsTest, PushedUpdatesArriveAndAcksEmptyTheReplayList) {
  Activate();
  ASSERT_TRUE(testsupport::Eventually([&] { return !EventsOf<settings::Settings>().empty(); }));
  std::string message = PushMessage("hello from Bob");
  auto alert = sim_->Post("/phone/push", {{"kind", "alert"}, {"session", browserSourceID_}, {"alert_type", 5}});
  auto typing = sim_->Post(
      "/phone/push",
      {{"kind", "typing"}, {"session", browserSourceID_}, {"conversation_id", "conv-bob"}, {"number", "+15550100002"}});
  auto conv = sim_->Post("/phone/push", {{"kind", "conversation"},
                                         {"session", browserSourceID_},
                                         {"conversation_id", "conv-bob"},
                                         {"name", "Bob (work)"}});
  auto account = sim_->Post(
      "/phone/push", {{"kind", "account_change"}, {"session", browserSourceID_}, {"account", "someone@example.com"}});
  ASSERT_TRUE(testsupport::Eventually([&] {
    return MessagesWithText("hello from Bob") == 1 && !EventsOf<::events::UserAlertEvent>().empty() &&
           !EventsOf<::events::TypingData>().empty() && !EventsOf<conversations::Conversation>().empty() &&
           !EventsOf<events::AccountChange>().empty();
  }));
  EXPECT_EQ(EventsOf<events::AccountChange>().back().Event.account(), "someone@example.com");
  EXPECT_FALSE(EventsOf<events::AccountChange>().back().IsFake);
  EXPECT_EQ(EventsOf<::events::UserAlertEvent>().back().alerttype(), ::events::MOBILE_BATTERY_LOW);
  EXPECT_EQ(EventsOf<::events::TypingData>().back().conversationid(), "conv-bob");
  EXPECT_EQ(EventsOf<conversations::Conversation>().back().name(), "Bob (work)");

  std::vector<std::string> pushed = {message, alert["response_ids"][0], typing["response_ids"][0],
                                     conv["response_ids"][0], account["response_ids"][0]};
  for (const auto& id : pushed) {
    EXPECT_NE(PhoneSession(browserSourceID_)["unacked"].dump().find(id), std::string::npos);
  }
  for (const auto& id : pushed) ASSERT_TRUE(AckedTimes(id, 1)) << id;
  for (const auto& id : pushed) {
    EXPECT_EQ(PhoneSession(browserSourceID_)["unacked"].dump().find(id), std::string::npos) << id;
  }
  EXPECT_EQ(sim_->Findings(), nlohmann::json::array());
}

TEST_F(PhoneControlsTest, UnackedEventsReplayToARestartedClientAsOld) {
  std::string id = PushMessage("while you were away");
  ASSERT_TRUE(testsupport::Eventually([&] { return MessagesWithText("while you were away") == 1; }));
  EXPECT_FALSE(EventsOf<events::WrappedMessage>().back().IsOld);

  // The app quits before its acks went out, and starts again on the same session.
  client_->Disconnect();
  client_.reset();
  {
    std::lock_guard lock(eventsMu_);
    events_.clear();
  }
  sim_->Post("/phone/startup", {{"ack", true}, {"replay", true}});
  client_ = std::make_unique<Client>(auth_, std::nullopt, base::Logger::Nop(), HTTPSettings{}, clock_);
  client_->SetEventHandler([this](const events::Event& ev) {
    std::lock_guard lock(eventsMu_);
    events_.push_back(ev);
  });
  ConnectAndWait();

  ASSERT_TRUE(testsupport::Eventually([&] { return MessagesWithText("while you were away") == 1; }));
  auto replayed = EventsOf<events::WrappedMessage>().back();
  EXPECT_TRUE(replayed.IsOld);
  EXPECT_EQ(client_->skipCount(), 0);

  // Whatever comes after the replay is new again.
  PushMessage("fresh");
  ASSERT_TRUE(testsupport::Eventually([&] { return MessagesWithText("fresh") == 1; }));
  EXPECT_FALSE(EventsOf<events::WrappedMessage>().back().IsOld);
  ASSERT_TRUE(AckedTimes(id, 1));
}

TEST_F(PhoneControlsTest, RefusedSendMessageReachesTheCaller) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    // The fault is bound to the send path and to one request: the first Ask meets it, the second
    // must pass.
    sim_->Fault({{"path", std::string(kSendMessagePath)}, {"status", status}, {"count", 1}});
    auto answer = Ask(rpc::IS_BUGLE_DEFAULT, nullptr);
    ASSERT_FALSE(answer);
    // The caller has to find the HTTP status in the error text, for example "401" in the first
    // round.
    EXPECT_NE(answer.error().message().find(std::to_string(status)), std::string::npos) << answer.error().message();
    EXPECT_TRUE(Ask(rpc::IS_BUGLE_DEFAULT, nullptr)) << "the fault outlived its count";
  }
}

// The control listener answers only requests with its token and its own Host, and takes no file
// paths: another local user or a web page that reaches 127.0.0.1 cannot steer the simulator.
class ControlListenerTest : public ClientTest {};

TEST_F(ControlListenerTest, TokenAndHostAreRequired) {
  const std::string token = sim_->ControlToken();
  // Fatal on purpose: the cases below index the first character and cut the token to its first 32
  // of 64.
  ASSERT_EQ(token.size(), 64u);
  std::string wrong = token;
  // Guarantees a different character whatever the token starts with: 'a' becomes 'b', anything
  // else becomes 'a'. The length stays 64, so the refusal is due to the value alone.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    // An empty optional means that the loop sets no such header, which differs from sending an
    // empty one.
    std::optional<std::string> token;
    std::optional<std::string> host;
    int status;
  };
  const Case cases[] = {
      {"no token", std::nullopt, std::nullopt, 403},
      {"wrong token", wrong, std::nullopt, 403},
      {"token cut short", token.substr(0, 32), std::nullopt, 403},
      {"foreign host", token, "attacker.example", 403},
      {"loopback host on another port", token, "127.0.0.1:1", 403},
      {"token and own host", token, std::nullopt, 200},
  };
  for (const auto& c : cases) {
    HTTPHeaders headers;
    if (c.token) headers.Set("X-Sim-Token", *c.token);
    if (c.host) headers.Set("Host", *c.host);
    // Reading and changing requests are both tried, so six cases make twelve requests.
    for (const std::string method : {"GET", "POST"}) {
      auto [status, body] = sim_->RawControl(method, method == "GET" ? "/held" : "/release", headers);
      EXPECT_EQ(status, c.status) << c.name << " " << method << ": " << body;
    }
  }
}

TEST_F(ControlListenerTest, NoFilePathIsTaken) {
  const std::string dir = std::string(BRINDLEX_TEST_OUTPUT_DIR) + "/control-paths";
  std::filesystem::create_directories(dir);
  const std::string document = dir + "/session.json";
  // Removes what an earlier run may have left, so that the exists check speaks of this run. It is
  // no error if the file is absent.
  std::filesystem::remove(document);
  HTTPHeaders headers;
  headers.Set("X-Sim-Token", sim_->ControlToken());
  headers.Set("content-type", "application/json");

  // A session's document comes back in the answer; a path in the request writes nothing.
  auto [status, answer] = sim_->RawControl("POST", "/sessions", headers, nlohmann::json{{"path", document}}.dump());
  ASSERT_EQ(status, 200) << answer;
  EXPECT_FALSE(nlohmann::json::parse(answer)["document"].get<std::string>().empty());
  EXPECT_FALSE(std::filesystem::exists(document));

  // A fixture named by path is refused and the store stays as it was.
  const auto before = sim_->Get("/phone/store");
  const std::string fixture = std::string(BRINDLEX_SOURCE_DIR) + "/sim/fixtures/small.json";
  auto refused = sim_->RawControl("POST", "/phone/fixture", headers, nlohmann::json{{"path", fixture}}.dump());
  EXPECT_EQ(refused.first, 400) << refused.second;
  // Comparing the whole store also catches a fixture that was loaded in part before the refusal.
  EXPECT_EQ(sim_->Get("/phone/store"), before);

  // The test helper still offers both, doing the file work on its own side.
  sim_->Post("/sessions", {{"path", document}});
  EXPECT_TRUE(std::filesystem::exists(document));
  sim_->Post("/phone/fixture", {{"path", fixture}});
  EXPECT_NE(sim_->Get("/phone/store"), before);
  // Drops the loaded fixture again, so that it does not outlast this test.
  sim_->Post("/phone/reset");
}

}  // namespace
}  // namespace quolink::testing
