// SessionHandler: envelopes out, answers matched to their waiters, acknowledgements batched.
#include "quolink/phone/session_handler.h"

#include <fmt/format.h>

#include "base/uuid.h"
#include "quolink/events/errors.h"

namespace quolink {

namespace {

std::string ActionName(rpc::ActionType action) { return rpc::ActionType_Name(action); }

nlohmann::json IDList(const std::vector<std::string>& ids) { return nlohmann::json(ids); }

}  // namespace

base::Result<IncomingRPCMessage> ResponseQueue::wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  auto st = base::WaitFor(ctx, lock, cv_, [this] { return answer_.has_value() || closed_; });
  if (!st) return base::Fail(st.error());
  if (answer_) return std::move(*answer_);
  return base::Fail(events::ErrDisconnectedBeforeResponse());
}

SessionHandler::SessionHandler(PhoneLink& link, std::shared_ptr<const AuthData> auth, PingNudge& nudge,
                               base::Clock& clock, base::Logger logger)
    : link_(link), auth_(std::move(auth)), nudge_(nudge), clock_(clock), logger_(std::move(logger)) {}

SessionHandler::~SessionHandler() {
  stopAckInterval();
  cancelAllResponseWaiters();
}

base::Result<std::pair<std::string, rpc::OutgoingRPCMessage>> SessionHandler::buildMessage(
    const PhoneRequestParams& params) {
  std::string id = params.RequestID.empty() ? base::UUID::NewRandom().String() : params.RequestID;
  auto envelope = buildOutgoingEnvelope(*auth_, params, id, sessionID());
  if (!envelope) return base::Fail(envelope.error());
  return std::make_pair(std::move(id), std::move(*envelope));
}

base::Status SessionHandler::sendMessageNoResponse(const base::Context& ctx, const PhoneRequestParams& params) {
  auto built = buildMessage(params);
  if (!built) return base::Fail(built.error());
  if (logger_.Enabled(base::Level::Debug)) {
    logger_.Debug()
        .Str("message_action", ActionName(params.Action))
        .Str("message_id", built->first)
        .Msg("Sending request to phone (not expecting response)");
  }
  return link_.postMessage(ctx, built->second);
}

base::Result<std::pair<std::shared_ptr<ResponseQueue>, std::string>> SessionHandler::sendAsyncMessageWithID(
    const base::Context& ctx, const PhoneRequestParams& params) {
  auto built = buildMessage(params);
  if (!built) return base::Fail(built.error());
  auto& [id, envelope] = *built;
  auto queue = waitResponse(id);
  // The action's name comes from the enum's descriptor: looked up only when the line is written.
  if (logger_.Enabled(base::Level::Debug)) {
    logger_.Debug()
        .Str("message_action", ActionName(params.Action))
        .Str("message_id", id)
        .Msg("Sending request to phone");
  }
  if (auto st = link_.postMessage(ctx, envelope); !st) {
    // Disconnect releases the waiters and also cuts the requests in flight: the send then failed
    // because of it, and the caller hears what the waiter would have said.
    bool released = false;
    {
      std::lock_guard guard(queue->mu_);
      released = queue->closed_;
    }
    cancelResponse(id, queue);
    if (released) return base::Fail(events::ErrDisconnectedBeforeResponse());
    return base::Fail(st.error());
  }
  return std::make_pair(std::move(queue), std::move(id));
}

base::Result<IncomingRPCMessage> SessionHandler::sendMessageWithParams(const base::Context& ctx,
                                                                       const PhoneRequestParams& params) {
  auto sent = sendAsyncMessageWithID(ctx, params);
  if (!sent) return base::Fail(sent.error());
  auto& [queue, id] = *sent;

  // Both timers are stopped (and a running callback waited for) when they go out of scope.
  base::Timer timeout = clock_.AfterFunc(kPhoneAnswerTimeout, [q = queue.get()] {
    std::lock_guard guard(q->mu_);
    q->timedOut_ = true;
    q->cv_.notify_all();
  });
  answerTimeoutsRunning_.fetch_add(1);
  struct Running {
    std::atomic<std::size_t>& count;
    ~Running() { count.fetch_sub(1); }
  } running{answerTimeoutsRunning_};
  base::Timer slow;
  if (params.PingIfSlow) slow = clock_.AfterFunc(kSlowAnswerPingAfter, [this] { (void)nudge_.pingShortCircuit(); });

  std::unique_lock lock(queue->mu_);
  auto st = base::WaitFor(ctx, lock, queue->cv_, [&q = *queue] { return q.answer_ || q.closed_ || q.timedOut_; });
  if (queue->answer_) return std::move(*queue->answer_);
  if (queue->closed_) return base::Fail(events::ErrDisconnectedBeforeResponse());
  lock.unlock();
  cancelResponse(id, queue);
  if (!st) return base::Fail(st.error());
  const auto& cause = events::ErrPhoneNoResponse();
  return base::Fail(base::Error::WrapWithMessage(fmt::format("{} in 1m0s", cause.message()), cause));
}

