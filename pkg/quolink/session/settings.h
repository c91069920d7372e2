// Fixed values of the service the client and the sign-in helper talk to, in one place.
//
// The two API origins can be replaced at run time through BRINDLEX_ACCOUNT_API_BASE and
// BRINDLEX_RELAY_API_BASE (the simulator and the tests use that), and the web client's API key given
// through BRINDLEX_WEB_CLIENT_API_KEY; a client reads all three once, when it is built. Everything
// else is fixed.
#pragma once

#include <string>
#include <string_view>

namespace base {
class Logger;
}  // namespace base

namespace quolink {

// Instant-messaging API origin used with Google account cookies.
inline constexpr std::string_view kDefaultAccountAPIBase = "https://instantmessaging-pa.clients6.google.com";
// Instant-messaging API origin used otherwise (QR-code sessions, Google-account sessions without cookies).
inline constexpr std::string_view kDefaultRelayAPIBase = "https://instantmessaging-pa.googleapis.com";
// The web client's origin: sent as "origin" and "referer", and part of the SAPISIDHASH.
inline constexpr std::string_view kWebClientOrigin = "https://messages.google.com";
// Its host: the sign-in helper reads cookies only once the browser is back on it, over https.
inline constexpr std::string_view kWebClientHost = "messages.google.com";

// The registrable domain under which the Google account's sign-in cookies are set; kWebClientHost is
// a subdomain of it.
inline constexpr std::string_view kAccountCookieDomain = "google.com";
// The Google account sign-in page the sign-in helper opens, without its query.
inline constexpr std::string_view kSignInPageURL = "https://accounts.google.com/ServiceLogin";

// UNCONFIRMED PLACEHOLDER: the web client's API key is not known to us for certain. Requests carry
// this value in "x-goog-api-key" unless the user supplies the key through BRINDLEX_WEB_CLIENT_API_KEY.
inline constexpr std::string_view kWebClientAPIKey = "UNCONFIRMED-WEB-CLIENT-API-KEY";
inline constexpr std::string_view kWebClientAPIKeyEnv = "BRINDLEX_WEB_CLIENT_API_KEY";

// The service's help site, scheme and host only: the QR code's text is this, then
// "/messages/?p=web_computer#?c=" and the base64 of the pairing data.
inline constexpr std::string_view kQRHelpPageURL = "https://support.google.com";

// Google-account pairing: the UKEY2 device-to-device constants from which both direction keys are
// derived first, whatever the key-derivation version: the salt is SHA-256 of the ASCII text "D2D".
inline constexpr std::string_view kUKEY2D2DSalt =
    "\x82\xaa\x55\xa0\xd3\x97\xf8\x83\x46\xca\x1c\xee\x8d\x39\x09\xb9"
    "\x5f\x13\xfa\x7d\xeb\x1d\x4a\xb3\x83\x76\xb8\x25\x6d\xa8\x55\x10";
inline constexpr std::string_view kUKEY2ClientLabel = "client";
inline constexpr std::string_view kUKEY2ServerLabel = "server";

// UNCONFIRMED PLACEHOLDERS: the four 12-byte labels of key-derivation version 1 (a salt and an info for
// each payload key) are fixed by the phone and not known to us. A real phone that confirms version 1
// would leave a session that looks paired but holds wrong keys; the client warns when that happens
// while these are placeholders. The simulator takes the same values, so its tests prove the
// mechanism, not the values.
inline constexpr bool kKeyDerivationV1LabelsConfirmed = false;
inline constexpr std::string_view kKeyDerivationV1AESSalt = "UNCONFIRM-A1";
inline constexpr std::string_view kKeyDerivationV1AESInfo = "UNCONFIRM-B1";
inline constexpr std::string_view kKeyDerivationV1HMACSalt = "UNCONFIRM-A2";
inline constexpr std::string_view kKeyDerivationV1HMACInfo = "UNCONFIRM-B2";
static_assert(kKeyDerivationV1AESSalt.size() == 12 && kKeyDerivationV1AESInfo.size() == 12 &&
              kKeyDerivationV1HMACSalt.size() == 12 && kKeyDerivationV1HMACInfo.size() == 12);

// UNCONFIRMED PLACEHOLDER: the 189-character sentence the ClientFinished step carries in
// privateAPIConfirmation; the phone's exact text is not known to us. Same length as the real one.
inline constexpr std::string_view kPrivateAPIConfirmation =
    "UNCONFIRMED PLACEHOLDER for the phone's fixed sentence on the undocumented interface and its terms o"
    "f use; the real text is not known to us (https://example.invalid/unconfirmed)............";
static_assert(kPrivateAPIConfirmation.size() == 189);

inline constexpr std::string_view kAccountAPIBaseEnv = "BRINDLEX_ACCOUNT_API_BASE";
inline constexpr std::string_view kRelayAPIBaseEnv = "BRINDLEX_RELAY_API_BASE";

// The effective origins: the environment's value when set, not empty and acceptable, else the
// default. Read on every call, so a test can point a fresh client somewhere else.
std::string AccountAPIBase();
std::string RelayAPIBase();

// The two origins as one client uses them: resolved once, when the client is built, so that every
// request of its session goes where its first one went.
struct APIOrigins {
  std::string Account;
  std::string Relay;
};
APIOrigins ResolveAPIOrigins();

// Whether `origin` may stand in for an API origin: "https://" and any host, or "http://" and a
// loopback host (127.0.0.0/8, [::1], localhost), with an optional port and nothing after it but
// slashes. Anything else would send the session's token and cookies in clear over the network or
// to a place the value smuggles in (user info, a path, a query).
bool IsAcceptableAPIOrigin(std::string_view origin);

// Writes one error line per origin variable that is set to a refused value (naming the variable,
// not its value); those origins fall back to their defaults. For start-up.
void LogRefusedOriginOverrides(const base::Logger& log);

// The API key one client's requests carry, resolved once when the client is built (as its origins
// are), so that no request reads the environment and every request of a session sends the same key.
// `Value` is BRINDLEX_WEB_CLIENT_API_KEY when it is set to 1 to 128 letters, digits, '-', '_' or '.'
// (anything else could reshape the header), else the placeholder. A secret: never logged.
struct WebClientAPIKey {
  enum class Source { kPlaceholder, kUser, kRefused };
  std::string Value;
  // Where Value came from: the variable was unset or empty, set to a usable key, or set to a
  // refused value (and the placeholder stands in).
  Source From = Source::kPlaceholder;
};
WebClientAPIKey ResolveWebClientAPIKey();

// One error line when connecting or pairing would send the placeholder key to the real service (either
// of `origins` a default one), or when the variable was set to a refused value; nothing otherwise.
void LogPlaceholderAPIKeyUse(const base::Logger& log, const WebClientAPIKey& key, const APIOrigins& origins);

// Paths of the service's methods, appended to an origin.
inline constexpr std::string_view kRegisterRefreshPath =
    "/$rpc/google.internal.communications.instantmessaging.v1.Registration/RegisterRefresh";
inline constexpr std::string_view kSignInGaiaPath =
    "/$rpc/google.internal.communications.instantmessaging.v1.Registration/SignInGaia";
inline constexpr std::string_view kRegisterPhoneRelayPath =
    "/$rpc/google.internal.communications.instantmessaging.v1.Pairing/RegisterPhoneRelay";
inline constexpr std::string_view kRevokeRelayPairingPath =
    "/$rpc/google.internal.communications.instantmessaging.v1.Pairing/RevokeRelayPairing";
inline constexpr std::string_view kReceiveMessagesPath =
    "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/ReceiveMessages";
inline constexpr std::string_view kSendMessagePath =
    "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/SendMessage";
inline constexpr std::string_view kAckMessagesPath =
    "/$rpc/google.internal.communications.instantmessaging.v1.Messaging/AckMessages";

}  // namespace quolink
