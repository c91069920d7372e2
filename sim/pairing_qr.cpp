// QR-code pairing: registration, the phone scanning the code, revocation by the phone and by the client.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/uuid.h"
#include "pairing.h"
#include "pairing_common.h"
#include "phone.h"
#include "quolink/session/settings.h"
#include "quoproto/events.pb.h"
#include "service.h"
#include "sim_crypto.h"
#include "stream.h"

namespace sim {

// Simulates the server and phone sides of QR pairing. HandleRegister stores an unpaired session
// plus a record holding a random pairing key; Scan finds that record through the key in the QR
// text, completes the session and pushes the paired event to the client's open stream. Revoke and
// HandleRevokeRelay later move the record to "revoked" or "unpaired", depending on which side
// ended the pairing. Sessions live in state_, while the pairing progress lives in records_, which
// is guarded by mu_.
std::string BrowserDetailsProblem(const authentication::BrowserDetails& details) {
  // Spelled out here rather than taken from the client's fixed records.
  constexpr std::string_view kUserAgent =
      "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/152.0.0.0 Safari/537.36";
  if (details.useragent() != kUserAgent || details.browsertype() != authentication::OTHER ||
      details.os() != "quolink" || details.devicetype() != authentication::TABLET) {
    return fmt::format("browserDetails ({:?}, type {}, OS {:?}, device {}) differ from the fixed record",
                       details.useragent(), static_cast<int>(details.browsertype()), details.os(),
                       static_cast<int>(details.devicetype()));
  }
  // Empty means the details match; HandleRegister records any other text as a finding.
  return {};
}

std::int64_t RandomUserID() {
  std::string raw = RandomBytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : raw) v = v << 8 | c;
  // The shift clears the sign bit and the OR sets bit 60, so an id is always positive and at least
  // 2^60. Eight zero bytes, for example, give 1152921504606846976 rather than 0.
  return static_cast<std::int64_t>(v >> 1) | (std::int64_t{1} << 60);
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Pairing::Pairing(State& state) : state_(state) {}

// Callers hold mu_ for the call and for as long as they use the returned reference, since both
// touch records_.
Pairing::Record& Pairing::RecordOf(const std::string& browserSourceID) {
  auto& record = records_[browserSourceID];
  // An empty kind marks an entry that operator[] has just created, for a session that did not come
  // through HandleRegister. Such a session is taken as already paired, and its kind follows from
  // whether it has a Google account.
  if (record.kind.empty()) {
    auto session = state_.SessionByBrowser(browserSourceID);
    record.kind = session && session->googleAccount ? "google" : "qr";
    record.state = "paired";
  }
  return record;
}

void Pairing::HandleRegister(const RequestView& view, httplib::Response& res) {
  const auto& req = static_cast<const authentication::AuthenticationContainer&>(*view.message);
  auto find = [&](std::string problem) { state_.AddFinding(view.ticket, view.path, std::move(problem)); };
  if (!req.authmessage().tachyonauthtoken().empty()) find("registration carries a token, expected none");
  if (auto problem = BrowserDetailsProblem(req.browserdetails()); !problem.empty()) find(problem);
  if (req.data_case() != authentication::AuthenticationContainer::kKeyData) find("registration data is not keyData");
  const auto& keys = req.keydata();
  if (keys.has_mobile() || keys.has_browser() || keys.has_webauthkeydata()) find("keyData sets more than ecdsaKeys");
  if (keys.ecdsakeys().field1() != 2) find(fmt::format("ecdsaKeys.field1 {}, expected 2", keys.ecdsakeys().field1()));
  if (!IsP256SPKI(keys.ecdsakeys().encryptedkeys())) {
    find("ecdsaKeys.encryptedKeys is no P-256 SubjectPublicKeyInfo");
    WriteError(res, BodyForm::Binary, 400, 3, "Invalid public key.");
    return;
  }

  Session session;
  session.browserSourceID = base::UUID::NewRandom().String();
  session.browserUserID = RandomUserID();
  session.token = RandomBytes(48);
  session.ttl = kDefaultTTL;
  session.publicKeyDER = keys.ecdsakeys().encryptedkeys();
  session.paired = false;
  std::string pairingKey = RandomBytes(32);
  state_.PutSession(session);
  {
    std::lock_guard lock(mu_);
    auto& record = records_[session.browserSourceID];
    record.kind = "qr";
    record.state = "registered";
    record.pairingKey = pairingKey;
    record.registrationToken = session.token;
  }

  authentication::RegisterPhoneRelayResponse out;
  out.mutable_coordinates()->set_coord1(1);
  out.mutable_browser()->set_userid(session.browserUserID);
  out.mutable_browser()->set_sourceid(session.browserSourceID);
  out.set_pairingkey(pairingKey);
  out.set_validfor(300000000);
  out.mutable_authkeydata()->set_tachyonauthtoken(session.token);
  out.mutable_authkeydata()->set_ttl(session.ttl);
  out.set_responseid(base::UUID::NewRandom().String());
  res.status = 200;
  res.set_content(Encode(BodyForm::Binary, out), std::string(kBinaryType));
}

base::Result<std::string> Pairing::Scan(const std::string& qr) {
  const std::string prefix = std::string(quolink::kQRHelpPageURL) + "/messages/?p=web_computer#?c=";
  if (!qr.starts_with(prefix))
    return base::Fail(base::Error::New(fmt::format("QR text does not start with {:?}", prefix)));
  std::string encoded = qr.substr(prefix.size());
  auto raw = base::Base64Decode(encoded);
  if (!raw) return base::Fail(base::Error::Wrap("QR data is no base64", raw.error()));
  std::string bytes(raw->begin(), raw->end());
  if (base::Base64Encode(bytes) != encoded)
    return base::Fail(base::Error::New("QR data is not padded standard base64"));
  authentication::URLData data;
  if (!data.ParseFromString(bytes)) return base::Fail(base::Error::New("QR data is no URLData"));
  if (data.aeskey().size() != 32 || data.hmackey().size() != 32) {
    return base::Fail(base::Error::New(
        fmt::format("QR keys are {} and {} bytes, expected 32 each", data.aeskey().size(), data.hmackey().size())));
  }
  std::string browser;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, record] : records_) {
      if (record.kind == "qr" && !record.pairingKey.empty() && record.pairingKey == data.pairingkey()) browser = id;
    }
    if (browser.empty()) return base::Fail(base::Error::New("QR pairing key belongs to no registration"));
    if (records_[browser].state != "registered")
      return base::Fail(base::Error::New("this QR code was already scanned"));
  }
  // The paired event goes over the not-logged-in receive stream, which the client opens on its own task
  // while it shows the code: give it a moment.
  for (int i = 0; i < 1000 && Streams().Open(browser) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Streams().Open(browser) == 0) return base::Fail(base::Error::New("no receive stream is open for this pairing"));

  auto session = state_.SessionByBrowser(browser);
  if (!session) return base::Fail(base::Error::New("the registration is gone"));
  session->aesKey = data.aeskey();
  session->hmacKey = data.hmackey();
  session->token = RandomBytes(48);
  session->ttl = kDefaultTTL;
  session->mobileSourceID = base::UUID::NewRandom().String();
  session->mobileUserID = RandomUserID();
  session->paired = true;
  state_.PutSession(*session);
  {
    std::lock_guard lock(mu_);
    records_[browser].state = "paired";
  }

  events::RPCPairData event;
  auto* paired = event.mutable_paired();
  paired->mutable_mobile()->set_userid(session->mobileUserID);
  paired->mutable_mobile()->set_sourceid(session->mobileSourceID);
  paired->mutable_browser()->set_userid(session->browserUserID);
  paired->mutable_browser()->set_sourceid(session->browserSourceID);
  paired->mutable_tokendata()->set_tachyonauthtoken(session->token);
  paired->mutable_tokendata()->set_ttl(session->ttl);
  std::string frame = PairEventFrame(*session, event);
  {
    std::lock_guard lock(mu_);
    records_[browser].pairedFrame = frame;
  }
  Streams().Push(std::move(frame), browser);
  return browser;
}

