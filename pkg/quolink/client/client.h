// Client: one connection of the library to the service for one paired phone.
//
// Owns the session's state (AuthData, the stop token, the count of old events) and the lifecycle:
// Connect, Reconnect and Disconnect. Everything else is done by parts it makes and wires once, in
// its constructor, each given its collaborators as narrow interfaces: the request layer and token
// refresh (http/), the receive loop (longpoll/), incoming handling (incoming/), requests to the
// phone with their acknowledgements and the sequence after the first open of a stream (phone/), the
// phone watch (liveness/), media transfer (media/) and pairing (pair/, pair_google/). The client
// forwards its public operations to them and hands their events to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/client/client_stage.h"
#include "quolink/events/errors.h"
#include "quolink/events/events.h"
#include "quolink/http/http_transport.h"
#include "quolink/liveness/liveness.h"
#include "quolink/longpoll/receive_loop.h"
#include "quolink/media/media.h"
#include "quolink/phone/post_connect.h"
#include "quolink/session/auth_data.h"
#include "quolink/session/settings.h"
#include "quolink/session/stop_switch.h"
#include "quolink/session/task_group.h"
#include "quolink/web/token_refresher.h"
#include "quolink/web/web_requests.h"
#include "quoproto/authentication.pb.h"
#include "quoproto/client.pb.h"

namespace quolink {

class ClientLivenessHost;
class ClientPairingHost;
class IncomingHandler;
class PhoneWatch;
class PresenceAcker;
class RecentUpdates;
class ResponseQueue;
class DittoPinger;
class SessionHandler;
class WebPhoneLink;
namespace pair {
class QRPairing;
}
namespace pair_google {
class GaiaPairing;
class PairingSession;
}  // namespace pair_google

class Client final : public EventSink {
 public:
  // No network traffic. `lphttp` gets the same settings with a 30-minute overall time-out. Every
  // time and wait of the client runs on `clock`. `recentUpdates`, the memory of updates already
  // handed on, is for a host that makes a new client for the same session: given the last client's,
  // an update the service replays to this one is not reported a second time. Without one the client
  // starts with an empty memory of its own.
  Client(std::shared_ptr<AuthData> auth, std::optional<PushKeys> pushKeys, base::Logger logger,
         const HTTPSettings& settings, base::Clock& clock = base::SystemClock(),
         std::shared_ptr<RecentUpdates> recentUpdates = nullptr);
  // Disconnects and joins every task the client started.
  ~Client() override;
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
  // Ends the receive loop and its stream, cancels every request in flight, stops the ack interval
  // (queued acks stay queued), releases every response waiter and closes idle connections. Returns
  // once every task of the client ended; called from the client's own event handler (on one of its
  // tasks) it only stops them, and the tasks are joined by the next Disconnect or the destructor.
  void Disconnect();
  // From now on the client acknowledges nothing it receives, nor what it has queued: for a host that
  // is about to stop taking its events (it replaces the client), so that the service delivers what
  // this client reads from here on again to the next one. Never undone; safe on any task.
  void StopAcknowledging();
  // Supersedes the running loop and starts a new one; ListenFatalError when not logged in. Also
  // after a Disconnect.
  [[nodiscard]] base::Status Reconnect(const base::Context& ctx);

  // ---- operations on the phone (client_operations.cpp) ----
  //
  // Each builds one request record and hands it to the session handler. Those that return a record
  // wait for the phone's answer (60 s at most) and fail with "unexpected response type ..." when the
  // answer holds another record type, even if it reports success. Errors come back unchanged from
  // the session handler: the send error, the 60 s time-out wrapping ErrPhoneNoResponse,
  // ErrDisconnectedBeforeResponse, or the token's error. None retries.

