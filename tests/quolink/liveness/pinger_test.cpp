// The pinger of one client against a scripted phone, driven by the test clock: what the owner is
// told, what the phone sees, and which tasks are left.
//
// The client side is real (SessionHandler, PhoneWatch, DittoPinger); the phone is a PhoneLink that
// answers each ping as the case's script says, through SessionHandler::receiveResponse as the
// receive stream would. A case is a timeline: at each step the clock moves to the given second, and
// the step waits until every task has settled (the number of timers pending, and the log lines it
// names) before time moves on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/logger.h"
#include "base/test_clock.h"
#include "liveness_event_name.h"
#include "log_sink.h"
#include "quolink/liveness/ditto_pinger.h"
#include "quolink/liveness/liveness.h"
#include "quolink/liveness/phone_watch.h"
#include "quolink/phone/session_handler.h"
#include "quoproto/client.pb.h"

namespace quolink {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 20s;  // real-time safety net of every wait
constexpr const char* kRunStarted = "Long polling starting";

using testing::LogSink;

// What the phone does with the n-th ping (1-based).
struct Reply {
  enum Kind { Answer, Silent, FailSend } kind = Silent;
  base::Duration after = 1s;
};
using Script = std::function<Reply(int n)>;

Script AllSilent() {
  return [](int) { return Reply{Reply::Silent}; };
}
Script AnswerOnly(std::vector<int> answered) {
  return [answered = std::move(answered)](int n) {
    for (int a : answered)
      if (a == n) return Reply{Reply::Answer};
    return Reply{Reply::Silent};
  };
}
Script AllAnswered() {
  return [](int) { return Reply{Reply::Answer}; };
}
Script AllFail() {
  return [](int) { return Reply{Reply::FailSend}; };
}

class Rig;

// One request as the phone saw it.
struct Seen {
  std::string action;
  int at;
  std::string requestID;
  std::string sessionID;
  bool hasTTL;
};

class ScriptedPhone : public PhoneLink {
 public:
  ScriptedPhone(Rig& rig, Script script) : rig_(rig), script_(std::move(script)) {}

  base::Status postMessage(const base::Context&, const rpc::OutgoingRPCMessage& envelope) override;
  base::Status postAcks(const std::vector<std::string>&) override { return base::Ok(); }
  bool hasCookies() const override { return false; }

  std::vector<Seen> seen() {
    std::lock_guard guard(mu_);
    return seen_;
  }
  void StopAnswers() {
    std::vector<base::Timer> timers;
    {
      std::lock_guard guard(mu_);
      timers.swap(answers_);
    }
    for (auto& t : timers) t.Stop();
  }

 private:
  Rig& rig_;
  Script script_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int pings_ = 0;
  std::vector<base::Timer> answers_;
};

// The client's side that is not the pinger: SetActiveSession, Reconnect (a new run with a new
// pinger) and the event callback.
class FakeClient : public LivenessHost {
 public:
  explicit FakeClient(Rig& rig) : rig_(rig) {}
  base::Status setActiveSession(const base::Context& ctx) override;
  base::Status reconnect(const base::Context& ctx) override;
  void triggerEvent(const events::Event& event) override;

  std::vector<std::string> events() {
    std::lock_guard guard(mu_);
    return events_;
  }
  std::vector<std::string> calls() {
    std::lock_guard guard(mu_);
    return calls_;
  }
  void Record(std::vector<std::string>& list, std::string entry) {
    std::lock_guard guard(mu_);
    list.push_back(std::move(entry));
  }
  std::vector<std::string> events_;
  std::vector<std::string> calls_;

 private:
  Rig& rig_;
  std::mutex mu_;
};

class Rig {
 public:
  explicit Rig(Script script)
      : sink(std::make_shared<LogSink>()),
        log(sink, base::Level::Trace, clock),
        phone(*this, std::move(script)),
        client(*this),
        shortCircuit(clock),
        handler(phone, auth, shortCircuit, clock, log),
        watch(handler, shortCircuit, client, clock, log),
        root(base::Context::Background(clock)),
        start(clock.Monotonic()) {
    handler.ResetSessionID();  // the session was activated after the stream first opened
  }

  ~Rig() { StopAll(); }

