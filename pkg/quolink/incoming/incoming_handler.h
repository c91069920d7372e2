// HandleRPCMsg: every data frame of the stream acknowledged, answers handed to their waiters,
// duplicates dropped, updates turned into events for the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/logger.h"
#include "quolink/crypto/aesctr.h"
#include "quolink/events/events.h"
#include "quolink/incoming/answer_sink.h"
#include "quolink/incoming/incoming_message.h"
#include "quolink/incoming/update_dedup.h"
#include "quolink/longpoll/loop_collaborators.h"

namespace quolink {

// What incoming handling needs from its client. Hooks left empty are skipped (the pairing handlers
// and phone liveness plug in here as they are built; until then pairing messages are only logged).
struct IncomingHooks {
  std::function<std::optional<crypto::AESCTRHelper>()> keys;  // AuthData.RequestCrypto
  std::function<bool()> isGoogleAccount;
  std::function<std::optional<authentication::Device>()> mobile;
  std::function<std::optional<authentication::Device>()> browser;
  events::EventHandler emit;

  std::function<void(const IncomingRPCMessage&)> handlePairingEvent;
  std::function<void(const IncomingRPCMessage&)> handleGaiaPairingEvent;
  std::function<void(std::string_view source)> onPhoneActivity;
  std::function<void()> bumpNextDataReceiveCheck;
  // Must not block: starts the acknowledgement on a task of the client's own.
  std::function<void()> ackBrowserPresence;
};

// Called from the stream reader's task; after a reconnect the superseded reader may still be handing
// on what it had buffered while the new one starts, so HandleRPCMsg lets one task in at a time.
class IncomingHandler final : public FrameSink {
 public:
  IncomingHandler(AnswerSink& session, IncomingHooks hooks, base::Logger logger, std::atomic<std::int32_t>& skipCount)
      : session_(session), hooks_(std::move(hooks)), logger_(std::move(logger)), skipCount_(skipCount) {}

  void HandleRPCMsg(const rpc::IncomingRPCMessage& msg) override;

 private:
  // `hash` is the update's, computed once however many conversations or messages it carries.
  bool deduplicateUpdate(std::string_view id, const IncomingRPCMessage& msg, const std::optional<UpdateHash>& hash);
  void logContent(const IncomingRPCMessage& msg, std::string_view id, const UpdateHash* hash);
  void handleUpdatesEvent(const IncomingRPCMessage& msg);
  void emit(const events::Event& event);

  AnswerSink& session_;
  IncomingHooks hooks_;
  base::Logger logger_;
  std::atomic<std::int32_t>& skipCount_;
  std::mutex handleMu_;  // held for the whole of HandleRPCMsg; guards recentUpdates_
  RecentUpdates recentUpdates_;
};

}  // namespace quolink
