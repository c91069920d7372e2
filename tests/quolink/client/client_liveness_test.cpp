// A real Client against the simulated phone over loopback, with every time on the test clock: the
// pinger each logged-in run starts, its recovery (re-arm, reconnect), signs of life from answers and
// data events, the catch-up after a long stream gap, and that nothing of it outlives Disconnect.
//
// A case is a timeline. At each step the clock moves to the step's second (never past a moment at
// which something falls due: every such moment is a step), the step's action runs, and the step
// waits until the client has settled: the log lines it names appeared and exactly `timers` timers
// wait on the clock. Between steps the stream gets a heartbeat every 30 s, as the service sends
// them, so that its 60 s read time-out never cuts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/logger.h"
#include "client_fixture.h"
#include "client_test_peer.h"
#include "liveness/liveness_event_name.h"
#include "liveness/log_sink.h"
#include "quolink/liveness/phone_watch.h"
#include "quolink/phone/session_handler.h"
#include "quoproto/rpc.pb.h"

namespace quolink::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // real-time safety net of every wait
constexpr int kHeartbeatEvery = 30;
constexpr int kFirstHeartbeat = 15;

const char* kOpened = "Long polling opened";
const char* kHeartbeat = "Got heartbeat message";
const char* kAcks = "Sending acks before get updates request";
const char* kActivated = "Sent set active session/get updates request";
const char* kBugleSlow = "Checking bugle default on connect is taking long";
const char* kBugleAnswered = "Got is bugle default response on connect";
const char* kBugleFailed = "Failed to check bugle default";
const char* kBugleSkipped = "Skipping bugle default check, already checked recently";
const char* kNormalPing = "Doing normal ditto ping";
const char* kUrgentPing = "Ditto ping wait short-circuited";
const char* kSkipNormal = "Skipping normal ditto ping, recovery pings are already in progress";
const char* kRecoveryPing = "Sending recovery ping";
const char* kMissed = "Ditto ping is taking long, phone may be offline";
const char* kAnswered = "Ditto ping successful";
const char* kStoppedFailing = "Ditto ping successful (stopped failing)";
const char* kRearm = "Phone hasn't responded to pings, re-arming its event subscription";
const char* kReconnecting = "Phone hasn't responded to pings, reconnecting to get a new listener session";
const char* kDataWhileDown = "Received data from phone while it was considered unresponsive";
const char* kRecoveryEnded = "Phone responded, stopping ditto ping recovery";
const char* kCatchUp = "Sent extra GET_UPDATES call";
const char* kGap = "Long polling was disconnected for a while, requesting updates";
// A failed attempt is only settled once the loop logged it and parked on its back-off.
const char* kRetrying = "Error in long polling, retrying in a while";
const char* kPingSendFailed = "Error sending ping";

class ClientLivenessRig;

struct Step {
  int at;                              // second since Connect
  std::size_t timers;                  // timers waiting on the clock once the step has settled, the ack tick left out
  std::vector<std::string> logs = {};  // messages logged at this step, each occurrence
  std::function<void(ClientLivenessRig&)> act = {};  // runs once the clock is at `at`
};

struct Case {
  std::string name;
  bool silentFromStart;
  std::vector<Step> steps;
  std::vector<std::string> events;    // liveness events, name@second, in order
  std::vector<std::string> requests;  // what reached the service, ACTION@second, in order
};

