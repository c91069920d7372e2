// Client: one connection of the library to the service for one paired phone.
//
// Owns the two HTTP clients and reports what happens through one event callback. The receive loop,
// the requests to the phone with their acknowledgements, and the phone-liveness watch attach to it
// in longpoll, session_handler and methods (not part of the library yet); Connect and Disconnect
// say where.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/auth_data.h"
#include "quolink/events/errors.h"
#include "quolink/events/events.h"
#include "quolink/http_transport.h"
#include "quolink/quoproto/authentication.pb.h"

namespace quolink {

inline constexpr std::string_view ContentTypeProtobuf = "application/x-protobuf";
inline constexpr std::string_view ContentTypePBLite = "application/json+protobuf";

// A web-push subscription sent with token refreshes. Not persisted.
struct PushKeys {
  std::string URL;
  std::string P256DH;  // bytes
  std::string Auth;    // bytes
};

class Client {
 public:
  // No network traffic. `lphttp` gets the same settings with a 30-minute overall time-out. Every
  // time and wait of the client runs on `clock`.
  Client(std::shared_ptr<AuthData> auth, std::optional<PushKeys> pushKeys, base::Logger logger,
         HTTPSettings settings, base::Clock& clock = base::SystemClock());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetEventHandler(events::EventHandler handler);
  // Shared with the host, which serialises it after AuthTokenRefreshed and PairSuccessful.
  const std::shared_ptr<AuthData>& Auth() const { return auth_; }
  const base::Logger& Logger() const { return logger_; }
  base::Clock& Clock() const { return clock_; }

  bool IsLoggedIn() const;

  // Refreshes the token when due. Returns the errors of checkLoggedIn and fatal refresh errors;
  // a transient refresh error is logged and left to the receive loop.
  [[nodiscard]] base::Status Connect(const base::Context& ctx);
  // Releases the idle connections of the request client.
  void Disconnect();

  // ---- library-internal operations, used by the client's own parts and their tests ----

  void triggerEvent(const events::Event& event) const;
  // ErrNilClient is impossible on an object; "no auth token", then "not logged in".
  [[nodiscard]] base::Status checkLoggedIn() const;

  // POSTs the message in the given content type with the web client's headers and cookies; retries
  // a 5xx twice, 1 s and then 2 s apart, on the token's clock; a long-poll request goes through
  // lphttp and is never retried. The caller reads and closes the response body.
  [[nodiscard]] base::Result<HTTPResponse> makeProtobufHTTPRequestContext(const base::Context& ctx,
                                                                          const std::string& url,
                                                                          const google::protobuf::Message& message,
                                                                          std::string_view contentType,
                                                                          bool longPoll);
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

  [[nodiscard]] base::Status refreshAuthToken(const std::optional<PushKeys>& keys = std::nullopt);
  // Stores a token; a null record counts as an empty token with TTL 0 (24 hours).
  void updateTachyonAuthToken(const authentication::TokenData* data);

 private:
  base::Status typedHTTPResponseInto(HTTPResponse response, google::protobuf::Message& target) const;

  std::shared_ptr<AuthData> auth_;
  std::optional<PushKeys> pushKeys_;
  base::Logger logger_;
  base::Clock& clock_;
  HTTPClient http_;
  HTTPClient lphttp_;

  mutable std::mutex handlerMu_;  // guards evHandler_ only; never held while the handler runs
  events::EventHandler evHandler_;
};

// Decodes a response body by its Content-Type: binary for "application/x-protobuf", pblite for
// "application/json+protobuf" and "text/plain"; parameters such as a charset are ignored.
[[nodiscard]] base::Status decodeProtoResp(std::string_view body, std::string_view contentType,
                                           google::protobuf::Message& target);

// True for refresh errors that end the session: the service's not-found and invalid-credentials
// answers, and HTTP 401, 403 and 404.
bool isFatalRefreshError(const base::Error& err);

}  // namespace quolink
