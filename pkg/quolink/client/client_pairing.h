// The client's side of the pairing parts: the narrow interfaces they take, on the client's HTTP
// layer, receive loop and session handler.
#pragma once

#include "quolink/pair/pairing_host.h"

namespace quolink {

class Client;

class ClientPairingHost final : public pair::ServiceRequests, public pair::SessionControl, public pair::PhoneRequests {
 public:
  explicit ClientPairingHost(Client& client) : client_(client) {}

  base::Status call(const base::Context& ctx, const std::string& url, const google::protobuf::Message& request,
                    BodyForm form, google::protobuf::Message& response) override;

  void updateTachyonAuthToken(const authentication::TokenData* data) override;
  void startNotLoggedInLongPoll(const base::Context& ctx, std::function<void()> onFirstOpen) override;
  base::Status reconnect() override;

  base::Result<IncomingRPCMessage> sendAwaited(const base::Context& ctx, const PhoneRequestParams& params) override;
  base::Status sendNoResponse(const base::Context& ctx, const PhoneRequestParams& params) override;

 private:
  Client& client_;
};

}  // namespace quolink
