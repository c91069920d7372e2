// The POSTs of envelopes and acknowledgements through the web-client request layer.
#include "quolink/phone/web_phone_link.h"

#include "quolink/phone/envelope.h"

namespace quolink {

// A Google-account session with cookies talks to the account origin, every other to the relay.
const std::string& WebPhoneLink::origin() const { return auth_->HasCookies() ? origins_.Account : origins_.Relay; }

base::Status WebPhoneLink::postMessage(const base::Context& ctx, const rpc::OutgoingRPCMessage& envelope) {
  auto resp = requests_.typedHTTPResponse<rpc::OutgoingRPCResponse>(requests_.makeProtobufHTTPRequestContext(
      ctx, origin() + std::string(kSendMessagePath), envelope, kContentTypePBLite, false));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Status WebPhoneLink::postAcks(const std::vector<std::string>& ids) {
  auto request = buildAckRequest(*auth_, ids);
  auto resp = requests_.typedRequestWithin<rpc::OutgoingRPCResponse>(
      kAckRequestTimeout, origin() + std::string(kAckMessagesPath), request, kContentTypePBLite);
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

bool WebPhoneLink::hasCookies() const { return auth_->HasCookies(); }

}  // namespace quolink
