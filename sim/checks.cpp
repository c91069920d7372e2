// Request checks of the simulated service: headers, origin, body form, authentication and signature rules.
#include "checks.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "base/uuid.h"
#include "quolink/session/settings.h"
#include "quoproto/authentication.pb.h"
#include "quoproto/client.pb.h"
#include "quoproto/rpc.pb.h"
#include "sim_crypto.h"

namespace sim {
namespace {

// Compares each request with what the web client is expected to send and records the differences
// as findings in State, without rejecting anything itself. FindEndpoint turns a path into a table
// row that fixes the body form, the origin rule and the message type. CheckRequest starts with the
// method and the fixed headers, then uses that row to reach the auth part of the decoded body and
// look up the session. The network, origin, cookie and authorization checks depend on that
// session, so the lookup has to come before them.
constexpr std::string_view kPrefix = "/$rpc/google.internal.communications.instantmessaging.v1.";

// Built on first use and kept for the life of the program, so the pointers FindEndpoint returns
// into it stay valid. The kind and the prototype of a row must agree, because AuthOf and
// CheckRequest cast the decoded body by kind alone.
const std::array<Endpoint, 7>& Endpoints() {
  static const std::array<Endpoint, 7> table{{
      {"Registration/RegisterRefresh", EndpointKind::RegisterRefresh, BodyForm::Pblite, OriginRule::Account,
       &authentication::RegisterRefreshRequest::default_instance()},
      {"Registration/SignInGaia", EndpointKind::SignInGaia, BodyForm::Pblite, OriginRule::Account,
       &authentication::SignInGaiaRequest::default_instance()},
      {"Pairing/RegisterPhoneRelay", EndpointKind::RegisterPhoneRelay, BodyForm::Binary, OriginRule::Relay,
       &authentication::AuthenticationContainer::default_instance()},
      {"Pairing/RevokeRelayPairing", EndpointKind::RevokeRelayPairing, BodyForm::Binary, OriginRule::Relay,
       &authentication::RevokeRelayPairingRequest::default_instance()},
      {"Messaging/ReceiveMessages", EndpointKind::ReceiveMessages, BodyForm::Pblite, OriginRule::ByCookies,
       &client::ReceiveMessagesRequest::default_instance()},
      {"Messaging/SendMessage", EndpointKind::SendMessage, BodyForm::Pblite, OriginRule::ByCookies,
       &rpc::OutgoingRPCMessage::default_instance()},
      {"Messaging/AckMessages", EndpointKind::AckMessages, BodyForm::Pblite, OriginRule::ByCookies,
       &client::AckMessageRequest::default_instance()},
  }};
  return table;
}

// The fixed web-client headers, spelled out here rather than taken from the client.
struct ExpectedHeader {
  // Only a view, so it has to refer to text that outlives the entry, such as a literal. The value
  // is an owned string because some values are put together at run time.
  std::string_view name;
  std::string value;
};

// The key the service accepts: the one a developer gave both programs, else the placeholder.
std::string ExpectedAPIKey() {
  const char* key = std::getenv(std::string(quolink::kWebClientAPIKeyEnv).c_str());
  return key != nullptr && *key != '\0' ? std::string(key) : std::string(quolink::kWebClientAPIKey);
}

std::vector<ExpectedHeader> FixedHeaders() {
  return {
      {"sec-ch-ua", R"("Google Chrome";v="152", "Chromium";v="152", "Not-A.Brand";v="24")"},
      {"x-user-agent", "grpc-web-javascript/0.1"},
      {"x-goog-api-key", ExpectedAPIKey()},
      {"sec-ch-ua-mobile", "?1"},
      {"user-agent",
       "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/152.0.0.0 Safari/537.36"},
      {"sec-ch-ua-platform", "\"Android\""},
      {"accept", "*/*"},
      {"origin", std::string(quolink::kWebClientOrigin)},
      {"sec-fetch-site", "cross-site"},
      {"sec-fetch-mode", "cors"},
      {"sec-fetch-dest", "empty"},
      {"referer", std::string(quolink::kWebClientOrigin) + "/"},
      {"accept-language", "en-US,en;q=0.9"},
  };
}

// The casts are unchecked and rely on the body having been decoded into the message type of its
// endpoint. Null means there is no AuthMessage to check: either there is no body message, or the
// request is a SendMessage, whose auth part CheckRequest reads by itself.
const authentication::AuthMessage* AuthOf(const RequestView& view) {
  if (view.message == nullptr) return nullptr;
  switch (view.endpoint->kind) {
    case EndpointKind::RegisterRefresh:
      return &static_cast<const authentication::RegisterRefreshRequest*>(view.message)->messageauth();
    case EndpointKind::SignInGaia:
      return &static_cast<const authentication::SignInGaiaRequest*>(view.message)->authmessage();
    case EndpointKind::RegisterPhoneRelay:
      return &static_cast<const authentication::AuthenticationContainer*>(view.message)->authmessage();
    case EndpointKind::RevokeRelayPairing:
      return &static_cast<const authentication::RevokeRelayPairingRequest*>(view.message)->authmessage();
    case EndpointKind::ReceiveMessages:
      return &static_cast<const client::ReceiveMessagesRequest*>(view.message)->auth();
    case EndpointKind::AckMessages: return &static_cast<const client::AckMessageRequest*>(view.message)->authdata();
    case EndpointKind::SendMessage: return nullptr;
  }
  return nullptr;
}

// Parsing and printing again must give the same text, which rules out any other spelling of the
// same value. The upper half of byte 6 is the UUID version, and 4 stands for random.
bool IsCanonicalUUID(const std::string& text) {
  auto parsed = base::UUID::Parse(text);
  return parsed && parsed->String() == text && (parsed->bytes[6] >> 4) == 4;
}

}  // namespace

const Endpoint* FindEndpoint(std::string_view path) {
  // What remains after the prefix must match a row exactly, so "Messaging/SendMessage" is found
  // while a different case or a trailing slash is not. The view is passed by value, so shortening
  // it does not affect the caller.
  if (!path.starts_with(kPrefix)) return nullptr;
  path.remove_prefix(kPrefix.size());
  for (const auto& endpoint : Endpoints()) {
    if (endpoint.path == path) return &endpoint;
  }
  return nullptr;
}

std::map<std::string, std::string> ParseCookieHeader(const std::string& header) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    // The last cookie has no semicolon after it, so it runs to the end of the header; pos then
    // moves past the size and ends the loop.
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    auto eq = part.find('=');
    // Splits at the first equals sign only, so "a=1; b=2=3" gives a the value "1" and b the value
    // "2=3". A part without an equals sign is skipped, and a repeated name keeps its last value.
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

void CheckRequest(const RequestView& view, State& state) {
  auto find = [&](std::string problem) { state.AddFinding(view.ticket, view.path, std::move(problem)); };
  const httplib::Request& http = *view.http;
  if (http.method != "POST") find(fmt::format("method {} instead of POST", http.method));
  for (const auto& expected : FixedHeaders()) {
    if (!http.has_header(std::string(expected.name).c_str())) {
      find(fmt::format("header {} missing", expected.name));
    } else if (http.get_header_value(std::string(expected.name).c_str()) != expected.value) {
      find(fmt::format("header {} is {:?}, expected {:?}", expected.name,
                       http.get_header_value(std::string(expected.name).c_str()), expected.value));
    }
    if (http.get_header_value_count(std::string(expected.name).c_str()) > 1) {
      find(fmt::format("header {} sent more than once", expected.name));
    }
  }
  if (view.endpoint == nullptr) return;

  std::string contentType = http.get_header_value("content-type");
  std::string_view wantType = view.endpoint->form == BodyForm::Pblite ? kPbliteType : kBinaryType;
  if (contentType != wantType) find(fmt::format("content-type {:?}, expected {:?}", contentType, wantType));
  if (!view.record->decodeError.empty()) find("body does not decode: " + view.record->decodeError);

  const authentication::AuthMessage* auth = AuthOf(view);
  std::optional<Session> session;
  if (view.endpoint->kind == EndpointKind::RegisterRefresh) {
    const auto& refresh = *static_cast<const authentication::RegisterRefreshRequest*>(view.message);
    session = state.SessionByBrowser(refresh.currbrowserdevice().sourceid());
    if (refresh.messagetype() != 2) find(fmt::format("refresh messageType {}, expected 2", refresh.messagetype()));
    if (refresh.unixtimestamp() % 1000 != 0) find("refresh unixTimestamp is not whole milliseconds");
    if (!refresh.parameters().has_emptyarr()) find("refresh parameters.emptyArr missing");
    // pblite carries int64 numbers as doubles, so a userID beyond 2^53 arrives rounded: compare it
    // at the precision the wire form has.
    const auto& device = refresh.currbrowserdevice();
    if (session && (device.sourceid() != session->browserSourceID || device.network() != session->network ||
                    static_cast<double>(device.userid()) != static_cast<double>(session->browserUserID))) {
      find("refresh currBrowserDevice differs from the session's browser device");
    }
  } else if (auth != nullptr) {
    session = state.SessionByToken(auth->tachyonauthtoken());
  } else if (view.endpoint->kind == EndpointKind::SendMessage) {
    session =
        state.SessionByToken(static_cast<const rpc::OutgoingRPCMessage*>(view.message)->auth().tachyonauthtoken());
  }

  if (auth != nullptr) {
    const auto& cv = auth->configversion();
    if (cv.year() != 2026 || cv.month() != 9 || cv.day() != 2 || cv.v1() != 4 || cv.v2() != 6) {
      find(fmt::format("configVersion {}-{}-{} {}.{}, expected 2026-9-2 4.6", cv.year(), cv.month(), cv.day(), cv.v1(),
                       cv.v2()));
    }
    if (!IsCanonicalUUID(auth->requestid())) find(fmt::format("requestID {:?} is no random UUID", auth->requestid()));
    // Registration and unpairing name their network themselves; everything else carries the session's.
    std::optional<std::string> wantNetwork;
    switch (view.endpoint->kind) {
      case EndpointKind::RegisterPhoneRelay: wantNetwork = "Bugle"; break;
      case EndpointKind::SignInGaia: wantNetwork = "GDitto"; break;
      case EndpointKind::RevokeRelayPairing: wantNetwork = ""; break;
      default:
        if (session) wantNetwork = session->network;
    }
    if (wantNetwork && auth->network() != *wantNetwork) {
      find(fmt::format("network {:?}, expected {:?}", auth->network(), *wantNetwork));
    }
  }

  bool wantAccount = false;
  switch (view.endpoint->origin) {
    case OriginRule::Account: wantAccount = true; break;
    case OriginRule::Relay: wantAccount = false; break;
    case OriginRule::ByCookies: wantAccount = !session || !session->googleAccount || !session->cookies.empty(); break;
  }
  if ((view.origin == Origin::Account) != wantAccount) {
    find(fmt::format("sent to the {} origin, expected the {} origin",
                     view.origin == Origin::Account ? "account" : "relay", wantAccount ? "account" : "relay"));
  }

  // Cookies and the SAPISIDHASH belong to Google-account sessions that hold cookies, and only to them.
  std::string authorization = http.get_header_value("authorization");
  bool hasCookieHeader = http.has_header("cookie");
  if (session && (!session->googleAccount || session->cookies.empty())) {
    if (hasCookieHeader) find("cookie header sent by a session without cookies");
    if (!authorization.empty()) find("authorization header sent by a session without cookies");
  }
  if (session && session->googleAccount) {
    for (const auto& [name, value] : session->cookies) {
      auto it = view.record->cookies.find(name);
      if (it == view.record->cookies.end() || it->second != value) find("cookie " + name + " missing or changed");
    }
    auto sapisid = session->cookies.find("SAPISID");
    if (sapisid != session->cookies.end()) {
      constexpr std::string_view kScheme = "SAPISIDHASH ";
      auto underscore = authorization.find('_');
      if (!authorization.starts_with(kScheme) || underscore == std::string::npos) {
        find(fmt::format("authorization {:?} is no SAPISIDHASH", authorization));
      } else {
        std::string ts = authorization.substr(kScheme.size(), underscore - kScheme.size());
        std::string want = SHA1Hex(ts + " " + sapisid->second + " " + std::string(quolink::kWebClientOrigin));
        if (authorization.substr(underscore + 1) != want) find("SAPISIDHASH digest does not match");
      }
    }
  }
}

}  // namespace sim