  int Now() {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.Monotonic() - start).count());
  }

  // startLongPolling's part: the first data check 10 min ahead, then a pinger for the new run.
  void StartRun() {
    watch.bumpNextDataReceiveCheck(kFirstDataReceiveCheck);
    auto [stop, cancel] = base::WithCancel(root);
    int id = ++listenID;
    auto pinger = watch.startPinger(stop, log.With().Int("listen_id", id).Logger(), root, root);
    {
      std::lock_guard guard(runsMu);
      runs.push_back(Run{cancel, std::move(pinger)});
    }
    log.Debug().Int("listen_id", id).Msg(kRunStarted);
  }

  // Reconnect ends the current run (its pinger winds down by itself: this runs on one of its tasks)
  // and starts the next.
  void RestartRun() {
    {
      std::lock_guard guard(runsMu);
      runs.back().stop();
    }
    StartRun();
  }

  // Every run but the current one has ended all of its tasks.
  bool RetiredRunsEnded() {
    std::vector<DittoPinger*> retired;
    {
      std::lock_guard guard(runsMu);
      for (std::size_t i = 0; i + 1 < runs.size(); ++i) retired.push_back(runs[i].pinger.get());
    }
    // Waited for without runsMu: a retiring pinger's task may be starting the next run.
    for (auto* pinger : retired) {
      if (!pinger->waitTasksEnded(kLimit)) return false;
    }
    return true;
  }

  // What Disconnect does to the liveness side: the run ends. Returns whether every task of every
  // pinger and of the watch ended by itself, and no waiter was left behind.
  void Disconnect() {
    std::vector<Run> taken;
    {
      std::lock_guard guard(runsMu);
      for (auto& run : runs) run.stop();
      taken.swap(runs);
    }
    for (auto& run : taken) EXPECT_TRUE(run.pinger->waitTasksEnded(kLimit)) << "a pinger task ignored its stop";
    EXPECT_TRUE(watch.waitTasksEnded(kLimit)) << "a catch-up request did not finish";
    // Every wait gave up its waiter on the way out.
    EXPECT_EQ(handler.waiterCount(), 0u);
    taken.clear();
    phone.StopAnswers();
    // Nothing waits on the clock any more, once a resetter's close (at most 5 s ahead) has passed.
    clock.Advance(kResetterCloseDelay);
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }

  void StopAll() {
    std::vector<Run> taken;
    {
      std::lock_guard guard(runsMu);
      for (auto& run : runs) run.stop();
      taken.swap(runs);
    }
    taken.clear();
    phone.StopAnswers();
  }

  struct Run {
    base::CancelFunc stop;
    std::unique_ptr<DittoPinger> pinger;
  };

  base::TestClock clock;
  std::shared_ptr<LogSink> sink;
  base::Logger log;
  ScriptedPhone phone;
  FakeClient client;
  ShortCircuitSignal shortCircuit;
  // A session whose envelopes carry a TTL unless the request asks for none.
  std::shared_ptr<AuthData> auth = [] {
    auto session = NewAuthData();
    TachyonToken token;
    token.TachyonTTL = 86400000000;
    session->SetToken(token);
    return session;
  }();
  SessionHandler handler;
  PhoneWatch watch;
  base::Context root;
  base::MonoTime start;
  std::atomic<int> listenID{0};
  std::mutex runsMu;
  std::vector<Run> runs;
};

base::Status ScriptedPhone::postMessage(const base::Context&, const rpc::OutgoingRPCMessage& envelope) {
  rpc::OutgoingRPCData inner;
  inner.ParseFromString(envelope.data().messagedata());
  std::lock_guard guard(mu_);
  seen_.push_back(Seen{rpc::ActionType_Name(inner.action()), rig_.Now(), inner.requestid(), inner.sessionid(),
                       envelope.ttl() != 0});
  if (inner.action() != rpc::NOTIFY_DITTO_ACTIVITY) return base::Ok();
  Reply reply = script_(++pings_);
  if (reply.kind == Reply::FailSend) return base::Fail(base::Error::New("relay refused the request"));
  if (reply.kind == Reply::Answer) {
    const std::string& id = inner.requestid();
    answers_.push_back(rig_.clock.AfterFunc(reply.after, [this, id] {
      IncomingRPCMessage answer;
      answer.Wire.set_responseid("resp-" + id);
      answer.Wire.set_bugleroute(rpc::DataEvent);
      rpc::RPCMessageData data;
      data.set_sessionid(id);
      data.set_action(rpc::NOTIFY_DITTO_ACTIVITY);
      data.set_encrypteddata("sealed");
      answer.Message = data;
      answer.DecryptedMessage = std::make_shared<client::NotifyDittoActivityResponse>();
      rig_.handler.receiveResponse(std::move(answer));
    }));
  }
  return base::Ok();
}

