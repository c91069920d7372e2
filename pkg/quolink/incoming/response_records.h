// The record each action's answer is parsed into, and the id completion applied to parsed records.
#pragma once

#include <memory>

#include <google/protobuf/message.h>

#include "quoproto/rpc.pb.h"

namespace quolink {

// A new empty record of the type the phone answers `action` with, or nullptr for actions whose
// payload is decrypted but not parsed (MESSAGE_READ, ACK_BROWSER_PRESENCE, the pairing actions, ...).
std::unique_ptr<google::protobuf::Message> newResponseRecord(rpc::ActionType action);

// The phone sometimes leaves a conversation's or message's id empty and puts it in a side record
// instead; copies it back so that every consumer can rely on the plain id fields. Records of other
// types are left alone.
void fillMissingIDs(google::protobuf::Message& record);

}  // namespace quolink
