// AuthData's fields, cookies and the facts derived from them.
#include "quolink/session/auth_data.h"

#include <fmt/format.h>

#include "crypto/generate.h"
#include "quolink/session/cookies.h"
#include "quolink/session/sapisid_hash.h"
#include "quolink/session/settings.h"

namespace quolink {

namespace {

// Fields other than the cookies are copied in and out whole under the fields lock.
template <class T>
T Load(std::mutex& mu, const T& field) {
  std::lock_guard lock(mu);
  return field;
}

template <class T>
void Store(std::mutex& mu, T& field, T value) {
  std::lock_guard lock(mu);
  field = std::move(value);
}

}  // namespace

std::optional<crypto::AESCTRHelper> AuthData::RequestCrypto() const { return Load(fieldsMu_, requestCrypto_); }
void AuthData::SetRequestCrypto(std::optional<crypto::AESCTRHelper> value) {
  Store(fieldsMu_, requestCrypto_, std::move(value));
}
std::optional<crypto::JWK> AuthData::RefreshKey() const { return Load(fieldsMu_, refreshKey_); }
void AuthData::SetRefreshKey(std::optional<crypto::JWK> value) { Store(fieldsMu_, refreshKey_, std::move(value)); }
std::optional<authentication::Device> AuthData::Browser() const { return Load(fieldsMu_, browser_); }
void AuthData::SetBrowser(std::optional<authentication::Device> value) { Store(fieldsMu_, browser_, std::move(value)); }
std::optional<authentication::Device> AuthData::Mobile() const { return Load(fieldsMu_, mobile_); }
void AuthData::SetMobile(std::optional<authentication::Device> value) { Store(fieldsMu_, mobile_, std::move(value)); }
TachyonToken AuthData::Token() const { return Load(fieldsMu_, token_); }
void AuthData::SetToken(TachyonToken value) { Store(fieldsMu_, token_, std::move(value)); }
base::SecretBytes AuthData::WebEncryptionKey() const { return Load(fieldsMu_, webEncryptionKey_); }
void AuthData::SetWebEncryptionKey(base::SecretBytes value) { Store(fieldsMu_, webEncryptionKey_, std::move(value)); }
base::UUID AuthData::SessionID() const { return Load(fieldsMu_, sessionID_); }
void AuthData::SetSessionID(base::UUID value) { Store(fieldsMu_, sessionID_, value); }
base::UUID AuthData::DestRegID() const { return Load(fieldsMu_, destRegID_); }
void AuthData::SetDestRegID(base::UUID value) { Store(fieldsMu_, destRegID_, value); }
std::uint64_t AuthData::DestPhoneID() const { return Load(fieldsMu_, destPhoneID_); }
void AuthData::SetDestPhoneID(std::uint64_t value) { Store(fieldsMu_, destPhoneID_, value); }
base::UUID AuthData::PairingID() const { return Load(fieldsMu_, pairingID_); }
void AuthData::SetPairingID(base::UUID value) { Store(fieldsMu_, pairingID_, value); }

std::optional<SecretCookieMap> AuthData::Cookies() const {
  std::shared_lock lock(CookiesLock);
  return cookies_;
}

void AuthData::SetCookies(std::optional<CookieMap> cookies) {
  std::optional<SecretCookieMap> kept;
  if (cookies) {
    kept.emplace();
    for (auto& [name, value] : *cookies) {
      kept->emplace(name, base::SecretBytes(value));
      base::Cleanse(value);
    }
  }
  std::unique_lock lock(CookiesLock);
  cookies_ = std::move(kept);
}

void AuthData::AddCookiesToRequest(HTTPRequest& request, std::int64_t unixSeconds) const {
  std::shared_lock lock(CookiesLock);
  if (!cookies_) return;
  std::string header = request.Header.Get("cookie");
  for (const auto& [name, value] : *cookies_) {
    // Never a byte that would end the header line or smuggle in another cookie.
    if (!IsSendableCookie(name, value.View())) continue;
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value.View();
  }
  if (!header.empty()) request.Header.Set("cookie", header);
  auto sapisid = cookies_->find("SAPISID");
  if (sapisid != cookies_->end()) {
    request.Header.Set("Authorization", util::SAPISIDHash(kWebClientOrigin, sapisid->second.View(), unixSeconds));
  }
}

void AuthData::UpdateCookiesFromResponse(const HTTPResponse& response) {
  std::unique_lock lock(CookiesLock);
  if (!cookies_) return;
  for (const auto& header : response.Header.Values("set-cookie")) {
    if (auto cookie = ParseSetCookie(header)) {
      (*cookies_)[cookie->first] = base::SecretBytes(cookie->second);
      base::Cleanse(cookie->second);
    }
  }
}

bool AuthData::IsGoogleAccount() const { return !DestRegID().IsZero(); }

std::string AuthData::AuthNetwork() const { return IsGoogleAccount() ? "GDitto" : ""; }

bool AuthData::HasCookies() const {
  if (!IsGoogleAccount()) return true;
  std::shared_lock lock(CookiesLock);
  return cookies_.has_value();
}

std::shared_ptr<AuthData> NewAuthData() {
  auto data = std::make_shared<AuthData>();
  data->SetRequestCrypto(crypto::NewAESCTRHelper());
  data->SetRefreshKey(crypto::GenerateECDSAKey());
  return data;
}

}  // namespace quolink
