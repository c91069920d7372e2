// Requests to the phone: answer waiters with their time-outs, and the batched acknowledgements of
// everything received on the stream.
//
// The handler owns the bookkeeping; what it needs from the client (sealing an envelope, POSTing it,
// POSTing acks, the Google-account mark) comes through PhoneLink, which the client implements on its
// request layer and AuthData; a slow answer nudges the phone pinger through PingNudge.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/incoming/answer_sink.h"
#include "quolink/incoming/incoming_message.h"
#include "quolink/phone/ping_nudge.h"
#include "quoproto/rpc.pb.h"

namespace quolink {

inline constexpr base::Duration kPhoneAnswerTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kSlowAnswerPingAfter = std::chrono::seconds(5);
inline constexpr base::Duration kAckInterval = std::chrono::seconds(5);
// One acknowledgement request gets this long: a service that holds it would otherwise stop every
// later acknowledgement (and the handler's shutdown) behind it.
inline constexpr base::Duration kAckRequestTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kAckRetryLimit = 1024;

// The parameters of one request to the phone.
struct PhoneRequestParams {
  rpc::ActionType Action = rpc::UNSPECIFIED;
  // Not owned; must stay alive until the send call returns. May be absent.
  const google::protobuf::Message* Payload = nullptr;
  std::string RequestID;  // a new random UUID when empty
  bool NoDefaultTTL = false;
  std::int64_t TTLOverride = 0;  // microseconds; used when non-zero
  bool Unencrypted = false;
  rpc::MessageType MessageType = rpc::UNKNOWN_MESSAGE_TYPE;  // BUGLE_MESSAGE when left unknown
  bool PingIfSlow = false;
};

// What the handler needs from its client.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;

  // Seals the payload and wraps it in the SendMessage envelope for `requestID` and `sessionID`.
  [[nodiscard]] virtual base::Result<rpc::OutgoingRPCMessage> buildEnvelope(const PhoneRequestParams& params,
                                                                            const std::string& requestID,
                                                                            const std::string& sessionID) = 0;
  // POSTs an envelope to SendMessage; fails unless the service accepted it.
  [[nodiscard]] virtual base::Status postMessage(const base::Context& ctx, const rpc::OutgoingRPCMessage& envelope) = 0;
  // POSTs one AckMessageRequest for these response ids, in order, on a never-cancelled token.
  [[nodiscard]] virtual base::Status postAcks(const std::vector<std::string>& ids) = 0;

  // HasCookies of the session's AuthData (a Google-account session).
  virtual bool hasCookies() const = 0;
};

// Carries at most one answer to one waiting request. Finishes exactly once: with an answer, or
// closed (cancelled, released by Disconnect, or dropped after a failed send or a time-out).
class ResponseQueue {
 public:
  // The answer, or ErrDisconnectedBeforeResponse once closed, or the token's error.
  [[nodiscard]] base::Result<IncomingRPCMessage> wait(const base::Context& ctx);

 private:
  friend class SessionHandler;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<IncomingRPCMessage> answer_;
  bool closed_ = false;
  bool timedOut_ = false;  // set by sendMessageWithParams' own timer
};

class SessionHandler final : public AnswerSink {
 public:
  // `nudge` takes the PingIfSlow nudges.
  SessionHandler(PhoneLink& link, PingNudge& nudge, base::Clock& clock, base::Logger logger);
  // Stops the ack interval (joining its task); waiters still registered are released.
  ~SessionHandler() override;
  SessionHandler(const SessionHandler&) = delete;
  SessionHandler& operator=(const SessionHandler&) = delete;

  // Builds the envelope: the request id used (made here when params carry none) and the message.
  [[nodiscard]] base::Result<std::pair<std::string, rpc::OutgoingRPCMessage>> buildMessage(
      const PhoneRequestParams& params);