std::optional<std::pair<std::string, std::string>> Pairing::PairedEventFor(const std::string& registrationToken) {
  if (registrationToken.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [browser, record] : records_) {
    // Revoked or unpaired meanwhile: the event would announce a pairing that no longer holds.
    if (record.kind == "qr" && record.state == "paired" && !record.pairedFrame.empty() &&
        record.registrationToken == registrationToken) {
      return std::pair{browser, record.pairedFrame};
    }
  }
  return std::nullopt;
}

base::Status Pairing::Revoke(const std::string& browserSourceID) {
  std::vector<Session> targets;
  // An empty id revokes every session in state_; a given id counts only if that session is paired.
  if (browserSourceID.empty()) {
    targets = state_.AllSessions();
  } else if (auto session = state_.SessionByBrowser(browserSourceID); session && session->paired) {
    targets.push_back(*session);
  }
  if (targets.empty()) return base::Fail(base::Error::New("no such paired session"));
  for (const auto& session : targets) {
    events::RPCPairData event;
    // The revoked device is the browser, not the phone, so the ids are those handed out at
    // registration.
    auto* device = event.mutable_revoked()->mutable_revokeddevice();
    device->set_userid(session.browserUserID);
    device->set_sourceid(session.browserSourceID);
    device->set_network(session.network);
    {
      // Held only while the record changes; the push below runs without the lock.
      std::lock_guard lock(mu_);
      RecordOf(session.browserSourceID).state = "revoked";
    }
    Streams().Push(PairEventFrame(session, event), session.browserSourceID);
  }
  return {};
}

void Pairing::HandleRevokeRelay(const RequestView& view, httplib::Response& res) {
  const auto& req = static_cast<const authentication::RevokeRelayPairingRequest&>(*view.message);
  auto session = state_.SessionByToken(req.authmessage().tachyonauthtoken());
  if (!session) {
    state_.AddFinding(view.ticket, view.path, "RevokeRelayPairing token belongs to no session");
    WriteError(res, BodyForm::Binary, 401, 16, std::string(kInvalidCredentials));
    return;
  }
  const auto& device = req.browser();
  if (device.sourceid() != session->browserSourceID || device.userid() != session->browserUserID ||
      device.network() != session->network) {
    state_.AddFinding(view.ticket, view.path, "RevokeRelayPairing browser differs from the session's browser device");
  }
  {
    std::lock_guard lock(mu_);
    auto& record = RecordOf(session->browserSourceID);
    record.state = "unpaired";
    record.unpairedBy.push_back("RevokeRelayPairing");
  }
  res.status = 200;
  res.set_content(Encode(BodyForm::Binary, authentication::RevokeRelayPairingResponse()), std::string(kBinaryType));
}

}  // namespace sim
