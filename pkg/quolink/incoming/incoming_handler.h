// HandleRPCMsg: every data frame of the stream acknowledged, answers handed to their waiters,
// duplicates dropped, updates turned into events for the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/logger.h"
#include "crypto/aesctr.h"
#include "quolink/events/events.h"
#include "quolink/incoming/answer_sink.h"
#include "quolink/incoming/incoming_collaborators.h"
#include "quolink/incoming/incoming_message.h"
#include "quolink/incoming/update_dedup.h"
#include "quolink/longpoll/loop_collaborators.h"
#include "quolink/session/session_keys.h"

namespace quolink {

// Called from the stream reader's task; after a reconnect the superseded reader may still be handing
// on what it had buffered while the new one starts, so HandleRPCMsg lets one task in at a time.
class IncomingHandler final : public FrameSink {
 public:
  // Every collaborator must outlive the handler. `skipCount` is the current stream's count of old
  // events still announced, counted down here.
  IncomingHandler(AnswerSink& session, const SessionKeys& keys, const EventSink& events, PairingEvents& pairing,
                  GaiaPairingEvents& gaiaPairing, PhoneActivity& activity, BrowserPresence& presence,
                  base::Logger logger, std::atomic<std::int32_t>& skipCount)
      : session_(session),
        keys_(keys),
        events_(events),
        pairing_(pairing),
        gaiaPairing_(gaiaPairing),
        activity_(activity),
        presence_(presence),
        logger_(std::move(logger)),
        skipCount_(skipCount) {}

  void HandleRPCMsg(rpc::IncomingRPCMessage msg) override;

 private:
  // `hash` is the update's, computed once however many conversations or messages it carries.
  bool deduplicateUpdate(std::string_view id, const IncomingRPCMessage& msg, const std::optional<UpdateHash>& hash);
  void logContent(const IncomingRPCMessage& msg, std::string_view id, const UpdateHash* hash);
  // Takes what it hands on out of `msg` (the payload and the parsed messages go into the events
  // without a copy where nothing reads them afterwards).
  void handleUpdatesEvent(IncomingRPCMessage& msg);
  void emit(const events::Event& event);

  AnswerSink& session_;
  const SessionKeys& keys_;
  const EventSink& events_;
  PairingEvents& pairing_;
  GaiaPairingEvents& gaiaPairing_;
  PhoneActivity& activity_;
  BrowserPresence& presence_;
  base::Logger logger_;
  std::atomic<std::int32_t>& skipCount_;
  std::mutex handleMu_;  // held for the whole of HandleRPCMsg; guards recentUpdates_
  RecentUpdates recentUpdates_;
};

}  // namespace quolink
