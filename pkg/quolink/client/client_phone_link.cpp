// Envelope and ack request building, and their POSTs through the client's HTTP layer.
#include "quolink/client/client_phone_link.h"

#include "base/context.h"
#include "base/uuid.h"
#include "quolink/session/settings.h"
#include "quoproto/fixed_records.h"

namespace quolink {

base::Result<rpc::OutgoingRPCMessage> buildOutgoingEnvelope(const AuthData& auth, const PhoneRequestParams& params,
                                                            const std::string& requestID,
                                                            const std::string& sessionID) {
  rpc::OutgoingRPCData inner;
  inner.set_requestid(requestID);
  inner.set_action(params.Action);
  inner.set_sessionid(sessionID);
  if (params.Payload != nullptr) {
    std::string plain;
    if (!params.Payload->SerializeToString(&plain)) {
      return base::Fail(base::Error::New("failed to serialize request payload"));
    }
    if (params.Unencrypted) {
      inner.set_unencryptedprotodata(std::move(plain));
    } else {
      auto keys = auth.RequestCrypto();
      if (!keys) return base::Fail(base::Error::New("failed to encrypt request payload: no payload keys"));
      auto sealed = keys->Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
      if (!sealed) return base::Fail(base::Error::Wrap("failed to encrypt request payload", sealed.error()));
      inner.set_encryptedprotodata(std::string(sealed->begin(), sealed->end()));
    }
  }

  const TachyonToken token = auth.Token();
  rpc::OutgoingRPCMessage envelope;
  if (auto mobile = auth.Mobile()) *envelope.mutable_mobile() = std::move(*mobile);
  auto* data = envelope.mutable_data();
  data->set_requestid(requestID);
  data->set_bugleroute(rpc::DataEvent);
  data->mutable_messagetypedata()->mutable_emptyarr();
  data->mutable_messagetypedata()->set_messagetype(
      params.MessageType == rpc::UNKNOWN_MESSAGE_TYPE ? rpc::BUGLE_MESSAGE : params.MessageType);
  if (!inner.SerializeToString(data->mutable_messagedata())) {
    return base::Fail(base::Error::New("failed to serialize request data"));
  }
  auto* authMsg = envelope.mutable_auth();
  authMsg->set_requestid(requestID);
  authMsg->set_tachyonauthtoken(std::string(token.TachyonAuthToken.View()));
  *authMsg->mutable_configversion() = quoproto::MakeConfigVersion();
  if (auth.IsGoogleAccount()) envelope.add_destregistrationids(auth.DestRegID().String());
  if (params.TTLOverride != 0) {
    envelope.set_ttl(params.TTLOverride);
  } else if (!params.NoDefaultTTL) {
    envelope.set_ttl(token.TachyonTTL);
  }
  return envelope;
}

client::AckMessageRequest buildAckRequest(const AuthData& auth, const std::vector<std::string>& ids) {
  client::AckMessageRequest request;
  auto* authMsg = request.mutable_authdata();
  authMsg->set_requestid(base::UUID::NewRandom().String());
  authMsg->set_tachyonauthtoken(std::string(auth.Token().TachyonAuthToken.View()));
  authMsg->set_network(auth.AuthNetwork());
  *authMsg->mutable_configversion() = quoproto::MakeConfigVersion();
  request.mutable_emptyarr();
  const auto browser = auth.Browser();
  for (const auto& id : ids) {
    auto* ack = request.add_acks();
    ack->set_requestid(id);
    if (browser) *ack->mutable_device() = *browser;
  }
  return request;
}

base::Result<rpc::OutgoingRPCMessage> ClientPhoneLink::buildEnvelope(const PhoneRequestParams& params,
                                                                     const std::string& requestID,
                                                                     const std::string& sessionID) {
  return buildOutgoingEnvelope(*auth_, params, requestID, sessionID);
}

std::string ClientPhoneLink::origin() const { return auth_->HasCookies() ? AccountAPIBase() : RelayAPIBase(); }

base::Status ClientPhoneLink::postMessage(const base::Context& ctx, const rpc::OutgoingRPCMessage& envelope) {
  auto resp = requests_.typedHTTPResponse<rpc::OutgoingRPCResponse>(requests_.makeProtobufHTTPRequestContext(
      ctx, origin() + std::string(kSendMessagePath), envelope, kContentTypePBLite, false));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Status ClientPhoneLink::postAcks(const std::vector<std::string>& ids) {
  auto request = buildAckRequest(*auth_, ids);
  auto resp = requests_.typedRequestWithin<rpc::OutgoingRPCResponse>(
      kAckRequestTimeout, origin() + std::string(kAckMessagesPath), request, kContentTypePBLite);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

bool ClientPhoneLink::hasCookies() const { return auth_->HasCookies(); }

}  // namespace quolink
