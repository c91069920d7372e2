// The pairing parts' interfaces on the client, and the client's pairing operations that forward to them.
#include "quolink/client/client_pairing.h"

#include "quolink/client/client.h"
#include "quolink/pair/qr_data.h"
#include "quolink/pair/qr_pairing.h"
#include "quolink/pair_google/gaia_pairing.h"
#include "quolink/phone/session_handler.h"
#include "quolink/session/settings.h"

namespace quolink {

base::Status ClientPairingHost::call(const base::Context& ctx, const std::string& url,
                                     const google::protobuf::Message& request, BodyForm form,
                                     google::protobuf::Message& response) {
  auto resp = client_.webRequests_->makeProtobufHTTPRequestContext(
      ctx, url, request, form == BodyForm::Binary ? kContentTypeProtobuf : kContentTypePBLite, false);
  if (!resp) return base::Fail(resp.error());
  return client_.webRequests_->typedHTTPResponseInto(std::move(*resp), response);
}

void ClientPairingHost::updateTachyonAuthToken(const authentication::TokenData* data) {
  client_.tokenRefresher_->updateTachyonAuthToken(data);
}

void ClientPairingHost::startNotLoggedInLongPoll(const base::Context& ctx, std::function<void()> onFirstOpen) {
  std::function<void(const base::Context&)> action;
  if (onFirstOpen) action = [fn = std::move(onFirstOpen)](const base::Context&) { fn(); };
  client_.receiveLoop_->startLoopTask(ctx, /*loggedIn=*/false, std::move(action));
}

// The pairing the host started reconnects as the host would; Disconnect stops the pairing (and joins
// its reconnect) before it closes the gate.
base::Status ClientPairingHost::reconnect() { return client_.Reconnect(base::Context::Background(client_.Clock())); }

base::Result<IncomingRPCMessage> ClientPairingHost::sendAwaited(const base::Context& ctx,
                                                                const PhoneRequestParams& params) {
  auto sent = client_.sessionHandler_->sendAsyncMessageWithID(ctx, params);
  if (!sent) return base::Fail(sent.error());
  auto& [queue, id] = *sent;
  auto answer = queue->wait(ctx);
  if (!answer) client_.sessionHandler_->cancelResponse(id, queue);
  return answer;
}

base::Status ClientPairingHost::sendNoResponse(const base::Context& ctx, const PhoneRequestParams& params) {
  return client_.sessionHandler_->sendMessageNoResponse(ctx, params);
}

// ---- Client's pairing operations ----

base::Result<std::string> Client::StartLogin(const base::Context& ctx) {
  LogPlaceholderAPIKeyUse(logger_, apiKey_, origins_);
  return qrPairing_->StartLogin(ctx);
}

base::Result<authentication::RegisterPhoneRelayResponse> Client::RegisterPhoneRelay() {
  return qrPairing_->RegisterPhoneRelay();
}

base::Result<std::string> Client::GenerateQRCodeData(const std::string& pairingKey) const {
  auto keys = auth_->RequestCrypto();
  if (!keys) return base::Fail(base::Error::New("no payload keys"));
  return pair::GenerateQRCodeData(pairingKey, *keys);
}

base::Result<std::optional<authentication::RevokeRelayPairingResponse>> Client::UnpairBugle() {
  return qrPairing_->UnpairBugle();
}

void Client::SetPairCallback(std::function<void(const authentication::PairedData&)> cb) {
  qrPairing_->SetPairCallback(std::move(cb));
}

void Client::SetGaiaHackyDeviceSwitcher(std::uint32_t index) { gaiaPairing_->SetDeviceSwitcher(index); }

base::Status Client::DoGaiaPairing(const base::Context& ctx, const std::function<void(const std::string&)>& callback) {
  LogPlaceholderAPIKeyUse(logger_, apiKey_, origins_);
  return gaiaPairing_->DoGaiaPairing(ctx, callback);
}

base::Result<std::pair<std::string, std::unique_ptr<pair_google::PairingSession>>> Client::StartGaiaPairing(
    const base::Context& ctx, const base::Context& longPollCtx) {
  LogPlaceholderAPIKeyUse(logger_, apiKey_, origins_);
  return gaiaPairing_->StartGaiaPairing(ctx, longPollCtx);
}

base::Result<std::string> Client::FinishGaiaPairing(const base::Context& ctx, pair_google::PairingSession& session) {
  return gaiaPairing_->FinishGaiaPairing(ctx, session);
}

base::Status Client::Unpair(const base::Context& ctx) { return gaiaPairing_->Unpair(ctx); }

base::Status Client::UnpairGaia(const base::Context& ctx) { return gaiaPairing_->UnpairGaia(ctx); }

}  // namespace quolink
