// QR-code pairing on the client's HTTP layer, receive loop and events.
#include "quolink/pair/qr_pairing.h"

#include "base/timing.h"
#include "base/uuid.h"
#include "quolink/pair/qr_data.h"
#include "quolink/session/settings.h"
#include "quoproto/fixed_records.h"

namespace quolink::pair {

QRPairing::QRPairing(std::shared_ptr<AuthData> auth, ServiceRequests& service, SessionControl& session,
                     const EventSink& events, base::Clock& clock, base::Logger logger)
    : auth_(std::move(auth)),
      service_(service),
      session_(session),
      events_(events),
      logger_(std::move(logger)),
      stop_(clock) {}

// The queued task captures this, so it has to be finished before the members are destroyed.
QRPairing::~QRPairing() { stop(); }

base::Context QRPairing::stopToken() { return stop_.stopToken(); }

void QRPairing::stop() {
  stop_.stop();
  tasks_.Wait();
  stop_.reset();
}

void QRPairing::SetPairCallback(PairCallback cb) {
  std::lock_guard lock(mu_);
  pairCallback_ = std::move(cb);
}

base::Result<authentication::RegisterPhoneRelayResponse> QRPairing::RegisterPhoneRelay() {
  auto jwk = auth_->RefreshKey();
  if (!jwk) return base::Fail(base::Error::New("no refresh key"));
  auto pub = jwk->GetPublicKey();
  if (!pub) return base::Fail(pub.error());
  auto der = pub->MarshalPKIX();
  if (!der) return base::Fail(der.error());

  authentication::AuthenticationContainer request;
  auto* authMsg = request.mutable_authmessage();
  authMsg->set_requestid(base::UUID::NewRandom().String());
  authMsg->set_network("Bugle");
  *authMsg->mutable_configversion() = quoproto::MakeConfigVersion();
  *request.mutable_browserdetails() = quoproto::MakeBrowserDetails();
  auto* keys = request.mutable_keydata()->mutable_ecdsakeys();
  keys->set_field1(2);
  keys->set_encryptedkeys(std::string(der->begin(), der->end()));

  // The registration itself runs without the caller's token; only Disconnect or its own deadline
  // ends it early.
  auto [callCtx, cancelCall] = base::WithTimeout(stopToken(), kRelayRequestTimeout);
  authentication::RegisterPhoneRelayResponse response;
  auto st = service_.call(callCtx, RelayAPIBase() + std::string(kRegisterPhoneRelayPath), request,
                          ServiceRequests::BodyForm::Binary, response);
  cancelCall();
  if (!st) return base::Fail(st.error());
  return response;
}

base::Result<std::string> QRPairing::StartLogin(const base::Context& ctx) {
  auto registered = RegisterPhoneRelay();
  if (!registered) return base::Fail(registered.error());
  session_.updateTachyonAuthToken(registered->has_authkeydata() ? &registered->authkeydata() : nullptr);
  // The loop runs under the caller's context, not stopCtx_, so cancelling stopCtx_ does not end
  // it.
  session_.startNotLoggedInLongPoll(ctx, nullptr);
  auto keys = auth_->RequestCrypto();
  // The loop has already been started here, so an error from this point on returns with the new
  // token stored.
  if (!keys) {
    return base::Fail(base::Error::Wrap("failed to generate QR code", base::Error::New("no payload keys")));
  }
  auto qr = GenerateQRCodeData(registered->pairingkey(), *keys);
  if (!qr) return base::Fail(base::Error::Wrap("failed to generate QR code", qr.error()));
  return qr;
}

void QRPairing::handlePairingEvent(const IncomingRPCMessage& msg) {
  // The leading :: selects the protobuf package; plain events would find quolink::events. A
  // message without pair data is treated like an unset event and logged with length 0.
  const ::events::RPCPairData* data = msg.Pair ? &*msg.Pair : nullptr;
  const auto which = data ? data->event_case() : ::events::RPCPairData::EVENT_NOT_SET;
  switch (which) {
    case ::events::RPCPairData::kPaired: completePairing(data->paired()); return;
    case ::events::RPCPairData::kRevoked: events_.triggerEvent(data->revoked()); return;
    default: logger_.Debug().Uint("evt_len", data ? data->ByteSizeLong() : 0).Msg("Unknown pair event type"); return;
  }
}

void QRPairing::completePairing(const authentication::PairedData& data) {
  session_.updateTachyonAuthToken(data.has_tokendata() ? &data.tokendata() : nullptr);
  // A record missing from the event clears the stored one instead of leaving the old value.
  auth_->SetMobile(data.has_mobile() ? std::optional(data.mobile()) : std::nullopt);
  auth_->SetBrowser(data.has_browser() ? std::optional(data.browser()) : std::nullopt);

  PairCallback cb;
  {
    std::lock_guard lock(mu_);
    // Copied so that the callback runs without mu_ held and may itself call SetPairCallback.
    cb = pairCallback_;
  }
  if (cb) {
    cb(data);
    return;
  }
  events_.triggerEvent(events::PairSuccessful{data.has_mobile() ? data.mobile().sourceid() : std::string(), data});

  // The paired event arrives on the not-logged-in loop, which the reconnect replaces; the pause lets
  // the service finish its side first. Disconnect ends the pause and nothing reconnects.
  tasks_.Go([this, stop = stopToken()] {
    // Only the pause watches the token. Once reconnect() has begun, stop() waits for it to return.
    if (!base::Sleep(stop, kReconnectAfterQRPair)) return;
    if (auto st = session_.reconnect(); !st) {
      logger_.Error().Err(st.error()).Msg("Failed to reconnect after pair success");
    }
  });
}

base::Status QRPairing::revokeRelayPairing() {
  auto r = UnpairBugle();
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::optional<authentication::RevokeRelayPairingResponse>> QRPairing::UnpairBugle() {
  const TachyonToken token = auth_->Token();
  const auto browser = auth_->Browser();
  if (token.TachyonAuthToken.empty() || !browser) {
    return std::optional<authentication::RevokeRelayPairingResponse>();
  }
  authentication::RevokeRelayPairingRequest request;
  auto* authMsg = request.mutable_authmessage();
  authMsg->set_requestid(base::UUID::NewRandom().String());
  authMsg->set_tachyonauthtoken(std::string(token.TachyonAuthToken.View()));
  *authMsg->mutable_configversion() = quoproto::MakeConfigVersion();
  *request.mutable_browser() = *browser;
  auto [callCtx, cancelCall] = base::WithTimeout(stopToken(), kRelayRequestTimeout);
  authentication::RevokeRelayPairingResponse response;
  auto st = service_.call(callCtx, RelayAPIBase() + std::string(kRevokeRelayPairingPath), request,
                          ServiceRequests::BodyForm::Binary, response);
  cancelCall();
  if (!st) return base::Fail(st.error());
  return std::optional(std::move(response));
}

}  // namespace quolink::pair
