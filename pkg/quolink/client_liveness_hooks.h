// Connects a PhoneWatch to the receive side: the answer and slow-answer hooks of ClientPhoneLink and
// the phone-activity and update hooks of incoming handling.
#pragma once

#include "quolink/client_phone_link.h"
#include "quolink/incoming/incoming_handler.h"
#include "quolink/liveness/phone_watch.h"

namespace quolink {

// After this, an answer to any request but a ping and a data event that is not old count as signs
// of life, an update event that is not old pushes the data-receive check to dataReceiveCheckInterval
// ahead, and a slow PingIfSlow request nudges the pinger. `watch` must outlive both.
void attachPhoneWatch(PhoneWatch& watch, ClientPhoneLink& link, IncomingHooks& hooks);

}  // namespace quolink