  // The first call on this Client is sent as a BUGLE_ANNOTATION message, every later one (also
  // after Reconnect, also on other tasks at the same moment) as BUGLE_MESSAGE.
  [[nodiscard]] base::Result<client::ListConversationsResponse> ListConversations(
      const base::Context& ctx, const client::ListConversationsRequest& request);
  // Without a cursor the request carries none and the phone answers with the newest page.
  [[nodiscard]] base::Result<client::ListMessagesResponse> FetchMessages(
      const base::Context& ctx, const std::string& conversationID, std::int64_t count,
      const std::optional<client::Cursor>& cursor = std::nullopt);
  // Nudges the phone pinger when the phone is slow to answer (so are the three below).
  [[nodiscard]] base::Result<client::SendMessageResponse> SendMessage(const base::Context& ctx,
                                                                      const client::SendMessageRequest& request);
  [[nodiscard]] base::Result<client::GetOrCreateConversationResponse> GetOrCreateConversation(
      const base::Context& ctx, const client::GetOrCreateConversationRequest& request);
  [[nodiscard]] base::Result<client::UpdateConversationResponse> UpdateConversation(
      const base::Context& ctx, const client::UpdateConversationRequest& request);
  // An UPDATE_CONVERSATION with action DELETE; `phone` is sent only when not empty.
  [[nodiscard]] base::Status DeleteConversation(const base::Context& ctx, const std::string& conversationID,
                                                const std::string& phone);
  [[nodiscard]] base::Result<client::SendReactionResponse> SendReaction(const base::Context& ctx,
                                                                        const client::SendReactionRequest& request);
  [[nodiscard]] base::Result<client::DeleteMessageResponse> DeleteMessage(const base::Context& ctx,
                                                                          const std::string& messageID);
  // Waits for the phone's answer but does not look into it.
  [[nodiscard]] base::Status MarkRead(const base::Context& ctx, const std::string& conversationID,
                                      const std::string& messageID);
  // Makes this web session the active one: a new session id, then a GET_UPDATES request under that
  // id, not waited for. The phone answers by pushing its updates on the receive stream.
  [[nodiscard]] base::Status SetActiveSession(const base::Context& ctx);
  // Whether the phone's messaging app is the default SMS app.
  [[nodiscard]] base::Result<client::IsBugleDefaultResponse> IsBugleDefault(const base::Context& ctx);

  // ---- media transfer (client_media.cpp; the work is done by media::MediaTransfer) ----
  //
  // Media requests go through `http` to RelayAPIBase's media endpoint, without cookies or API key,
  // and are never retried.

  // Seals and uploads a file; the MediaContent goes into the message that refers to it.
  [[nodiscard]] base::Result<conversations::MediaContent> UploadMedia(const base::Context& ctx,
                                                                      std::span<const std::uint8_t> data,
                                                                      const std::string& fileName,
                                                                      const std::string& mime);
  [[nodiscard]] base::Result<media::StartGoogleUpload> StartUploadMedia(const base::Context& ctx, std::string sealed,
                                                                        const std::string& mime);
  [[nodiscard]] base::Result<media::MediaUpload> FinalizeUploadMedia(const base::Context& ctx,
                                                                     media::StartGoogleUpload start);
  // The plaintext stream of a received attachment. The caller reads it to its end (an error there
  // means the file is not complete) and closes it; the response stays bound to ctx while it is read.
  [[nodiscard]] base::Result<std::unique_ptr<crypto::AESGCMDecryptStream>> DownloadMedia(
      const base::Context& ctx, const std::string& mediaID, std::span<const std::uint8_t> key);

  // ---- pairing (client_pairing.cpp forwards to pair/ and pair_google/) ----

  // QR-code pairing: registers, starts the not-logged-in long poll under `ctx`, returns the QR text.
  [[nodiscard]] base::Result<std::string> StartLogin(const base::Context& ctx);
  [[nodiscard]] base::Result<authentication::RegisterPhoneRelayResponse> RegisterPhoneRelay();
  [[nodiscard]] base::Result<std::string> GenerateQRCodeData(const std::string& pairingKey) const;
  // No response and no error for a session that was never paired.
  [[nodiscard]] base::Result<std::optional<authentication::RevokeRelayPairingResponse>> UnpairBugle();
  // When set, a paired event stores its data and calls this instead of PairSuccessful and the reconnect.
  void SetPairCallback(std::function<void(const authentication::PairedData&)> cb);

  // Google-account pairing; the callback gets the emoji to show, once, between the two steps.
  [[nodiscard]] base::Status DoGaiaPairing(const base::Context& ctx,
                                           const std::function<void(const std::string&)>& callback);
  [[nodiscard]] base::Result<std::pair<std::string, std::unique_ptr<pair_google::PairingSession>>> StartGaiaPairing(
      const base::Context& ctx, const base::Context& longPollCtx);
  [[nodiscard]] base::Result<std::string> FinishGaiaPairing(const base::Context& ctx,
                                                            pair_google::PairingSession& session);
  // Picks among several candidate phones of the account (index modulo their number); default 0.
  void SetGaiaHackyDeviceSwitcher(std::uint32_t index);
  // Revokes the pairing of any kind of session; changes no local state.
  [[nodiscard]] base::Status Unpair(const base::Context& ctx);
  [[nodiscard]] base::Status UnpairGaia(const base::Context& ctx);

