// PhoneWatch: the client's part that watches whether the phone answers. It keeps the liveness record,
// the data-receive deadline and the short-circuit signal for the life of the client (across
// reconnects), makes a pinger for each logged-in long-poll run, and asks the phone for missed updates.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/events/events.h"
#include "quolink/incoming/incoming_collaborators.h"
#include "quolink/liveness/ditto_pinger.h"
#include "quolink/liveness/liveness.h"
#include "quolink/longpoll/loop_collaborators.h"
#include "quolink/phone/post_connect.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/task_group.h"

namespace quolink {

// What the liveness machinery needs from its client besides the session handler, which carries its
// requests to the phone (the ping, the catch-up request).
class LivenessHost {
 public:
  virtual ~LivenessHost() = default;
  // SetActiveSession: a new session id, then a GET_UPDATES request; re-arms the phone's event
  // subscription.
  [[nodiscard]] virtual base::Status setActiveSession(const base::Context& ctx) = 0;
  // Reconnect: ends the current long-poll run (and so its pinger) and starts a new one. Must not
  // wait for the old run to end: it is called from that run's pinger.
  [[nodiscard]] virtual base::Status reconnect(const base::Context& ctx) = 0;
  virtual void triggerEvent(const events::Event& event) = 0;
};

// The fixed settings of the watch (pingInterval, alertTimeoutCount, dataReceiveCheckInterval).
struct LivenessSettings {
  base::Duration pingInterval = kPingInterval;
  int alertTimeoutCount = kAlertTimeoutCount;
  base::Duration dataReceiveCheckInterval = kDataReceiveCheckInterval;
};

class PhoneWatch final : public PingNudge, public LoopWatch, public PhoneActivity {
 public:
  // `handler`, `shortCircuit` and `host` must outlive the watch. `shortCircuit` is made before the
  // session handler, which nudges the pinger through it. Nothing runs until a pinger is started.
  PhoneWatch(SessionHandler& handler, ShortCircuitSignal& shortCircuit, LivenessHost& host, base::Clock& clock,
             base::Logger logger, LivenessSettings settings = {});
  // Ends and joins the short tasks (catch-up requests) still running.
  ~PhoneWatch() override;
  PhoneWatch(const PhoneWatch&) = delete;
  PhoneWatch& operator=(const PhoneWatch&) = delete;

  // For a logged-in long-poll run: a running pinger that ends when `stop` is done (the run ended) or
  // when the returned object is destroyed, which joins all of its tasks. `ctx` carries the pinger's
  // requests, `reconnectCtx` its reconnects.
  [[nodiscard]] std::unique_ptr<DittoPinger> startPinger(const base::Context& stop, base::Logger log,
                                                         const base::Context& ctx, const base::Context& reconnectCtx);
  // The receive loop's pinger: the run's own token carries both its requests and its reconnects.
  [[nodiscard]] std::unique_ptr<RunPinger> startRunPinger(const base::Context& stop, base::Logger log,
                                                          const base::Context& ctx) override {
    return startPinger(stop, std::move(log), ctx, ctx);
  }

  // Any sign of life from the phone other than an answered ping (a data event, the answer to
  // another request).
  void onPhoneActivity(std::string_view source) override;
  // An update arrived: the data-receive check moves a full interval ahead.
  void bumpDataReceiveCheck() override { bumpNextDataReceiveCheck(settings_.dataReceiveCheckInterval); }
  // Emits NoDataReceived and sends the catch-up GET_UPDATES request, on the calling task.
  void requestUpdatesAfterGap(const base::Logger& log, std::string_view reason);
  // The same on a task of its own.
  void startRequestUpdatesAfterGap(base::Logger log, std::string reason) override;

  bool shouldDoDataReceiveCheck();
  void bumpNextDataReceiveCheck(base::Duration d) override;
  // A non-blocking nudge to ping at once; true when a waiting pinger took it.
  bool pingShortCircuit() override { return shortCircuit_.trySend(); }

  // The phone ping (NOTIFY_DITTO_ACTIVITY): registers a waiter and sends, without waiting. The caller
  // owns the waiter and must cancel it (cancelResponse) when it stops waiting.
  [[nodiscard]] base::Result<std::pair<std::shared_ptr<ResponseQueue>, std::string>> notifyDittoActivity(
      const base::Context& ctx);
  void cancelResponse(const std::string& id, const std::shared_ptr<ResponseQueue>& queue) {
    handler_.cancelResponse(id, queue);
  }

  PhoneLiveness& phone() { return phone_; }
  ShortCircuitSignal& shortCircuit() { return shortCircuit_; }
  const LivenessSettings& settings() const { return settings_; }
  LivenessHost& host() { return host_; }
  base::Clock& clock() const { return clock_; }

  // Cancels the catch-up requests in flight and joins their tasks; later ones run normally. The
  // client calls it when it disconnects, so that none of them outlives the connection.
  void stopTasks();
  // The same without the joining, for a client stopped from one of its own tasks: the requests in
  // flight are cancelled and later ones get a fresh token; the tasks are joined by the next stopTasks.
  void cancelTasks();

  // Short tasks (catch-up requests) not yet finished.
  std::size_t runningTasks() const { return tasks_.Running(); }
  // Waits (real time, for tests) until those tasks have ended by themselves.
  bool waitTasksEnded(std::chrono::milliseconds limit) { return tasks_.WaitUntilIdle(limit); }

 private:
  SessionHandler& handler_;
  LivenessHost& host_;
  base::Clock& clock_;
  base::Logger logger_;
  LivenessSettings settings_;
  PhoneLiveness phone_;
  DataReceiveDeadline nextDataReceiveCheck_;
  ShortCircuitSignal& shortCircuit_;
  // The token of catch-up requests: tied to no long-poll run, only to the client's connection.
  std::mutex tasksCtxMu_;
  base::Context tasksCtx_;
  base::CancelFunc cancelTasks_;
  TaskGroup tasks_;  // last: joined before anything it uses goes away
};

}  // namespace quolink
