// AuthData: the session's authentication state, shared by the client and its host.
//
// Locking: `CookiesLock` (reader/writer) guards the cookie map only. Every other field is replaced
// whole under `fieldsMu_`, held only for the copy in or out, never across a network request, and
// never together with `CookiesLock`; so a reader sees a token, expiry or identity wholly old or wholly
// new. Readers get copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret_bytes.h"
#include "base/uuid.h"
#include "crypto/aesctr.h"
#include "crypto/ecdsa.h"
#include "quolink/http/http_transport.h"
#include "quolink/session/cookies.h"
#include "quolink/session/session_keys.h"
#include "quolink/session/timestamp.h"
#include "quoproto/authentication.pb.h"

namespace quolink {

// Cookies as a host hands them in.
using CookieMap = std::map<std::string, std::string>;

// The service token with its expiry and lifetime, always replaced together.
struct TachyonToken {
  base::SecretBytes TachyonAuthToken;  // shared by every copy of the token, wiped with the last
  Timestamp TachyonExpiry;
  std::int64_t TachyonTTL = 0;  // microseconds
};

class AuthData final : public SessionKeys {
 public:
  AuthData() = default;
  AuthData(const AuthData&) = delete;
  AuthData& operator=(const AuthData&) = delete;

  std::optional<crypto::AESCTRHelper> RequestCrypto() const override;
  void SetRequestCrypto(std::optional<crypto::AESCTRHelper> helper);
  std::optional<crypto::JWK> RefreshKey() const;
  void SetRefreshKey(std::optional<crypto::JWK> key);
  std::optional<authentication::Device> Browser() const override;
  void SetBrowser(std::optional<authentication::Device> device);
  std::optional<authentication::Device> Mobile() const override;
  void SetMobile(std::optional<authentication::Device> device);
  TachyonToken Token() const;
  void SetToken(TachyonToken token);
  base::SecretBytes WebEncryptionKey() const;
  void SetWebEncryptionKey(base::SecretBytes key);
  base::UUID SessionID() const;
  void SetSessionID(base::UUID id);
  base::UUID DestRegID() const;
  void SetDestRegID(base::UUID id);
  std::uint64_t DestPhoneID() const;
  void SetDestPhoneID(std::uint64_t id);
  base::UUID PairingID() const;
  void SetPairingID(base::UUID id);

  // The cookie map, its values shared with the session; nullopt when the session has none (an empty
  // map is a map).
  std::optional<SecretCookieMap> Cookies() const;
  // Replaces the cookie map (nullopt removes it). The given values are moved into secret buffers and
  // wiped.
  void SetCookies(std::optional<CookieMap> cookies);

  // Adds the cookies to the request's cookie header and, with a "SAPISID" cookie, sets
  // "Authorization" to the SAPISIDHASH of `unixSeconds`. Without a cookie map it does nothing.
  void AddCookiesToRequest(HTTPRequest& request, std::int64_t unixSeconds) const;
  // Stores every cookie the response sets, whatever its expiry; never removes one. Without a cookie
  // map it does nothing.
  void UpdateCookiesFromResponse(const HTTPResponse& response);

  // A Google-account session: DestRegID is set.
  bool IsGoogleAccount() const override;
  // "GDitto" for a Google-account session, "" otherwise.
  std::string AuthNetwork() const;
  // True for every non-Google-account session, and for a Google-account session with a cookie map.
  bool HasCookies() const;

  // The session document, compact or indented by two spaces per level (no final line end). Fails
  // only when a key cannot be written.
  base::Result<std::string> MarshalJSON(bool indented = false) const;
  // Reads a session document: member names without regard to case, unknown members ignored,
  // missing members left at their zero value; wrong types and bad values are errors.
  static base::Result<std::shared_ptr<AuthData>> UnmarshalJSON(std::string_view document);

 private:
  mutable std::mutex fieldsMu_;
  std::optional<crypto::AESCTRHelper> requestCrypto_;
  std::optional<crypto::JWK> refreshKey_;
  std::optional<authentication::Device> browser_;
  std::optional<authentication::Device> mobile_;
  TachyonToken token_;
  base::SecretBytes webEncryptionKey_;
  base::UUID sessionID_;
  base::UUID destRegID_;
  std::uint64_t destPhoneID_ = 0;
  base::UUID pairingID_;

  mutable std::shared_mutex CookiesLock;
  std::optional<SecretCookieMap> cookies_;
};

// A fresh session: new payload keys and a new P-256 refresh key, everything else empty.
std::shared_ptr<AuthData> NewAuthData();

}  // namespace quolink
