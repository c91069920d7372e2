// Client construction, events, login state and the connection lifecycle.
#include "quolink/client/client.h"

#include <fmt/format.h>

#include "quolink/client/client_liveness.h"
#include "quolink/client/client_pairing.h"
#include "quolink/incoming/incoming_handler.h"
#include "quolink/liveness/phone_watch.h"
#include "quolink/pair/qr_pairing.h"
#include "quolink/pair_google/gaia_pairing.h"
#include "quolink/phone/post_connect.h"
#include "quolink/phone/presence_acker.h"
#include "quolink/phone/session_handler.h"
#include "quolink/phone/web_phone_link.h"
#include "quolink/session/settings.h"

namespace quolink {
namespace {

// The client whose event handler runs on this thread, if any: Disconnect called from there is on
// one of that client's own tasks and must not wait for them.
thread_local const Client* tDelivering = nullptr;

}  // namespace

Client::Client(std::shared_ptr<AuthData> auth, std::optional<PushKeys> pushKeys, base::Logger logger,
               const HTTPSettings& settings, base::Clock& clock, std::shared_ptr<RecentUpdates> recentUpdates)
    : auth_(std::move(auth)),
      origins_(ResolveAPIOrigins()),
      apiKey_(ResolveWebClientAPIKey()),
      logger_(std::move(logger)),
      clock_(clock),
      stop_(clock),
      shortCircuit_(clock) {
  LogRefusedOriginOverrides(logger_);
  webRequests_ = std::make_unique<WebRequests>(auth_, apiKey_.Value, settings, stop_, clock_, logger_);
  tokenRefresher_ = std::make_unique<TokenRefresher>(*webRequests_, auth_, origins_.Account, std::move(pushKeys),
                                                     clock_, logger_, *this);
  media_ = std::make_unique<media::MediaTransfer>(webRequests_->http(), auth_, origins_.Relay, logger_);
  phoneLink_ = std::make_unique<WebPhoneLink>(*webRequests_, auth_, origins_);
  // The phone watch and the session handler need each other: the handler nudges the pinger when an
  // answer is slow, the watch sends its pings through the handler. The nudge goes to the pinger's
  // signal, made before both; the answers that show the phone is there reach the watch through
  // incoming handling, which routes them.
  sessionHandler_ = std::make_unique<SessionHandler>(*phoneLink_, auth_, shortCircuit_, clock_, logger_);
  livenessHost_ = std::make_unique<ClientLivenessHost>(*this, *sessionHandler_);
  phoneWatch_ = std::make_unique<PhoneWatch>(*sessionHandler_, shortCircuit_, *livenessHost_, clock_, logger_);
  presence_ = std::make_unique<PresenceAcker>(*sessionHandler_, stop_, logger_);
  postConnect_ = std::make_unique<PostConnect>(*sessionHandler_, *phoneWatch_, *this, skipCount_, clock_, logger_);
  afterFirstOpen_ = postConnect_.get();
  pairingHost_ = std::make_unique<ClientPairingHost>(*this);
  qrPairing_ =
      std::make_unique<pair::QRPairing>(auth_, origins_.Relay, *pairingHost_, *pairingHost_, *this, clock_, logger_);
  gaiaPairing_ = std::make_unique<pair_google::GaiaPairing>(auth_, origins_.Account, *pairingHost_, *pairingHost_,
                                                            *pairingHost_, *qrPairing_, *this, clock_, logger_);
  incomingHandler_ =
      std::make_unique<IncomingHandler>(*sessionHandler_, *auth_, *this, *qrPairing_, *gaiaPairing_, *phoneWatch_,
                                        *presence_, logger_, skipCount_, std::move(recentUpdates));
  receiveLoop_ = std::make_unique<ReceiveLoop>(*webRequests_, *tokenRefresher_, auth_, origins_, *incomingHandler_,
                                               *this, *phoneWatch_, stop_, skipCount_, clock_, logger_);
}

Client::~Client() { Disconnect(); }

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
  if (!handler) return;
  const Client* outer = std::exchange(tDelivering, this);
  // The host's fault must not end the task that delivered the event (the stream reader, a pinger).
  try {
    handler(event);
  } catch (const std::exception& e) {
    logger_.Error()
        .Str("error", e.what())
        .Int("event_index", static_cast<std::int64_t>(event.index()))
        .Msg("Event handler threw an exception");
  } catch (...) {
    logger_.Error()
        .Int("event_index", static_cast<std::int64_t>(event.index()))
        .Msg("Event handler threw a non-standard exception");
  }
  tDelivering = outer;
}

