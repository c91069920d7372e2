// Google-account pairing: sign-in with the account's cookies, the choice of phone, the UKEY2
// handshake with it through the service, the derived keys; and unpairing of every kind of session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/events/events.h"
#include "quolink/incoming/incoming_collaborators.h"
#include "quolink/incoming/incoming_message.h"
#include "quolink/pair/pairing_host.h"
#include "quolink/pair_google/pairing_session.h"
#include "quolink/session/auth_data.h"
#include "quolink/session/stop_switch.h"
#include "quolink/session/task_group.h"
#include "quoproto/authentication.pb.h"
#include "quoproto/rpc.pb.h"

namespace quolink::pair_google {

inline constexpr base::Duration kClientInitTimeout = std::chrono::seconds(20);
// How long the pairing waits for its long poll to open before it gives up.
inline constexpr base::Duration kLongPollOpenTimeout = std::chrono::seconds(60);
// The cancel request is sent on a token that may end only with Disconnect; it gets this long of its
// own, so a service that never answers it cannot hold the failing pairing.
inline constexpr base::Duration kCancelRequestTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kNotSeenRecently = std::chrono::hours(48);
inline constexpr std::int64_t kPairingMessageTTL = 300000000;  // microseconds

class GaiaPairing final : public GaiaPairingEvents {
 public:
  using EmojiCallback = std::function<void(const std::string& emoji)>;

  GaiaPairing(std::shared_ptr<AuthData> auth, pair::ServiceRequests& service, pair::SessionControl& session,
              pair::PhoneRequests& phone, pair::RelayUnpairing& relay, const EventSink& events, base::Clock& clock,
              base::Logger logger);
  // Joins the reconnect task if one still runs.
  ~GaiaPairing() override;
  GaiaPairing(const GaiaPairing&) = delete;
  GaiaPairing& operator=(const GaiaPairing&) = delete;

  // Picks among several candidate phones (index modulo their number); default 0.
  std::atomic<std::uint32_t> GaiaHackyDeviceSwitcher{0};

  [[nodiscard]] base::Status DoGaiaPairing(const base::Context& ctx, const EmojiCallback& callback);
  [[nodiscard]] base::Result<std::pair<std::string, std::unique_ptr<PairingSession>>> StartGaiaPairing(
      const base::Context& ctx, const base::Context& longPollCtx);
  // The phone identifier "<mobile source id>/<number>".
  [[nodiscard]] base::Result<std::string> FinishGaiaPairing(const base::Context& ctx, PairingSession& session);
  [[nodiscard]] base::Status Unpair(const base::Context& ctx);
  [[nodiscard]] base::Status UnpairGaia(const base::Context& ctx);
  void handleGaiaPairingEvent(const IncomingRPCMessage& msg) override;

  [[nodiscard]] base::Result<authentication::SignInGaiaResponse> signInGaiaGetToken(const base::Context& ctx);
  authentication::SignInGaiaRequest baseSignInGaiaPayload() const;
  [[nodiscard]] base::Result<std::vector<PrimaryDeviceID>> getGaiaPrimaryDevices(const base::Context& ctx);
  [[nodiscard]] base::Result<authentication::GaiaPairingResponseContainer> sendGaiaPairingMessage(
      const base::Context& ctx, const PairingSession& session, rpc::ActionType action, const std::string& data);
  [[nodiscard]] base::Status cancelGaiaPairing(const base::Context& ctx, const PairingSession& session);

  // Ends waits that watch the part's own token (the cancel after a cancelled finish) and joins the
  // reconnect task; the part stays usable afterwards.
  void stop();

 private:
  base::Context stopToken();

  std::shared_ptr<AuthData> auth_;
  pair::ServiceRequests& service_;
  pair::SessionControl& session_;
  pair::PhoneRequests& phone_;
  pair::RelayUnpairing& relay_;
  const EventSink& events_;
  base::Clock& clock_;
  base::Logger logger_;

  StopSwitch stop_;  // the tasks' token; a new one after each stop
  TaskGroup tasks_;
};

}  // namespace quolink::pair_google
