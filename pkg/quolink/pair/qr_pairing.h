// QR-code pairing: registration as a relayed browser, the QR text, the pair events, the relay
// revocation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "quolink/events/events.h"
#include "quolink/incoming/incoming_collaborators.h"
#include "quolink/incoming/incoming_message.h"
#include "quolink/pair/pairing_host.h"
#include "quolink/session/auth_data.h"
#include "quolink/session/stop_switch.h"
#include "quolink/session/task_group.h"
#include "quoproto/authentication.pb.h"

namespace quolink::pair {

inline constexpr base::Duration kReconnectAfterQRPair = std::chrono::seconds(2);
// The registration and the revocation each get this long, answer body included: a service that never
// answers, or answers a byte at a time, cannot hold the pairing or the unpairing (and the bridge's
// worker behind them) for as long as it likes.
inline constexpr base::Duration kRelayRequestTimeout = std::chrono::seconds(30);

class QRPairing final : public PairingEvents, public RelayUnpairing {
 public:
  using PairCallback = std::function<void(const authentication::PairedData&)>;

  QRPairing(std::shared_ptr<AuthData> auth, ServiceRequests& service, SessionControl& session, const EventSink& events,
            base::Clock& clock, base::Logger logger);
  // Ends a pending reconnect and joins its task.
  ~QRPairing() override;
  QRPairing(const QRPairing&) = delete;
  QRPairing& operator=(const QRPairing&) = delete;

  // Registers, stores the token, starts the not-logged-in long poll under `ctx` and returns the QR
  // text. Registration errors are returned as they come and start nothing.
  [[nodiscard]] base::Result<std::string> StartLogin(const base::Context& ctx);
  [[nodiscard]] base::Result<authentication::RegisterPhoneRelayResponse> RegisterPhoneRelay();
  void handlePairingEvent(const IncomingRPCMessage& msg) override;
  void completePairing(const authentication::PairedData& data);
  // No response and no error when the session was never paired (no token or no browser record).
  [[nodiscard]] base::Result<std::optional<authentication::RevokeRelayPairingResponse>> UnpairBugle();
  // UnpairBugle without its answer.
  [[nodiscard]] base::Status revokeRelayPairing() override;

  // When set, a paired event only stores its data and calls this: no event, no reconnect.
  void SetPairCallback(PairCallback cb);

  // Ends a reconnect still waiting its 2 s and joins it; the part stays usable afterwards.
  void stop();

 private:
  base::Context stopToken();

  std::shared_ptr<AuthData> auth_;
  ServiceRequests& service_;
  SessionControl& session_;
  const EventSink& events_;
  base::Logger logger_;

  mutable std::mutex mu_;  // guards pairCallback_; never held while calling out
  PairCallback pairCallback_;
  StopSwitch stop_;  // the tasks' token; a new one after each stop
  TaskGroup tasks_;
};

}  // namespace quolink::pair