// gtest shows a failing case by its name rather than its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClientLivenessRig : public ClientTest {
 public:
  void SetUp() override {
    ClientTest::SetUp();
    sim_->Post("/stream/heartbeat", {{"interval_ms", 0}});
    sim_->Post("/phone/reset");
    Provision();
    // The same session, with a client that logs everything into the sink.
    client_.reset();
    client_ = std::make_unique<Client>(auth_, std::nullopt, base::Logger(sink_, base::Level::Trace, clock_),
                                       HTTPSettings{}, clock_);
    client_->SetEventHandler([this](const events::Event& ev) { Record(ev); });
    start_ = clock_.Monotonic();
  }
  void TearDown() override {
    if (client_) client_->Disconnect();
    if (send_.joinable()) send_.join();
    sim_->Post("/phone/reset");
    ClientTest::TearDown();
  }

  int Now() {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic() - start_).count());
  }

  void SetSilent(bool on) { sim_->Post("/phone/silent", {{"on", on}}); }
  void PushTyping() {
    auto answer = sim_->Post("/phone/push", {{"kind", "typing"}, {"conversation_id", "1"}, {"number", "+15550100"}});
    EXPECT_TRUE(answer.contains("response_ids")) << answer.dump();
  }
  void FailPings(int count) {
    sim_->Fault({{"path", std::string(kSendMessagePath)}, {"status", 400}, {"count", count}});
  }
  // A message send the phone does not answer: the pinger is nudged 5 s later, the send gives up
  // after 60 s.
  void StartSend() {
    send_ = std::thread([this] {
      client::SendMessageRequest request;
      request.set_conversationid("1");
      request.set_tmpid("tmp_1");
      auto answer = client_->SendMessage(base::Context::Background(clock_), request);
      sendResult_ = answer ? base::Error::New("answered") : answer.error();
    });
  }
  void ExpectSendTimedOut() {
    send_.join();
    EXPECT_TRUE(sendResult_.Is(events::ErrPhoneNoResponse())) << sendResult_.message();
  }
  // The stream is cut; the next `failures` attempts to reopen it fail.
  void CutStream(int failures) {
    sim_->Fault({{"path", std::string(kReceiveMessagesPath)}, {"status", 503}, {"count", failures}});
    sim_->Post("/stream/cut");
  }

  // Requests that reached the service since the last call, labelled with the current second: phone
  // requests by action, receive requests as RECEIVE. Acks and token refreshes are left out.
  void CollectRequests() {
    auto all = sim_->Requests();
    for (std::size_t i = requestsSeen_; i < all.size(); ++i) {
      const auto& r = all[i];
      const std::string path = r["path"];
      if (path == kReceiveMessagesPath) {
        requests_.push_back(fmt::format("RECEIVE@{}", Now()));
      } else if (path == kSendMessagePath) {
        requests_.push_back(fmt::format("{}@{}", ActionOf(r), Now()));
      }
    }
    requestsSeen_ = all.size();
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(eventsMu_);
    return recorded_;
  }

  // What waits on the clock, leaving out the ack interval's tick: that one is armed only while an ack
  // is queued (for a data event of the last 5 s), so the cases count everything else.
  std::size_t SteadyTimers() {
    const auto due = ClientTestPeer::sessionHandler(*client_).ackTickDue();
    const auto delays = clock_.PendingDelays();
    if (due && std::find(delays.begin(), delays.end(), *due - clock_.Monotonic()) != delays.end()) {
      return delays.size() - 1;
    }
    return delays.size();
  }
  // Real time, as a safety net for a failing test only: the counts settle as the client's tasks park.
  bool WaitForSteadyTimers(std::size_t n) {
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    while (SteadyTimers() != n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Moves the clock to `to`, giving the stream its heartbeats on the way; `timers` is what waits on
  // the clock while nothing happens between the steps.
  void AdvanceTo(int to, std::size_t timers) {
    while (nextHeartbeat_ < to) {
      clock_.Advance(std::chrono::seconds(nextHeartbeat_ - Now()));
      nextHeartbeat_ += kHeartbeatEvery;
      if (sim_->Get("/stream/open")["open"].get<int>() == 0) continue;  // reopening after a failure
      sim_->Post("/stream/push", {{"frame", "[null,null,[]]"}});
      ASSERT_TRUE(sink_->WaitCount(kHeartbeat, ++logged_[kHeartbeat], kLimit)) << "at " << Now();
      ASSERT_TRUE(WaitForSteadyTimers(timers)) << "at " << Now();
    }
    clock_.Advance(std::chrono::seconds(to - Now()));
  }

  void Run(const Case& c) {
    if (c.silentFromStart) SetSilent(true);
    ASSERT_TRUE(client_->Connect(base::Context::Background(clock_)));
    std::size_t timers = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(fmt::format("at {} s", step.at));
      AdvanceTo(step.at, timers);
      if (::testing::Test::HasFatalFailure()) return;
      if (step.act) step.act(*this);
      for (const auto& message : step.logs) {
        ASSERT_TRUE(sink_->WaitCount(message, ++logged_[message], kLimit)) << message << "\n" << sink_->All();
      }
      ASSERT_TRUE(WaitForSteadyTimers(step.timers)) << SteadyTimers() << " timers\n" << sink_->All();
      timers = step.timers;
      CollectRequests();
    }
    // Nothing else was logged of what the steps list: no ping, miss or recovery went unaccounted.
    for (const auto& [message, n] : logged_) {
      if (message != kHeartbeat) {
        EXPECT_EQ(sink_->Count(message), n) << message;
      }
    }
    for (const char* message : {kNormalPing, kUrgentPing, kMissed, kRecoveryPing, kRearm, kReconnecting, kCatchUp}) {
      EXPECT_EQ(sink_->Count(message), logged_[message]) << message << "\n" << sink_->All();
    }
  }

  // Disconnect ends every task the connection started: nothing waits on the clock once the last
  // resetter (at most 5 s ahead) has closed, and however long the clock then runs, nothing more
  // reaches the service and no event follows.
  void ExpectNothingAfterDisconnect() {
    client_->Disconnect();
    EXPECT_EQ(ClientTestPeer::phoneWatch(*client_).runningTasks(), 0u);
    EXPECT_EQ(ClientTestPeer::sessionHandler(*client_).waiterCount(), 0u);
    clock_.Advance(5s);
    EXPECT_EQ(clock_.PendingTimers(), 0u) << sink_->All();
    const auto requests = sim_->Requests().size();
    const auto events = Events().size();
    clock_.Advance(2h);
    EXPECT_EQ(sim_->Requests().size(), requests);
    EXPECT_EQ(Events().size(), events);
  }

  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  std::vector<std::string> requests_;

 private:
  static std::string ActionOf(const nlohmann::json& request) {
    auto body = base::Base64Decode(request["body_b64"].get<std::string>());
    if (!body) return "undecodable";
    rpc::OutgoingRPCMessage envelope;
    std::string text(body->begin(), body->end());
    if (!decodeProtoResp(text, kContentTypePBLite, envelope)) return "undecodable";
    rpc::OutgoingRPCData inner;
    if (!inner.ParseFromString(envelope.data().messagedata())) return "undecodable";
    return rpc::ActionType_Name(inner.action());
  }

  void Record(const events::Event& event) {
    std::string name = LivenessEventName(event, [](const base::Error& e) {
      return e.message().starts_with("failed to notify ditto activity: ") ? "ping" : e.message();
    });
    if (name.empty()) return;  // listen events belong to the receive loop's own tests
    std::lock_guard lock(eventsMu_);
    recorded_.push_back(fmt::format("{}@{}", name, Now()));
  }

  base::MonoTime start_;
  std::thread send_;
  base::Error sendResult_ = base::Error::New("not sent");
  std::mutex eventsMu_;
  std::vector<std::string> recorded_;
  std::map<std::string, std::size_t> logged_;
  std::size_t requestsSeen_ = 0;
  int nextHeartbeat_ = kFirstHeartbeat;
};

