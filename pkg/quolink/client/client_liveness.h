// The client's side of the phone watch: what the pinger asks of the client (re-arm the session,
// reconnect, report), and the watch's place in the client's lifecycle.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "quolink/events/events.h"
#include "quolink/liveness/phone_watch.h"

namespace quolink {

class Client;

// Owned by the Client, for its whole life; what the client's PhoneWatch asks of the session.
class ClientLivenessHost final : public LivenessHost {
 public:
  // Session activation goes straight to the session handler; reconnecting and events are the
  // client's.
  ClientLivenessHost(Client& client, SessionHandler& handler) : client_(client), handler_(handler) {}

  base::Status setActiveSession(const base::Context& ctx) override;
  // Called from a pinger task of the run it ends, so it never waits for that run.
  base::Status reconnect(const base::Context& ctx) override;
  void triggerEvent(const events::Event& event) override;

 private:
  Client& client_;
  SessionHandler& handler_;
};

}  // namespace quolink
