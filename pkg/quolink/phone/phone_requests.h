// Requests to the phone that more than one part sends: session activation and the default-app query.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "quolink/phone/session_handler.h"
#include "quoproto/client.pb.h"

namespace quolink {

// Makes this web session the active one: a new session id, then a GET_UPDATES request under that id,
// not waited for. The phone answers by pushing its updates on the receive stream.
[[nodiscard]] base::Status setActiveSession(SessionHandler& handler, const base::Context& ctx);

// Whether the phone's messaging app is the default SMS app; waits for the answer.
[[nodiscard]] base::Result<client::IsBugleDefaultResponse> isBugleDefault(SessionHandler& handler,
                                                                          const base::Context& ctx);

}  // namespace quolink
