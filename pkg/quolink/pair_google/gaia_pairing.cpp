// Google-account pairing and unpairing on the client's HTTP layer, receive loop and phone requests.
#include "quolink/pair_google/gaia_pairing.h"

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "quolink/events/errors.h"
#include "quolink/pair_google/errors.h"
#include "quolink/pair_google/key_derivation.h"
#include "quolink/session/cookies.h"
#include "quolink/session/settings.h"
#include "quoproto/fixed_records.h"

namespace quolink::pair_google {
namespace {

using BodyForm = pair::ServiceRequests::BodyForm;

// Pairs this client with a phone through the user's Google account, and undoes a pairing.
// DoGaiaPairing drives the order: StartGaiaPairing signs in, picks a phone, opens the long poll
// and exchanges the init frames; the callback shows the emoji; FinishGaiaPairing sends the finish
// frame, waits for the user's pick and stores the derived keys. The PairingSession handed from
// start to finish carries the handshake state, while auth_ keeps what must outlast the attempt. A
// start that fails in the init exchange, or on its answer, tries to send the phone a cancel.
nlohmann::json DeviceJSON(const PrimaryDeviceID& d) {
  return {{"reg_id", d.RegID},
          {"unknown_int", d.UnknownInt},
          {"unknown_ts", d.UnknownTS},
          {"last_seen", base::FormatLocalRFC3339(d.LastSeen)}};
}

}  // namespace

// Expects a non-zero finishErrorType, which FinishGaiaPairing checks first. Several codes fold
// into one error value, so callers compare against ErrPairingTimedOut or ErrPairingCancelled while
// the message keeps the detail.
base::Error finishPairingError(const authentication::GaiaPairingResponseContainer& resp) {
  const int type = resp.finisherrortype();
  const int code = static_cast<int>(resp.finisherrorcode());
  switch (resp.finisherrorcode()) {
    case authentication::REQUEST_OUT_OF_DATE:
    case authentication::REQUEST_NOT_RECEIVED_QUICKLY:
    case authentication::VERIFICATION_TIMED_OUT:
      return base::Error::WrapWithMessage(fmt::format("{} (code: {}/{})", ErrPairingTimedOut.message(), type, code),
                                          ErrPairingTimedOut);
    case authentication::WRONG_VERIFICATION_CODE_SELECTED: return ErrIncorrectEmoji;
    case authentication::USER_CANCELED_VERIFICATION: return ErrPairingCancelled;
    case authentication::USER_DENIED_VERIFICATION_NOT_ME:
      return base::Error::WrapWithMessage(
          fmt::format("{} (user chose 'this is not me' option)", ErrPairingCancelled.message()), ErrPairingCancelled);
    default: {
      std::string name = authentication::GaiaPairingErrorCode_Name(resp.finisherrorcode());
      // The generated name function returns an empty string for a number outside the enum, so the
      // raw code is printed instead: type 1 with an undefined code 99 gives "unknown error
      // pairing: 1/99".
      if (name.empty()) name = std::to_string(code);
      return base::Error::New(fmt::format("unknown error pairing: {}/{}", type, name));
    }
  }
}

GaiaPairing::GaiaPairing(std::shared_ptr<AuthData> auth, pair::ServiceRequests& service, pair::SessionControl& session,
                         pair::PhoneRequests& phone, pair::RelayUnpairing& relay, const EventSink& events,
                         base::Clock& clock, base::Logger logger)
    : auth_(std::move(auth)),
      service_(service),
      session_(session),
      phone_(phone),
      relay_(relay),
      events_(events),
      clock_(clock),
      logger_(std::move(logger)),
      stop_(clock) {}

GaiaPairing::~GaiaPairing() { stop(); }

base::Context GaiaPairing::stopToken() { return stop_.stopToken(); }

void GaiaPairing::stop() {
  stop_.stop();
  tasks_.Wait();
  stop_.reset();
}

// The request ID is new on each call, but the device ID is built from the stored session ID, so
// repeated sign-ins with the same session name the same device.
authentication::SignInGaiaRequest GaiaPairing::baseSignInGaiaPayload() const {
  authentication::SignInGaiaRequest request;
  auto* authMsg = request.mutable_authmessage();
  authMsg->set_requestid(base::UUID::NewRandom().String());
  authMsg->set_network("GDitto");
  *authMsg->mutable_configversion() = quoproto::MakeConfigVersion();
  auto* deviceID = request.mutable_inner()->mutable_deviceid();
  deviceID->set_unknownint1(3);
  std::string hex;
  // Two lowercase digits per byte with a leading zero kept: 0x0a becomes "0a", so the length of
  // the ID does not depend on the byte values.
  for (std::uint8_t b : auth_->SessionID().bytes) hex += fmt::format("{:02x}", b);
  deviceID->set_deviceid("messages-web-" + hex);
  request.set_network("GDitto");
  return request;
}

// Registers the public half of the refresh key with the account and stores the returned token and
// device records in auth_. A failure before or during the call leaves those records as they were.
base::Result<authentication::SignInGaiaResponse> GaiaPairing::signInGaiaGetToken(const base::Context& ctx) {
  auto jwk = auth_->RefreshKey();
  if (!jwk) return base::Fail(base::Error::New("no refresh key"));
  auto pub = jwk->GetPublicKey();
  if (!pub) return base::Fail(pub.error());
  auto der = pub->MarshalPKIX();
  if (!der) return base::Fail(der.error());

  authentication::SignInGaiaRequest request = baseSignInGaiaPayload();
  request.mutable_inner()->mutable_somedata()->set_somedata(std::string(der->begin(), der->end()));
  authentication::SignInGaiaResponse response;
  if (auto st =
          service_.call(ctx, AccountAPIBase() + std::string(kSignInGaiaPath), request, BodyForm::PBLite, response);
      !st) {
    return base::Fail(st.error());
  }
  // A response without token data is passed on as a null pointer rather than as an empty message.
  session_.updateTachyonAuthToken(response.has_tokendata() ? &response.tokendata() : nullptr);
  const authentication::Device& device = response.devicedata().devicewrapper().device();
  authentication::Device mobile = device;
  std::string lower = mobile.sourceid();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  mobile.set_sourceid(lower);
  // The two records differ only in the case of the source ID: mobile gets the lowercase form,
  // which FinishGaiaPairing later puts into the phone identifier, and browser keeps the service's
  // spelling.
  auth_->SetMobile(mobile);
  auth_->SetBrowser(device);
  return response;
}

base::Result<std::vector<PrimaryDeviceID>> GaiaPairing::getGaiaPrimaryDevices(const base::Context& ctx) {
  auto resp = signInGaiaGetToken(ctx);
  if (!resp) return base::Fail(resp.error());
  // The fields one by one: protobuf's debug text is no stable format (newer versions prefix it with
  // a random marker), and the device list's byte fields have no business in a log line.
  const auto& header = resp->header();
  const auto& device = resp->devicedata().devicewrapper().device();
  logger_.Debug()
      .Json("header", {{"unknownInt2", header.unknownint2()}, {"unknownTimestamp", header.unknowntimestamp()}})
      .Str("maybe_browser_uuid", resp->maybebrowseruuid())
      .Json("device_data",
            {{"device", {{"userID", device.userid()}, {"sourceID", device.sourceid()}, {"network", device.network()}}},
             {"unknownItems2", resp->devicedata().unknownitems2_size()},
             {"unknownItems3", resp->devicedata().unknownitems3_size()}})
      .Msg("Gaia devices response");
  std::vector<PrimaryDeviceID> devices;
  for (const auto& item : resp->devicedata().unknownitems2()) {
    if (item.unknownint4() != 1) continue;
    devices.push_back(PrimaryDeviceID{item.destorsourceuuid(), item.unknownbigint7(), 0, base::WallTime{}});
  }
  for (const auto& item : resp->devicedata().unknownitems3()) {
    for (auto& d : devices) {
      if (d.RegID != item.destorsourceuuid()) continue;
      d.LastSeen = base::WallTime{} + std::chrono::microseconds(item.unknowntimestampmicroseconds());
      d.UnknownTS = item.item8().unknowntimestamp();
    }
  }
  return devices;
}

base::Result<std::pair<std::string, std::unique_ptr<PairingSession>>> GaiaPairing::StartGaiaPairing(
    const base::Context& ctx, const base::Context& longPollCtx) {
  if (!auth_->Cookies()) return base::Fail(ErrPairingRequiresCookies);
  auto listed = getGaiaPrimaryDevices(ctx);
  if (!listed) return base::Fail(base::Error::Wrap("failed to prepare gaia pairing", listed.error()));
  std::vector<PrimaryDeviceID> devices = std::move(*listed);
  if (devices.empty()) return base::Fail(ErrNoDevicesFound);
  const std::uint32_t switcher = GaiaHackyDeviceSwitcher.load();
  if (devices.size() > 1) {
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PrimaryDeviceID& a, const PrimaryDeviceID& b) { return a.LastSeen > b.LastSeen; });
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : devices) list.push_back(DeviceJSON(d));
    logger_.Warn()
        .Json("devices", list)
        .Uint("hacky_device_switcher", switcher)
        .Msg("Found multiple primary-looking devices for gaia pairing");
  }
  if (const std::uint64_t prev = auth_->DestPhoneID(); prev != 0) {
    std::erase_if(devices, [prev](const PrimaryDeviceID& d) { return d.UnknownTS != prev; });
    if (devices.empty()) return base::Fail(ErrNoPreviousPhoneFound);
  }
  const bool multipleDevices = devices.size() > 1;
  const PrimaryDeviceID device = devices[switcher % devices.size()];
  logger_.Debug()
      .Str("dest_reg_uuid", device.RegID)
      .Uint("dest_reg_unknown_int", device.UnknownInt)
      .Uint("dest_reg_unknown_ts", device.UnknownTS)
      .Str("dest_reg_last_seen", base::FormatLocalRFC3339(device.LastSeen))
      .Msg("Found UUID to use for gaia pairing");
  auto regID = base::UUID::Parse(device.RegID);
  if (!regID) return base::Fail(base::Error::Wrap("failed to parse destination UUID", regID.error()));
  auth_->SetDestRegID(*regID);

  // The phone's answers arrive on the long poll, so it must be open before ClientInit goes out.
  struct Opened {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto opened = std::make_shared<Opened>();
  session_.startNotLoggedInLongPoll(longPollCtx, [opened] {
    std::lock_guard lock(opened->mu);
    opened->open = true;
    opened->cv.notify_all();
  });
  {
    auto [waitCtx, cancelWait] = base::WithTimeout(ctx, kLongPollOpenTimeout);
    std::unique_lock lock(opened->mu);
    auto st = base::WaitFor(waitCtx, lock, opened->cv, [&] { return opened->open; });
    cancelWait();
    if (!st) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Fail(ErrLongPollNotOpened);
    }
  }

  auto session = std::make_unique<PairingSession>(NewPairingSession(device, clock_));
  auto payloads = session->PreparePayloads();
  if (!payloads) return base::Fail(base::Error::Wrap("failed to prepare pairing payloads", payloads.error()));

  base::Result<authentication::GaiaPairingResponseContainer> serverInit = [&] {
    auto [initCtx, cancelInit] = base::WithTimeout(ctx, kClientInitTimeout);
    auto r = sendGaiaPairingMessage(initCtx, *session, rpc::CREATE_GAIA_PAIRING_CLIENT_INIT, payloads->first);
    cancelInit();
    return r;
  }();
  if (!serverInit) {
    if (auto st = cancelGaiaPairing(ctx, *session); !st) {
      logger_.Warn().Err(st.error()).Msg("Failed to send gaia pairing cancel request after init timeout");
    }
    const base::Error& err = serverInit.error();
    if (err.Is(base::ErrDeadlineExceeded)) {
      const base::WallTime now = clock_.Now();
      if (device.LastSeen > base::WallTime{} && now - device.LastSeen > kNotSeenRecently) {
        return base::Fail(JoinErrors(ErrPairingInitTimeout, ErrPhoneNotSeenRecently));
      }
      if (multipleDevices) return base::Fail(JoinErrors(ErrPairingInitTimeout, ErrHadMultipleDevices));
      return base::Fail(ErrPairingInitTimeout);
    }
    return base::Fail(base::Error::Wrap("failed to send client init", err));
  }
  logger_.Debug()
      .Int("key_derivation_version", serverInit->confirmedkeyderivationversion())
      .Int("verification_code_version", serverInit->confirmedverificationcodeversion())
      .Msg("Received server init");
  // Known before any emoji is shown: rather than store keys the phone cannot use (a session that
  // looks paired and whose every request fails), the pairing ends here and the phone is told.
  if (serverInit->confirmedkeyderivationversion() == 1 && !kKeyDerivationV1LabelsConfirmed) {
    if (auto st = cancelGaiaPairing(ctx, *session); !st) {
      logger_.Warn().Err(st.error()).Msg("Failed to send gaia pairing cancel request after an unusable key derivation");
    }
    return base::Fail(ErrUnusableKeyDerivation);
  }
  auto emoji = session->ProcessServerInit(*serverInit);
  if (!emoji) {
    if (auto st = cancelGaiaPairing(ctx, *session); !st) {
      logger_.Warn()
          .Err(st.error())
          .Msg("Failed to send gaia pairing cancel request after error processing server init");
    }
    return base::Fail(base::Error::Wrap("error processing server init", emoji.error()));
  }
  return std::pair{std::move(*emoji), std::move(session)};
}