std::shared_ptr<ResponseQueue> SessionHandler::waitResponse(const std::string& id) {
  auto queue = std::make_shared<ResponseQueue>();
  std::lock_guard guard(responseWaitersLock_);
  responseWaiters_[id] = queue;
  return queue;
}

void SessionHandler::cancelResponse(const std::string& id, const std::shared_ptr<ResponseQueue>& queue) {
  {
    std::lock_guard guard(responseWaitersLock_);
    auto it = responseWaiters_.find(id);
    if (it == responseWaiters_.end() || it->second != queue) return;
    responseWaiters_.erase(it);
  }
  std::lock_guard guard(queue->mu_);
  queue->closed_ = true;
  queue->cv_.notify_all();
}

void SessionHandler::cancelAllResponseWaiters() {
  std::unordered_map<std::string, std::shared_ptr<ResponseQueue>> waiters;
  {
    std::lock_guard guard(responseWaitersLock_);
    waiters.swap(responseWaiters_);
  }
  for (auto& [id, queue] : waiters) {
    std::lock_guard guard(queue->mu_);
    queue->closed_ = true;
    queue->cv_.notify_all();
  }
}

bool SessionHandler::receiveResponse(IncomingRPCMessage&& msg) {
  if (!msg.Message) return false;
  const auto& data = *msg.Message;
  // A Google-account session gets unencrypted notices (such as the account logout) that reuse a
  // request id; only the pairing steps are answered that way.
  if (link_.hasCookies() && data.action() != rpc::CREATE_GAIA_PAIRING_CLIENT_INIT &&
      data.action() != rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED && !data.unencrypteddata().empty() &&
      data.encrypteddata().empty()) {
    return false;
  }
  const std::string& requestID = data.sessionid();
  std::shared_ptr<ResponseQueue> queue;
  {
    std::lock_guard guard(responseWaitersLock_);
    auto it = responseWaiters_.find(requestID);
    if (it == responseWaiters_.end()) return false;
    queue = std::move(it->second);
    responseWaiters_.erase(it);
  }

  if (logger_.Enabled(base::Level::Debug)) {
    auto line = logger_.Debug();
    line.Str("request_message_id", requestID)
        .Str("response_message_id", msg.Wire.responseid())
        .Str("message_action", ActionName(data.action()));
    if (logger_.Enabled(base::Level::Trace)) {
      line.Uint("data_len", msg.DecryptedData ? msg.DecryptedData->size() : 0);
      if (msg.DecryptedMessage) {
        line.Str("proto_name", std::string(msg.DecryptedMessage->GetDescriptor()->full_name()));
      }
    }
    line.Msg("Received response");
  }

  {
    std::lock_guard guard(queue->mu_);
    queue->answer_ = std::move(msg);
  }
  // Woken after the lock is let go, so the waiting request does not wake only to wait for the lock.
  // `queue` keeps the queue alive until then.
  queue->cv_.notify_all();
  return true;
}

void SessionHandler::queueMessageAck(const std::string& id) {
  std::lock_guard guard(ackMapLock_);
  if (acksStopped_) return;
  if (!ackSet_.insert(id).second) {
    logger_.Trace().Str("message_id", id).Msg("Ack for message was already queued");
    return;
  }
  ackMap_.push_back(id);
  if (ackMap_.size() == 1) ackQueued_.notify_all();
  logger_.Trace().Str("message_id", id).Msg("Queued ack for message");
}

void SessionHandler::startAckInterval() {
  std::lock_guard guard(ackMapLock_);
  if (ackStop_) return;
  auto stop = std::make_shared<bool>(false);
  ackStop_ = stop;
  ackTask_ = std::thread([this, stop] { runAckInterval(stop); });
}

