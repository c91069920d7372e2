// Neighbours of incoming handling that do nothing, for benchmarks that run the handler without a client:
// a phone link that accepts everything, a nudge that never pings, and a host that counts events.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "quolink/incoming/incoming_handler.h"
#include "quolink/phone/session_handler.h"

namespace bench {

// Not final: a benchmark may post one kind of request for real and keep the rest of these.
class NullLink : public quolink::PhoneLink {
 public:
  base::Status postMessage(const base::Context&, const rpc::OutgoingRPCMessage&) override { return base::Ok(); }
  base::Status postAcks(const std::vector<std::string>&) override { return base::Ok(); }
  bool hasCookies() const override { return false; }
};

class NoNudge final : public quolink::PingNudge {
 public:
  bool pingShortCircuit() override { return false; }
};

// The parts past incoming handling: events are counted (also when a reader task delivers them while
// another task reads the count), the rest goes nowhere.
class CountingHost final : public quolink::EventSink,
                           public quolink::PairingEvents,
                           public quolink::GaiaPairingEvents,
                           public quolink::PhoneActivity,
                           public quolink::BrowserPresence {
 public:
  void triggerEvent(const quolink::events::Event&) const override { delivered.fetch_add(1, std::memory_order_relaxed); }
  void handlePairingEvent(const quolink::IncomingRPCMessage&) override {}
  void handleGaiaPairingEvent(const quolink::IncomingRPCMessage&) override {}
  void onPhoneActivity(std::string_view) override {}
  void bumpDataReceiveCheck() override {}
  void ackBrowserPresence() override {}
  mutable std::atomic<int> delivered{0};
};

}  // namespace bench