base::Result<authentication::GaiaPairingResponseContainer> GaiaPairing::sendGaiaPairingMessage(
    const base::Context& ctx, const PairingSession& session, rpc::ActionType action, const std::string& data) {
  authentication::GaiaPairingRequestContainer container;
  container.set_pairingattemptid(session.UUID.String());
  *container.mutable_browserdetails() = quoproto::MakeBrowserDetails();
  container.set_starttimestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(session.Start.time_since_epoch()).count());
  container.set_data(data);
  PhoneRequestParams params;
  params.Action = action;
  params.Payload = &container;
  params.TTLOverride = kPairingMessageTTL;
  params.Unencrypted = true;
  if (action == rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED) {
    container.set_privateapiconfirmation(std::string(kPrivateAPIConfirmation));
    params.MessageType = rpc::BUGLE_MESSAGE;
  } else {
    container.set_proposedverificationcodeversion(1);
    container.set_proposedkeyderivationversion(1);
    params.MessageType = rpc::GAIA_2;
  }
  auto answer = phone_.sendAwaited(ctx, params);
  if (!answer) return base::Fail(answer.error());
  authentication::GaiaPairingResponseContainer resp;
  const std::string& raw = answer->Message ? answer->Message->unencrypteddata() : std::string();
  if (!resp.ParseFromString(raw)) {
    return base::Fail(
        base::Error::New("proto: cannot parse invalid wire-format data into GaiaPairingResponseContainer"));
  }
  return resp;
}

