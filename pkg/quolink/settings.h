// Fixed values of the service the client and the sign-in helper talk to, in one place.
//
// The two API origins can be replaced at run time through BRINDLEX_ACCOUNT_API_BASE and
// BRINDLEX_RELAY_API_BASE (the simulator and the tests use that); everything else is fixed.
#pragma once

#include <string>
#include <string_view>

namespace quolink {

// Instant-messaging API origin used with Google account cookies.
inline constexpr std::string_view kDefaultAccountAPIBase = "https://instantmessaging-pa.clients6.google.com";
// Instant-messaging API origin used otherwise (QR-code sessions, Google-account sessions without cookies).
inline constexpr std::string_view kDefaultRelayAPIBase = "https://instantmessaging-pa.googleapis.com";
// The web client's origin: sent as "origin" and "referer", and part of the SAPISIDHASH.
inline constexpr std::string_view WebClientOrigin = "https://messages.google.com";
// Its host: the sign-in helper reads cookies only once the browser is back on it, over https.
inline constexpr std::string_view WebClientHost = "messages.google.com";

// The registrable domain under which the Google account's sign-in cookies are set; WebClientHost is
// a subdomain of it.
inline constexpr std::string_view AccountCookieDomain = "google.com";
// The Google account sign-in page the sign-in helper opens, without its query.
inline constexpr std::string_view SignInPageURL = "https://accounts.google.com/ServiceLogin";

// UNCONFIRMED PLACEHOLDER: the web client's API key is not known to us for certain. Requests to the
// real service carry this value in "x-goog-api-key" until someone confirms the real one.
inline constexpr std::string_view WebClientAPIKey = "UNCONFIRMED-WEB-CLIENT-API-KEY";

// The scheme and host of the service's help site. The QR code's text is this, then
// "/messages/?p=web_computer#?c=" and the code's data, so a camera app that scans it opens help.
inline constexpr std::string_view QRHelpPageURL = "https://support.google.com";

// ---- Google-account pairing: key derivation after the UKEY2 handshake ----

// The two direction keys derived from the handshake's next-protocol secret use the published UKEY2
// device-to-device constants: the salt is SHA-256 of the ASCII text "D2D", the labels name the side.
inline constexpr unsigned char kD2DSalt[32] = {
    0x82, 0xaa, 0x55, 0xa0, 0xd3, 0x97, 0xf8, 0x83, 0x46, 0xca, 0x1c, 0xee, 0x8d, 0x39, 0x09, 0xb9,
    0x5f, 0x13, 0xfa, 0x7d, 0xeb, 0x1d, 0x4a, 0xb3, 0x83, 0x76, 0xb8, 0x25, 0x6d, 0xa8, 0x55, 0x10};
inline constexpr std::string_view kD2DClientLabel = "client";
inline constexpr std::string_view kD2DServerLabel = "server";

// UNCONFIRMED PLACEHOLDERS: the four 12-byte labels of key-derivation version 1 (a salt and an
// info for each payload key) are fixed by the phone and not known to us. A real phone that confirms
// version 1 would leave a session that looks paired but whose keys it cannot use; the client logs a
// warning whenever that happens while these are placeholders.
inline constexpr bool kKeyDerivationV1LabelsConfirmed = false;
inline constexpr std::string_view kKeyDerivationV1AESSalt = "UNCONFIRM-A1";
inline constexpr std::string_view kKeyDerivationV1AESInfo = "UNCONFIRM-B1";
inline constexpr std::string_view kKeyDerivationV1HMACSalt = "UNCONFIRM-A2";
inline constexpr std::string_view kKeyDerivationV1HMACInfo = "UNCONFIRM-B2";
static_assert(kKeyDerivationV1AESSalt.size() == 12 && kKeyDerivationV1AESInfo.size() == 12 &&
              kKeyDerivationV1HMACSalt.size() == 12 && kKeyDerivationV1HMACInfo.size() == 12);

// UNCONFIRMED PLACEHOLDER: the fixed 189-character English sentence the ClientFinished step carries
// (that the interface is undocumented and its use without authorisation is prohibited by the
// service's API terms, with the terms' URL in parentheses). The real wording is not known to us.
inline constexpr std::string_view kPrivateAPIConfirmation =
    "UNCONFIRMED PLACEHOLDER for the fixed private API confirmation sentence; its real wording is not "
    "known to this client and must be confirmed before use with a real phone (placeholder only)..";
static_assert(kPrivateAPIConfirmation.size() == 189);

inline constexpr std::string_view kAccountAPIBaseEnv = "BRINDLEX_ACCOUNT_API_BASE";
inline constexpr std::string_view kRelayAPIBaseEnv = "BRINDLEX_RELAY_API_BASE";

// The effective origins: the environment's value when set and not empty, else the default. Read on
// every call, so a test can point a fresh client somewhere else.
std::string AccountAPIBase();
std::string RelayAPIBase();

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
