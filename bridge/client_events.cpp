// The client's events turned into bridge events and "state" changes.
//
// Runs on whichever task the client delivers on, concurrently with the worker; it shares only the
// client slot, the conversation cache, the session store and the output, each under its own lock.
#include "bridge/bridge.h"
#include "bridge/convert.h"

namespace bridge {

namespace {

// Inherits from the lambdas and merges their call operators into one overload set, so std::visit
// picks a handler by the event's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

bool Bridge::retireFromEvent(quolink::Client* c, const std::function<void()>& report) {
  if (c == nullptr) {
    if (report) report();
    return false;
  }
  if (!slot_.clearIfCurrent(c, report)) return false;
  // On the client's own task this only stops its tasks; the worker destroys it later.
  c->Disconnect();
  return true;
}

void Bridge::handleQuolinkEvent(quolink::Client* c, const quolink::events::Event& event,
                                quolink::RecentUpdates* shown) {
  namespace ev = quolink::events;
  if (c != nullptr && !slot_.isCurrent(c)) {
    // The client read this after it was told to stop acknowledging and before it left the slot: the
    // app never saw it, and the service delivers it again to the next client, which must let it pass.
    const auto* m = std::get_if<ev::WrappedMessage>(&event);
    if (shown != nullptr && m != nullptr) shown->forget(m->Message.messageid(), m->Data);
    return;
  }
  // The check above is only a shortcut: the slot may change before an event is reported, so each
  // report checks again in the same step as it emits.
  auto report = [&](const std::function<void()>& fn) { slot_.reportIfCurrent(c, fn); };
  std::visit(
      Overloaded{
          [&](const ev::PairSuccessful& e) {
            slot_.pairingFinished(c);
            if (c != nullptr) (void)session_.save(c, c->Auth());
            scheduleListing(c, e.QRData ? base::Duration(kListingDelayAfterQRPairing)
                                        : base::Duration(kListingDelayAfterGaiaPairing));
            report([&] {
              emit({{"event", "paired"}});
              emitState(BridgeState::kConnected, kConnected);
            });
          },
          [&](const ev::AuthTokenRefreshed&) {
            if (c != nullptr) (void)session_.save(c, c->Auth());
          },
          [&](const ev::ListenTemporaryError& e) {
            logger_.Warn().Err(e.Error).Msg("RCS temporary listen error");
            report([&] { emitState(BridgeState::kConnecting, "Reconnecting to Google Messages RCS…"); });
          },
          [&](const ev::ListenRecovered&) { report([&] { emitState(BridgeState::kConnected, kConnected); }); },
          [&](const ev::ListenFatalError& e) {
            // Reported only while still current: after an "unpair" or a replacement has taken the
            // slot, a stream that closes as the client is disconnected is nobody's news.
            retireFromEvent(c, [&] { emitState(BridgeState::kError, "RCS stream closed: " + e.Error.message()); });
          },
          [&](const ev::PhoneNotResponding&) {
            report([&] {
              emitState(BridgeState::kError,
                        "Pixel is not responding to Google Messages (click Reconnect RCS when online)");
            });
          },
          [&](const ev::PhoneRespondingAgain&) { report([&] { emitState(BridgeState::kConnected, kConnected); }); },
          [&](const ev::PingFailed& e) { logger_.Warn().Err(e.Error).Msg("RCS ping failed"); },
          [&](const ev::GaiaLoggedOut&) {
            retireFromEvent(c);
            session_.clear();
            emitState(BridgeState::kUnpaired, "Google Messages account logged out — sign in again to reconnect RCS");
          },
          [&](const authentication::RevokePairData&) {
            retireFromEvent(c);
            session_.clear();
            emitState(BridgeState::kUnpaired, "Unpaired from your Pixel — pair again to re-enable RCS");
          },
          [&](const ::events::UserAlertEvent& e) {
            switch (e.alerttype()) {
              case ::events::BROWSER_INACTIVE:
              case ::events::BROWSER_INACTIVE_FROM_TIMEOUT:
              case ::events::BROWSER_INACTIVE_FROM_INACTIVITY:
                report([&] {
                  emitState(BridgeState::kError,
                            "Another Google Messages session became active — click Reconnect RCS to take over");
                });
                break;
              case ::events::BROWSER_ACTIVE: report([&] { emitState(BridgeState::kConnected, kConnected); }); break;
              default: break;
            }
          },
          [&](const ::events::TypingData& e) {
            const std::string& threadId =
                e.conversationid().empty() ? e.somekindofgroupid().conversationid() : e.conversationid();
            if (threadId.empty()) return;
            report([&] {
              emit({{"event", "typing"}, {"threadId", threadId}, {"typing", e.type() == ::events::STARTED_TYPING}});
            });
          },
          [&](const conversations::Conversation& conv) {
            conversations_.put(conv);
            report([&] { emit({{"event", "conversation_updated"}, {"thread", convertConversation(conv)}}); });
          },
          [&](const ev::WrappedMessage& e) { handleIncomingMessage(c, e.Message, e.IsOld); },
          // Listed one by one, so that a new kind of event fails to compile until it is decided here.
          [&](const ev::AccountChange&) {},
          [&](const ev::NoDataReceived&) {},
          [&](const ev::HackySetActiveMayFail&) {},
          [&](const settings::Settings&) {},
      },
      event);
}

}  // namespace bridge
