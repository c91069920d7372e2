// Incoming handling of data frames: ack, answer matching, old-event countdown, dedup, update events.
#include "quolink/incoming/incoming_handler.h"

#include <fmt/format.h>

#include <typeinfo>

#include "quolink/incoming/incoming_decode.h"

namespace quolink {

namespace {

std::string Hex(const UpdateHash& hash) {
  std::string out;
  for (auto b : hash) out += fmt::format("{:02x}", b);
  return out;
}

std::string SourceID(const std::optional<authentication::Device>& device) {
  return device ? device->sourceid() : std::string();
}

}  // namespace

void IncomingHandler::emit(const events::Event& event) { events_.triggerEvent(event); }

void IncomingHandler::HandleRPCMsg(rpc::IncomingRPCMessage received) {
  std::lock_guard serial(handleMu_);
  IncomingRPCMessage msg;
  msg.Wire = std::move(received);
  const rpc::IncomingRPCMessage& wire = msg.Wire;
  // Queued when this returns, after the message was handed on: a client whose host stopped taking
  // its events (a client being replaced) has stopped acknowledging first, so what it read then is
  // never acknowledged and the service delivers it again on the next stream.
  struct AckOnReturn {
    AnswerSink& session;
    std::string id;
    ~AckOnReturn() { session.queueMessageAck(id); }
  } ack{session_, wire.responseid()};
  auto decoded =
      decryptInternalMessage(msg, keys_.RequestCrypto(), logger_, [this](const events::Event& e) { emit(e); });
  if (!decoded) {
    const auto mobile = keys_.Mobile();
    const auto browser = keys_.Browser();
    logger_.Error()
        .Err(decoded.error())
        .Str("message_id", wire.responseid())
        .Str("bugle_route", rpc::BugleRoute_Name(wire.bugleroute()))
        .Str("message_type", rpc::MessageType_Name(wire.messagetype()))
        .Bool("google_account", keys_.IsGoogleAccount())
        .Bool("mobile_matches", wire.mobile().sourceid() == SourceID(mobile))
        .Bool("browser_matches", wire.browser().sourceid() == SourceID(browser))
        .Msg("Failed to decode incoming RPC message");
    return;
  }
  // Read first: an answer is moved into the request that waits for it. `msg` is moved from only when
  // that happens, and then this returns at once; below it is whole.
  const bool isPing = msg.Message && msg.Message->action() == rpc::NOTIFY_DITTO_ACTIVITY;
  if (session_.receiveResponse(std::move(msg))) {
    // An answer to any request but the ping shows the phone is there; the pinger judges its own.
    if (!isPing) activity_.onPhoneActivity("request response");
    return;
  }

  // The enum names come from their descriptors: looked up only when the line is written.
  if (logger_.Enabled(base::Level::Debug)) {
    auto line = logger_.Debug();
    line.Str("message_id", wire.responseid()).Str("bugle_route", rpc::BugleRoute_Name(wire.bugleroute()));
    // NOLINTNEXTLINE(bugprone-use-after-move): moved from only when it answered a request, see above.
    if (msg.Message) line.Str("message_action", rpc::ActionType_Name(msg.Message->action()));
    line.Msg("Received message");
  }

  switch (wire.bugleroute()) {
    case rpc::GaiaEvent: gaiaPairing_.handleGaiaPairingEvent(msg); return;
    case rpc::PairEvent: pairing_.handlePairingEvent(msg); return;
    default: break;
  }
  // Counted down only by data events that answer nothing; an atomic decrement that stops at zero.
  std::int32_t left = skipCount_.load();
  while (left > 0 && !skipCount_.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) msg.IsOld = true;
  if (!msg.IsOld) activity_.onPhoneActivity("data event");
  handleUpdatesEvent(msg);
}

bool IncomingHandler::deduplicateUpdate(std::string_view id, const IncomingRPCMessage& msg,
                                        const std::optional<UpdateHash>& hash) {
  if (!hash) return false;
  if (recentUpdates_->seenBefore(id, *hash)) {
    logger_.Trace()
        .Str("thing_id", id)
        .Str("data_hash", Hex(*hash))
        .Bool("is_old", msg.IsOld)
        .Msg("Ignoring duplicate update");
    return true;
  }
  logContent(msg, id, &*hash);
  return false;
}

void IncomingHandler::logContent(const IncomingRPCMessage& msg, std::string_view id, const UpdateHash* hash) {
  if (!logger_.Enabled(base::Level::Trace) || (!msg.DecryptedData && !msg.DecryptedMessage)) return;
  auto line = logger_.Trace();
  line.Bool("is_old", msg.IsOld);
  if (msg.DecryptedMessage) line.Str("proto_name", std::string(msg.DecryptedMessage->GetDescriptor()->full_name()));
  if (msg.DecryptedData) line.Uint("data_len", msg.DecryptedData->size());
  if (hash != nullptr && msg.DecryptedData) line.Str("thing_id", id).Str("data_hash", Hex(*hash));
  line.Msg("Got event");
}

void IncomingHandler::handleUpdatesEvent(IncomingRPCMessage& msg) {
  const auto& data = *msg.Message;
  if (data.action() != rpc::GET_UPDATES) {
    logger_.Debug()
        .Str("request_id", data.sessionid())
        .Str("action_type", rpc::ActionType_Name(data.action()))
        .Bool("is_old", msg.IsOld)
        .Msg("Got unexpected response");
    logger_.Trace()
        .Str("request_id", data.sessionid())
        .Uint("evt_data_len", msg.Wire.messagedata().size())
        .Msg("Unexpected response data");
    return;
  }
  if (!msg.DecryptedData && data.unencrypteddata() == std::string_view("\x72\x00", 2)) {
    // The logout itself goes out with the flush (HandleRPCMsg queues it again when it returns, which
    // is harmless: the client stops right after).
    session_.queueMessageAck(msg.Wire.responseid());
    session_.sendAckRequest();
    emit(events::GaiaLoggedOut{});
    return;
  }
  if (!msg.IsOld) activity_.bumpDataReceiveCheck();

  // The record is this call's alone (no waiter took it), so its parsed update may be taken apart.
  // By class rather than by descriptor: GetDescriptor() runs protobuf's initialisation checks each time.
  google::protobuf::Message* record = msg.DecryptedMessage.get();
  auto* updates = record != nullptr && typeid(*record) == typeid(::events::UpdateEvents)
                      ? static_cast<::events::UpdateEvents*>(record)
                      : nullptr;
  if (updates == nullptr) {
    logger_.Error()
        .Str("data_type",
             msg.DecryptedMessage ? std::string(msg.DecryptedMessage->GetDescriptor()->full_name()) : "<nil>")
        .Bool("is_old", msg.IsOld)
        .Msg("Unexpected data type in GET_UPDATES event");
    return;
  }
  const std::size_t decryptedLen = msg.DecryptedData ? msg.DecryptedData->size() : 0;
  // Conversation and message updates are checked against recent ones by the hash of the whole update.
  std::optional<UpdateHash> hash;
  if (msg.DecryptedData && (updates->event_case() == ::events::UpdateEvents::kConversationEvent ||
                            updates->event_case() == ::events::UpdateEvents::kMessageEvent)) {
    hash = updateHash(*msg.DecryptedData);
  }
  switch (updates->event_case()) {
    case ::events::UpdateEvents::kConversationEvent:
      for (auto& conv : *updates->mutable_conversationevent()->mutable_data()) {
        if (deduplicateUpdate(conv.conversationid(), msg, hash)) return;
        if (msg.IsOld) {
          logger_.Debug().Str("conv_id", conv.conversationid()).Msg("Ignoring old conversation event");
          continue;
        }
        emit(std::move(conv));
      }
      return;
    case ::events::UpdateEvents::kMessageEvent: {
      auto& messages = *updates->mutable_messageevent()->mutable_data();
      for (int i = 0; i < messages.size(); ++i) {
        auto& m = messages[i];
        if (deduplicateUpdate(m.messageid(), msg, hash)) return;
        // Every message of the update carries the whole payload; the last one takes it over.
        const bool last = i + 1 == messages.size();
        std::string payload;
        if (msg.DecryptedData && last) {
          payload = std::move(*msg.DecryptedData);
        } else if (msg.DecryptedData) {
          payload = *msg.DecryptedData;
        }
        emit(events::WrappedMessage{std::move(m), msg.IsOld, std::move(payload)});
      }
      return;
    }
    case ::events::UpdateEvents::kUserAlertEvent:
      logContent(msg, "", nullptr);
      if (!msg.IsOld) emit(updates->useralertevent());
      return;
    case ::events::UpdateEvents::kTypingEvent:
      logContent(msg, "", nullptr);
      if (!msg.IsOld) emit(updates->typingevent().data());
      return;
    case ::events::UpdateEvents::kSettingsEvent:
      logger_.Debug().Uint("data_len", decryptedLen).Bool("is_old", msg.IsOld).Msg("Got settings event");
      emit(updates->settingsevent());
      return;
    case ::events::UpdateEvents::kAccountChange:
      logContent(msg, "", nullptr);
      emit(events::AccountChange{updates->accountchange(), false});
      return;
    case ::events::UpdateEvents::kBrowserPresenceCheckEvent:
      logger_.Trace().Msg("Got browser presence check, sending ack");
      presence_.ackBrowserPresence();
      return;
    case ::events::UpdateEvents::EVENT_NOT_SET: break;
  }
  logger_.Warn()
      .Uint("evt_data_len", msg.Wire.messagedata().size())
      .Uint("decrypted_data_len", decryptedLen)
      .Msg("Got unknown event type");
}

}  // namespace quolink