base::Status FakeClient::setActiveSession(const base::Context& ctx) {
  Record(calls_, fmt::format("setActiveSession@{}", rig_.Now()));
  rig_.handler.ResetSessionID();
  PhoneRequestParams params;
  params.Action = rpc::GET_UPDATES;
  params.RequestID = rig_.handler.sessionID();
  params.NoDefaultTTL = true;
  return rig_.handler.sendMessageNoResponse(ctx, params);
}

base::Status FakeClient::reconnect(const base::Context&) {
  Record(calls_, fmt::format("reconnect@{}", rig_.Now()));
  rig_.RestartRun();
  return base::Ok();
}

void FakeClient::triggerEvent(const events::Event& event) {
  std::string name = testing::LivenessEventName(event);
  if (name.empty()) name = "unexpected event";
  Record(events_, fmt::format("{}@{}", name, rig_.Now()));
}

struct Step {
  int at;                              // second of the run
  std::size_t timers;                  // timers pending once the step has settled
  std::vector<std::string> logs = {};  // messages logged at this step (each occurrence listed)
  std::function<void(Rig&)> act = {};  // done once the clock is at `at`
};

struct Case {
  std::string name;
  Script script;
  bool quietData;  // an update event arrived at connect, so the data check stays out of the way
  std::vector<Step> steps;
  std::vector<std::string> events;    // name@second, in order
  std::vector<std::string> requests;  // ACTION@second, in order
  std::vector<std::string> calls;     // setActiveSession / reconnect @second
};

void ShortCircuit(Rig& rig) { EXPECT_TRUE(rig.watch.pingShortCircuit()) << "the pinger was not waiting"; }
void DataEvent(Rig& rig) { rig.watch.onPhoneActivity("data event"); }

const char* kMissed = "Ditto ping is taking long, phone may be offline";
const char* kAnswered = "Ditto ping successful";
const char* kCatchUp = "Sent extra GET_UPDATES call";

// The timeline of a phone that never answers, from a fresh client, up to `until`.
std::vector<Step> NeverAnswers(int until) {
  std::vector<Step> all = {
      {60, 2},                              // ping 1 goes out; its time-out and the next round
      {120, 2, {kMissed}},                  // missed: recovery sleeps 60 s; Loop skips
      {180, 3, {"Sending recovery ping"}},  // recovery ping; interval 120 s
      {240, 2, {kMissed}},                  // second miss
      {300, 3, {"Phone hasn't responded to pings, re-arming its event subscription"}},  // interval 240 s
      {360, 2, {kMissed}},                                                              // third miss
      {420, 2},
      {480, 2},
      {540, 1, {"Phone hasn't responded to pings, reconnecting to get a new listener session", kRunStarted}},
      {600, 2},             // the new run's first ping
      {660, 2, {kMissed}},  // recovery of the new run sleeps 480 s
  };
  std::vector<Step> out;
  for (auto& s : all)
    if (s.at <= until) out.push_back(s);
  return out;
}

// A phone that answers ping 1 a second later, then falls silent.
std::vector<Step> AnsweredThenSilent(int until) {
  std::vector<Step> all = {
      {60, 3},               // ping 1, its time-out, the phone's answer, the next round
      {61, 2, {kAnswered}},  // answered: the resetter closes 5 s later
      {66, 1},
      {120, 2},             // ping 2
      {180, 2, {kMissed}},  // first miss, no alert yet
      {240, 3, {"Sending recovery ping"}},
      {300, 2, {kMissed}},
      {360, 3, {"Phone hasn't responded to pings, re-arming its event subscription"}},
      {420, 2, {kMissed}},  // third miss
      {480, 2},
      {540, 2},
      {600, 1, {"Phone hasn't responded to pings, reconnecting to get a new listener session", kRunStarted}},
      {660, 2},
      {720, 2, {kMissed}},  // fourth miss: now the phone counts as not responding
  };
  std::vector<Step> out;
  for (auto& s : all)
    if (s.at <= until) out.push_back(s);
  return out;
}

