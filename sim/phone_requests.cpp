// Requests relayed to the phone: envelope checks, opening the sealed payload, and acknowledgements.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/uuid.h"
#include "own_crypto.h"
#include "pairing.h"
#include "phone.h"
#include "quoproto/client.pb.h"
#include "service.h"

namespace sim {
namespace {

// Actions of the client's operations that carry a request record, and those sent without one.
const std::set<int> kWithPayload = {rpc::LIST_CONVERSATIONS,
                                    rpc::LIST_MESSAGES,
                                    rpc::SEND_MESSAGE,
                                    rpc::GET_OR_CREATE_CONVERSATION,
                                    rpc::MESSAGE_READ,
                                    rpc::UPDATE_CONVERSATION,
                                    rpc::NOTIFY_DITTO_ACTIVITY,
                                    rpc::DELETE_MESSAGE,
                                    rpc::SEND_REACTION,
                                    rpc::CREATE_GAIA_PAIRING_CLIENT_INIT,
                                    rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED,
                                    rpc::UNPAIR_GAIA_PAIRING};
// This set and the one above are tested separately in HandleSend, so an action listed in neither
// draws no finding whether or not it carries a payload.
const std::set<int> kWithoutPayload = {rpc::GET_UPDATES, rpc::ACK_BROWSER_PRESENCE, rpc::IS_BUGLE_DEFAULT,
                                       rpc::CANCEL_GAIA_PAIRING};
// The two pairing steps travel unencrypted: the phone has no keys for the session yet.
const std::set<int> kUnencrypted = {rpc::CREATE_GAIA_PAIRING_CLIENT_INIT, rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED};
// Pairing steps carry their own TTL instead of the token's.
const std::set<int> kPairingTTL = {rpc::CREATE_GAIA_PAIRING_CLIENT_INIT, rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED,
                                   rpc::CANCEL_GAIA_PAIRING};

// Parses the text and prints it back, so a spelling that parses but is not the form String()
// produces is refused as well.
bool IsCanonicalUUID(const std::string& text) {
  auto parsed = base::UUID::Parse(text);
  return parsed && parsed->String() == text;
}

std::string ActionName(int action) {
  const auto* value = rpc::ActionType_descriptor()->FindValueByNumber(action);
  return value != nullptr ? std::string(value->name()) : std::to_string(action);
}

// The finishing pairing step is not grouped with the other two pairing actions: it falls to the
// default and must arrive as BUGLE_MESSAGE.
std::set<int> WantedMessageTypes(int action) {
  switch (action) {
    case rpc::LIST_CONVERSATIONS: return {rpc::BUGLE_MESSAGE, rpc::BUGLE_ANNOTATION};
    case rpc::CREATE_GAIA_PAIRING_CLIENT_INIT:
    case rpc::CANCEL_GAIA_PAIRING: return {rpc::GAIA_2};
    default: return {rpc::BUGLE_MESSAGE};
  }
}

void WriteOK(httplib::Response& res) {
  rpc::OutgoingRPCResponse out;
  out.mutable_someidentifier()->set_somenumber("5");
  out.set_timestamp(std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  res.status = 200;
  res.set_content(Encode(BodyForm::Pblite, out), std::string(kPbliteResponseType));
}

}  // namespace

void Phone::NoteFaulted(const RequestView& view) {
  if (view.message == nullptr || !view.record->decodeError.empty()) return;
  const auto& msg = static_cast<const rpc::OutgoingRPCMessage&>(*view.message);
  auto session = state_.SessionByToken(msg.auth().tachyonauthtoken());
  rpc::OutgoingRPCData inner;
  if (!session || !inner.ParseFromString(msg.data().messagedata())) return;
  const std::string& requestID = msg.data().requestid();
  std::lock_guard lock(mu_);
  auto& ps = sessions_[session->browserSourceID];
  if (inner.action() == rpc::GET_UPDATES) {
    if (ps.activeSessionID != requestID) ps.previousSessionID = ps.activeSessionID;
    ps.activeSessionID = requestID;
    ps.activated = true;
    return;
  }
  ps.faulted.SetLimit(state_.CurrentLimits().record);
  ps.faulted.Add(requestID);
}

void Phone::HandleSend(const RequestView& view, httplib::Response& res) {
  const auto& msg = static_cast<const rpc::OutgoingRPCMessage&>(*view.message);
  auto find = [&](std::string problem) { state_.AddFinding(view.ticket, view.path, std::move(problem)); };
  auto session = state_.SessionByToken(msg.auth().tachyonauthtoken());
  if (!session) {
    find("SendMessage token belongs to no session");
    WriteError(res, BodyForm::Pblite, 401, 16, std::string(kInvalidCredentials));
    return;
  }

  const auto& data = msg.data();
  const std::string& requestID = data.requestid();
  if (!IsCanonicalUUID(requestID)) find(fmt::format("data.requestID {:?} is no UUID", requestID));
  if (msg.auth().requestid() != requestID) find("auth.requestID differs from data.requestID");
  if (data.bugleroute() != rpc::DataEvent)
    find(fmt::format("bugleRoute {}, expected 19", static_cast<int>(data.bugleroute())));
  if (!data.messagetypedata().has_emptyarr()) find("messageTypeData.emptyArr missing");
  const auto& cv = msg.auth().configversion();
  if (cv.year() != 2026 || cv.month() != 9 || cv.day() != 2 || cv.v1() != 4 || cv.v2() != 6) {
    find("auth.configVersion is not 2026-9-2 4.6");
  }
  // pblite carries int64 numbers as doubles: compare user ids at the precision the wire form has.
  if (msg.mobile().sourceid() != session->mobileSourceID || msg.mobile().network() != session->network ||
      static_cast<double>(msg.mobile().userid()) != static_cast<double>(session->mobileUserID)) {
    find("mobile differs from the session's phone device");
  }
  std::vector<std::string> wantDest;
  if (session->googleAccount) wantDest.push_back(session->destRegID);
  // While a Google-account pairing has not named its phone yet, pairing checks the destination itself.
  if (!pairing_.DestinationOpen(*session) &&
      std::vector<std::string>(msg.destregistrationids().begin(), msg.destregistrationids().end()) != wantDest) {
    find(fmt::format("destRegistrationIDs has {} entries, expected {}", msg.destregistrationids_size(),
                     wantDest.empty() ? "none" : "the session's registration id"));
  }

  rpc::OutgoingRPCData inner;
  if (!inner.ParseFromString(data.messagedata())) {
    find("data.messageData is no OutgoingRPCData");
    WriteOK(res);
    return;
  }
  const int action = inner.action();
  const std::string name = ActionName(action);
  if (inner.requestid() != requestID)
    find(fmt::format("{}: OutgoingRPCData.requestID differs from data.requestID", name));
  if (!WantedMessageTypes(action).contains(data.messagetypedata().messagetype())) {
    find(fmt::format("{}: messageType {}", name, static_cast<int>(data.messagetypedata().messagetype())));
  }
  if (action == rpc::GET_UPDATES) {
    if (msg.ttl() != 0) find(fmt::format("{}: TTL {} present, expected none", name, msg.ttl()));
  } else if (kPairingTTL.contains(action)) {
    // Pairing checks the TTL of its steps.
  } else if (msg.ttl() != session->ttl) {
    find(fmt::format("{}: TTL {}, expected the token's {}", name, msg.ttl(), session->ttl));
  }

  // The session id: a GET_UPDATES request activates its own id; the others carry the active one.
  {
    std::lock_guard lock(mu_);
    auto& ps = sessions_[session->browserSourceID];
    if (action == rpc::GET_UPDATES) {
      if (inner.sessionid() != requestID) find(fmt::format("{}: sessionID differs from its request id", name));
      // Activation takes effect when the request arrives, even on a silent or slow phone: the client
      // already uses the new id for everything it sends next.
      if (ps.activeSessionID != requestID) ps.previousSessionID = ps.activeSessionID;
      ps.activeSessionID = requestID;
      ps.activated = true;
    } else {
      bool known = inner.sessionid() == ps.activeSessionID || inner.sessionid() == ps.previousSessionID;
      // A retry carries the bytes of its first attempt, session id included, and the session may have
      // been activated while it waited: it is judged by the first attempt, which was judged already.
      bool retry =
          std::any_of(ps.requests.Entries().begin(), ps.requests.Entries().end(),
                      [&](const nlohmann::json& r) { return r.value("request_id", "") == requestID; }) ||
          std::find(ps.faulted.Entries().begin(), ps.faulted.Entries().end(), requestID) != ps.faulted.Entries().end();
      if (!retry && !(ps.activated ? known && !inner.sessionid().empty() : inner.sessionid().empty())) {
        find(fmt::format("{}: sessionID {:?} is not the active session {:?}", name, inner.sessionid(),
                         ps.activeSessionID));
      }
    }
    ps.requests.SetLimit(state_.CurrentLimits().record);
    ps.requests.Add({{"action", name}, {"request_id", requestID}});
  }

  std::string payload;
  bool opened = true;
  if (!inner.unencryptedprotodata().empty()) {
    if (!kUnencrypted.contains(action)) find(fmt::format("{}: payload sent unencrypted", name));
    payload = inner.unencryptedprotodata();
  }
  if (!inner.encryptedprotodata().empty() && kUnencrypted.contains(action)) {
    find(fmt::format("{}: payload sealed, expected unencrypted", name));
    opened = false;
  } else if (!inner.encryptedprotodata().empty()) {
    auto plain = OpenPayload(session->aesKey, session->hmacKey, inner.encryptedprotodata());
    if (!plain.plaintext) {
      find(fmt::format("{}: payload does not open with the session's keys: {}", name, plain.problem));
      opened = false;
    } else {
      payload = std::move(*plain.plaintext);
    }
  }
  bool hasPayload = !inner.encryptedprotodata().empty() || !inner.unencryptedprotodata().empty();
  if (kWithPayload.contains(action) && !hasPayload) find(fmt::format("{}: request record missing", name));
  if (kWithoutPayload.contains(action) && hasPayload) find(fmt::format("{}: carries a payload, expected none", name));

  WriteOK(res);
  if (Pairing::IsPairingAction(action)) {
    if (opened) {
      pairing_.HandlePhoneRequest(*session,
                                  PhoneRequest{&view, &msg, static_cast<rpc::ActionType>(action), requestID, payload});
    }
    return;
  }
  bool silent = false;
  {
    std::lock_guard lock(mu_);
    silent = silent_;
  }
  if (opened && !silent) Answer(*session, requestID, static_cast<rpc::ActionType>(action), payload, view.ticket);
}

void Phone::HandleAck(const RequestView& view, httplib::Response& res) {
  const auto& req = static_cast<const client::AckMessageRequest&>(*view.message);
  auto session = state_.SessionByToken(req.authdata().tachyonauthtoken());
  if (!session) {
    state_.AddFinding(view.ticket, view.path, "AckMessages token belongs to no session");
    WriteError(res, BodyForm::Pblite, 401, 16, std::string(kInvalidCredentials));
    return;
  }
  if (!req.has_emptyarr()) state_.AddFinding(view.ticket, view.path, "AckMessages emptyArr missing");
  {
    std::lock_guard lock(mu_);
    auto& ps = sessions_[session->browserSourceID];
    for (const auto& ack : req.acks()) {
      const auto& device = ack.device();
      if (device.sourceid() != session->browserSourceID ||
          static_cast<double>(device.userid()) != static_cast<double>(session->browserUserID)) {
        state_.AddFinding(view.ticket, view.path, fmt::format("ack of {} names another device", ack.requestid()));
      }
      acks_.SetLimit(state_.CurrentLimits().record);
      acks_.Add({{"session", session->browserSourceID}, {"id", ack.requestid()}});
      std::erase_if(ps.unacked, [&](const auto& entry) { return entry.first == ack.requestid(); });
    }
  }
  WriteOK(res);
}

}  // namespace sim