  // ---- for the client's own parts ----

  // Hands the event to the host's handler; whatever the handler throws is caught and logged.
  void triggerEvent(const events::Event& event) const override;

 private:
  friend class ClientTestPeer;
  friend class ClientPairingHost;
  friend class ClientLivenessHost;

  // ErrNilClient is impossible on an object; "no auth token", then "not logged in".
  [[nodiscard]] base::Status checkLoggedIn() const;
  // Starts a logged-in run of the receive loop (with the after-first-open action) and the ack
  // interval.
  void startLongPolling(const base::Context& ctx);

  // Reconnect as a pinger's recovery asks for it from the client's own tasks: once Disconnect has
  // begun it starts nothing (and fails) until the host's next Connect or Reconnect.
  [[nodiscard]] base::Status reconnectFromTask(const base::Context& ctx);
  // What both reconnects do. `fromTask` refuses to start anything once Disconnect has begun; without
  // it the host (or a pairing it started) lifts that refusal.
  [[nodiscard]] base::Status reconnect(const base::Context& ctx, bool fromTask);

  // The token Disconnect cancels; made when first asked for after a Disconnect.
  base::Context stopToken() { return stop_.stopToken(); }

  std::shared_ptr<AuthData> auth_;
  // Where the session's requests to the phone and its receive streams go, and the API key they carry,
  // resolved from the environment once, here, so that no request reads it.
  const APIOrigins origins_;
  const WebClientAPIKey apiKey_;
  // Set by each receive stream's startup acknowledgement; read by the after-first-open sequence.
  std::atomic<std::int32_t> skipCount_{0};
  base::Logger logger_;
  base::Clock& clock_;
  // Cancelled by Disconnect so that back-off waits, requests and attempts end and every task can be
  // joined; a superseded loop alone still finishes its wait. Made before every part that uses it.
  StopSwitch stop_;
  // Guards stage_, and is held while a run is started, so that Disconnect closes the gate either
  // before a reconnect looks at it or after that reconnect's run (and ack interval) has started.
  // Never held while an event is delivered or a task is joined.
  std::mutex lifecycleMu_;
  ClientStage stage_ = ClientStage::kIdle;
  std::unique_ptr<WebRequests> webRequests_;
  std::unique_ptr<TokenRefresher> tokenRefresher_;
  std::unique_ptr<media::MediaTransfer> media_;

  mutable std::mutex handlerMu_;  // guards evHandler_ only; never held while the handler runs
  events::EventHandler evHandler_;

  // The phone pinger's nudge signal; made before the session handler and the phone watch, which
  // share it.
  ShortCircuitSignal shortCircuit_;
  std::unique_ptr<WebPhoneLink> phoneLink_;
  std::unique_ptr<SessionHandler> sessionHandler_;
  std::unique_ptr<ClientLivenessHost> livenessHost_;
  // Gone before sessionHandler_ (its catch-up requests use it).
  std::unique_ptr<PhoneWatch> phoneWatch_;
  std::unique_ptr<PresenceAcker> presence_;
  std::unique_ptr<PostConnect> postConnect_;
  // Run once per logged-in loop after its first stream opened: postConnect_, unless a test swapped it
  // (ClientTestPeer); none when null.
  FirstOpenAction* afterFirstOpen_ = nullptr;
  std::unique_ptr<ClientPairingHost> pairingHost_;
  std::unique_ptr<pair::QRPairing> qrPairing_;
  std::unique_ptr<pair_google::GaiaPairing> gaiaPairing_;
  // After the parts it hands frames to.
  std::unique_ptr<IncomingHandler> incomingHandler_;

  // Last of the parts: its runs use every part above, and its destruction joins them.
  std::unique_ptr<ReceiveLoop> receiveLoop_;

  // Set by the first ListConversations on this Client; never reset.
  std::atomic<bool> conversationsFetchedOnce_{false};
};

}  // namespace quolink
