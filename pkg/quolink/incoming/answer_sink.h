// AnswerSink: what incoming handling hands on to the requests side: acknowledgements of every received
// message and the answers that requests wait for.
#pragma once

#include <string>

#include "quolink/incoming/incoming_message.h"

namespace quolink {

class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Queues the acknowledgement of one received message id.
  virtual void queueMessageAck(const std::string& id) = 0;
  // True when `msg` answered a waiting request and was moved into it; left as it was otherwise.
  // Never blocks.
  virtual bool receiveResponse(IncomingRPCMessage&& msg) = 0;
  // Sends the queued acknowledgements now.
  virtual void sendAckRequest() = 0;
};

}  // namespace quolink
