// Client construction, events, login state and the connection lifecycle.
#include "quolink/client.h"

namespace quolink {
namespace {

constexpr auto kLongPollTimeout = std::chrono::minutes(30);

HTTPSettings LongPollSettings(HTTPSettings settings) {
  settings.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLongPollTimeout);
  return settings;
}

}  // namespace

Client::Client(std::shared_ptr<AuthData> auth, std::optional<PushKeys> pushKeys, base::Logger logger,
               HTTPSettings settings, base::Clock& clock)
    : auth_(std::move(auth)),
      pushKeys_(std::move(pushKeys)),
      logger_(std::move(logger)),
      clock_(clock),
      http_(settings),
      lphttp_(LongPollSettings(settings)) {}

void Client::SetEventHandler(events::EventHandler handler) {
  std::lock_guard lock(handlerMu_);
  evHandler_ = std::move(handler);
}

void Client::triggerEvent(const events::Event& event) const {
  events::EventHandler handler;
  {
    std::lock_guard lock(handlerMu_);
    handler = evHandler_;
  }
  if (handler) handler(event);
}

bool Client::IsLoggedIn() const { return auth_ != nullptr && auth_->Browser().has_value() && auth_->HasCookies(); }

base::Status Client::checkLoggedIn() const {
  if (auth_ == nullptr || auth_->Token().TachyonAuthToken.empty()) return base::Fail(base::Error::New("no auth token"));
  if (!auth_->Browser()) return base::Fail(base::Error::New("not logged in"));
  return base::Ok();
}

base::Status Client::Connect(const base::Context& ctx) {
  (void)ctx;  // the receive loop, started here once it exists, runs under this token
  if (auto st = checkLoggedIn(); !st) return st;
  if (auto st = refreshAuthToken(); !st) {
    if (isFatalRefreshError(st.error())) return base::Fail(base::Error::Wrap("failed to refresh auth token", st.error()));
    logger_.Warn().Err(st.error()).Msg(
        "Transient error refreshing auth token on connect, will retry in long polling loop");
  }
  // Seam: startLongPolling(ctx) (receive loop, ack interval, phone pinger) is called here by the
  // longpoll part of the library.
  return base::Ok();
}

void Client::Disconnect() {
  // Seam: closeLongPolling, stopping the ack interval and releasing response waiters come first
  // once the receive loop and session handler exist.
  http_.CloseIdleConnections();
}

}  // namespace quolink
