// The Client's phone watch: the host it gives the watch, and the pinger of each logged-in run.
#include "quolink/client/client_liveness.h"

#include "quolink/client/client.h"
#include "quolink/phone/phone_requests.h"

namespace quolink {

base::Status ClientLivenessHost::setActiveSession(const base::Context& ctx) {
  return quolink::setActiveSession(handler_, ctx);
}

base::Status ClientLivenessHost::reconnect(const base::Context& ctx) { return client_.reconnectFromTask(ctx); }

void ClientLivenessHost::triggerEvent(const events::Event& event) { client_.triggerEvent(event); }

}  // namespace quolink