class ClientLivenessTest : public ClientLivenessRig, public ::testing::WithParamInterface<Case> {};

void Silent(ClientLivenessRig& t) { t.SetSilent(true); }
void Answering(ClientLivenessRig& t) { t.SetSilent(false); }
void DataEvent(ClientLivenessRig& t) { t.PushTyping(); }
void StartSlowSend(ClientLivenessRig& t) { t.StartSend(); }
void SlowSendTimedOut(ClientLivenessRig& t) { t.ExpectSendTimedOut(); }

// Connect: the stream opens, the session is activated 3 s later and the phone is asked whether it
// is the default SMS app.
std::vector<Step> Connected(bool answering) {
  std::vector<Step> steps = {{0, 3, {kOpened}}, {2, 3, {kAcks}}};
  if (answering) {
    steps.push_back({3, 2, {kActivated, kBugleAnswered}});
  } else {
    steps.push_back({3, 4, {kActivated}});  // the answer's wait and its slow mark
  }
  return steps;
}

std::vector<Step> Concat(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A phone that never answers: the slow answer to the connect-time question nudges the pinger at
// 8 s; the urgent ping misses at 18 s, and as the phone never showed life, that is the alert.
std::vector<Step> NeverAnswers() {
  return Concat(Connected(false), {
                                      {8, 4, {kBugleSlow, kUrgentPing}},
                                      {18, 4, {kMissed}},
                                      {63, 3, {kBugleFailed}},
                                      {68, 3, {kSkipNormal}},
                                      {78, 4, {kRecoveryPing}},
                                      {128, 4, {kSkipNormal}},
                                      {138, 3, {kMissed}},
                                      {188, 3, {kSkipNormal}},
                                      {198, 4, {kRearm, kRecoveryPing}},
                                      {248, 4, {kSkipNormal}},
                                      {258, 3, {kMissed}},
                                  });
}

// A phone that answered at connect (its answers are signs of life) and fell silent at 10 s.
std::vector<Step> SilentAfterConnect() {
  return Concat(Connected(true), {
                                     {10, 2, {}, Silent},
                                     {60, 3, {kNormalPing}},
                                     {120, 3, {kMissed, kSkipNormal}},
                                 });
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"NeverAnswersFromFreshClient",
                   true,
                   Concat(NeverAnswers(),
                          {
                              {308, 3, {kSkipNormal}},
                              {368, 3, {kSkipNormal}},
                              {428, 3, {kSkipNormal}},
                              {438, 3, {kReconnecting, kOpened}},
                              {440, 3, {kAcks}},
                              {441, 2, {kActivated, kBugleSkipped}},
                              {498, 3, {kNormalPing}},  // the new run's pinger
                          }),
                   {"PhoneNotResponding@18"},
                   {"RECEIVE@0", "GET_UPDATES@3", "IS_BUGLE_DEFAULT@3", "NOTIFY_DITTO_ACTIVITY@8",
                    "NOTIFY_DITTO_ACTIVITY@78", "GET_UPDATES@198", "NOTIFY_DITTO_ACTIVITY@198", "RECEIVE@438",
                    "GET_UPDATES@441", "NOTIFY_DITTO_ACTIVITY@498"}});
  // The slow send at 30 s nudges the pinger, so the pinger's rounds fall between those of its
  // recovery, and the reconnect at 465 s is not also a round of the old run.
  cases.push_back({"AnsweredBeforeThenSilent",
                   false,
                   Concat(Connected(true),
                          {
                              {10, 2, {}, Silent},
                              {30, 4, {}, StartSlowSend},
                              {35, 4, {kUrgentPing}},
                              {45, 4, {kMissed}},  // no alert: the phone answered before
                              {90, 3, {}, SlowSendTimedOut},
                              {95, 3, {kSkipNormal}},
                              {105, 4, {kRecoveryPing}},
                              {155, 4, {kSkipNormal}},
                              {165, 3, {kMissed}},
                              {215, 3, {kSkipNormal}},
                              {225, 4, {kRearm, kRecoveryPing}},
                              {275, 4, {kSkipNormal}},
                              {285, 3, {kMissed}},
                              {335, 3, {kSkipNormal}},
                              {395, 3, {kSkipNormal}},
                              {455, 3, {kSkipNormal}},
                              {465, 3, {kReconnecting, kOpened}},
                              {467, 3, {kAcks}},
                              {468, 2, {kActivated, kBugleSkipped}},
                              {525, 3, {kNormalPing}},
                              {585, 3, {kMissed, kSkipNormal}},  // the fourth miss in a row
                          }),
                   {"PhoneNotResponding@585"},
                   {"RECEIVE@0", "GET_UPDATES@3", "IS_BUGLE_DEFAULT@3", "SEND_MESSAGE@30", "NOTIFY_DITTO_ACTIVITY@35",
                    "NOTIFY_DITTO_ACTIVITY@105", "GET_UPDATES@225", "NOTIFY_DITTO_ACTIVITY@225", "RECEIVE@465",
                    "GET_UPDATES@468", "NOTIFY_DITTO_ACTIVITY@525"}});
  cases.push_back({"OneMissThenAnAnswer",
                   false,
                   Concat(SilentAfterConnect(),
                          {
                              {150, 3, {}, Answering},
                              {180, 4, {kRecoveryPing, kStoppedFailing, kSkipNormal}},
                              {185, 2, {kRecoveryEnded}},
                              {240, 3, {kNormalPing, kAnswered}},
                          }),
                   {"PhoneRespondingAgain@180"},
                   {"RECEIVE@0", "GET_UPDATES@3", "IS_BUGLE_DEFAULT@3", "NOTIFY_DITTO_ACTIVITY@60",
                    "NOTIFY_DITTO_ACTIVITY@180", "NOTIFY_DITTO_ACTIVITY@240"}});
  cases.push_back(
      {"DataEventAfterThreeMisses",
       true,
       Concat(NeverAnswers(),
              {
                  {290, 4, {kDataWhileDown, kCatchUp}, DataEvent},
                  {295, 2, {kRecoveryEnded}},
                  {308, 3, {kNormalPing}},  // normal pings again
              }),
       {"PhoneNotResponding@18", "PhoneRespondingAgain@290", "NoDataReceived@290"},
       {"RECEIVE@0", "GET_UPDATES@3", "IS_BUGLE_DEFAULT@3", "NOTIFY_DITTO_ACTIVITY@8", "NOTIFY_DITTO_ACTIVITY@78",
        "GET_UPDATES@198", "NOTIFY_DITTO_ACTIVITY@198", "GET_UPDATES@290", "NOTIFY_DITTO_ACTIVITY@308"}});
  cases.push_back(
      {"ThreeFailedSends",
       false,
       Concat(Connected(true),
              {
                  {10, 2, {}, [](ClientLivenessRig& t) { t.FailPings(3); }},
                  {60, 2, {kNormalPing, kPingSendFailed}},
                  {120, 2, {kNormalPing, kPingSendFailed}},
                  {180, 2, {kNormalPing, kPingSendFailed}},
                  {240, 3, {kNormalPing, kStoppedFailing}},
              }),
       {"PingFailed(1, ping)@60", "PingFailed(2, ping)@120", "PingFailed(3, ping)@180", "PhoneRespondingAgain@240"},
       {"RECEIVE@0", "GET_UPDATES@3", "IS_BUGLE_DEFAULT@3", "NOTIFY_DITTO_ACTIVITY@60", "NOTIFY_DITTO_ACTIVITY@120",
        "NOTIFY_DITTO_ACTIVITY@180", "NOTIFY_DITTO_ACTIVITY@240"}});
  // The stream is cut at 10 s and reopens only at 80 s (back-off 10, 15, 20 and 25 s): over a
  // minute without a stream, so the phone is asked for what it sent meanwhile.
  cases.push_back({"StreamGapOverAMinute",
                   false,
                   Concat(Connected(true),
                          {
                              {10, 2, {kRetrying}, [](ClientLivenessRig& t) { t.CutStream(4); }},
                              {20, 2, {kRetrying}},
                              {35, 2, {kRetrying}},
                              {55, 2, {kRetrying}},
                              {60, 3, {kNormalPing}},  // its answer has no stream to go to
                              {80, 3, {kOpened, kGap, kCatchUp}},
                          }),
                   {"NoDataReceived@80"},
                   {"RECEIVE@0", "GET_UPDATES@3", "IS_BUGLE_DEFAULT@3", "RECEIVE@10", "RECEIVE@20", "RECEIVE@35",
                    "RECEIVE@55", "NOTIFY_DITTO_ACTIVITY@60", "RECEIVE@80", "GET_UPDATES@80"}});
  return cases;
}