base::Status GaiaPairing::cancelGaiaPairing(const base::Context& ctx, const PairingSession& session) {
  PhoneRequestParams params;
  params.Action = rpc::CANCEL_GAIA_PAIRING;
  params.RequestID = session.UUID.String();
  params.TTLOverride = kPairingMessageTTL;
  params.Unencrypted = true;
  params.MessageType = rpc::GAIA_2;
  auto [callCtx, cancelCall] = base::WithTimeout(ctx, kCancelRequestTimeout);
  auto st = phone_.sendNoResponse(callCtx, params);
  cancelCall();
  return st;
}

base::Result<std::string> GaiaPairing::FinishGaiaPairing(const base::Context& ctx, PairingSession& session) {
  // No deadline of its own: the phone answers once the user has picked an emoji.
  auto resp = sendGaiaPairingMessage(ctx, session, rpc::CREATE_GAIA_PAIRING_CLIENT_FINISHED, session.FinishPayload);
  if (!resp) {
    if (ctx.Err() && ctx.Err()->Is(base::ErrCanceled)) {
      logger_.Debug().Msg("Sending gaia pairing cancel after context was canceled");
      // The caller's token is already done; the part's own one ends only with Disconnect.
      if (auto st = cancelGaiaPairing(stopToken(), session); !st) {
        logger_.Warn().Err(st.error()).Msg("Failed to send gaia pairing cancel request after context was canceled");
      }
    }
    return base::Fail(base::Error::Wrap("failed to send client finish", resp.error()));
  }
  if (resp->finisherrortype() != 0) return base::Fail(finishPairingError(*resp));

  const std::int32_t version = session.ServerInit ? session.ServerInit->confirmedkeyderivationversion() : 0;
  auto keys = deriveRequestCrypto(session.NextKey, version);
  if (!keys) return base::Fail(keys.error());
  auth_->SetRequestCrypto(std::move(*keys));
  auth_->SetPairingID(session.UUID);
  auth_->SetDestPhoneID(session.DestRegDevice.UnknownTS);

  const auto mobile = auth_->Mobile();
  const std::uint64_t number =
      session.DestRegDevice.UnknownTS != 0 ? session.DestRegDevice.UnknownTS : session.DestRegDevice.UnknownInt;
  return fmt::format("{}/{}", mobile ? mobile->sourceid() : std::string(), number);
}

