// Session activation and the default-app query.
#include "quolink/phone/phone_requests.h"

namespace quolink {

base::Status setActiveSession(SessionHandler& handler, const base::Context& ctx) {
  // The new id goes into the handler before the request is built, so the request already travels
  // under it, both as its own id and as the envelope's session id.
  handler.ResetSessionID();
  PhoneRequestParams params;
  params.Action = rpc::GET_UPDATES;
  params.RequestID = handler.sessionID();
  params.NoDefaultTTL = true;
  return handler.sendMessageNoResponse(ctx, params);
}

base::Result<client::IsBugleDefaultResponse> isBugleDefault(SessionHandler& handler, const base::Context& ctx) {
  PhoneRequestParams params;
  params.Action = rpc::IS_BUGLE_DEFAULT;
  params.MessageType = rpc::BUGLE_MESSAGE;
  return typedResponse<client::IsBugleDefaultResponse>(handler.sendMessageWithParams(ctx, params));
}

}  // namespace quolink