TEST_P(ClientLivenessTest, EventsRequestsAndTasks) {
  const Case& c = GetParam();
  Run(c);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Events(), c.events);
  EXPECT_EQ(requests_, c.requests);
  const nlohmann::json findings = sim_->Findings();
  EXPECT_EQ(findings, nlohmann::json::array()) << findings.dump(2);
  ExpectNothingAfterDisconnect();
}

// A catch-up request whose sends get server errors waits on the clock between retries; Disconnect
// cuts it short instead of leaving it behind.
TEST_F(ClientLivenessRig, DisconnectEndsACatchUpWaitingToRetry) {
  Run(Case{"Connected", false, Connected(true), {}, {}});
  ASSERT_FALSE(HasFatalFailure());
  sim_->Fault({{"path", std::string(kSendMessagePath)}, {"status", 503}, {"count", -1}});
  ClientTestPeer::phoneWatch(*client_).startRequestUpdatesAfterGap(client_->Logger(), "test");
  // The steady two (read time-out, pinger) and the wait before the retry.
  ASSERT_TRUE(WaitForSteadyTimers(3)) << sink_->All();
  EXPECT_EQ(ClientTestPeer::phoneWatch(*client_).runningTasks(), 1u);
  client_->Disconnect();
  EXPECT_EQ(ClientTestPeer::phoneWatch(*client_).runningTasks(), 0u);
  EXPECT_EQ(sink_->Count("Failed to send extra GET_UPDATES call"), 1u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Phone, ClientLivenessTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace quolink::testing