base::Status GaiaPairing::DoGaiaPairing(const base::Context& ctx, const EmojiCallback& callback) {
  // Missing cookies are let through here, since StartGaiaPairing rejects them with its own error.
  if (auto cookies = auth_->Cookies()) {
    if (auto st = CheckCookies(*cookies); !st) return st;
  }
  auto started = StartGaiaPairing(ctx, ctx);
  if (!started) return base::Fail(started.error());
  // Must run before the finish step, which blocks until the user has matched this emoji on the
  // phone. The callback runs on the calling thread, so the finish frame waits for it to return.
  if (callback) callback(started->first);
  auto phoneID = FinishGaiaPairing(ctx, *started->second);
  if (!phoneID) return base::Fail(phoneID.error());
  events_.triggerEvent(events::PairSuccessful{*phoneID, std::nullopt});
  // Reconnecting runs in the background, so the pairing counts as successful even if it fails. The
  // task captures this, which is why the destructor has to join it through stop().
  tasks_.Go([this] {
    if (auto st = session_.reconnect(); !st) {
      logger_.Error().Err(st.error()).Msg("Failed to reconnect after Google pair success");
    }
  });
  return base::Ok();
}

void GaiaPairing::handleGaiaPairingEvent(const IncomingRPCMessage& msg) {
  logger_.Debug().Uint("evt_len", msg.Gaia ? msg.Gaia->ByteSizeLong() : 0).Msg("Gaia event");
}

// Names the pairing by the ID that FinishGaiaPairing stored. Success means the request was sent,
// not that the phone confirmed it.
base::Status GaiaPairing::UnpairGaia(const base::Context& ctx) {
  authentication::RevokeGaiaPairingRequest request;
  request.set_pairingattemptid(auth_->PairingID().String());
  PhoneRequestParams params;
  params.Action = rpc::UNPAIR_GAIA_PAIRING;
  params.Payload = &request;
  return phone_.sendNoResponse(ctx, params);
}

base::Status GaiaPairing::Unpair(const base::Context& ctx) {
  // A destination without a pairing ID is a Google pairing that was started but never finished, so
  // there is nothing to revoke.
  if (!auth_->DestRegID().IsZero() && auth_->PairingID().IsZero()) return base::Ok();
  // Cookies mark a Google-account session; without them the session is revoked through the relay.
  if (auth_->HasCookies()) return UnpairGaia(ctx);
  return relay_.revokeRelayPairing();
}

}  // namespace quolink::pair_google