template <class T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Step> AnsweredEveryMinuteUntil(int until) {
  std::vector<Step> steps;
  for (int t = 60; t <= until; t += 60) {
    Step ping{t, 3};
    if (t == 600) ping.logs = {"No data received recently, sending extra GET_UPDATES call", kCatchUp};
    steps.push_back(ping);
    steps.push_back({t + 1, 2, {kAnswered}});
    steps.push_back({t + 6, 1});
  }
  return steps;
}

std::vector<std::string> Notifies(const std::vector<int>& at) {
  std::vector<std::string> out;
  out.reserve(at.size());
  for (int t : at) out.push_back(fmt::format("NOTIFY_DITTO_ACTIVITY@{}", t));
  return out;
}

std::vector<Case> Cases() {
  const std::string failed = "failed to notify ditto activity: relay refused the request";
  std::vector<Case> cases;
  cases.push_back({"NeverAnswersFromFreshClient",
                   AllSilent(),
                   true,
                   NeverAnswers(660),
                   {"PhoneNotResponding@120"},
                   {"NOTIFY_DITTO_ACTIVITY@60", "NOTIFY_DITTO_ACTIVITY@180", "GET_UPDATES@300",
                    "NOTIFY_DITTO_ACTIVITY@300", "NOTIFY_DITTO_ACTIVITY@600"},
                   {"setActiveSession@300", "reconnect@540"}});
  cases.push_back({"AnsweredBeforeThenSilent",
                   AnswerOnly({1}),
                   true,
                   AnsweredThenSilent(720),
                   {"PhoneNotResponding@720"},
                   {"NOTIFY_DITTO_ACTIVITY@60", "NOTIFY_DITTO_ACTIVITY@120", "NOTIFY_DITTO_ACTIVITY@240",
                    "GET_UPDATES@360", "NOTIFY_DITTO_ACTIVITY@360", "NOTIFY_DITTO_ACTIVITY@660"},
                   {"setActiveSession@360", "reconnect@600"}});
  cases.push_back({"OneMissThenAnAnswer",
                   AnswerOnly({1, 3, 4}),
                   true,
                   Concat<Step>(AnsweredThenSilent(180),
                                {
                                    {240, 4, {"Sending recovery ping"}},  // answered a second later
                                    {241, 3, {"Ditto ping successful (stopped failing)"}},
                                    {246, 1, {"Phone responded, stopping ditto ping recovery"}},
                                    {300, 3},  // normal pings again
                                }),
                   {"PhoneRespondingAgain@241"},
                   Notifies({60, 120, 240, 300}),
                   {}});
  cases.push_back(
      {"DataEventAfterThreeMissesFromFreshClient",
       AllSilent(),
       true,
       Concat<Step>(
           NeverAnswers(360),
           {
               {400, 3, {"Received data from phone while it was considered unresponsive", kCatchUp}, DataEvent},
               {405, 1, {"Phone responded, stopping ditto ping recovery"}},
               {420, 2},  // normal pings again
           }),
       {"PhoneNotResponding@120", "PhoneRespondingAgain@400", "NoDataReceived@400"},
       {"NOTIFY_DITTO_ACTIVITY@60", "NOTIFY_DITTO_ACTIVITY@180", "GET_UPDATES@300", "NOTIFY_DITTO_ACTIVITY@300",
        "GET_UPDATES@400", "NOTIFY_DITTO_ACTIVITY@420"},
       {"setActiveSession@300"}});
  cases.push_back(
      {"DataEventAfterThreeMissesWithoutAlert",
       AnswerOnly({1}),
       true,
       Concat<Step>(
           AnsweredThenSilent(420),
           {
               {450, 3, {"Received data from phone while it was considered unresponsive", kCatchUp}, DataEvent},
               {455, 1, {"Phone responded, stopping ditto ping recovery"}},
           }),
       {"NoDataReceived@450"},
       {"NOTIFY_DITTO_ACTIVITY@60", "NOTIFY_DITTO_ACTIVITY@120", "NOTIFY_DITTO_ACTIVITY@240", "GET_UPDATES@360",
        "NOTIFY_DITTO_ACTIVITY@360", "GET_UPDATES@450"},
       {"setActiveSession@360"}});
  cases.push_back(
      {"TwoShortCircuitsTenSecondsApart",
       AllAnswered(),
       true,
       {
           {60, 3},
           {61, 2, {kAnswered}},
           {66, 1},
           {95, 3, {"Ditto ping wait short-circuited"}, ShortCircuit},  // urgent ping
           {96, 2, {kAnswered}},
           {105, 1, {"Ditto ping wait short-circuited", "Skipping ping since last one was too recently"}, ShortCircuit},
       },
       {},
       Notifies({60, 95}),
       {}});
  cases.push_back({"UrgentPingTimesOutAfterTenSeconds",
                   AnswerOnly({1}),
                   true,
                   {
                       {60, 3},
                       {61, 2, {kAnswered}},
                       {66, 1},
                       {95, 2, {"Ditto ping wait short-circuited"}, ShortCircuit},
                       {105, 2, {kMissed}},  // recovery sleeps 60 s; the Loop waits until 155
                   },
                   {},
                   Notifies({60, 95}),
                   {}});
  cases.push_back({"ShortCircuitDuringRecovery",
                   AllSilent(),
                   true,
                   Concat<Step>(NeverAnswers(120),
                                {
                                    {150, 2, {"Ditto ping wait short-circuited during recovery"}, ShortCircuit},
                                    {180, 3, {"Sending recovery ping"}},
                                }),
                   {"PhoneNotResponding@120"},
                   Notifies({60, 180}),
                   {}});
  cases.push_back({"NoUpdateForTenMinutes",
                   AllAnswered(),
                   false,
                   AnsweredEveryMinuteUntil(720),
                   {"NoDataReceived@600"},
                   Concat<std::string>(Notifies({60, 120, 180, 240, 300, 360, 420, 480, 540, 600}),
                                       {"GET_UPDATES@600", "NOTIFY_DITTO_ACTIVITY@660", "NOTIFY_DITTO_ACTIVITY@720"}),
                   {}});
  cases.push_back(
      {"ThreeFailedSends",
       AllFail(),
       true,
       {{60, 1}, {120, 1}, {180, 1}},
       {"PingFailed(1, " + failed + ")@60", "PingFailed(2, " + failed + ")@120", "PingFailed(3, " + failed + ")@180"},
       Notifies({60, 120, 180}),
       {}});
  return cases;
}

