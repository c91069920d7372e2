// The client's side of requests to the phone: the SendMessage envelope, the ack request, and the
// PhoneLink that sends both through the client's HTTP layer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/auth_data.h"
#include "quolink/web/web_requests.h"
#include "quoproto/client.pb.h"
#include "quoproto/rpc.pb.h"

namespace quolink {

// The SendMessage envelope for one request, filled from the session's state. Fails when the payload
// cannot be serialised or sealed (no payload keys, bad key size).
[[nodiscard]] base::Result<rpc::OutgoingRPCMessage> buildOutgoingEnvelope(const AuthData& auth,
                                                                          const PhoneRequestParams& params,
                                                                          const std::string& requestID,
                                                                          const std::string& sessionID);

// One AckMessages request acknowledging `ids` in order, under a fresh request id.
client::AckMessageRequest buildAckRequest(const AuthData& auth, const std::vector<std::string>& ids);

// PhoneLink on the client's request layer: envelopes from the session's AuthData, POSTs to the origin
// HasCookies picks.
class ClientPhoneLink final : public PhoneLink {
 public:
  ClientPhoneLink(WebRequests& requests, std::shared_ptr<AuthData> auth)
      : requests_(requests), auth_(std::move(auth)) {}

  base::Result<rpc::OutgoingRPCMessage> buildEnvelope(const PhoneRequestParams& params, const std::string& requestID,
                                                      const std::string& sessionID) override;
  base::Status postMessage(const base::Context& ctx, const rpc::OutgoingRPCMessage& envelope) override;
  base::Status postAcks(const std::vector<std::string>& ids) override;
  bool hasCookies() const override;

 private:
  std::string origin() const;

  WebRequests& requests_;
  std::shared_ptr<AuthData> auth_;
};

}  // namespace quolink
