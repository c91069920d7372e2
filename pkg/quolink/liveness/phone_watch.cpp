// PhoneWatch: the ping request, signs of life, catch-up requests and the data-receive deadline.
#include "quolink/liveness/phone_watch.h"

#include <tuple>

#include "quoproto/client.pb.h"
#include "quoproto/rpc.pb.h"

namespace quolink {

// Turns signs of life from the phone into state changes, events and catch-up requests. Activity
// clears the failure record, and only if something had failed does it release the current ping
// chain and perhaps start a GET_UPDATES task. Those tasks share one cancellable token, guarded by
// tasksCtxMu_ and replaced after each cancel so that later requests still work.
PhoneWatch::PhoneWatch(SessionHandler& handler, ShortCircuitSignal& shortCircuit, LivenessHost& host,
                       base::Clock& clock, base::Logger logger, LivenessSettings settings)
    : handler_(handler),
      host_(host),
      clock_(clock),
      logger_(std::move(logger)),
      settings_(settings),
      phone_(clock),
      nextDataReceiveCheck_(clock),
      shortCircuit_(shortCircuit),
      tasksCtx_(base::Context::Background(clock)) {
  std::tie(tasksCtx_, cancelTasks_) = base::WithCancel(base::Context::Background(clock_));
}

PhoneWatch::~PhoneWatch() { stopTasks(); }

void PhoneWatch::stopTasks() {
  {
    std::lock_guard lock(tasksCtxMu_);
    cancelTasks_();
  }
  // Waits without tasksCtxMu_, because a catch-up task takes that lock to copy the token and the
  // join would otherwise deadlock.
  tasks_.Wait();
  std::lock_guard lock(tasksCtxMu_);
  std::tie(tasksCtx_, cancelTasks_) = base::WithCancel(base::Context::Background(clock_));
}

void PhoneWatch::cancelTasks() {
  std::lock_guard lock(tasksCtxMu_);
  // Cancel and replacement share one lock hold, so no request can copy the cancelled token
  // afterwards.
  cancelTasks_();
  std::tie(tasksCtx_, cancelTasks_) = base::WithCancel(base::Context::Background(clock_));
}

std::unique_ptr<DittoPinger> PhoneWatch::startPinger(const base::Context& stop, base::Logger log,
                                                     const base::Context& ctx, const base::Context& reconnectCtx) {
  auto pinger = std::make_unique<DittoPinger>(*this, stop, std::move(log), ctx, reconnectCtx);
  pinger->Start();
  return pinger;
}

base::Result<std::pair<std::shared_ptr<ResponseQueue>, std::string>> PhoneWatch::notifyDittoActivity(
    const base::Context& ctx) {
  client::NotifyDittoActivityRequest request;
  request.set_success(true);
  PhoneRequestParams params;
  params.Action = rpc::NOTIFY_DITTO_ACTIVITY;
  params.Payload = &request;
  return handler_.sendAsyncMessageWithID(ctx, params);
}

// onLiveness reads and clears the counters in one step, so of two racing calls only one sees the
// failures. After one missed ping with no alert out, the chain is released but nothing is emitted
// or requested; after two, catch-up starts as well.
void PhoneWatch::onPhoneActivity(std::string_view source) {
  LivenessChange change = phone_.onLiveness();
  if (!change.hadFailures) return;
  logger_.Debug()
      .Str("liveness_source", source)
      .Bool("not_responding_sent", change.wasNotResponding)
      .Msg("Received data from phone while it was considered unresponsive");
  if (auto r = phone_.currentReset()) r->Done();
  if (change.wasNotResponding) host_.triggerEvent(events::PhoneRespondingAgain{});
  if (change.needsCatchUp) startRequestUpdatesAfterGap(logger_, "phone started responding again");
}

void PhoneWatch::requestUpdatesAfterGap(const base::Logger& log, std::string_view reason) {
  host_.triggerEvent(events::NoDataReceived{});
  PhoneRequestParams params;
  params.Action = rpc::GET_UPDATES;
  params.RequestID = handler_.sessionID();
  params.NoDefaultTTL = true;
  // Not tied to any run: the request is short and its answer is not awaited. Only a disconnect
  // cuts it short (its retries of a server error wait on the clock).
  base::Context ctx = base::Context::Background(clock_);
  {
    // Only the copy is made under the lock, so a cancel can get in while the request is being
    // sent.
    std::lock_guard lock(tasksCtxMu_);
    ctx = tasksCtx_;
  }
  auto st = handler_.sendMessageNoResponse(ctx, params);
  if (!st) {
    log.Error().Err(st.error()).Str("reason", reason).Msg("Failed to send extra GET_UPDATES call");
    return;
  }
  log.Debug().Str("reason", reason).Msg("Sent extra GET_UPDATES call");
}

void PhoneWatch::startRequestUpdatesAfterGap(base::Logger log, std::string reason) {
  // The task owns its logger and reason, since the caller may return first; `this` stays valid
  // because the destructor joins.
  tasks_.Go([this, log = std::move(log), reason = std::move(reason)] { requestUpdatesAfterGap(log, reason); });
}

bool PhoneWatch::shouldDoDataReceiveCheck() {
  return nextDataReceiveCheck_.shouldCheck(settings_.dataReceiveCheckInterval);
}

// With the deadline 600 s away, a bump of 10500 s moves it, but a following bump of 600 s changes
// nothing.
void PhoneWatch::bumpNextDataReceiveCheck(base::Duration d) { nextDataReceiveCheck_.bump(d); }

}  // namespace quolink