bool Client::IsLoggedIn() const { return auth_ != nullptr && auth_->Browser().has_value() && auth_->HasCookies(); }

base::Status Client::checkLoggedIn() const {
  if (auth_ == nullptr || auth_->Token().TachyonAuthToken.empty()) return base::Fail(base::Error::New("no auth token"));
  if (!auth_->Browser()) return base::Fail(base::Error::New("not logged in"));
  return base::Ok();
}

base::Status Client::Connect(const base::Context& ctx) {
  if (auto st = checkLoggedIn(); !st) return st;
  LogPlaceholderAPIKeyUse(logger_, apiKey_, origins_);
  if (auto st = tokenRefresher_->refreshAuthToken(); !st) {
    if (isFatalRefreshError(st.error()))
      return base::Fail(base::Error::Wrap("failed to refresh auth token", st.error()));
    logger_.Warn()
        .Err(st.error())
        .Msg("Transient error refreshing auth token on connect, will retry in long polling loop");
  }
  std::lock_guard lock(lifecycleMu_);
  startLongPolling(ctx);
  stage_ = ClientStage::kRunning;
  return base::Ok();
}

void Client::Disconnect() {
  // First: a reconnect after pairing must not start a loop once this has closed it.
  qrPairing_->stop();
  gaiaPairing_->stop();
  {
    // From here on a pinger's recovery reconnects to nothing; one that got in first has started its
    // run and ack interval already, and both are ended below.
    std::lock_guard lock(lifecycleMu_);
    stage_ = ClientStage::kDisconnecting;
  }
  receiveLoop_->closeLongPolling();
  // Released first, so that a request cut below reports ErrDisconnectedBeforeResponse as its waiter.
  sessionHandler_->cancelAllResponseWaiters();
  // Ends back-off waits, requests and attempts in progress, the ack interval's POST among them, so
  // that no task of this client outlives the call.
  stop_.stop();
  sessionHandler_->stopAckInterval();
  if (tDelivering == this) {
    // On one of our own tasks, inside the event handler: the loop, a pinger's recovery or a task
    // that waits for this one may be further up this very stack. Everything was told to stop; the
    // joining is left to the next Disconnect or the destructor.
    phoneWatch_->cancelTasks();
  } else {
    receiveLoop_->waitTasks();
    // Only the receive loop starts these, and it has ended.
    presence_->waitTasks();
    // The catch-up requests the pingers started end here too.
    phoneWatch_->stopTasks();
  }
  stop_.reset();
  webRequests_->CloseIdleConnections();
}

void Client::StopAcknowledging() { sessionHandler_->stopAcknowledging(); }

void Client::startLongPolling(const base::Context& ctx) {
  phoneWatch_->bumpNextDataReceiveCheck(kFirstDataReceiveCheck);
  std::function<void(const base::Context&)> onFirstOpen;
  if (FirstOpenAction* action = afterFirstOpen_) {
    onFirstOpen = [action](const base::Context& stop) { action->afterFirstOpen(stop); };
  }
  receiveLoop_->startLoopTask(ctx, /*loggedIn=*/true, std::move(onFirstOpen));
  sessionHandler_->startAckInterval();
}

base::Status Client::Reconnect(const base::Context& ctx) { return reconnect(ctx, /*fromTask=*/false); }

base::Status Client::reconnectFromTask(const base::Context& ctx) { return reconnect(ctx, /*fromTask=*/true); }

base::Status Client::reconnect(const base::Context& ctx, bool fromTask) {
  base::Status loggedIn = base::Ok();
  {
    std::lock_guard lock(lifecycleMu_);
    if (fromTask && stage_ == ClientStage::kDisconnecting) {
      logger_.Debug().Msg(fmt::format("Not reconnecting: the client is {}", ClientStageName(stage_)));
      return base::Fail(base::Error::New(fmt::format("client is {}", ClientStageName(stage_))));
    }
    receiveLoop_->closeLongPolling();
    loggedIn = checkLoggedIn();
    if (loggedIn) startLongPolling(ctx);
    stage_ = loggedIn ? ClientStage::kRunning : ClientStage::kIdle;
  }
  // The event goes out without the lock: the host's handler may call Disconnect.
  if (!loggedIn) {
    logger_.Error().Err(loggedIn.error()).Msg("Failed to reconnect");
    triggerEvent(events::ListenFatalError{base::Error::Wrap("failed to reconnect", loggedIn.error())});
    return loggedIn;
  }
  logger_.Debug().Msg("Successfully reconnected to server");
  return base::Ok();
}

}  // namespace quolink
