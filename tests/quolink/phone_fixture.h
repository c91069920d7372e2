// A client connected to the simulated phone, with the requests the phone received opened here with
// the session's own keys, and answers the test puts on the receive stream itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/uuid.h"
#include "client_fixture.h"
#include "client_test_peer.h"
#include "eventually.h"
#include "incoming_messages.h"
#include "pblite/deserialize.h"
#include "pblite/serialize.h"
#include "quolink/phone/session_handler.h"
#include "quoproto/rpc.pb.h"

namespace quolink::testing {

using namespace std::chrono_literals;

// One request as the phone received it: the envelope, its inner data and the opened payload.
struct SentRequest {
  rpc::OutgoingRPCMessage envelope;
  rpc::OutgoingRPCData data;
  std::string payload;  // decrypted request record; empty when none was sent
};

class OperationsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    sim_->Post("/phone/reset");
    sim_->Post("/stream/heartbeat", {{"interval_ms", 0}});
    Provision();
  }
  void TearDown() override {
    if (client_) client_->Disconnect();
    const auto findings = sim_->Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
    ClientTest::TearDown();
  }

  // Every request to the phone so far, in order, optionally only those of one action.
  std::vector<SentRequest> Sent(std::optional<rpc::ActionType> action = std::nullopt) {
    std::vector<SentRequest> out;
    const auto keys = auth_->RequestCrypto();
    for (const auto& r : sim_->Requests()) {
      if (r["path"] != std::string(kSendMessagePath)) continue;
      auto body = base::Base64Decode(r["body_b64"].get<std::string>());
      EXPECT_TRUE(body);
      SentRequest sent;
      auto st = pblite::Unmarshal(std::string(body->begin(), body->end()), sent.envelope);
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(sent.data.ParseFromString(sent.envelope.data().messagedata()));
      if (action && sent.data.action() != *action) continue;
      if (!sent.data.encryptedprotodata().empty()) {
        const auto& sealed = sent.data.encryptedprotodata();
        auto plain = keys->Decrypt(base::Bytes(sealed.begin(), sealed.end()));
        EXPECT_TRUE(plain);
        if (plain) sent.payload.assign(plain->begin(), plain->end());
      }
      out.push_back(std::move(sent));
    }
    return out;
  }
  template <class R>
  R LastPayload(rpc::ActionType action) {
    auto sent = Sent(action);
    R record;
    EXPECT_FALSE(sent.empty()) << rpc::ActionType_Name(action);
    if (!sent.empty()) {
      EXPECT_TRUE(record.ParseFromString(sent.back().payload));
    }
    return record;
  }

  // Connects and lets the post-connect sequence run on the test clock until the session is active
  // and the default-app check was answered.
  void ConnectAndActivate() {
    Activate([this] { return client_->Connect(ctx_); }, /*expectCheck=*/true);
  }
  // Starts a loop with `start`, then moves the clock until the new loop activated the session and,
  // when `expectCheck`, the default-app check was answered.
  void Activate(const std::function<base::Status()>& start, bool expectCheck) {
    const std::size_t activations = Sent(rpc::GET_UPDATES).size();
    const std::size_t checks = Sent(rpc::IS_BUGLE_DEFAULT).size();
    ASSERT_TRUE(start());
    ASSERT_TRUE(testsupport::Eventually([&] {
      if (Sent(rpc::GET_UPDATES).size() > activations) return true;
      clock_.Advance(500ms);
      return false;
    }));
    if (!expectCheck) return;
    // The GET_UPDATES seen above may be the liveness watch's own (after a long clock jump) while the
    // sequence still sleeps before its activation: keep the clock moving until the check goes out.
    ASSERT_TRUE(testsupport::Eventually([&] {
      if (Sent(rpc::IS_BUGLE_DEFAULT).size() > checks) return true;
      clock_.Advance(500ms);
      return false;
    }));
    // The check's answer: its waiter is gone once it came.
    ASSERT_TRUE(testsupport::Eventually([&] { return ClientTestPeer::sessionHandler(*client_).waiterCount() == 0; }));
  }

  // A session that just paired answers a request through the phone, and the simulator saw nothing
  // amiss on the way.
  void ExpectSessionWorks() {
    client::ListConversationsRequest list;
    list.set_count(5);
    list.set_folder(client::ListConversationsRequest::INBOX);
    auto listed = client_->ListConversations(ctx_, list);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_GT(listed->conversations_size(), 0);
    const auto findings = sim_->Findings();
    EXPECT_TRUE(findings.empty()) << findings.dump(1);
  }

  // Puts a data event on the receive stream as if the phone answered `requestID` with `record`.
  void PushAnswer(const std::string& requestID, rpc::ActionType action, const google::protobuf::Message& record) {
    const std::string plain = record.SerializeAsString();
    auto sealed =
        auth_->RequestCrypto()->Encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    ASSERT_TRUE(sealed);
    rpc::RPCMessageData data;
    data.set_sessionid(requestID);
    data.set_action(action);
    data.set_encrypteddata(std::string(sealed->begin(), sealed->end()));
    PushFrame(rpc::DataEvent, data);
  }
  // Puts one frame of `route` carrying `data` on every open receive stream.
  void PushFrame(rpc::BugleRoute route, const google::protobuf::Message& data) {
    rpc::LongPollingPayload payload;
    *payload.mutable_data() = RouteMessage(base::UUID::NewRandom().String(), route, data);
    auto frame = pblite::Marshal(payload);
    ASSERT_TRUE(frame);
    sim_->Post("/stream/push", {{"frame", *frame}});
  }

  // The id of the next request of `action` that reaches the phone after `known` of them did.
  std::string WaitForRequest(rpc::ActionType action, std::size_t known) {
    std::string id;
    EXPECT_TRUE(testsupport::Eventually([&] {
      auto sent = Sent(action);
      if (sent.size() <= known) return false;
      id = sent.back().data.requestid();
      return true;
    }));
    return id;
  }

  base::Context ctx_ = base::Context::Background(clock_);
};

}  // namespace quolink::testing