void SessionHandler::runAckInterval(const std::shared_ptr<bool>& stop) {
  const base::MonoTime start = clock_.Monotonic();
  // The first tick on the interval's grid after t.
  auto tickAfter = [&](base::MonoTime t) { return start + kAckInterval * ((t - start) / kAckInterval + 1); };
  base::MonoTime next = start + kAckInterval;
  std::unique_lock lock(ackMapLock_);
  for (;;) {
    if (ackMap_.empty()) {
      ackIdle_ = true;
      ackQueued_.wait(lock, [&] { return *stop || !ackMap_.empty(); });
      ackIdle_ = false;
      if (*stop) return;
      // The ticks that passed meanwhile would have found nothing to send.
      if (const base::MonoTime now = clock_.Monotonic(); now >= next) next = tickAfter(now);
    }
    ackTickDue_ = next;
    const bool stopped = clock_.WaitUntil(lock, ackQueued_, next, [&] { return *stop; });
    ackTickDue_.reset();
    if (stopped) return;
    lock.unlock();
    sendAckRequest();
    lock.lock();
    // A tick that fell due during the request is kept and taken at once, as a periodic timer keeps
    // one; ticks beyond it fold into it.
    const base::MonoTime now = clock_.Monotonic();
    next = now >= next + kAckInterval ? tickAfter(now) - kAckInterval : next + kAckInterval;
  }
}

bool SessionHandler::ackIntervalRunning() const {
  std::lock_guard guard(ackMapLock_);
  return ackStop_ != nullptr;
}

std::optional<base::MonoTime> SessionHandler::ackTickDue() const {
  std::lock_guard guard(ackMapLock_);
  return ackTickDue_;
}

bool SessionHandler::ackIntervalIdle() const {
  std::lock_guard guard(ackMapLock_);
  return ackIdle_;
}

void SessionHandler::stopAckInterval() {
  std::thread task;
  {
    std::lock_guard guard(ackMapLock_);
    if (!ackStop_) return;
    *ackStop_ = true;
    ackStop_.reset();
    ackQueued_.notify_all();
    task = std::move(ackTask_);
  }
  // Joined outside the lock: the task may be inside sendAckRequest, which takes it.
  if (task.joinable()) task.join();
}

void SessionHandler::stopAcknowledging() {
  std::lock_guard guard(ackMapLock_);
  acksStopped_ = true;
  ackMap_.clear();
  ackSet_.clear();
}

void SessionHandler::sendAckRequest() {
  std::vector<std::string> taken;
  {
    std::lock_guard guard(ackMapLock_);
    taken.swap(ackMap_);
    // Room for as many as this round took: a steady stream of messages then queues its ids without
    // growing the list step by step again after every round. (The set keeps its buckets through clear.)
    ackMap_.reserve(taken.size());
    ackSet_.clear();
  }
  if (taken.empty()) return;

  auto st = link_.postAcks(taken);
  if (st) {
    logger_.Trace().Json("message_ids", IDList(taken)).Msg("Sent acks");
    return;
  }
  std::lock_guard guard(ackMapLock_);
  if (acksStopped_) return;
  if (taken.size() + ackMap_.size() > kAckRetryLimit) {
    logger_.Error()
        .Err(st.error())
        .Json("message_ids", IDList(taken))
        .Msg("Failed to send acks, dropping as retry queue is full");
    return;
  }
  // Re-queued ids are not compared with those queued meanwhile: acknowledging one twice is harmless.
  taken.insert(taken.end(), ackMap_.begin(), ackMap_.end());
  ackMap_ = std::move(taken);
  ackSet_.insert(ackMap_.begin(), ackMap_.end());
  ackQueued_.notify_all();  // a direct call's retry is the interval's to send
  logger_.Error().Err(st.error()).Msg("Failed to send acks, re-queued for retry");
}

void SessionHandler::ResetSessionID() {
  std::string id = base::UUID::NewRandom().String();
  std::lock_guard guard(sessionIDLock_);
  sessionID_ = std::move(id);
}

std::string SessionHandler::sessionID() const {
  std::lock_guard guard(sessionIDLock_);
  return sessionID_;
}

std::vector<std::string> SessionHandler::queuedAcks() const {
  std::lock_guard guard(ackMapLock_);
  return ackMap_;
}

std::size_t SessionHandler::waiterCount() const {
  std::lock_guard guard(responseWaitersLock_);
  return responseWaiters_.size();
}

}  // namespace quolink
