// A connected Client against the simulated phone, with helpers to ask the phone and wait for its pushes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "client_test_peer.h"
#include "eventually.h"
#include "quolink/phone/session_handler.h"

namespace quolink::testing {

class PhoneTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    sim_->Post("/phone/reset");
    sim_->Post("/stream/heartbeat", {{"interval_ms", 0}});
    sim_->Post("/stream/chunking", {{"mode", "whole"}});
    Provision();
    ConnectAndWait();
  }
  void TearDown() override {
    if (client_) client_->Disconnect();
    ClientTest::TearDown();
  }

  void ConnectAndWait() {
    ASSERT_TRUE(client_->Connect(bg_));
    ASSERT_TRUE(testsupport::Eventually([&] { return OpenStreams(browserSourceID_) >= 1; })) << "stream never opened";
  }

  std::size_t OpenStreams(const std::string& session) {
    return sim_->Get("/stream/open?session=" + session)["open"].get<std::size_t>();
  }

  // A token on the real clock that gives up after `ms`; the client's own 60 s timer runs on the test
  // clock and never fires here.
  std::pair<base::Context, base::CancelFunc> RealTimeout(int ms) {
    return base::WithTimeout(base::Context::Background(base::SystemClock()), std::chrono::milliseconds(ms));
  }

  base::Result<IncomingRPCMessage> Ask(rpc::ActionType action, const google::protobuf::Message* payload,
                                       const std::function<void(PhoneRequestParams&)>& tweak = {}) {
    PhoneRequestParams params;
    params.Action = action;
    params.Payload = payload;
    if (tweak) tweak(params);
    auto [ctx, cancel] = RealTimeout(10000);
    auto out = ClientTestPeer::sessionHandler(*client_).sendMessageWithParams(ctx, params);
    cancel();
    return out;
  }

  // Activates the session the way the client does: a new session id, then GET_UPDATES carrying it.
  std::string Activate() {
    auto& handler = ClientTestPeer::sessionHandler(*client_);
    handler.ResetSessionID();
    PhoneRequestParams params;
    params.Action = rpc::GET_UPDATES;
    params.RequestID = handler.sessionID();
    params.NoDefaultTTL = true;
    EXPECT_TRUE(handler.sendMessageNoResponse(bg_, params));
    return params.RequestID;
  }

  template <class E>
  std::vector<E> EventsOf() {
    std::lock_guard lock(eventsMu_);
    std::vector<E> out;
    for (const auto& ev : events_) {
      if (const auto* e = std::get_if<E>(&ev)) out.push_back(*e);
    }
    return out;
  }

  nlohmann::json PhoneSession(const std::string& browser) { return sim_->Get("/phone/sessions/" + browser); }

  // Sends the queued acks until the phone has recorded `n` acks of `id`.
  bool AckedTimes(const std::string& id, std::size_t n) {
    return testsupport::Eventually([&] {
      ClientTestPeer::sessionHandler(*client_).sendAckRequest();
      std::size_t seen = 0;
      for (const auto& ack : sim_->Get("/phone/acks")) seen += ack["id"] == id ? 1 : 0;
      return seen >= n;
    });
  }

  base::Context bg_ = base::Context::Background(clock_);
};

// The decrypted payload of an answer as its record, or null when it is of another type.
template <class R>
const R* RecordOf(const IncomingRPCMessage& msg) {
  return dynamic_cast<const R*>(msg.DecryptedMessage.get());
}

}  // namespace quolink::testing
