// The library's record of one received message: the wire message with its decoded route data and
// decrypted payload.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "quoproto/authentication.pb.h"
#include "quoproto/events.pb.h"
#include "quoproto/rpc.pb.h"

namespace quolink {

struct IncomingRPCMessage {
  // The message as received. (The design calls this member IncomingRPCMessage; C++ does not allow a
  // member named like its record.)
  rpc::IncomingRPCMessage Wire;
  // A replay of older events, counted down from the stream's startup ack.
  bool IsOld = false;

  // At most one of these, by the wire message's route.
  std::optional<::events::RPCPairData> Pair;
  std::optional<authentication::RPCGaiaData> Gaia;
  std::optional<rpc::RPCMessageData> Message;

  std::optional<std::string> DecryptedData;
  // The decrypted payload parsed into the record its action answers with; shared so that the record
  // can be copied into events without copying the payload.
  std::shared_ptr<google::protobuf::Message> DecryptedMessage;
};

}  // namespace quolink