  [[nodiscard]] base::Status sendMessageNoResponse(const base::Context& ctx, const PhoneRequestParams& params);
  // Registers the waiter before sending, so an answer that beats the HTTP response is not lost.
  [[nodiscard]] base::Result<std::pair<std::shared_ptr<ResponseQueue>, std::string>> sendAsyncMessageWithID(
      const base::Context& ctx, const PhoneRequestParams& params);
  // Sends and waits up to 60 s; with PingIfSlow, nudges the pinger once after 5 s.
  [[nodiscard]] base::Result<IncomingRPCMessage> sendMessageWithParams(const base::Context& ctx,
                                                                       const PhoneRequestParams& params);

  std::shared_ptr<ResponseQueue> waitResponse(const std::string& id);
  // Removes and closes the waiter of `id` if it is still `queue` (a later waiter of the same id is
  // left alone).
  void cancelResponse(const std::string& id, const std::shared_ptr<ResponseQueue>& queue);
  void cancelAllResponseWaiters();
  // True when `msg` answered a waiting request and was handed to it. Never blocks.
  bool receiveResponse(IncomingRPCMessage&& msg) override;

  void queueMessageAck(const std::string& id) override;
  // The interval's ticks fall every 5 s from its start, but only while something is queued: with
  // nothing to send its task waits for the next id without a timer, so a quiet connection is not
  // woken for empty rounds. An id queued is sent at the next tick, within 5 s.
  void startAckInterval();
  void stopAckInterval();
  void sendAckRequest() override;
  // From now on nothing is acknowledged: the queued ids are dropped, later ones are not queued, and a
  // send in progress re-queues nothing. For a client whose host no longer takes its events, so that
  // the service delivers what it read again to the next client.
  void stopAcknowledging();

  void ResetSessionID();
  std::string sessionID() const;

  // For tests and logs: whether the ack interval runs.
  bool ackIntervalRunning() const;
  // For tests: the interval's task waits for an id to be queued, with no tick armed.
  bool ackIntervalIdle() const;
  // For tests that count what waits on the clock: when the armed tick is due, if one is.
  std::optional<base::MonoTime> ackTickDue() const;
  // For tests and logs: the ids waiting to be acknowledged, in order.
  std::vector<std::string> queuedAcks() const;
  std::size_t waiterCount() const;
  // For tests: the requests whose answer time-out is running (armed once their send went through).
  std::size_t answerTimeoutsRunning() const { return answerTimeoutsRunning_.load(); }

 private:
  PhoneLink& link_;
  PingNudge& nudge_;
  base::Clock& clock_;
  base::Logger logger_;

  mutable std::mutex responseWaitersLock_;  // guards responseWaiters_ only; never held while sending
  std::unordered_map<std::string, std::shared_ptr<ResponseQueue>> responseWaiters_;
  std::atomic<std::size_t> answerTimeoutsRunning_{0};

  // The ack interval's task: ticks on the interval's grid while ids are queued.
  void runAckInterval(const std::shared_ptr<bool>& stop);

  // Guards ackMap_, ackSet_, the interval's stop flag, idle mark and task; never held during the POST.
  mutable std::mutex ackMapLock_;
  std::condition_variable ackQueued_;  // an id was queued, or the interval is to stop
  std::vector<std::string> ackMap_;
  std::unordered_set<std::string> ackSet_;  // the ids of ackMap_, for the repeat check
  std::shared_ptr<bool> ackStop_;           // the running task's stop flag; null while none runs
  bool ackIdle_ = false;
  std::optional<base::MonoTime> ackTickDue_;
  bool acksStopped_ = false;  // the client is leaving its slot: nothing more is acknowledged
  std::thread ackTask_;

  mutable std::mutex sessionIDLock_;  // readers see the old or the new id whole
  std::string sessionID_;
};

// The answer's parsed record as T, or "unexpected response type %T for %s, expected %T".
template <class T>
[[nodiscard]] base::Result<T> typedResponse(base::Result<IncomingRPCMessage> answer);

}  // namespace quolink

#include "quolink/phone/session_handler_typed.h"
