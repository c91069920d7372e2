// PresenceAcker: the ACK_BROWSER_PRESENCE request.
#include "quolink/phone/presence_acker.h"

namespace quolink {

void PresenceAcker::ackBrowserPresence() {
  // The stop token is taken at the call, not when the task gets to run.
  tasks_.Go([this, stop = stop_.stopToken()] {
    PhoneRequestParams params;
    // RequestID stays empty, so buildMessage makes a new random UUID for each ack.
    params.Action = rpc::ACK_BROWSER_PRESENCE;
    if (auto st = handler_.sendMessageNoResponse(stop, params); !st) {
      logger_.Warn().Err(st.error()).Msg("Failed to ack browser presence");
    }
  });
}

}  // namespace quolink