// gtest shows a failing case by its name rather than its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PingerScenarioTest : public ::testing::TestWithParam<Case> {};

TEST_P(PingerScenarioTest, EventsRequestsAndTasks) {
  const Case& c = GetParam();
  Rig rig(c.script);
  rig.StartRun();
  if (c.quietData) rig.watch.bumpNextDataReceiveCheck(kDataReceiveCheckInterval);
  ASSERT_TRUE(rig.clock.WaitForTimers(1));  // the Loop waits for its first round

  std::map<std::string, std::size_t> logged{{kRunStarted, 1}};
  for (const auto& step : c.steps) {
    SCOPED_TRACE(fmt::format("at {} s", step.at));
    rig.clock.Advance(std::chrono::seconds(step.at - rig.Now()));
    if (step.act) step.act(rig);
    for (const auto& message : step.logs) {
      ASSERT_TRUE(rig.sink->WaitCount(message, ++logged[message])) << message << "\n" << rig.sink->All();
    }
    ASSERT_TRUE(rig.RetiredRunsEnded());
    ASSERT_TRUE(rig.clock.WaitForTimers(step.timers)) << rig.sink->All();
    ASSERT_EQ(rig.clock.PendingTimers(), step.timers) << rig.sink->All();
  }

  // Every catch-up has finished before the requests are compared.
  EXPECT_TRUE(rig.watch.waitTasksEnded(kLimit));
  EXPECT_EQ(rig.client.events(), c.events);
  std::vector<std::string> requests;
  for (const auto& seen : rig.phone.seen()) {
    requests.push_back(fmt::format("{}@{}", seen.action, seen.at));
    if (seen.action == "GET_UPDATES") {
      // Catch-up and re-arm requests go out under the current session id and without a TTL.
      EXPECT_EQ(seen.requestID, seen.sessionID) << requests.back();
      EXPECT_FALSE(seen.hasTTL) << requests.back();
    } else {
      EXPECT_TRUE(seen.hasTTL) << requests.back();
    }
  }
  EXPECT_EQ(requests, c.requests);
  EXPECT_EQ(rig.client.calls(), c.calls);

  rig.Disconnect();
  // Nothing more happens once the run is over, however long the phone stays silent.
  auto before = rig.phone.seen().size();
  rig.clock.Advance(2h);
  EXPECT_EQ(rig.phone.seen().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Phone, PingerScenarioTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace quolink
