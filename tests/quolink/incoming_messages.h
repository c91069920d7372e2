// Messages as the receive stream hands them to incoming handling, for tests that play the phone's
// side without the service framing them.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "quoproto/rpc.pb.h"

namespace quolink::testing {

// A message of `route` whose content is `data`, serialized as the phone sends it.
inline rpc::IncomingRPCMessage RouteMessage(const std::string& responseID, rpc::BugleRoute route,
                                            const google::protobuf::Message& data) {
  rpc::IncomingRPCMessage m;
  m.set_responseid(responseID);
  m.set_bugleroute(route);
  m.set_messagedata(data.SerializeAsString());
  return m;
}

// A data event (an answer or an update) carrying `data`.
inline rpc::IncomingRPCMessage DataMessage(const std::string& responseID, const rpc::RPCMessageData& data) {
  return RouteMessage(responseID, rpc::DataEvent, data);
}

}  // namespace quolink::testing
