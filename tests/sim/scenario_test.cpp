// Scenarios played by the real simulator against a connected client: steps arrive at the client in the
// order of their offsets, each step's answer is reported, and a bad scenario is refused whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "phone_fixture.h"

namespace quolink::testing {
namespace {

using Json = nlohmann::json;

// Has the simulator play timed lists of control requests and checks both ends of each run. Step
// builds one entry from an offset, a request line and a body; the list is posted to /scenario and
// then plays inside the simulator on its own. Tests wait for Finished and separately for Received,
// because a step that has been played says nothing about when its event reaches the client. The
// simulator's report then gives the status and answer of each step. The last test passes its
// scenario to a separate simulator process as a file.
Json Step(int atMs, const std::string& request, Json body = Json::object()) {
  return {{"at_ms", atMs}, {"request", request}, {"body", std::move(body)}};
}

class ScenarioTest : public PhoneTest {
 protected:
  // Stops what may still be playing, also after a failed test, so that pending steps cannot act on
  // the phone later. It comes before the base teardown.
  void TearDown() override {
    sim_->Post("/scenario/stop");
    PhoneTest::TearDown();
  }

  // What the client received, as short labels in arrival order (only the kinds a scenario pushes here).
  std::vector<std::string> Received() {
    std::lock_guard lock(eventsMu_);
    std::vector<std::string> out;
    for (const auto& ev : events_) {
      if (const auto* w = std::get_if<events::WrappedMessage>(&ev)) {
        const auto& m = w->Message;
        std::string label = "message " + m.messageid();
        // The text makes the more readable label, and the id stands in when a message has none. A
        // pushed text "first" thus reads as "message first".
        if (m.messageinfo_size() > 0 && !m.messageinfo(0).messagecontent().content().empty()) {
          label = "message " + m.messageinfo(0).messagecontent().content();
        }
        // Suffixes show updates to existing messages: a reaction or deletion arrives as a whole
        // message again and would otherwise look like a new one.
        if (m.reactions_size() > 0) label += " reacted " + m.reactions(0).data().unicode();
        if (m.messagestatus().status() == conversations::INCOMING_DELETED) label += " deleted";
        out.push_back(label);
      } else if (const auto* t = std::get_if<::events::TypingData>(&ev)) {
        out.push_back("typing " + t->conversationid());
      } else if (std::holds_alternative<authentication::RevokePairData>(ev)) {
        out.push_back("revoked");
      }
    }
    return out;
  }

  bool Finished() { return sim_->Get("/scenario")["state"] == "finished"; }
};

TEST_F(ScenarioTest, StepsReachTheClientInTheOrderOfTheirOffsets) {
  // Listed out of order on purpose: the offsets decide, not the file's order.
  Json scenario = {
      {"name", "afternoon"},
      {"steps",
       {Step(90, "POST /phone/push", {{"kind", "deletion"}, {"message_id", "msg-b1"}}),
        Step(0, "POST /phone/push", {{"kind", "message"}, {"conversation_id", "conv-alice"}, {"text", "first"}}),
        Step(30, "POST /phone/push",
             {{"kind", "reaction"}, {"message_id", "msg-a1"}, {"emoji", "👍"}, {"participant_id", "p-alice"}}),
        Step(60, "POST /phone/push", {{"kind", "typing"}, {"conversation_id", "conv-bob"}, {"number", "+15550100002"}}),
        Step(120, "POST /phone/silent", {{"on", true}}),
        Step(150, "POST /pair/revoke", {{"session", browserSourceID_}})}}};
  auto started = sim_->Post("/scenario", {{"scenario", scenario}});
  EXPECT_EQ(started["name"], "afternoon");
  EXPECT_EQ(started["steps"], 6);

  ASSERT_TRUE(testsupport::Eventually([&] { return Finished(); })) << sim_->Get("/scenario").dump();
  ASSERT_TRUE(testsupport::Eventually([&] { return Received().size() >= 5; })) << ::testing::PrintToString(Received());
  EXPECT_EQ(Received(), (std::vector<std::string>{"message first", "message Are we still on for lunch? reacted 👍",
                                                  "typing conv-bob", "message Package arrived. deleted", "revoked"}));

  auto report = sim_->Get("/scenario");
  ASSERT_EQ(report["results"].size(), 6u);
  std::vector<std::string> requests;
  for (const auto& r : report["results"]) {
    EXPECT_EQ(r["status"], 200) << r.dump();
    requests.push_back(r["request"]);
  }
  EXPECT_EQ(requests, (std::vector<std::string>{"POST /phone/push", "POST /phone/push", "POST /phone/push",
                                                "POST /phone/push", "POST /phone/silent", "POST /pair/revoke"}));
  EXPECT_EQ(sim_->Findings(), Json::array());
}

TEST_F(ScenarioTest, AStepTheSimulatorRefusesIsReportedAndTheRestStillPlay) {
  Json scenario = {
      {"steps",
       {Step(0, "POST /phone/push", {{"kind", "message"}, {"conversation_id", "conv-nobody"}, {"text", "x"}}),
        Step(10, "POST /phone/push",
             {{"kind", "message"}, {"conversation_id", "conv-bob"}, {"text", "after the refusal"}}),
        Step(20, "GET /phone/held")}}};
  sim_->Post("/scenario", {{"scenario", scenario}});
  ASSERT_TRUE(testsupport::Eventually([&] { return Finished(); })) << sim_->Get("/scenario").dump();
  auto results = sim_->Get("/scenario")["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["status"], 400);
  EXPECT_EQ(results[0]["answer"]["error"], "no such conversation or sender");
  EXPECT_EQ(results[1]["status"], 200);
  EXPECT_EQ(results[2]["answer"], (Json{{"held", 0}}));
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Received() == std::vector<std::string>{"message after the refusal"};
  })) << ::testing::PrintToString(Received());
}

