// The records that carry requests to the phone: the SendMessage envelope (with the payload sealed
// under the session's keys) and the AckMessages request, both filled from the session's state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/result.h"
#include "quolink/session/auth_data.h"
#include "quoproto/client.pb.h"
#include "quoproto/rpc.pb.h"

namespace quolink {

// The parameters of one request to the phone.
struct PhoneRequestParams {
  rpc::ActionType Action = rpc::UNSPECIFIED;
  // Not owned; must stay alive until the send call returns. May be absent.
  const google::protobuf::Message* Payload = nullptr;
  std::string RequestID;  // a new random UUID when empty
  bool NoDefaultTTL = false;
  std::int64_t TTLOverride = 0;  // microseconds; used when non-zero
  bool Unencrypted = false;
  rpc::MessageType MessageType = rpc::UNKNOWN_MESSAGE_TYPE;  // BUGLE_MESSAGE when left unknown
  bool PingIfSlow = false;
};

// The SendMessage envelope for one request, filled from the session's state. Fails when the payload
// cannot be serialised or sealed (no payload keys, bad key size).
[[nodiscard]] base::Result<rpc::OutgoingRPCMessage> buildOutgoingEnvelope(const AuthData& auth,
                                                                          const PhoneRequestParams& params,
                                                                          const std::string& requestID,
                                                                          const std::string& sessionID);

// One AckMessages request acknowledging `ids` in order, under a fresh request id.
client::AckMessageRequest buildAckRequest(const AuthData& auth, const std::vector<std::string>& ids);

}  // namespace quolink
