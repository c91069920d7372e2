// Client: one connection of the library to the service for one paired phone.
//
// Owns the two HTTP clients and reports what happens through one event callback. The receive loop,
// the requests to the phone with their acknowledgements, and the phone-liveness watch attach to it
// in longpoll, session_handler and methods (not part of the library yet); Connect and Disconnect
// say where.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
#include "quolink/quoproto/client.pb.h"

namespace quolink {

class ClientLivenessHost;
class ClientPhoneLink;
class IncomingHandler;
class PhoneWatch;
class dittoPinger;
class SessionHandler;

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
  // Disconnects and joins every task the client started.
  ~Client();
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
  // Starts the receive loop (and the ack interval) under `ctx` after the checks above.
  [[nodiscard]] base::Status Connect(const base::Context& ctx);
  // Ends the receive loop and its stream, stops the ack interval (queued acks stay queued), releases
  // every response waiter and closes idle connections. Returns once every task of the loop ended.
  void Disconnect();
  // Supersedes the running loop and starts a new one; ListenFatalError when not logged in.
  [[nodiscard]] base::Status Reconnect(const base::Context& ctx);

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

  // ---- receive loop (longpoll.cpp) ----

  // The receive loop for listen id `id` (taken by startLoopTask); runs on the calling task until
  // that id is superseded or a fatal error.
  void doLongPoll(const base::Context& ctx, bool loggedIn, std::function<void(const base::Context&)> onFirstOpen,
                  std::int64_t id);
  // Starts a logged-in loop on its own task (with the after-first-open action) and the ack interval.
  void startLongPolling(const base::Context& ctx);
  // Starts a loop on its own task; pairing starts its loops without the logged-in mark.
  void startLoopTask(const base::Context& ctx, bool loggedIn, std::function<void(const base::Context&)> onFirstOpen);
  // Ends the current loop and stream.
  void closeLongPolling();
  std::int64_t listenID() const { return listenID_.load(); }
  std::int32_t skipCount() const { return skipCount_.load(); }
  SessionHandler& sessionHandler() { return *sessionHandler_; }
  IncomingHandler& incomingHandler() { return *incomingHandler_; }

  // Run once per logged-in loop after its first stream opened, on its own task (postConnect);
  // `stop` is done when the client disconnects. Empty: nothing runs.
  std::function<void(const base::Context& stop)> afterFirstOpen;

  // The phone watch (liveness record, data-receive deadline, pinger of each logged-in run); lives
  // as long as the client, across reconnects.
  PhoneWatch& phoneWatch() { return *phoneWatch_; }

 private:
  // Starts fn on a task that Disconnect joins.
  void spawn(std::function<void()> fn);
  void joinTasks();
  void backOff(int errors, base::Level level, std::string_view message, const std::optional<base::Error>& err,
               const base::Logger& log, std::optional<int> statusCode = std::nullopt);
  client::ReceiveMessagesRequest buildReceiveRequest(const std::string& listenUUID) const;

  // ---- phone liveness (client_liveness.cpp) ----
  // The pinger of a logged-in run; it stops when `stop` is done or when it is destroyed.
  std::unique_ptr<dittoPinger> startPhonePinger(const base::Context& stop, const base::Logger& log,
                                                const base::Context& ctx);
  // Reports NoDataReceived and asks the phone for what it sent meanwhile, on a task of its own.
  void requestUpdatesAfterGap(const base::Logger& log, std::string_view reason);
  void bumpNextDataReceiveCheck(base::Duration d);

  base::Status typedHTTPResponseInto(HTTPResponse response, google::protobuf::Message& target) const;

  std::shared_ptr<AuthData> auth_;
  std::optional<PushKeys> pushKeys_;
  base::Logger logger_;
  base::Clock& clock_;
  HTTPClient http_;
  HTTPClient lphttp_;

  mutable std::mutex handlerMu_;  // guards evHandler_ only; never held while the handler runs
  events::EventHandler evHandler_;

  std::unique_ptr<ClientPhoneLink> phoneLink_;
  std::unique_ptr<SessionHandler> sessionHandler_;
  std::unique_ptr<ClientLivenessHost> livenessHost_;
  // Before incomingHandler_ is made (its hooks lead here) and gone before sessionHandler_ (its
  // catch-up requests use it).
  std::unique_ptr<PhoneWatch> phoneWatch_;
  std::unique_ptr<IncomingHandler> incomingHandler_;

  std::atomic<std::int64_t> listenID_{0};
  std::atomic<std::int32_t> skipCount_{0};
  std::atomic<bool> disconnecting_{false};
  std::mutex connMu_;  // guards longPollingConn_ only (the atomic swap)
  std::shared_ptr<BodyStream> longPollingConn_;

  // Cancelled by Disconnect so that back-off waits and attempts end and every task can be joined;
  // a superseded loop alone still finishes its wait.
  std::mutex tasksMu_;
  std::optional<base::Context> stopCtx_;
  base::CancelFunc stopCancel_;
  std::vector<std::thread> tasks_;
};

// Decodes a response body by its Content-Type: binary for "application/x-protobuf", pblite for
// "application/json+protobuf" and "text/plain"; parameters such as a charset are ignored.
[[nodiscard]] base::Status decodeProtoResp(std::string_view body, std::string_view contentType,
                                           google::protobuf::Message& target);

// True for refresh errors that end the session: the service's not-found and invalid-credentials
// answers, and HTTP 401, 403 and 404.
bool isFatalRefreshError(const base::Error& err);

}  // namespace quolink