TEST_F(ScenarioTest, AScenarioThatStartsWithTheStreamWaitsForTheClient) {
  client_->Disconnect();
  ASSERT_TRUE(testsupport::Eventually([&] { return OpenStreams(browserSourceID_) == 0; }));
  Json scenario = {
      {"start", "stream"},
      {"steps",
       {Step(0, "POST /phone/push", {{"kind", "message"}, {"conversation_id", "conv-bob"}, {"text", "hello"}})}}};
  EXPECT_EQ(sim_->Post("/scenario", {{"scenario", scenario}})["state"], "waiting");
  // Nothing is sent while no stream is open: the step's push has not reached the phone's record.
  EXPECT_EQ(sim_->Get("/scenario")["done"], 0);
  EXPECT_EQ(PhoneSession(browserSourceID_)["sent"], Json::array());

  ConnectAndWait();
  ASSERT_TRUE(testsupport::Eventually([&] { return Received() == std::vector<std::string>{"message hello"}; }))
      << ::testing::PrintToString(Received());
  EXPECT_TRUE(testsupport::Eventually([&] { return Finished(); }));
}

TEST_F(ScenarioTest, ABadScenarioIsRefusedWholeAndTheOnePlayingGoesOn) {
  // A long-running scenario whose one step must still be pending after each refusal.
  Json pending = {{"name", "pending"}, {"steps", {Step(600000, "POST /phone/silent", {{"on", true}})}}};
  // An offset of 600000 ms is ten minutes, far longer than the test takes, so the step stays
  // pending throughout.
  sim_->Post("/scenario", {{"scenario", pending}});
  struct Case {
    const char* what;
    Json body;
  };
  // Each body is meant to break a single rule, so a failing trace names the check that let it
  // through.
  const std::vector<Case> cases = {
      {"no scenario member", Json::object()},
      {"steps missing", {{"scenario", Json::object()}}},
      {"steps not a list", {{"scenario", {{"steps", 3}}}}},
      {"negative offset", {{"scenario", {{"steps", {Step(-1, "POST /phone/reset")}}}}}},
      {"offset not whole", {{"scenario", {{"steps", {{{"at_ms", 1.5}, {"request", "POST /phone/reset"}}}}}}}},
      {"no method", {{"scenario", {{"steps", {Step(0, "/phone/reset")}}}}}},
      {"unknown method", {{"scenario", {{"steps", {Step(0, "DELETE /phone/reset")}}}}}},
      {"relative path", {{"scenario", {{"steps", {Step(0, "POST phone/reset")}}}}}},
      {"body not an object",
       {{"scenario", {{"steps", {{{"at_ms", 0}, {"request", "POST /phone/reset"}, {"body", 1}}}}}}}},
      {"a step that starts scenarios", {{"scenario", {{"steps", {Step(0, "POST /scenario")}}}}}},
      {"unknown start", {{"scenario", {{"start", "later"}, {"steps", Json::array()}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The raw request is used because it hands back the status and text of a refusal for checking.
    auto [status, text] = sim_->RawControl(
        "POST", "/scenario",
        [&] {
          // Without the token the listener would answer 403 before looking at the scenario, and
          // the 400 could not be seen.
          HTTPHeaders h;
          h.Set("X-Sim-Token", sim_->ControlToken());
          return h;
        }(),
        c.body.dump());
    EXPECT_EQ(status, 400) << text;
    // A missing error member falls back to the empty string and fails too, so each refusal has to
    // give a reason.
    EXPECT_NE(Json::parse(text).value("error", ""), "");
  }
  // The name, state and count together show that no refused body replaced, stopped or advanced the
  // scenario already playing.
  auto report = sim_->Get("/scenario");
  EXPECT_EQ(report["name"], "pending");
  EXPECT_EQ(report["state"], "running");
  EXPECT_EQ(report["done"], 0);
  EXPECT_EQ(sim_->Post("/scenario/stop")["state"], "stopped");
}

// The command line: a scenario file played from the start, under the limits the flags set.
TEST(ScenarioFileTest, TheSimulatorPlaysTheFileItWasStartedWith) {
  const std::string path = ::testing::TempDir() + "scenario_file_test.json";
  {
    std::ofstream out(path);
    out << Json{{"name", "from a file"},
                {"steps", {Step(0, "GET /limits"), Step(5, "POST /phone/delay", {{"ms", 1}})}}};
  }
  SimProcess sim({"--scenario", path, "--record-limit", "7", "--replay-limit", "3"});
  ASSERT_TRUE(testsupport::Eventually([&] { return sim.Get("/scenario")["state"] == "finished"; }))
      << sim.Get("/scenario").dump();
  auto report = sim.Get("/scenario");
  EXPECT_EQ(report["name"], "from a file");
  ASSERT_EQ(report["results"].size(), 2u);
  EXPECT_EQ(report["results"][0]["answer"]["record"], 7);
  EXPECT_EQ(report["results"][0]["answer"]["replay"], 3);
  EXPECT_EQ(report["results"][1]["status"], 200);
}

}  // namespace
}  // namespace quolink::testing
