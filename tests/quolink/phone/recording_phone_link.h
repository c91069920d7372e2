// A phone link without a network: every request is accepted as sent, and the acks posted are kept.
#pragma once

#include <string>
#include <vector>

#include "quolink/phone/session_handler.h"

namespace quolink::testing {

class RecordingPhoneLink : public PhoneLink {
 public:
  base::Status postMessage(const base::Context&, const rpc::OutgoingRPCMessage&) override { return base::Ok(); }
  base::Status postAcks(const std::vector<std::string>& ids) override {
    acks.push_back(ids);
    return base::Ok();
  }
  bool hasCookies() const override { return false; }

  // Each postAcks call's ids, in order. Read only once the handler that posts them is idle.
  std::vector<std::vector<std::string>> acks;
};

}  // namespace quolink::testing
