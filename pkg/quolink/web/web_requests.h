// WebRequests: the client's requests to the service as the web client makes them (its headers and
// cookies), with retries of server errors, tied to the client's stop token, and typed answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/http/http_transport.h"
#include "quolink/session/auth_data.h"
#include "quolink/session/stop_switch.h"

namespace quolink {

inline constexpr std::string_view kContentTypeProtobuf = "application/x-protobuf";
inline constexpr std::string_view kContentTypePBLite = "application/json+protobuf";

class WebRequests {
 public:
  // `lphttp` gets the same settings as `http` with a 30-minute overall time-out. Cookies go out from
  // and come back into `auth`; every request carries `apiKey` (resolved once by the client: see
  // ResolveWebClientAPIKey) and is cut short when `stop`'s current token is cancelled.
  WebRequests(std::shared_ptr<AuthData> auth, std::string apiKey, const HTTPSettings& settings, StopSwitch& stop,
              base::Clock& clock, base::Logger logger);

  // POSTs the message in the given content type with the web client's headers and cookies, on `ctx`
  // and the client's stop token (Disconnect cancels every request in flight); retries a 5xx twice,
  // 1 s and then 2 s apart, on the token's clock; a long-poll request goes through lphttp and is
  // never retried. The caller reads and closes the response body.
  [[nodiscard]] base::Result<HTTPResponse> makeProtobufHTTPRequestContext(const base::Context& ctx,
                                                                          const std::string& url,
                                                                          const google::protobuf::Message& message,
                                                                          std::string_view contentType, bool longPoll);
  [[nodiscard]] base::Result<HTTPResponse> makeProtobufHTTPRequest(const std::string& url,
                                                                   const google::protobuf::Message& message,
                                                                   std::string_view contentType);

  // Reads and closes the body; a 2xx decodes into a fresh T, anything else becomes HTTPError or
  // RequestError.
  template <class T>
  [[nodiscard]] base::Result<T> typedHTTPResponse(base::Result<HTTPResponse> response) const {
    if (!response) return base::Fail(response.error());
    T record;
    if (auto st = typedHTTPResponseInto(std::move(*response), record); !st) return base::Fail(st.error());
    return record;
  }
  // The request and the reading of its answer under a deadline `timeout` from now (and the stop
  // token): for requests no caller's token bounds, since the client's HTTP settings may carry no
  // overall time-out and a service that never answers must not hold the caller for good.
  template <class T>
  [[nodiscard]] base::Result<T> typedRequestWithin(base::Duration timeout, const std::string& url,
                                                   const google::protobuf::Message& message,
                                                   std::string_view contentType) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock_), timeout);
    auto record = typedHTTPResponse<T>(makeProtobufHTTPRequestContext(ctx, url, message, contentType, false));
    cancel();
    return record;
  }
  // The same into a record the caller holds.
  [[nodiscard]] base::Status typedHTTPResponseInto(HTTPResponse response, google::protobuf::Message& target) const;

  // The short-request client; media transfers go through it directly.
  const HTTPClient& http() const { return http_; }
  void CloseIdleConnections() { http_.CloseIdleConnections(); }

 private:
  std::shared_ptr<AuthData> auth_;
  const std::string apiKey_;
  StopSwitch& stop_;
  base::Clock& clock_;
  base::Logger logger_;
  HTTPClient http_;
  HTTPClient lphttp_;
};

// Decodes a response body by its Content-Type: binary for "application/x-protobuf", pblite for
// "application/json+protobuf" and "text/plain"; parameters such as a charset are ignored.
[[nodiscard]] base::Status decodeProtoResp(std::string_view body, std::string_view contentType,
                                           google::protobuf::Message& target);

}  // namespace quolink
