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

// UNCONFIRMED PLACEHOLDER: the help page the QR code points people to when scanned with a camera app.
inline constexpr std::string_view QRHelpPageURL = "https://messages.google.com/web/UNCONFIRMED-QR-HELP-PAGE";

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
